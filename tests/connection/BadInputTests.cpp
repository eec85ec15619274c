// Bytes no well-behaved peer sends: each is dropped and logged, never reaches the engine, and
// the connection keeps working while its framing holds.

#include "ConnectionTestSupport.h"

using namespace vantor::test;
using A = VantorValue::Array;
using B = VantorValue::Bytes;

namespace
{
    // Packs a request envelope: kind 0, then id, name and arguments. The cases below write the
    // other kinds by hand, 1 for a reply and 2 for a one-way message.
    std::string request (std::int64_t id, const char* name, A args)
    {
        return packed (A { 0, id, name, std::move (args) });
    }

    /** Sends a well-formed setMuted: and checks that its reply comes back. */
    void expectStillServing (RawPeer& peer, RecordingEngine& engine, std::int64_t id, const std::string& what)
    {
        // Taken before sending, so that the last check proves this request made exactly one call.
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        const auto before = engine.callCount();
        peer.writeFrame (request (id, "setMuted:reply:", { true }));
        auto reply = peer.readMessage();
        ASSERT_TRUE (reply.has_value()) << what;
        EXPECT_EQ (reply->type, VantorWireMessage::Type::reply) << what;
        EXPECT_EQ (reply->id, static_cast<std::uint64_t> (id)) << what;
        EXPECT_EQ (engine.callCount(), before + 1) << what;
    }

    // Expects the one argument that expectStillServing() sends, so that a call carrying anything
    // from the bad message would show.
    void expectSameKindsHelper (const VantorValueList& args, const std::string& what)
    {
        ASSERT_EQ (args.size(), 1u) << what;
        EXPECT_EQ (args[0], VantorValue (true)) << what;
    }
}

TEST (BadInput, MalformedMessagesAreDroppedLoggedAndAnsweredWhenTheyHaveAnId)
{
    struct Case
    {
        const char* what;
        std::string body;
        std::optional<std::int64_t> failureId;   // a refused request is answered with a failure
        // Text that the failure has to contain. Each failure is checked for "refused" anyway, so
        // the default asks nothing more of a case that names no reason.
        const char* inFailure = "refused";
        // Likewise the default repeats a check made for each case, and a case sets its own text
        // only where the log should say more.
        const char* inLog = "Vantor connection error: Dropped";
    };

    // A setMuted: request with id 0x1e + n whose only argument is the given MessagePack bytes.
    auto mutedWithRawArgument = [] (int n, const std::string& argument)
    {
        // In MessagePack, 0x94 opens an array of four: the kind 0, the id in a single byte, a
        // string of 15 characters (0xaf) and an array of one argument (0x91). The length 2 is
        // given because the zero byte would otherwise end the literal. With n = 3 the id is 0x21.
        return std::string ("\x94\x00", 2) + static_cast<char> (0x1e + n) + "\xafsetMuted:reply:\x91" + argument;
    };

    // Cut below in two places. Without its last byte the id can still be read, so the failure goes
    // to id 1; with only the first byte left there is no id, and so no answer.
    const std::string valid = request (1, "setMuted:reply:", { true });
    // The ids are all different, so an answer cannot pass for that of another case. Strings
    // holding a zero byte are given an explicit length, or the part from that byte on would be
    // lost.
    const Case cases[] {
        { "not MessagePack", "\xc1\xc1", std::nullopt },
        { "truncated body", valid.substr (0, valid.size() - 1), 1 },
        { "truncated before the id", valid.substr (0, 1), std::nullopt },
        { "empty body", "", std::nullopt },
        { "extension type among the arguments", mutedWithRawArgument (0, std::string ("\xd4\x01\x00", 3)), 0x1e, "extension type" },
        { "integer map key", mutedWithRawArgument (1, "\x81\x01\x02"), 0x1f, "map key" },
        { "integer beyond 64 bits", mutedWithRawArgument (2, "\xcf\xff\xff\xff\xff\xff\xff\xff\xff"), 0x20, "64-bit" },
        { "repeated map key", mutedWithRawArgument (3, "\x82\xa1k\x01\xa1k\x02"), 0x21, "repeated map key" },
        { "byte 0xff in a path", request (40, "loadPluginWithPath:reply:", { std::string ("/plugins/\xff.lv2") }), 40, "UTF-8" },
        { "overlong slash in a path", request (41, "loadPluginWithPath:reply:", { std::string ("/plugins\xc0\xafx.lv2") }), 41, "UTF-8" },
        { "surrogate in a device name", request (42, "selectOutputDevice:reply:", { std::string ("a\xed\xa0\x80") }), 42, "UTF-8" },
        { "NUL in a path", request (43, "loadPluginWithPath:reply:", { std::string ("/plugins/a.lv2\0/../../x", 23) }), 43, "NUL" },
        { "unknown name", request (12, "formatDisk:reply:", {}), 12 },
        { "name that differs only in case", request (13, "SetMuted:reply:", { true }), 13 },
        { "too many arguments", request (14, "setMuted:reply:", { true, false }), 14 },
        { "too few arguments", request (15, "resizeEditorWithWidth:height:reply:", { 1.0 }), 15 },
        { "integer for BOOL", request (16, "setMuted:reply:", { 1 }), 16 },
        { "float for double", request (17, "resizeEditorWithWidth:height:reply:", { 1.0f, 2.0f }), 17, "float32, expected float64",
          "argument 0 is float32, expected float64" },
        { "double for float", request (18, "setMasterGain:reply:", { 0.5 }), 18 },
        { "double for integer", request (19, "selectInputPair:reply:", { 1.0 }), 19 },
        { "nil for a file path", request (20, "loadPluginWithPath:reply:", { VantorValue() }), 20 },
        { "bytes for a string", request (21, "selectOutputDevice:reply:", { B { 'a' } }), 21 },
        { "number in a string list", request (22, "setMidiInputDevices:reply:", { A { "Keys", 1 } }), 22 },
        { "nil for plug-in state", request (23, "applyPluginState:reply:", { VantorValue() }), 23 },
        { "one-way message sent as a request", request (24, "pushAudioInput:sampleRate:", { B { 0 }, 48000.0 }), 24 },
        { "request envelope without arguments", packed (A { 0, 25, "setMuted:reply:" }), 25 },
        { "request sent as a one-way message", packed (A { 2, "setMuted:reply:", A { true } }), std::nullopt },
        { "pushed audio with a float sample rate", packed (A { 2, "pushAudioInput:sampleRate:", A { B { 0 }, 48000.0f } }), std::nullopt, "",
          "Dropped message pushAudioInput:sampleRate: - argument 1 is float32, expected float64" },
        { "reply to a request never made", packed (A { 1, 999, A {} }), std::nullopt },
    };

    auto engine = std::make_shared<RecordingEngine>();
    ExtensionEnd extension (engine);
    // One connection serves the whole table, so a case that upset the framing would make those
    // after it fail as well.
    RawPeer peer (extension.socketPath());
    ASSERT_TRUE (peer.isOpen());

    // Starts above the ids in the table, so that the reply to a valid request cannot be confused
    // with an answer to a bad one.
    std::int64_t nextValidId = 1000;
    for (const auto& c : cases)
    {
        // A new one for each case, so that a line logged for an earlier case cannot satisfy the
        // checks.
        LogLines log;
        const auto before = engine->callCount();
        peer.writeFrame (c.body);

        // Without an id no answer is due. If one came all the same, expectStillServing() would
        // read it in place of its reply and fail.
        if (c.failureId)
        {
            auto answer = peer.readMessage();
            ASSERT_TRUE (answer.has_value()) << c.what;
            EXPECT_EQ (answer->type, VantorWireMessage::Type::failure) << c.what;
            EXPECT_EQ (answer->id, static_cast<std::uint64_t> (*c.failureId)) << c.what;
            EXPECT_NE (answer->failure.find ("refused"), std::string::npos) << c.what << ": " << answer->failure;
            EXPECT_NE (answer->failure.find (c.inFailure), std::string::npos) << c.what << ": " << answer->failure;
            EXPECT_EQ (answer->failureKind, VantorWireMessage::FailureKind::refused) << c.what;
        }

        EXPECT_TRUE (log.waitFor ("Vantor connection error: Dropped")) << c.what;
        EXPECT_TRUE (log.waitFor (c.inLog)) << c.what;
        // Checked after the log line has come, since before that the message might not have been
        // handled yet.
        EXPECT_EQ (engine->callCount(), before) << c.what;

        // The framing held: the next well-formed request is served, and nothing of the bad one was.
        expectStillServing (peer, *engine, nextValidId++, c.what);
        auto calls = engine->calls();
        ASSERT_EQ (calls.size(), before + 1) << c.what;
        EXPECT_EQ (calls.back().name, "setMuted:reply:") << c.what;
        expectSameKindsHelper (calls.back().arguments, c.what);
    }
}

TEST (BadInput, AFrameOverTheSizeLimitIsSkippedAnsweredWhenARequestAndTheNextFrameIsServed)
{
    VantorConnectionOptions options;
    // Low enough for the 4096-byte arguments below to exceed it, while the short setMuted:
    // requests still fit.
    options.maxFrameBytes = 1024;
    auto engine = std::make_shared<RecordingEngine>();
    ExtensionEnd extension (engine, options);
    RawPeer peer (extension.socketPath());
    LogLines log;

    // A well-formed push that is simply too long: nobody to answer.
    peer.writeFrame (packed (A { 2, "pushAudioInput:sampleRate:", A { B (4096, 0), 48000.0 } }));
    EXPECT_TRUE (log.waitFor ("over the limit of 1024"));
    expectStillServing (peer, *engine, 1, "after an oversized one-way frame");

    // A request that is too long: its id is at the start of the body, so it is answered.
    peer.writeFrame (request (7, "applyPluginState:reply:", { B (4096, 1) }));
    auto answer = peer.readMessage();
    ASSERT_TRUE (answer.has_value());
    EXPECT_EQ (answer->type, VantorWireMessage::Type::failure);
    EXPECT_EQ (answer->id, 7u);
    EXPECT_NE (answer->failure.find ("over the limit of 1024"), std::string::npos) << answer->failure;
    expectStillServing (peer, *engine, 2, "after an oversized request");
    // These are the two setMuted: requests, so neither of the oversized frames led to a call.
    EXPECT_EQ (engine->callCount(), 2u);
}

TEST (BadInput, PeerTextInLogLinesAndFailuresIsEscapedAndCut)
{
    auto engine = std::make_shared<RecordingEngine>();
    ExtensionEnd extension (engine);
    RawPeer peer (extension.socketPath());

    struct Case { const char* what; std::string name; const char* inLog; };
    // The doubled backslashes in the expected text are literal ones: a newline has to come out as
    // the two characters \n. In the second case 8 << 20 is 8388608, the full length that the cut
    // text reports.
    const Case cases[] {
        { "a newline that would forge a line", "x\nVantor connection error: forged\r\x1b[2J", "x\\nVantor connection error: forged\\r\\x1b[2J" },
        { "a name of 8 MiB", std::string (8u << 20, 'n'), "...[cut: 8388608 bytes in all]" },
    };

    std::int64_t id = 1;
    for (const auto& c : cases)
    {
        LogLines log;
        peer.writeFrame (request (id, c.name.c_str(), {}));
        auto answer = peer.readMessage();
        ASSERT_TRUE (answer.has_value()) << c.what;
        EXPECT_EQ (answer->id, static_cast<std::uint64_t> (id)) << c.what;
        // Bounds the whole answer, so a long name cannot be sent back at its full length.
        EXPECT_LT (answer->failure.size(), 1024u) << c.what;
        EXPECT_NE (answer->failure.find (c.inLog), std::string::npos) << c.what << ": " << answer->failure;

        // Waited for first, because the loop below would pass on an empty log without having
        // checked anything.
        ASSERT_TRUE (log.waitFor ("Dropped request")) << c.what;
        for (const auto& line : log.lines())
        {
            // 0x1b is the escape character that starts terminal control sequences, so it must not
            // reach the log raw any more than a line break.
            EXPECT_EQ (line.find_first_of ("\n\r\x1b"), std::string::npos) << c.what << ": " << line;
            EXPECT_LT (line.size(), 1024u) << c.what;
        }
        EXPECT_TRUE (log.contains (c.inLog)) << c.what;
        ++id;
    }
    EXPECT_EQ (engine->callCount(), 0u);
}

TEST (BadInput, APeerThatLeavesInsideAFrameIsLoggedAndOthersAreStillServed)
{
    auto engine = std::make_shared<RecordingEngine>();
    ExtensionEnd extension (engine);
    LogLines log;
    {
        RawPeer peer (extension.socketPath());
        const auto body = request (1, "setMuted:reply:", { true });
        // The header announces the full body but only three bytes of it follow. The end of this
        // scope then destroys the peer, which closes its connection in the middle of the frame.
        peer.write (header (static_cast<std::uint32_t> (body.size())) + body.substr (0, 3));
    }
    EXPECT_TRUE (log.waitFor ("closed the connection inside a frame"));
    EXPECT_EQ (engine->callCount(), 0u);

    RawPeer next (extension.socketPath());
    expectStillServing (next, *engine, 2, "a new peer");
}

TEST (BadInput, LostFramingClosesOnlyThatConnection)
{
    auto engine = std::make_shared<RecordingEngine>();
    ExtensionEnd extension (engine);
    // Opened before the bad peer, so the last check shows that a connection already in place
    // survives the other's end.
    RawPeer good (extension.socketPath());
    RawPeer bad (extension.socketPath());
    LogLines log;

    // This is no frame header, so there is no length to skip by. Unlike after an oversized frame,
    // the start of the next one cannot be found, and closing is the only way out.
    bad.write ("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE (bad.waitForClose());
    // Not waited for: the line has to be in the log by the time the peer sees the connection
    // close.
    EXPECT_TRUE (log.contains ("Lost the framing"));
    EXPECT_EQ (engine->callCount(), 0u);

    expectStillServing (good, *engine, 1, "the other connection");
}
