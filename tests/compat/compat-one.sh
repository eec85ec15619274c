#!/usr/bin/env bash
# One plug-in through the extension, for `./run compat`: on a JACK dummy server of its own,
# vantorctl loads the plug-in by its URI, unmutes, streams a sine pair through it while its
# editor is shown, records the output and takes a screenshot of the scene. Prints one line:
#   COMPAT|outcome|load ms|rms left|rms right|finite|editor|editor error|error
# outcome: loaded, silent, failed, crashed; editor: own, generic, none, failed, - (not loaded).
# Exits 1 without that line when its JACK server does not start (worth another try).
# Usage: compat-one.sh URI OUTDIR NAME   (NAME: file names in OUTDIR)
set -uo pipefail
uri=$1 dir=$2 name=$3
bin=${COMPAT_BIN:?COMPAT_BIN names the directory of vantorctl and the extension}
tool=${COMPAT_TOOL:?COMPAT_TOOL names vantor_compat_tool}
sine=${COMPAT_SINE:?COMPAT_SINE names the test signal}
seconds=${COMPAT_SINE_SECONDS:-2.5}

server="${VANTOR_TEST_JACK_PREFIX:-vantor}-compat${COMPAT_LANE:+-$COMPAT_LANE}"
log="$dir/$name.extension.log" out="$dir/$name.out" wav="$dir/$name.wav"
shot="$dir/$name.png" refused="$dir/$name.refused.png"
rm -f "$log" "$out" "$wav" "$shot" "$refused"

# One server starts at a time: servers of other lanes starting side by side share JACK's
# registry, and one of them then sometimes fails to start.
exec 8>"/tmp/${VANTOR_TEST_JACK_PREFIX:-vantor}-compat-jack-start.lock"
flock 8
jackd --no-realtime -n "$server" -d dummy -r 48000 -p 256 -C 2 -P 2 >"$dir/$name.jackd.log" 2>&1 8>&- &
jack_pid=$!
trap 'kill $jack_pid 2>/dev/null; wait $jack_pid 2>/dev/null' EXIT
for _ in $(seq 1 200); do
  jack_lsp -s "$server" >/dev/null 2>&1 && break
  kill -0 $jack_pid 2>/dev/null || break
  sleep 0.1
done
jack_lsp -s "$server" >/dev/null 2>&1 || { echo "JACK server $server did not start"; cat "$dir/$name.jackd.log"; exit 1; }
exec 8>&-

printf 'load %s\nmute off\nstream %q --record %q\nscreenshot %q --refused-to %q\n' \
  "$uri" "$sine" "$wav" "$shot" "$refused" >"$dir/$name.vantorctl"

# Each line stamped in milliseconds as it arrives: the load's time is read from them.
JACK_DEFAULT_SERVER=$server "$bin/vantorctl" --json --no-recover --timeout 20 --extension "$bin/vantor-host-extension" \
    --extension-log "$log" run "$dir/$name.vantorctl" 2>>"$log" \
  | while IFS= read -r line; do printf '%s %s\n' "$(date +%s%3N)" "$line"; done >"$out"
rc=${PIPESTATUS[0]}

field() { # json-line key: a string's or a number's value
  sed -nE "s/.*\"$2\":(\"(([^\"\\\\]|\\\\.)*)\"|(-?[0-9.e+]+)).*/\\2\\4/p" <<<"$1" | head -1
}
line_of() { grep -m1 -F "$1" "$out" || true; }

boot=$(line_of '"notification":"engineBooted"')
load=$(line_of '"reply":"loadPluginWithPath:reply:"')
stream=$(line_of '"reply":"stream"')
screenshot=$(line_of '"reply":"screenshot"')
crash=$(grep -m1 -E 'ERROR: AddressSanitizer|runtime error|SEGV|SIGBUS|SIGABRT|terminate called' "$log" 2>/dev/null | cut -c1-160 || true)

outcome="" ms="" l="" r="" fin="" editor="-" editor_error="" error=""
if [ -n "$boot" ] && [ -n "$load" ]; then
  ms=$(( ${load%% *} - ${boot%% *} ))
fi
if [ -z "$load" ] || [ -n "$(field "$load" error)" ]; then
  outcome=failed
  error=$(field "$load" error)
  [ -n "$error" ] || error=$(grep -m1 '"error"' "$out" | sed -E 's/^[0-9]+ //' | cut -c1-200 || true)
else
  kind=$(sed -nE 's/^vantor-host-extension: loaded .*; editor: (own|generic|none)$/\1/p' "$log" | tail -1)
  if [ -n "$stream" ] && [ -z "$(field "$stream" error)" ] && [ -f "$wav" ]; then
    read -r l r fin < <("$tool" levels "$wav" "$seconds")
    if [ "$fin" != yes ]; then outcome=nonfinite
    elif awk -v a="$l" -v b="$r" 'BEGIN { exit !(a > 1e-4 || b > 1e-4) }'; then outcome=loaded
    else outcome=silent; fi
  else
    outcome=failed; error="stream: $(field "$stream" error)"
  fi
  if [ -n "$screenshot" ] && [ -z "$(field "$screenshot" error)" ]; then
    editor=${kind:-unknown}
  elif [ -n "$screenshot" ]; then
    editor_error=$(field "$screenshot" error)
    if [ "$kind" = none ]; then editor=none; else editor=failed; fi
  fi
fi
if [ -n "$crash" ] || { [ $rc -ne 0 ] && grep -q 'the extension is gone\|connection' "$out" && [ "$outcome" != failed ]; }; then
  # The editor column keeps what the screenshot showed, or "-" when it never came to one.
  outcome=crashed; error=${crash:-"the extension ended (vantorctl exit $rc)"}
fi
clean() { printf '%s' "$1" | tr '\n|' ' /'; }
echo "COMPAT|$outcome|$ms|$l|$r|$fin|$editor|$(clean "$editor_error")|$(clean "$error")"
