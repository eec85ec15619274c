/*
 * Feeds valid and malformed UTF-8 to the text sanitiser and compares the exact bytes that come
 * back. A table covers the kinds of damage one by one; two further tests push the output against
 * the byte limit. Results of all but the exact-limit text are also put through isValid, so the two
 * functions have to agree on what valid text is.
 */
#include "VantorBridgeText.h"

#include <gtest/gtest.h>

namespace
{
    struct TextCase
    {
        const char* what;
        std::string in;
        std::string out;
    };

    // The UTF-8 form of U+FFFD, the replacement character: three bytes, so each replaced byte
    // makes the text two bytes longer.
    const std::string fffd = "\xEF\xBF\xBD";

    class SanitiseCase : public ::testing::TestWithParam<TextCase> {};

    TEST_P (SanitiseCase, GivesValidTextAndKeepsWhatWasValid)
    {
        const auto& c = GetParam();
        const auto out = VantorBridgeText::sanitise (c.in);
        EXPECT_EQ (out, c.out) << c.what;
        EXPECT_TRUE (VantorBridgeText::isValid (out)) << c.what;
    }

    // Every byte that belongs to no valid sequence gets a replacement of its own, so the three
    // bytes of a surrogate give three. The literal "a\xFF" "b" is split because b is a hex digit
    // and would join the escape; the NUL case passes its length because a C string would end
    // there.
    INSTANTIATE_TEST_SUITE_P (Texts, SanitiseCase, ::testing::Values (
        TextCase { "plain ASCII stays", "Gain", "Gain" },
        TextCase { "empty stays empty", "", "" },
        TextCase { "two- to four-byte characters stay", "Hall \xC3\xBC \xE2\x82\xAC \xF0\x9F\x8E\xB9", "Hall \xC3\xBC \xE2\x82\xAC \xF0\x9F\x8E\xB9" },
        TextCase { "a stray 0xff byte is replaced", "a\xFF" "b", "a" + fffd + "b" },
        TextCase { "a NUL is replaced", std::string ("a\0b", 3), "a" + fffd + "b" },
        TextCase { "an overlong slash is replaced byte by byte", "\xC0\xAF", fffd + fffd },
        TextCase { "a surrogate is replaced", "\xED\xA0\x80", fffd + fffd + fffd },
        TextCase { "beyond U+10FFFF is replaced", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd },
        TextCase { "a sequence cut short at the end is replaced", "ok\xE2\x82", "ok" + fffd + fffd },
        TextCase { "a lone continuation byte is replaced", "\x80x", fffd + "x" }),
        [] (const auto& p) { return "Case" + std::to_string (p.index); });

    TEST (BridgeText, LongTextIsCutAtACharacterBoundaryWithinTheLimit)
    {
        std::string longText;

        for (int i = 0; i < 5000; ++i)
            longText += "\xC3\xBC"; // two bytes each

        const auto out = VantorBridgeText::sanitise (longText);
        EXPECT_LE (out.size(), VantorBridgeText::maxBytes);
        // Cutting may cost only the room for the ellipsis and a character that no longer fits
        // whole, not a larger piece of the text.
        EXPECT_GT (out.size(), VantorBridgeText::maxBytes - 8);
        EXPECT_TRUE (VantorBridgeText::isValid (out));
        // These three bytes are the ellipsis U+2026, which marks the text as cut.
        EXPECT_EQ (out.substr (out.size() - 3), "\xE2\x80\xA6");

        const std::string exact (VantorBridgeText::maxBytes, 'a');
        EXPECT_EQ (VantorBridgeText::sanitise (exact), exact) << "a text of exactly the limit is not cut";
    }

    TEST (BridgeText, ManyInvalidBytesStillStayWithinTheLimit)
    {
        // Replaced one by one, 10000 bytes would grow to 30000, so the limit has to hold for the
        // output and not just the input.
        const std::string junk (10000, '\xFF');
        const auto out = VantorBridgeText::sanitise (junk);
        EXPECT_LE (out.size(), VantorBridgeText::maxBytes);
        EXPECT_TRUE (VantorBridgeText::isValid (out));
    }
}
