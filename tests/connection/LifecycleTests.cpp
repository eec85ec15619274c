// How connections end and what each side sees when they do.

#include "ConnectionTestSupport.h"

#include <atomic>
#include <chrono>

using namespace vantor::test;

namespace
{
    /** Keeps every setMuted: reply without answering it. */
    struct HoldingEngine : RecordingEngine
    {
        // The engine is called on a delivery thread while the tests take replies out of held on
        // their own thread.
        std::mutex lock;
        std::vector<Reply> held;

        void setMuted (bool m, Reply r) override
        {
            record ("setMuted:reply:", { m });
            std::lock_guard<std::mutex> l (lock);
            // From the client's side the request now stays pending until the connection ends, the
            // call times out or the test invokes the held reply.
            held.push_back (std::move (r));
        }
    };

    struct ErrorList
    {
        std::mutex lock;
        std::vector<VantorConnectionError> errors;

        // The handler keeps a pointer to this list, so the list must outlive whatever holds the
        // handler. The tests declare it before the client for that reason.
        VantorConnection::ErrorHandler handler()
        {
            return [this] (const VantorConnectionError& e)
            {
                std::lock_guard<std::mutex> l (lock);
                errors.push_back (e);
            };
        }

        // Returns a copy made under the lock, so a test can look through it while another error is
        // being added.
        std::vector<VantorConnectionError> all()
        {
            std::lock_guard<std::mutex> l (lock);
            return errors;
        }
    };
}

TEST (Lifecycle, TheClientReportsALostConnectionOnceAndFailsWhatWasPending)
{
    auto engine = std::make_shared<HoldingEngine>();
    ExtensionEnd extension (engine);
    ErrorList pendingErrors;
    std::atomic<int> lost { 0 };

    VantorHostClientOptions options;
    options.onConnectionLost = [&] { ++lost; };
    auto c = VantorHostClient::connect (extension.socketPath(), nullptr, options);
    ASSERT_NE (c.client, nullptr) << c.error;

    std::atomic<int> replies { 0 };
    // Errors of calls made through this proxy go to its own handler, which keeps the failed
    // request apart from the onConnectionLost callback.
    c.client->engineWithErrorHandler (pendingErrors.handler())->setMuted (true, [&] { ++replies; });
    // The connection may be ended only after the engine has the request. Any earlier, there might
    // be no held reply to invoke below.
    ASSERT_TRUE (waitWithoutDispatching ([&] { return engine->callCount() == 1; }));

    extension.connection (0)->invalidate();   // as when the extension process dies

    ASSERT_TRUE (waitWithoutDispatching ([&] { return lost.load() == 1; }));
    EXPECT_FALSE (c.client->isConnected());
    // Read as soon as the loss is reported, with no further wait. This relies on pending requests
    // being failed before onConnectionLost is called.
    auto errors = pendingErrors.all();
    ASSERT_EQ (errors.size(), 1u);
    EXPECT_EQ (errors[0].code, VantorConnectionError::Code::connectionLost);
    EXPECT_NE (errors[0].description.find ("setMuted:reply:"), std::string::npos);

    // The reply the extension kept goes nowhere now, harmlessly.
    VantorHostEngineXPC::Reply kept;
    {
        std::lock_guard<std::mutex> l (engine->lock);
        // The reply is copied out and invoked after the lock is released, so no test lock is held
        // while connection code runs.
        kept = engine->held.at (0);
    }
    kept();

    // A blocking call on a lost connection returns with an error text instead of waiting for a
    // reply that cannot come.
    auto after = c.client->boot();
    EXPECT_FALSE (after.ok());
    EXPECT_FALSE (after.error.empty());
    // The late kept() did not turn into a reply, and the failed boot() did not report the loss a
    // second time.
    EXPECT_EQ (replies.load(), 0);
    EXPECT_EQ (lost.load(), 1);
}

TEST (Lifecycle, ANotificationToAnEndedConnectionGoesToTheProxysErrorHandler)
{
    auto engine = std::make_shared<RecordingEngine>();
    ExtensionEnd extension (engine);
    auto c = VantorHostClient::connect (extension.socketPath(), std::make_shared<RecordingClient>());
    ASSERT_NE (c.client, nullptr) << c.error;

    // The connection and its proxy are fetched while the client is still there, so the test can
    // use them after it has gone.
    auto connection = extension.connection (0);
    auto proxy = extension.clientProxy (0);
    c.client.reset();   // the host application goes away
    // The extension has to notice the loss first. A notification sent earlier could still be
    // written to the socket and would then produce no error.
    ASSERT_TRUE (waitWithoutDispatching ([&] { return ! connection->isValid(); }));

    proxy->engineBooted();
    // Read straight after the call, so the error has to be reported from within the sending call
    // itself.
    auto errors = extension.proxyErrors();
    ASSERT_EQ (errors.size(), 1u);
    // Sending on a connection already known to be over gives notConnected; connectionLost is for a
    // request that was pending when it ended, as in the first test.
    EXPECT_EQ (errors[0].code, VantorConnectionError::Code::notConnected);
    EXPECT_NE (errors[0].description.find ("engineBooted"), std::string::npos) << errors[0].description;
}

TEST (Lifecycle, AMessageTooLargeToSendFailsAtTheSenderAndTheConnectionStaysUsable)
{
    auto engine = std::make_shared<RecordingEngine>();
    ExtensionEnd extension (engine);
    ErrorList errors;

    VantorHostClientOptions options;
    // Lowers the limit at the client's end alone. The 4096-byte payloads below exceed 1024, so it
    // is the sender that refuses them.
    options.connection.maxFrameBytes = 1024;
    options.onError = errors.handler();
    auto c = VantorHostClient::connect (extension.socketPath(), nullptr, options);
    ASSERT_NE (c.client, nullptr) << c.error;

    // Pushed audio has no reply that could carry a failure, so the error goes to onError, before
    // the call returns.
    c.client->engine().pushAudioInput (VantorValue::Bytes (4096, 0), 48000.0);
    auto all = errors.all();
    ASSERT_EQ (all.size(), 1u);
    EXPECT_EQ (all[0].code, VantorConnectionError::Code::messageTooLarge);

    // The same failure in a blocking call comes back in its result.
    auto state = c.client->applyPluginState (VantorValue::Bytes (4096, 1));
    EXPECT_FALSE (state.ok());
    EXPECT_NE (state.error.find ("too large"), std::string::npos) << state.error;

    EXPECT_TRUE (c.client->boot().ok());
    // The one recorded call is boot(). It was sent last and has been answered, so an oversized
    // message that had gone out would have been recorded before it.
    ASSERT_EQ (engine->callCount(), 1u);
    EXPECT_EQ (engine->calls()[0].name, "bootWithReply:");
}

TEST (Lifecycle, AConnectionTheHandlerDeclinesIsClosed)
{
    TempDir dir;
    std::atomic<int> offered { 0 };
    // The handler returns false, which declines the connection. It keeps no reference to it
    // either, so closing the socket is left to the listener.
    auto result = VantorListener::listen (dir.socketPath(), [&] (auto) { ++offered; return false; });
    ASSERT_NE (result.listener, nullptr) << result.error;

    RawPeer peer (dir.socketPath());
    EXPECT_TRUE (peer.waitForClose());
    EXPECT_EQ (offered.load(), 1);
}

TEST (Lifecycle, ABlockingRequestFromANotificationFailsInsteadOfDeadlocking)
{
    struct CallingBack : RecordingClient
    {
        // Set after connect(), because the notification object has to be passed in before the
        // client exists. No notification is sent until the pointer is in place.
        VantorHostClient* client = nullptr;
        std::mutex lock;
        std::optional<std::string> error;

        void deviceListChanged() override
        {
            // This runs on the client's delivery thread, the very thread that would have to
            // deliver the reply to boot(). Waiting for it here could never end, so the call must
            // fail at once.
            auto outcome = client->boot();
            std::lock_guard<std::mutex> l (lock);
            error = outcome.error;
        }
    };

    auto engine = std::make_shared<RecordingEngine>();
    ExtensionEnd extension (engine);
    auto notifications = std::make_shared<CallingBack>();
    auto c = VantorHostClient::connect (extension.socketPath(), notifications);
    ASSERT_NE (c.client, nullptr) << c.error;
    notifications->client = c.client.get();

    extension.clientProxy (0)->deviceListChanged();
    // The optional is filled whatever boot() returned. Had it succeeded, the wait would still end
    // and the check of the text would fail, instead of the test running into its time limit.
    ASSERT_TRUE (waitWithoutDispatching ([&] { std::lock_guard<std::mutex> l (notifications->lock); return notifications->error.has_value(); }));
    EXPECT_NE (notifications->error->find ("delivery thread"), std::string::npos);
    // The refusal came before anything was sent: the engine saw no boot request.
    EXPECT_EQ (engine->callCount(), 0u);
}

TEST (Lifecycle, SeveralConnectionsShareOneExportedEngine)
{
    auto engine = std::make_shared<RecordingEngine>();
    ExtensionEnd extension (engine);
    auto first = VantorHostClient::connect (extension.socketPath(), nullptr);
    auto second = VantorHostClient::connect (extension.socketPath(), nullptr);
    ASSERT_NE (first.client, nullptr);
    ASSERT_NE (second.client, nullptr);

    EXPECT_TRUE (first.client->setMuted (true).ok());
    EXPECT_TRUE (second.client->setMuted (false).ok());
    // Ending one client must affect neither the engine they share nor the other's connection,
    // which the next call tries out.
    first.client.reset();
    EXPECT_TRUE (second.client->boot().ok());
    EXPECT_EQ (engine->callCount(), 3u);
}

TEST (Lifecycle, AReplyOverAFrameLimitFailsTheBlockingCallInsteadOfHangingIt)
{
    // One end gets a limit of 1024 and the other keeps the default, so the 4096-byte reply is
    // refused once before it is sent and once on arrival.
    struct Case { const char* what; std::size_t extensionLimit, clientLimit; const char* inLog; };
    const Case cases[] {
        { "over the replier's limit", 1024, VantorWire::defaultMaxFrameBytes, "The reply of capturePluginStateWithReply: is too large to send" },
        { "over the requester's limit", VantorWire::defaultMaxFrameBytes, 1024, "The reply of capturePluginStateWithReply: was dropped" },
    };

    for (const auto& c : cases)
    {
        VantorConnectionOptions extensionOptions;
        extensionOptions.maxFrameBytes = c.extensionLimit;
        auto engine = std::make_shared<RecordingEngine>();
        engine->setState (VantorValue::Bytes (4096, 3));
        ExtensionEnd extension (engine, extensionOptions);
        LogLines log;

        VantorHostClientOptions options;
        options.connection.maxFrameBytes = c.clientLimit;
        auto client = VantorHostClient::connect (extension.socketPath(), nullptr, options);
        ASSERT_NE (client.client, nullptr) << client.error;

        auto state = client.client->capturePluginState();
        EXPECT_FALSE (state.ok()) << c.what;
        // The caller gets the same code in both cases; which end refused the reply can be told
        // from the log line.
        EXPECT_EQ (state.errorCode, VantorConnectionError::Code::replyTooLarge) << c.what;
        EXPECT_NE (state.error.find ("capturePluginStateWithReply:"), std::string::npos) << c.what << ": " << state.error;
        // Waits for the line, since in the first case the extension's end writes it and the client
        // may have its error before the test can see it.
        EXPECT_TRUE (log.waitFor (c.inLog)) << c.what;

        // A 16-byte state fits both limits. Its success on the same connection shows that the
        // refused reply did not upset the framing of later messages.
        engine->setState (VantorValue::Bytes (16, 3));
        EXPECT_TRUE (client.client->capturePluginState().ok()) << c.what << ": the connection stays usable";
    }
}

TEST (Lifecycle, ABlockingCallGivesUpAfterItsTimeOutAndTheConnectionStaysUsable)
{
    auto engine = std::make_shared<HoldingEngine>();
    ExtensionEnd extension (engine);
    VantorHostClientOptions options;
    // setMuted: is never answered by this engine, so the call below lasts as long as this
    // time-out.
    options.blockingTimeout = std::chrono::milliseconds (200);
    auto c = VantorHostClient::connect (extension.socketPath(), nullptr, options);
    ASSERT_NE (c.client, nullptr) << c.error;

    const auto start = std::chrono::steady_clock::now();
    auto muted = c.client->setMuted (true);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE (muted.ok());
    EXPECT_EQ (muted.errorCode, VantorConnectionError::Code::timedOut);
    EXPECT_NE (muted.error.find ("setMuted:reply:"), std::string::npos) << muted.error;
    // Only the lower bound is checked, as a busy machine may well wake the caller later than 200
    // ms.
    EXPECT_GE (waited, std::chrono::milliseconds (200));

    // The late reply finds nobody waiting, harmlessly.
    VantorHostEngineXPC::Reply late;
    {
        std::lock_guard<std::mutex> l (engine->lock);
        late = engine->held.at (0);
    }
    // The request was given up, so this reply matches nothing that is still pending. The boot()
    // after it must get its own reply and not be completed by this one.
    late();
    EXPECT_TRUE (c.client->boot().ok());
}
