// The rule for valid text is the connection's own (VantorWire::checkText), so that what the
// bridge lets through is exactly what the connection accepts.

#include "VantorBridgeText.h"

#include "VantorValueCodec.h"

namespace
{
    const char replacement[] = "\xEF\xBF\xBD"; // U+FFFD
    const char ellipsis[] = "\xE2\x80\xA6";    // U+2026

    /** Length of the valid sequence at bytes[i] that the connection accepts, or 0. */
    std::size_t acceptedLength (const std::string& bytes, std::size_t i) noexcept
    {
        if (bytes[i] == '\0')
            return 0;

        return VantorWire::utf8SequenceLength (std::string_view (bytes).substr (i));
    }
}

namespace VantorBridgeText
{
    bool isValid (const std::string& bytes) noexcept
    {
        return VantorWire::checkText (bytes) == nullptr;
    }

    std::string sanitise (const std::string& bytes, std::size_t limit)
    {
        std::string out;
        out.reserve (std::min (bytes.size(), limit));
        const std::size_t room = limit > sizeof (ellipsis) - 1 ? limit - (sizeof (ellipsis) - 1) : 0;
        std::size_t lastFit = 0; // longest prefix of out, at a character boundary, within room

        for (std::size_t i = 0; i < bytes.size();)
        {
            const auto len = acceptedLength (bytes, i);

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
