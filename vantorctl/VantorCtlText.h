#pragma once

#include <cstdint>
#include <string>
#include <vector>

/** How vantorctl reads what people type: script lines, pairs, gains and on/off words. Pure
    functions of their text; any thread. */
namespace VantorCtl
{
    /** Splits a script line like a shell would: blanks separate words, quotes group, a
        backslash escapes, # starts a comment. The error, if quoting is unbalanced, in error. */
    std::vector<std::string> splitLine (const std::string& line, std::string& error);

    /** A pair as an index ("1") or a name ("3/4" is index 1); -1 for anything else. Empty
        text is the first pair. */
    std::int64_t parsePair (const std::string& text);

    /** "0.5" is linear, "-6dB" or "-6 dB" (the unit apart) is in decibels; none on bad text
        or a gain outside the engine's range, 0 to 1 (0 dB). */
    bool parseGain (const std::string& text, float& gain);

    /** on, true, yes, 1 and off, false, no, 0 in any case; false for anything else. */
    bool parseOnOff (const std::string& text, bool& value);
}
