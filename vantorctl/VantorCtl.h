#pragma once

#include <cstdint>
#include <string>
#include <vector>

/** The command-line host application: parses the arguments, starts or connects to the
    extension and runs one subcommand, or a script of them on one connection.

    Exit codes: 0 success, 1 a refused or failed request (its error on one line), 2 wrong usage.
*/
namespace VantorCtl
{
    enum ExitCode { success = 0, failure = 1, usage = 2, interrupted = 130 };

    int main (const std::vector<std::string>& arguments);

    /** Splits a script line like a shell would: blanks separate words, quotes group, a
        backslash escapes, # starts a comment. The error, if quoting is unbalanced, in error. */
    std::vector<std::string> splitLine (const std::string& line, std::string& error);

    /** A pair as an index ("1") or a name ("3/4" is index 1); -1 for anything else. Empty
        text is the first pair. */
    std::int64_t parsePair (const std::string& text);

    /** "0.5" is linear, "-6dB" or "-6 dB" (the unit apart) is in decibels; none on bad text
        or a gain outside the engine's range, 0 to 1 (0 dB). */
    bool parseGain (const std::string& text, float& gain);
}
