#pragma once

#include "VantorValue.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/** The MessagePack encoding of one VantorValue, and its strict decoding: exactly the value kinds
    VantorValue holds, strings that are valid UTF-8 without NUL bytes, and nothing a hostile
    header could make us allocate beyond the bytes at hand. Stateless; any thread.
*/
namespace VantorWire
{
    /** Deepest nesting of arrays and maps a body may have, the envelope included. */
    constexpr int maxDepth = 32;

    /** Appends the MessagePack encoding of one value (no header). Floats keep their kind. */
    void appendValue (const VantorValue& value, std::vector<char>& out);

    /** Decodes a single MessagePack value: no extension types, no integers beyond 64-bit signed,
        string keys only, no repeated keys, strings strictly UTF-8 with no NUL. Never throws. */
    std::optional<VantorValue> decodeValue (const char* data, std::size_t size, std::string& error);

    /** Why text is refused on the wire (invalid UTF-8: stray or truncated sequences, overlong
        forms, surrogates, beyond U+10FFFF; or a NUL byte), or nullptr when it is accepted. */
    const char* checkText (std::string_view text) noexcept;

    /** Length of the valid UTF-8 sequence at the start of text, 0 when it is not one. */
    std::size_t utf8SequenceLength (std::string_view text) noexcept;
}
