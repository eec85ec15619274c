/*
 * Turns typed text into words, pair indexes, gains and switches, by scanning characters or through
 * the C library's number parsers. The functions share no state and don't call each other. Bad
 * input shows in the result: splitLine fills error and returns no words, parsePair gives -1, and
 * the bool parsers return false with their output untouched.
 */
#include "VantorCtlText.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace VantorCtl
{
// A blank or comment-only line also returns no words, and error is not cleared on success, so pass
// it in empty to tell the cases apart.
std::vector<std::string> splitLine (const std::string& line, std::string& error)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;

    for (std::size_t i = 0; i < line.size(); ++i)
    {
        const char c = line[i];

        if (quote != 0)
        {
            if (c == quote)
                quote = 0;
            else if (c == '\\' && quote == '"' && i + 1 < line.size())
                word += line[++i];
            else
                word += c;
            continue;
        }

        if (c == '#' && ! inWord)
            break;

        if (c == ' ' || c == '\t' || c == '\r')
        {
            if (inWord)
                words.push_back (std::move (word));
            // A moved-from string has unspecified contents, so it is cleared before reuse.
            word.clear();
            inWord = false;
            continue;
        }

        // Set before the quote check so that "" still yields an empty word; it also keeps the # in
        // a#b literal.
        inWord = true;

        if (c == '"' || c == '\'')
            quote = c;
        else if (c == '\\' && i + 1 < line.size())
            word += line[++i];
        else
            word += c;
    }

    if (quote != 0)
    {
        error = std::string ("unbalanced ") + quote;
        return {};
    }

    if (inWord)
        words.push_back (std::move (word));

    return words;
}

std::int64_t parsePair (const std::string& text)
{
    if (text.empty())
        return 0;

    int first = 0, second = 0;
    char extra = 0;
    // The %c catches trailing text: "3/4" converts two fields and gives (3 - 1) / 2 = 1, while
    // "3/4x" converts three and then fails below at the slash. "2/3" is refused because a pair
    // starts on an odd number.
    if (std::sscanf (text.c_str(), "%d/%d%c", &first, &second, &extra) == 2)
        return first % 2 == 1 && second == first + 1 ? (first - 1) / 2 : -1;

    char* end = nullptr;
    const auto v = std::strtoll (text.c_str(), &end, 10);
    return end != text.c_str() && *end == 0 && v >= 0 ? v : -1;
}

bool parseGain (const std::string& text, float& gain)
{
    auto t = text;
    bool decibels = false;

    if (t.size() >= 2)
    {
        auto unit = t.substr (t.size() - 2);
        std::transform (unit.begin(), unit.end(), unit.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
        if (unit == "db")
        {
            decibels = true;
            t.resize (t.size() - 2);
            while (! t.empty() && t.back() == ' ')
                t.pop_back();
        }
    }

    if (t.empty())
        return false;

    char* end = nullptr;
    const double value = std::strtod (t.c_str(), &end);
    if (end == t.c_str() || *end != 0 || ! std::isfinite (value))
        return false;

    // The engine's range: it cannot amplify.
    const double linear = decibels ? std::pow (10.0, value / 20.0) : value;
    // "-6dB" gives about 0.501 and passes; "1dB" gives about 1.12 and is refused.
    if (linear < 0 || linear > 1 || ! std::isfinite (linear))
        return false;

    gain = (float) linear;
    return true;
}

bool parseOnOff (const std::string& text, bool& value)
{
    auto t = text;
    std::transform (t.begin(), t.end(), t.begin(), [] (unsigned char c) { return (char) std::tolower (c); });

    if (t == "on" || t == "true" || t == "yes" || t == "1") { value = true; return true; }
    if (t == "off" || t == "false" || t == "no" || t == "0") { value = false; return true; }
    return false;
}
}
