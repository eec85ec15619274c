// Framing and strict decoding, without sockets: what a body may hold and how a stream is cut.

#include "ConnectionTestSupport.h"
#include "VantorRemoteAudioFrame.h"
#include "VantorWire.h"

#include <cmath>
#include <cstring>
#include <limits>

using vantor::test::header;
using vantor::test::packed;
using K = VantorValue::Kind;

namespace
{
    // Sends the message through the same steps as a real stream: framing, the reader, then the
    // body decoder. If decoding fails it returns a default message, so the caller's own
    // expectations go on to report differences instead of reading an empty optional.
    VantorWireMessage roundTrip (const VantorWireMessage& m)
    {
        std::vector<char> frame;
        VantorWire::appendFrame (m, frame);
        VantorFrameReader reader;
        reader.append (frame.data(), frame.size());
        auto next = reader.next();
        EXPECT_EQ (next.event, VantorFrameReader::Event::frame);
        auto decoded = VantorWire::decodeBody (next.body.data(), next.body.size());
        EXPECT_TRUE (decoded.message.has_value()) << decoded.error;
        return decoded.message.value_or (VantorWireMessage {});
    }

    // Empty means that the body was accepted, which lets the table test below treat any text as a
    // refusal.
    std::string decodeError (const std::string& body)
    {
        auto d = VantorWire::decodeBody (body.data(), body.size());
        return d.message ? std::string() : d.error;
    }
}

TEST (Wire, EveryValueKindSurvivesARequestWithItsKindIntact)
{
    // Holds the values most likely to change kind on the way: both ends of the 64-bit range, the
    // same number as float and as double, and empty text beside empty bytes. The nested containers
    // check that kinds survive below the top level as well.
    const VantorValueList args {
        VantorValue(), true, false,
        std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), VantorValue (std::int64_t (-1)),
        0.1f, 0.1, std::numeric_limits<double>::infinity(),
        "text", std::string(), VantorValue (VantorValue::Bytes { 0, 255, 7 }), VantorValue (VantorValue::Bytes {}),
        VantorValue (VantorValue::Array { 1, "two", VantorValue::Map { { "k", 3.0 } } }),
        VantorValue (VantorValue::Map { { "nested", VantorValue::Array { VantorValue::Array {} } } }),
    };

    VantorWireMessage m;
    m.type = VantorWireMessage::Type::request;
    m.id = 42;
    m.name = "loadPluginWithPath:reply:";
    m.arguments = args;

    auto back = roundTrip (m);
    EXPECT_EQ (back.type, VantorWireMessage::Type::request);
    EXPECT_EQ (back.id, 42u);
    EXPECT_EQ (back.name, m.name);
    // Has to stop the test on a mismatch, because the loop indexes both lists by the size of the
    // first.
    ASSERT_EQ (back.arguments.size(), args.size());
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        // The kind is compared separately so that a failure tells a changed type from a changed
        // value.
        EXPECT_EQ (back.arguments[i].kind(), args[i].kind()) << "argument " << i;
        EXPECT_EQ (back.arguments[i], args[i]) << "argument " << i;
    }
}

TEST (Wire, FloatsWithWholeValuesStayFloatsAndKeepTheirSign)
{
    // A stock MessagePack packer writes 48000.0 as an integer and -0.0 as 0.
    const VantorValueList args { 48000.0, -0.0, 0.0, 1e18, 2.0f, -0.0f, 0.0f };
    // A one-way message expects no answer, so no id is set.
    VantorWireMessage m;
    m.type = VantorWireMessage::Type::oneWay;
    m.name = "editorSizeChangedWithWidth:height:";
    m.arguments = args;

    auto back = roundTrip (m);
    ASSERT_EQ (back.arguments.size(), args.size());
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        EXPECT_EQ (back.arguments[i].kind(), args[i].kind()) << "argument " << i;
        EXPECT_EQ (back.arguments[i], args[i]) << "argument " << i;
    }
    // Floating-point comparison treats -0.0 and 0.0 as equal, so the loop above can't notice a
    // lost sign. Elements 1 and 5 are the negative zeros, one double and one float.
    EXPECT_TRUE (std::signbit (back.arguments[1].asDouble()));
    EXPECT_TRUE (std::signbit (back.arguments[5].asFloat()));
}

TEST (Wire, EveryEnvelopeRoundTrips)
{
    VantorWireMessage reply;
    reply.type = VantorWireMessage::Type::reply;
    // Needs more than 32 bits: cut to 32, this id would come back as 0.
    reply.id = std::uint64_t (1) << 40;
    reply.arguments = { "ok" };
    auto r = roundTrip (reply);
    EXPECT_EQ (r.type, VantorWireMessage::Type::reply);
    EXPECT_EQ (r.id, reply.id);
    EXPECT_EQ (r.arguments, reply.arguments);

    VantorWireMessage oneWay;
    oneWay.type = VantorWireMessage::Type::oneWay;
    oneWay.name = "engineBooted";
    auto o = roundTrip (oneWay);
    EXPECT_EQ (o.type, VantorWireMessage::Type::oneWay);
    EXPECT_EQ (o.name, "engineBooted");
    EXPECT_TRUE (o.arguments.empty());

    // The text is the same for each kind, so the kind has to travel as a value of its own and
    // can't be worked out from the message.
    for (auto kind : { VantorWireMessage::FailureKind::refused, VantorWireMessage::FailureKind::replyNeverSent,
                       VantorWireMessage::FailureKind::replyTooLarge })
    {
        VantorWireMessage failure;
        failure.type = VantorWireMessage::Type::failure;
        failure.id = 9;
        failure.failure = "refused";
        failure.failureKind = kind;
        auto f = roundTrip (failure);
        EXPECT_EQ (f.type, VantorWireMessage::Type::failure);
        EXPECT_EQ (f.id, 9u);
        EXPECT_EQ (f.failure, "refused");
        EXPECT_EQ (f.failureKind, kind);
    }
}

TEST (Wire, StringsMustBeStrictUtf8WithoutNul)
{
    struct Case { const char* what; std::string text; bool accepted; };
    // Accepted and refused rows sit on either side of a limit, such as the highest code point and
    // the one just beyond it. The literal before "code" is split because a hex escape takes in
    // every hex digit that follows, and "c" is one. The NUL row gives its length because the text
    // would otherwise end at the NUL.
    const Case cases[] {
        { "ASCII", "/usr/lib/lv2/a.lv2", true },
        { "two-, three- and four-byte characters", "\xc3\x9cn\xc3\xaf" "code \xe2\x82\xac \xf0\x9f\x8e\xb9", true },
        { "highest code point", "\xf4\x8f\xbf\xbf", true },
        { "empty", "", true },
        { "byte 0xff", "a\xff", false },
        { "lone continuation byte", "\x80", false },
        { "overlong slash", "\xc0\xaf", false },
        { "overlong three-byte form", "\xe0\x80\xaf", false },
        { "surrogate", "\xed\xa0\x80", false },
        { "beyond U+10FFFF", "\xf4\x90\x80\x80", false },
        { "cut short", "\xe2\x82", false },
        { "NUL byte", std::string ("a\0b", 3), false },
    };

    for (const auto& c : cases)
    {
        // checkText returns a null pointer for acceptable text, hence the comparison with the
        // expected flag.
        EXPECT_EQ (VantorWire::checkText (c.text) == nullptr, c.accepted) << c.what;
        // The same text is tried as a plain value and as a map key, since a decoder could easily
        // check one and forget the other.
        for (const auto& v : { VantorValue (c.text), VantorValue (VantorValue::Map { { c.text, 1 } }) })
        {
            // Packing has to let bad text through, so that it is the decoder that meets it and
            // refuses it.
            const auto bytes = packed (v);
            std::string error;
            EXPECT_EQ (VantorWire::decodeValue (bytes.data(), bytes.size(), error).has_value(), c.accepted) << c.what;
            if (! c.accepted)
            {
                EXPECT_TRUE (error.find ("UTF-8") != std::string::npos || error.find ("NUL") != std::string::npos) << c.what << ": " << error;
            }
        }
    }
}

TEST (Wire, BodiesThatAreNotStrictlyOneOfTheEnvelopesAreRefused)
{
    // A well-formed request, kept as the base for the truncated and trailing rows: those differ
    // from it only by two missing bytes or one extra byte.
    const std::string request = packed (VantorValue::Array { 0, 1, "setMuted:reply:", VantorValue::Array { true } });
    std::string deep;
    // One level more than allowed. The innermost value is added after the loop, so depth is the
    // only thing wrong with this body.
    for (int i = 0; i < VantorWire::maxDepth + 1; ++i)
        deep += '\x91';   // fixarray of one
    deep += '\xc0';

    struct Case { const char* what; std::string body; };
    // The packed rows show the layouts by breaking them: a request is type 0, id, name, arguments;
    // a reply is type 1, id, arguments; a one-way message is type 2, name, arguments. Raw rows
    // give explicit lengths because some contain zero bytes, at which a plain literal would end.
    // The last two rows claim far more data than follows, and the decoder must refuse them without
    // relying on the claimed size.
    const Case cases[] {
        { "empty body", "" },
        { "reserved byte", "\xc1" },
        { "truncated", request.substr (0, request.size() - 2) },
        { "trailing bytes", request + "\xc0" },
        { "extension type", std::string ("\x93\x02\xa1x\x91\xd4\x01\x00", 8) },
        { "integer beyond 64-bit signed", std::string ("\x94\x00\x01\xa1x\x91\xcf\xff\xff\xff\xff\xff\xff\xff\xff", 15) },
        { "map key that is not a string", std::string ("\x93\x02\xa1x\x91\x81\x01\x02", 8) },
        { "repeated map key", std::string ("\x93\x02\xa1x\x91\x82\xa1k\x01\xa1k\x02", 12) },
        { "nesting too deep", deep },
        { "not an array", packed ("setMuted:reply:") },
        { "unknown envelope type", packed (VantorValue::Array { 7, "x", VantorValue::Array {} }) },
        { "request without arguments list", packed (VantorValue::Array { 0, 1, "x" }) },
        { "request with negative id", packed (VantorValue::Array { 0, -1, "x", VantorValue::Array {} }) },
        { "one-way whose name is bytes", packed (VantorValue::Array { 2, VantorValue::Bytes { 1 }, VantorValue::Array {} }) },
        { "reply with extra element", packed (VantorValue::Array { 1, 1, VantorValue::Array {}, 0 }) },
        { "array header claiming four billion elements", std::string ("\xdd\xff\xff\xff\xff\x00", 6) },
        { "string header longer than the body", std::string ("\x93\x02\xdb\x7f\xff\xff\xff", 7) },
    };

    for (const auto& c : cases)
        EXPECT_FALSE (decodeError (c.body).empty()) << c.what;
}

TEST (Wire, ARefusedBodyStillYieldsTheIdToAnswerWhenItsFirstBytesShowOne)
{
    using A = VantorValue::Array;
    // The length is given because the last byte is zero.
    const std::string extension ("\xd4\x01\x00", 3);
    struct Case
    {
        const char* what;
        std::string body;
        // Two separate fields because the id means different things: one names a request the
        // sender is waiting on, the other a request of ours that this message was meant to answer.
        // At most one of them is set in each row.
        std::optional<std::uint64_t> requestId, answerId;
    };
    // The cut request keeps four bytes: the array header, the type, the id 5 and the start of the
    // name. The id is complete, so it can still be answered. A one-way message has no id to
    // report, and a negative one is not accepted as an id.
    const Case cases[] {
        { "request whose name is bytes", packed (A { 0, 77, VantorValue::Bytes { 1 }, A {} }), 77, std::nullopt },
        { "request holding an extension type", std::string ("\x94\x00\xcd\x01\x00\xa1x\x91", 8) + extension, 256, std::nullopt },
        { "request cut short after its id", packed (A { 0, 5, "setMuted:reply:", A { true } }).substr (0, 4), 5, std::nullopt },
        { "reply holding an extension type", std::string ("\x93\x01\x09\x91", 4) + extension, std::nullopt, 9 },
        { "failure without its kind", packed (A { 3, 12, "no" }), std::nullopt, 12 },
        { "one-way message", std::string ("\x93\x02\xa1x\x91", 5) + extension, std::nullopt, std::nullopt },
        { "request with a negative id", packed (A { 0, -1, "x", A { VantorValue::Bytes {} } }) + "\xc0", std::nullopt, std::nullopt },
        { "not an array", packed ("x"), std::nullopt, std::nullopt },
    };

    for (const auto& c : cases)
    {
        auto d = VantorWire::decodeBody (c.body.data(), c.body.size());
        // The id is reported beside the refusal and not in place of it: there is no message in any
        // of these rows.
        EXPECT_FALSE (d.message.has_value()) << c.what;
        EXPECT_EQ (d.requestId, c.requestId) << c.what;
        EXPECT_EQ (d.answerId, c.answerId) << c.what;
    }
}

TEST (FrameReader, FramesSplitAtEveryByteBoundaryComeOutWhole)
{
    // Three frames back to back, numbered 0 to 2, so that a lost, repeated or reordered frame
    // changes the list collected below.
    std::vector<char> stream;
    for (int i = 0; i < 3; ++i)
    {
        VantorWireMessage m;
        m.type = VantorWireMessage::Type::oneWay;
        m.name = "deviceListChanged";
        m.arguments = { i };
        VantorWire::appendFrame (m, stream);
    }

    // Pieces of one byte split the frame header as well as the body. The last size delivers the
    // whole stream at once, so a single append holds three frames.
    for (std::size_t chunk : { std::size_t (1), std::size_t (3), std::size_t (7), stream.size() })
    {
        VantorFrameReader reader;
        std::vector<std::int64_t> seen;
        for (std::size_t pos = 0; pos < stream.size(); pos += chunk)
        {
            // The last piece may be shorter than the chunk, so its length is limited to what is
            // left.
            reader.append (stream.data() + pos, std::min (chunk, stream.size() - pos));
            // One append can complete several frames, so the reader is asked again until it has no
            // further frame to give.
            for (auto next = reader.next(); next.event == VantorFrameReader::Event::frame; next = reader.next())
                seen.push_back (VantorWire::decodeBody (next.body.data(), next.body.size()).message->arguments[0].asInteger());
        }
        EXPECT_EQ (seen, (std::vector<std::int64_t> { 0, 1, 2 })) << "chunk " << chunk;
        // After the last full frame nothing is pending, so a stream that ended here would have
        // ended cleanly between frames.
        EXPECT_FALSE (reader.isInsideFrame());
    }
}

TEST (FrameReader, AFrameOverTheLimitIsSkippedWithItsStartKeptAndTheNextOneIsRead)
{
    // A limit of 16 bytes makes a 40-byte body oversized while the small message still fits, as
    // the assertion below confirms.
    VantorFrameReader reader (16);
    const std::string big (40, 'x');
    const std::string small = packed (VantorValue::Array { 2, "engineBooted", VantorValue::Array {} });
    ASSERT_LE (small.size(), 16u);

    // The body arrives in pieces: the reader waits for the start it keeps, then skips the rest
    // across receives.
    const auto head = header (40) + big.substr (0, 5);
    // Only 5 of the 40 body bytes are here. The reader asks for more because it first wants the
    // whole start it has to keep.
    reader.append (head.data(), head.size());
    EXPECT_EQ (reader.next().event, VantorFrameReader::Event::needMoreInput);
    EXPECT_TRUE (reader.isInsideFrame());

    // Now 20 of the 40 bytes have arrived, and the skip is reported without waiting for the rest.
    // This works only while skippedBodyStartBytes is more than 5 and no more than 20.
    reader.append (big.data() + 5, 15);
    auto first = reader.next();
    EXPECT_EQ (first.event, VantorFrameReader::Event::oversizedFrameSkipped);
    EXPECT_EQ (first.declaredBytes, 40u);
    EXPECT_EQ (std::string (first.body), big.substr (0, VantorWire::skippedBodyStartBytes));
    // The report does not end the frame: 20 bytes are still to be skipped, so the reader stays
    // inside it.
    EXPECT_EQ (reader.next().event, VantorFrameReader::Event::needMoreInput);
    EXPECT_TRUE (reader.isInsideFrame());

    // The end of the skipped body and the next frame come in one append, so skipping must stop
    // exactly after the 40th byte. One byte too many or too few would misread the header that
    // follows.
    const auto rest = big.substr (20) + header (static_cast<std::uint32_t> (small.size())) + small;
    reader.append (rest.data(), rest.size());
    auto second = reader.next();
    ASSERT_EQ (second.event, VantorFrameReader::Event::frame);
    EXPECT_EQ (std::string (second.body), small);
}

TEST (FrameReader, HoldsOnlyWhatHasArrivedWhateverAHeaderDeclares)
{
    // A peer that declares a frame at the limit and sends one byte must not pin the limit.
    VantorFrameReader reader;
    const auto start = header (static_cast<std::uint32_t> (VantorWire::defaultMaxFrameBytes)) + "x";
    reader.append (start.data(), start.size());
    EXPECT_EQ (reader.next().event, VantorFrameReader::Event::needMoreInput);
    // The bound depends on the receive size and not on the declared length, so a header alone
    // can't make the reader reserve memory for the whole frame.
    EXPECT_LE (reader.heldBytes(), 2 * VantorWire::receiveChunkBytes);

    // A frame of 3 MiB arriving in receive-sized pieces still comes out whole, and the
    // memory it took is given back once it has gone.
    VantorFrameReader big;
    // 3 MiB is 3,145,728 bytes. The content is no valid message, which does not matter because
    // this test decodes nothing.
    const std::string body (3u << 20, 'b');
    const auto stream = header (static_cast<std::uint32_t> (body.size())) + body;
    std::size_t frames = 0;
    for (std::size_t pos = 0; pos < stream.size(); pos += VantorWire::receiveChunkBytes)
    {
        const auto n = std::min (VantorWire::receiveChunkBytes, stream.size() - pos);
        // prepare provides room for a full receive, and commit then states how much of it was
        // filled. The last piece is usually shorter, so the two sizes must be kept apart.
        std::memcpy (big.prepare (VantorWire::receiveChunkBytes), stream.data() + pos, n);
        big.commit (n);
        // Here pos + n is what has arrived so far. The bound leaves room for a buffer that doubles
        // as it grows, plus one receive, but not for reserving the declared size in advance.
        EXPECT_LE (big.heldBytes(), 2 * (pos + n) + VantorWire::receiveChunkBytes);
        for (auto next = big.next(); next.event == VantorFrameReader::Event::frame; next = big.next())
        {
            EXPECT_EQ (next.body.size(), body.size());
            ++frames;
        }
    }
    EXPECT_EQ (frames, 1u);
    // Nothing is committed after this call. It gives the reader the occasion to let go of the
    // large buffer before the size is checked.
    big.prepare (VantorWire::receiveChunkBytes);
    EXPECT_LE (big.heldBytes(), VantorWire::retainedBufferBytes);
}

TEST (FrameReader, ALengthNoFrameOfOursCouldHaveLosesTheFraming)
{
    VantorFrameReader reader;
    // Text from another protocol stands where a header belongs, and its letters read as a length
    // make an absurdly large number.
    const std::string bytes = "GET / HTTP/1.1\r\n";
    reader.append (bytes.data(), bytes.size());
    EXPECT_EQ (reader.next().event, VantorFrameReader::Event::framingLost);
    // Asking again gives the same answer: once the boundaries are lost, the reader does not search
    // the stream for a new start.
    EXPECT_EQ (reader.next().event, VantorFrameReader::Event::framingLost);
}

TEST (RemoteAudioFrame, FrameCountIgnoresPartialFrames)
{
    struct Case { std::size_t bytes; std::int32_t frames; };
    // A frame is two 4-byte floats, so 8 bytes, and the division drops the rest: 2055 bytes give
    // 256 frames with 7 left over. The last row would be far more frames than an int32 can hold.
    // It is capped at 2147483647 / 8 = 268435455, so that the frame count times 8 still fits.
    const Case cases[] { { 0, 0 }, { 4, 0 }, { 7, 0 }, { 8, 1 }, { 12, 1 }, { 15, 1 }, { 16, 2 }, { 2048, 256 }, { 2055, 256 },
                         { std::size_t (1) << 40, std::numeric_limits<std::int32_t>::max() / 8 } };
    for (const auto& c : cases)
        EXPECT_EQ (VantorRemoteAudioFrame::frameCount (c.bytes), c.frames) << c.bytes << " bytes";
}

TEST (RemoteAudioFrame, EncodeInterleavesLeftThenRightAndDecodeSplitsThemBack)
{
    // The samples are exactly representable and travel as raw floats, so exact comparison is right
    // here.
    const float left[] { 0.25f, -1.0f, 3.5f };
    const float right[] { 0.5f, 1.0f, -0.0f };
    auto bytes = VantorRemoteAudioFrame::encode (left, right, 3);
    // 3 frames of 2 channels at 4 bytes each make 24.
    ASSERT_EQ (bytes.size(), 24u);

    float first[2];
    // Copied out because a byte buffer promises no alignment for floats. The first two samples
    // show the order, left before right.
    std::memcpy (first, bytes.data(), sizeof (first));
    EXPECT_EQ (first[0], 0.25f);
    EXPECT_EQ (first[1], 0.5f);

    bytes.push_back (0xAB);   // a trailing partial frame is ignored
    float l[3] {}, r[3] {};
    // The 25 bytes hold 3 full frames and one spare byte, and the return value counts frames and
    // not samples.
    EXPECT_EQ (VantorRemoteAudioFrame::decode (bytes.data(), bytes.size(), l, r), 3);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ (l[i], left[i]);
        // right[2] is -0.0f, which equals 0.0f in the comparison below, so its sign is checked
        // separately.
        EXPECT_EQ (std::signbit (r[i]), std::signbit (right[i]));
        EXPECT_EQ (r[i], right[i]);
    }
}
