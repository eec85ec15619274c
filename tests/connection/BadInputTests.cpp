// Bytes no well-behaved peer sends: each is dropped and logged, never reaches the engine, and
// the connection keeps working while its framing holds.

#include "ConnectionTestSupport.h"

using namespace vantortest;
using A = VantorValue::Array;
using B = VantorValue::Bytes;

namespace
{
    std::string request (std::int64_t id, const char* name, A args)
    {
        return packed (A { 0, id, name, std::move (args) });
    }

    /** Sends a well-formed setMuted: and checks that its reply comes back. */
    void expectStillServing (RawPeer& peer, RecordingEngine& engine, std::int64_t id, const std::string& what)
    {
        const auto before = engine.callCount();
        peer.writeFrame (request (id, "setMuted:reply:", { true }));
        auto reply = peer.readMessage();
        ASSERT_TRUE (reply.has_value()) << what;
        EXPECT_EQ (reply->type, VantorWireMessage::Type::reply) << what;
        EXPECT_EQ (reply->id, static_cast<std::uint64_t> (id)) << what;
        EXPECT_EQ (engine.callCount(), before + 1) << what;
    }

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
    };

    const std::string valid = request (1, "setMuted:reply:", { true });
    const Case cases[] {
        { "not MessagePack", "\xc1\xc1", std::nullopt },
        { "truncated body", valid.substr (0, valid.size() - 1), std::nullopt },
        { "empty body", "", std::nullopt },
        { "extension type among the arguments", std::string ("\x94\x00\x0b\xafsetMuted:reply:\x91\xd4\x01\x00", 23), std::nullopt },
        { "unknown name", request (12, "formatDisk:reply:", {}), 12 },
        { "name that differs only in case", request (13, "SetMuted:reply:", { true }), 13 },
        { "too many arguments", request (14, "setMuted:reply:", { true, false }), 14 },
        { "too few arguments", request (15, "resizeEditorWithWidth:height:reply:", { 1.0 }), 15 },
        { "integer for BOOL", request (16, "setMuted:reply:", { 1 }), 16 },
        { "float for double", request (17, "resizeEditorWithWidth:height:reply:", { 1.0f, 2.0f }), 17 },
        { "double for float", request (18, "setMasterGain:reply:", { 0.5 }), 18 },
        { "double for integer", request (19, "selectInputPair:reply:", { 1.0 }), 19 },
        { "nil for a file path", request (20, "loadPluginWithPath:reply:", { VantorValue() }), 20 },
        { "bytes for a string", request (21, "selectOutputDevice:reply:", { B { 'a' } }), 21 },
        { "number in a string list", request (22, "setMidiInputDevices:reply:", { A { "Keys", 1 } }), 22 },
        { "nil for plug-in state", request (23, "applyPluginState:reply:", { VantorValue() }), 23 },
        { "one-way message sent as a request", request (24, "pushAudioInput:sampleRate:", { B { 0 }, 48000.0 }), 24 },
        { "request sent as a one-way message", packed (A { 2, "setMuted:reply:", A { true } }), std::nullopt },
        { "pushed audio with a float sample rate", packed (A { 2, "pushAudioInput:sampleRate:", A { B { 0 }, 48000.0f } }), std::nullopt },
        { "reply to a request never made", packed (A { 1, 999, A {} }), std::nullopt },
    };

    auto engine = std::make_shared<RecordingEngine>();
    ExtensionEnd extension (engine);
    RawPeer peer (extension.socketPath());
    ASSERT_TRUE (peer.isOpen());

    std::int64_t nextValidId = 1000;
    for (const auto& c : cases)
    {
        LogLines log;
        const auto before = engine->callCount();
        peer.writeFrame (c.body);

        if (c.failureId)
        {
            auto answer = peer.readMessage();
            ASSERT_TRUE (answer.has_value()) << c.what;
            EXPECT_EQ (answer->type, VantorWireMessage::Type::failure) << c.what;
            EXPECT_EQ (answer->id, static_cast<std::uint64_t> (*c.failureId)) << c.what;
            EXPECT_NE (answer->failure.find ("refused"), std::string::npos) << c.what << ": " << answer->failure;
        }

        EXPECT_TRUE (log.waitFor ("Vantor connection error: Dropped")) << c.what;
        EXPECT_EQ (engine->callCount(), before) << c.what;

        // The framing held: the next well-formed request is served, and nothing of the bad one was.
        expectStillServing (peer, *engine, nextValidId++, c.what);
        auto calls = engine->calls();
        ASSERT_EQ (calls.size(), before + 1) << c.what;
        EXPECT_EQ (calls.back().name, "setMuted:reply:") << c.what;
        expectSameKindsHelper (calls.back().arguments, c.what);
    }
}

TEST (BadInput, AFrameOverTheSizeLimitIsSkippedAndTheNextFrameIsServed)
{
    auto engine = std::make_shared<RecordingEngine>();
    ExtensionEnd extension (engine, VantorConnectionOptions { 1024 });
    RawPeer peer (extension.socketPath());
    LogLines log;

    // A well-formed push that is simply too long.
    peer.writeFrame (packed (A { 2, "pushAudioInput:sampleRate:", A { B (4096, 0), 48000.0 } }));
    EXPECT_TRUE (log.waitFor ("over the limit of 1024"));
    expectStillServing (peer, *engine, 1, "after an oversized frame");
    EXPECT_EQ (engine->callCount(), 1u);
}

TEST (BadInput, APeerThatLeavesInsideAFrameIsLoggedAndOthersAreStillServed)
{
    auto engine = std::make_shared<RecordingEngine>();
    ExtensionEnd extension (engine);
    LogLines log;
    {
        RawPeer peer (extension.socketPath());
        const auto body = request (1, "setMuted:reply:", { true });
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
    RawPeer good (extension.socketPath());
    RawPeer bad (extension.socketPath());
    LogLines log;

    bad.write ("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE (bad.waitForClose());
    EXPECT_TRUE (log.contains ("Lost the framing"));
    EXPECT_EQ (engine->callCount(), 0u);

    expectStillServing (good, *engine, 1, "the other connection");
}
