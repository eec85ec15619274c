#include "VantorBridgeText.h"

namespace
{
    const char replacement[] = "\xEF\xBF\xBD"; // U+FFFD
    const char ellipsis[] = "\xE2\x80\xA6";    // U+2026

    /** Length of the well-formed sequence at bytes[i], or 0 when none starts there. */
    std::size_t sequenceLength (const std::string& bytes, std::size_t i) noexcept
    {
        const auto at = [&] (std::size_t k) { return static_cast<unsigned char> (bytes[k]); };
        const auto n = bytes.size();
        const auto c = at (i);

        if (c == 0)
            return 0;
        if (c < 0x80)
            return 1;

        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;

        if (c >= 0xC2 && c <= 0xDF)      len = 2;
        else if (c == 0xE0)              { len = 3; lo = 0xA0; }
        else if (c == 0xED)              { len = 3; hi = 0x9F; } // no surrogates
        else if (c >= 0xE1 && c <= 0xEF) len = 3;
        else if (c == 0xF0)              { len = 4; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4)              { len = 4; hi = 0x8F; }
        else                             return 0;

        if (i + len > n)
            return 0;

        // The first continuation byte carries the overlong/surrogate/range limits.
        if (at (i + 1) < lo || at (i + 1) > hi)
            return 0;

        for (std::size_t k = 2; k < len; ++k)
            if (at (i + k) < 0x80 || at (i + k) > 0xBF)
                return 0;

        return len;
    }
}

namespace VantorBridgeText
{
    bool isValid (const std::string& bytes) noexcept
    {
        for (std::size_t i = 0; i < bytes.size();)
        {
            const auto len = sequenceLength (bytes, i);

            if (len == 0)
                return false;

            i += len;
        }

        return true;
    }

    std::string sanitise (const std::string& bytes, std::size_t limit)
    {
        std::string out;
        out.reserve (std::min (bytes.size(), limit));
        const std::size_t room = limit > sizeof (ellipsis) - 1 ? limit - (sizeof (ellipsis) - 1) : 0;
        std::size_t lastFit = 0; // longest prefix of out, at a character boundary, within room

        for (std::size_t i = 0; i < bytes.size();)
        {
            const auto len = sequenceLength (bytes, i);

            if (len > 0)
                out.append (bytes, i, len);
            else
                out += replacement;

            i += len > 0 ? len : 1;

            if (out.size() <= room)
                lastFit = out.size();

            if (out.size() > limit)
            {
                out.resize (lastFit);
                out += ellipsis;
                return out;
            }
        }

        return out;
    }

    std::string sanitise (const juce::String& text, std::size_t limit)
    {
        return sanitise (std::string (text.toRawUTF8()), limit);
    }
}
