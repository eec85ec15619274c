// Feeds arbitrary bytes to the reader of LV2 state archives, which come from the peer: a blob
// it accepts names only paths inside its folder, stays within the limits, and written again
// reads back the same.

#include "VantorLV2StateFiles.h"

#include <cstdint>
#include <string>
#include <vector>

namespace
{
    void check (bool condition)
    {
        if (! condition)
            __builtin_trap();
    }
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace VantorLV2::StateArchive;
    std::string turtle, error;
    std::vector<Entry> entries;

    if (! read (data, size, turtle, entries, error))
    {
        check (! error.empty());
        return 0;
    }

    check (entries.size() <= maxEntries);
    uint64_t total = 0;

    for (const auto& e : entries)
    {
        total += e.bytes.size();
        check (! e.path.empty() && e.path.front() != '/' && e.path.size() <= maxPathBytes);
        check (e.path.find ("..") == std::string::npos || (e.path.find ("/../") == std::string::npos
                                                            && e.path.rfind ("../", 0) != 0 && e.path != ".."
                                                            && (e.path.size() < 3 || e.path.compare (e.path.size() - 3, 3, "/..") != 0)));
    }
    check (total <= maxTotalBytes);

    const auto again = write (turtle, entries);
    std::string turtle2;
    std::vector<Entry> entries2;
    check (read (again.data(), again.size(), turtle2, entries2, error));
    check (turtle2 == turtle && entries2.size() == entries.size());

    for (size_t i = 0; i < entries.size(); ++i)
        check (entries2[i].kind == entries[i].kind && entries2[i].path == entries[i].path && entries2[i].bytes == entries[i].bytes);

    return 0;
}
