#!/usr/bin/env bash
# Installs the client library from a plain tree of its own (no JUCE, no sanitizers) into a
# fresh prefix, then builds the minimal-host example against that prefix twice: with
# find_package and with pkg-config. Usage: build-kit.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1 work=$2
tree=$work/tree prefix=$work/prefix
mkdir -p "$work"

echo "== the client library, plain Release tree in $tree"
cmake -S "$src" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_WITH_JUCE=OFF -DVANTOR_SANITIZE= \
      -DVANTOR_BUILD_TESTS=OFF -DVANTOR_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$tree" --target vantor_client_static vantor_client_shared

echo "== cmake --install into $prefix"
rm -rf "$prefix"
cmake --install "$tree" --component client >/dev/null
find "$prefix" -type f -o -type l | sed "s|^$prefix/|   |" | sort

echo "== the example with find_package"
rm -rf "$work/example-cmake"
cmake -S "$src/examples/minimal-host" -B "$work/example-cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example-cmake"

echo "== the example with pkg-config"
rm -rf "$work/example-pkgconfig"
mkdir -p "$work/example-pkgconfig"
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" make -s -C "$work/example-pkgconfig" -f "$src/examples/minimal-host/Makefile"

# Neither build may reach into the source tree for a header.
for d in "$work/example-cmake" "$work/example-pkgconfig"; do
  test -x "$d/minimal-host"
done
if grep -rqs -- "-I$src" "$work/example-cmake/build.ninja"; then
  echo "the find_package build includes from the source tree" >&2; exit 1
fi
echo "== done"
