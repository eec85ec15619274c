#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <string>

/** Turns text that comes from a plug-in, a device or the engine into text the connection
    accepts: valid UTF-8 with no NUL, at most a bounded length. Plug-ins and device drivers
    hand us whatever bytes they like, and the connection refuses a whole reply that holds one
    invalid string. Stateless; any thread (allocates).
*/
namespace VantorBridgeText
{
    /** The longest text, in bytes, that the bridge passes on; longer texts are cut at a
        character boundary and end in "…". */
    constexpr std::size_t maxBytes = 4096;

    /** Invalid sequences and NULs become U+FFFD; over maxBytes the text is cut. */
    std::string sanitise (const std::string& bytes, std::size_t limit = maxBytes);
    std::string sanitise (const juce::String& text, std::size_t limit = maxBytes);

    /** True when bytes are well-formed UTF-8 (no overlong forms, surrogates or values over
        U+10FFFF) without NUL. */
    bool isValid (const std::string& bytes) noexcept;
}
