// The two protocols over a real Unix socket between an extension end and the client library.

#include "ConnectionTestSupport.h"
#include "VantorDeviceInventory.h"
#include "VantorRemoteAudioFrame.h"

#include <atomic>
#include <limits>

using namespace vantor::test;
using K = VantorValue::Kind;

namespace
{
    // Both ends joined by a real socket, each with a recording object to look at. engine stands
    // before extension because the extension's initialiser uses it.
    struct Connected
    {
        std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
        ExtensionEnd extension { engine };
        std::shared_ptr<RecordingClient> notifications = std::make_shared<RecordingClient>();
        std::unique_ptr<VantorHostClient> client;
        std::vector<VantorConnectionError> clientErrors;
        std::mutex errorLock;

        explicit Connected (VantorHostClientOptions options = {})
        {
            // Errors are gathered here unless the test brings its own handler; in that case
            // errors() stays empty.
            if (! options.onError)
                options.onError = [this] (const VantorConnectionError& e)
                {
                    std::lock_guard<std::mutex> l (errorLock);
                    clientErrors.push_back (e);
                };
            auto c = VantorHostClient::connect (extension.socketPath(), notifications, std::move (options));
            EXPECT_NE (c.client, nullptr) << c.error;
            client = std::move (c.client);
        }

        std::vector<VantorConnectionError> errors()
        {
            std::lock_guard<std::mutex> l (errorLock);
            return clientErrors;
        }
    };

    // The kinds are compared separately from the values, so a number that changes kind on the way
    // is reported as that. ASSERT returns from this helper only, and the calling test carries on.
    void expectSameValues (const VantorValueList& actual, const VantorValueList& expected, const std::string& what)
    {
        ASSERT_EQ (actual.size(), expected.size()) << what;
        for (std::size_t i = 0; i < expected.size(); ++i)
        {
            EXPECT_EQ (actual[i].kind(), expected[i].kind()) << what << " argument " << i;
            EXPECT_EQ (actual[i], expected[i]) << what << " argument " << i;
        }
    }

    // Includes an empty string, an empty list and a zero, which must arrive as such and not as
    // missing entries.
    VantorValue::Map sampleInventory()
    {
        VantorDeviceInventory inv;
        inv.inputDeviceNames = { "Remote Input" };
        inv.outputDeviceNames = { "system", "other" };
        inv.currentInputDevice = "";
        inv.currentOutputDevice = "system";
        inv.inputPairNames = {};
        inv.outputPairNames = { "1/2", "3/4", "5/6", "7/8" };
        inv.selectedInputPair = 0;
        inv.selectedOutputPair = 3;
        return inv.toMap();
    }

    // The values are floats, not doubles, so the comparison after the round trip also covers the
    // narrower kind.
    VantorValue::Array sampleParameters()
    {
        return { VantorValue::Map { { "name", "Gain" }, { "value", 0.5f }, { "valueText", "-6.0 dB" } },
                 VantorValue::Map { { "name", "Bypass" }, { "value", 0.0f }, { "valueText", "Off" } } };
    }
}

TEST (Protocol, EveryRequestArrivesWithItsArgumentKindsAndItsReplyComesBack)
{
    Connected c;
    auto& engine = *c.engine;
    auto& client = *c.client;

    struct Case
    {
        const char* message;
        VantorValueList expectedArguments;
        // Prepares the engine's answer, makes the blocking call and checks what comes back. The
        // lambdas refer to the engine and client above, so they must run while those exist.
        std::function<void()> sendAndCheckReply;
    };

    // The zero byte and 255 would show any handling of the bytes as text.
    const VantorValue::Bytes state { 0, 1, 2, 255 };
    // The two ends of the 64-bit range would show any narrowing or loss of sign in the number
    // format.
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    const std::int64_t small = std::numeric_limits<std::int64_t>::min();

    const std::vector<Case> cases {
        { "bootWithReply:", {}, [&] { EXPECT_TRUE (client.boot().ok()); } },
        { "loadPluginWithPath:reply:", { "/plugins/Ünïcode.lv2" }, [&] { EXPECT_TRUE (client.loadPlugin ("/plugins/Ünïcode.lv2").ok()); } },
        { "unloadPluginWithReply:", {}, [&] { EXPECT_TRUE (client.unloadPlugin().ok()); } },
        { "selectInputDevice:reply:", { "any" }, [&] {
              engine.setDeviceError (std::nullopt);
              auto r = client.selectInputDevice ("any");
              ASSERT_TRUE (r.ok()) << r.error;
              // There are two layers here: the outer value says that the reply arrived, the inner
              // one whether it carried an error text. A call can succeed and still bring "No such
              // device", as the next case shows.
              EXPECT_FALSE (r.value->has_value()) << "nil error text arrives as nothing";
          } },
        { "selectOutputDevice:reply:", { "system" }, [&] {
              engine.setDeviceError ("No such device");
              auto r = client.selectOutputDevice ("system");
              // Cleared before the checks, because an ASSERT that returned early would otherwise
              // leave the error set for the cases that follow.
              engine.setDeviceError (std::nullopt);
              ASSERT_TRUE (r.ok()) << r.error;
              EXPECT_EQ (*r.value, std::optional<std::string> ("No such device"));
          } },
        { "selectInputPair:reply:", { big }, [&] { EXPECT_TRUE (client.selectInputPair (big).ok()); } },
        { "selectOutputPair:reply:", { small }, [&] { EXPECT_TRUE (client.selectOutputPair (small).ok()); } },
        { "setMasterGain:reply:", { 0.1f }, [&] { EXPECT_TRUE (client.setMasterGain (0.1f).ok()); } },
        { "setMuted:reply:", { false }, [&] { EXPECT_TRUE (client.setMuted (false).ok()); } },
        { "setInputMonitoring:reply:", { true }, [&] { EXPECT_TRUE (client.setInputMonitoring (true).ok()); } },
        { "setMidiInputDevices:reply:", { VantorValue::fromStrings ({ "Keys", "" }) }, [&] { EXPECT_TRUE (client.setMidiInputDevices ({ "Keys", "" }).ok()); } },
        { "setMidiInputDevices:reply:", { VantorValue::Array {} }, [&] { EXPECT_TRUE (client.setMidiInputDevices ({}).ok()); } },
        { "resizeEditorWithWidth:height:reply:", { 640.5, 0.1 }, [&] { EXPECT_TRUE (client.resizeEditor (640.5, 0.1).ok()); } },
        { "fetchDeviceInventoryWithReply:", {}, [&] {
              engine.setInventory (sampleInventory());
              auto r = client.fetchDeviceInventory();
              ASSERT_TRUE (r.ok()) << r.error;
              EXPECT_EQ (*r.value, sampleInventory());
          } },
        { "fetchParametersWithReply:", {}, [&] {
              engine.setParameters (sampleParameters());
              auto r = client.fetchParameters();
              ASSERT_TRUE (r.ok()) << r.error;
              EXPECT_EQ (*r.value, sampleParameters());
          } },
        { "capturePluginStateWithReply:", {}, [&] {
              engine.setState (std::nullopt);
              auto r = client.capturePluginState();
              ASSERT_TRUE (r.ok()) << r.error;
              EXPECT_FALSE (r.value->has_value()) << "nil bytes arrive as nothing";
          } },
        { "capturePluginStateWithReply:", {}, [&] {
              engine.setState (state);
              auto r = client.capturePluginState();
              ASSERT_TRUE (r.ok()) << r.error;
              // Run right after the case with no state, so nil and real bytes are both seen
              // through the same message.
              EXPECT_EQ (*r.value, std::optional<VantorValue::Bytes> (state));
          } },
        { "applyPluginState:reply:", { state }, [&] {
              auto r = client.applyPluginState (state);
              ASSERT_TRUE (r.ok()) << r.error;
              EXPECT_TRUE (*r.value);
          } },
        { "applyPluginState:reply:", { VantorValue::Bytes {} }, [&] {
              auto r = client.applyPluginState ({});
              ASSERT_TRUE (r.ok()) << r.error;
              // Empty bytes have to reach the engine as bytes, not as nil. The engine answers
              // false here and true above, so both values of the reply are covered.
              EXPECT_FALSE (*r.value);
          } },
        { "fetchEngineStatsWithReply:", {}, [&] {
              auto r = client.fetchEngineStats();
              ASSERT_TRUE (r.ok()) << r.error;
              // An empty map is still a value: the call succeeds and must not be confused with one
              // that brought nothing.
              EXPECT_TRUE (r.value->empty());
          } },
        { "setPluginParameterAtIndex:value:reply:", { big, 0.25 }, [&] { EXPECT_TRUE (client.setPluginParameter (big, 0.25).ok()); } },
        { "findPluginParameterValueAtIndex:text:reply:", { small, "-6dB" }, [&] {
              EXPECT_TRUE (client.findPluginParameterValue (small, "-6dB").ok());
          } },
        { "subscribeToParameterChangesWithReply:", {}, [&] { EXPECT_TRUE (client.subscribeToParameterChanges().ok()); } },
        { "fetchPluginPresetsWithReply:", {}, [&] {
              auto r = client.fetchPluginPresets();
              ASSERT_TRUE (r.ok()) << r.error;
              EXPECT_TRUE (r.value->empty());
          } },
        { "loadPluginPresetWithName:reply:", { "Wärm" }, [&] {
              auto r = client.loadPluginPreset ("Wärm");
              ASSERT_TRUE (r.ok()) << r.error;
              EXPECT_FALSE (r.value->has_value()) << "nil error text arrives as nothing";
          } },
    };

    for (const auto& testCase : cases)
    {
        const auto before = engine.callCount();
        // The calls block until the reply is in, so the engine has recorded the request by the
        // time they return and no wait is needed.
        testCase.sendAndCheckReply();
        auto calls = engine.calls();
        // Exactly one more call than before, so a message sent twice would fail here as well as a
        // lost one.
        ASSERT_EQ (calls.size(), before + 1) << testCase.message;
        EXPECT_EQ (calls.back().name, testCase.message);
        expectSameValues (calls.back().arguments, testCase.expectedArguments, testCase.message);
    }
    EXPECT_TRUE (c.errors().empty());
}

TEST (Protocol, PushedAudioArrivesAsTheSameBytesAndSampleRate)
{
    Connected c;
    const float left[] { 0.1f, 0.2f, 0.3f };
    // The right channel mirrors the left with opposite signs, so swapped channels would not
    // compare equal.
    const float right[] { -0.1f, -0.2f, -0.3f };
    auto frame = VantorRemoteAudioFrame::encode (left, right, 3);

    c.client->engine().pushAudioInput (frame, 44100.0);
    // Seven bytes are not a whole number of 4-byte samples. The connection passes them on as they
    // are; making sense of them is left to the receiver.
    c.client->engine().pushAudioInput ({ 1, 2, 3, 4, 5, 6, 7 }, 48000.0);
    // A push has no reply to wait for, so the test waits until both calls are recorded. The two
    // sample rates differ to show that each stays with its own bytes.
    ASSERT_TRUE (waitWithoutDispatching ([&] { return c.engine->callCount() == 2; }));

    auto calls = c.engine->calls();
    EXPECT_EQ (calls[0].name, "pushAudioInput:sampleRate:");
    expectSameValues (calls[0].arguments, { frame, 44100.0 }, "first push");
    expectSameValues (calls[1].arguments, { VantorValue::Bytes { 1, 2, 3, 4, 5, 6, 7 }, 48000.0 }, "short push");
}

TEST (Protocol, EveryNotificationArrivesWithItsArgumentKinds)
{
    Connected c;
    auto proxy = c.extension.clientProxy (0);
    ASSERT_NE (proxy, nullptr);

    proxy->engineBooted();
    // Some sizes are written as integers but must arrive as doubles. The maximum width and height
    // differ, so an exchange of the two would be noticed.
    proxy->loadCompletedWithName ("Synth", 800, 600.5, true, 100, 50, 1e9, 2e9, std::nullopt);
    // A missing name travels as a nil value in its place, so the list keeps its nine arguments and
    // the later ones do not shift.
    proxy->loadCompletedWithName (std::nullopt, 0, 0, false, 0, 0, 0, 0, "Engine not booted");
    proxy->editorSizeChangedWithWidth (0.0, 1234.25);
    proxy->deviceListChanged();
    proxy->pluginParameterChangedAtIndex (-7, 0.125);

    // Notifications have no replies, so the test waits for all six. The checks by index also
    // require that they arrive in the order sent.
    ASSERT_TRUE (waitWithoutDispatching ([&] { return c.notifications->callCount() == 6; }));
    auto calls = c.notifications->calls();
    const std::string load = "loadCompletedWithName:editorWidth:editorHeight:resizable:minWidth:minHeight:maxWidth:maxHeight:error:";

    EXPECT_EQ (calls[0].name, "engineBooted");
    EXPECT_EQ (calls[1].name, load);
    expectSameValues (calls[1].arguments, { "Synth", 800.0, 600.5, true, 100.0, 50.0, 1e9, 2e9, VantorValue() }, "success");
    expectSameValues (calls[2].arguments, { VantorValue(), 0.0, 0.0, false, 0.0, 0.0, 0.0, 0.0, "Engine not booted" }, "failure");
    EXPECT_EQ (calls[3].name, "editorSizeChangedWithWidth:height:");
    expectSameValues (calls[3].arguments, { 0.0, 1234.25 }, "size");
    EXPECT_EQ (calls[4].name, "deviceListChanged");
    EXPECT_EQ (calls[5].name, "pluginParameterChangedAtIndex:value:");
    expectSameValues (calls[5].arguments, { std::int64_t { -7 }, 0.125 }, "parameter");
    EXPECT_TRUE (c.extension.proxyErrors().empty());
}

TEST (Protocol, RepliesComeBackInRequestOrder)
{
    Connected c;
    std::mutex lock;
    std::vector<std::int64_t> order;
    constexpr int count = 200;

    // These calls do not block, so many of the 200 requests can be under way at once. Each
    // callback captures its own i by value and reports it when its reply arrives.
    for (int i = 0; i < count; ++i)
        c.client->engine().selectInputPair (i, [&, i]
        {
            std::lock_guard<std::mutex> l (lock);
            order.push_back (i);
        });

    ASSERT_TRUE (waitWithoutDispatching ([&] { std::lock_guard<std::mutex> l (lock); return order.size() == count; }));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ (order[static_cast<std::size_t> (i)], i);

    // The order of arrival at the engine is checked separately from the order of the replies, so a
    // failure shows which direction mixed them up.
    auto calls = c.engine->calls();
    ASSERT_EQ (calls.size(), static_cast<std::size_t> (count));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ (calls[static_cast<std::size_t> (i)].arguments[0].asInteger(), i);
}

namespace
{
    /** Keeps the reply of setMuted: for a test to invoke later. */
    struct KeepingEngine : RecordingEngine
    {
        std::mutex lock;
        std::vector<Reply> kept;
        // Watches a value owned by the dropped reply without keeping it alive, so its expiry shows
        // that the closure has been destroyed.
        std::weak_ptr<int> sentinel;

        void setMuted (bool m, Reply r) override
        {
            record ("setMuted:reply:", { m });
            std::lock_guard<std::mutex> l (lock);
            kept.push_back (std::move (r));
        }

        /** Lets go of the reply without invoking it; a sentinel tells when its state is freed. */
        void setInputMonitoring (bool m, Reply r) override
        {
            record ("setInputMonitoring:reply:", { m });
            auto s = std::make_shared<int> (0);
            {
                std::lock_guard<std::mutex> l (lock);
                sentinel = s;
            }
            // The closure holds copies of the reply and the sentinel and is destroyed uninvoked
            // when the function returns. With the parameter r gone too, nobody is left who could
            // answer this request.
            Reply dropped = [r, s] { r(); };
        }

        bool sentinelFreed()
        {
            std::lock_guard<std::mutex> l (lock);
            return sentinel.expired();
        }

        std::size_t keptCount()
        {
            std::lock_guard<std::mutex> l (lock);
            return kept.size();
        }
    };
}

TEST (Protocol, AReplyKeptAndInvokedLaterFromAnotherThreadArrivesOnce)
{
    auto engine = std::make_shared<KeepingEngine>();
    ExtensionEnd extension (engine);
    auto c = VantorHostClient::connect (extension.socketPath(), nullptr);
    ASSERT_NE (c.client, nullptr) << c.error;

    std::atomic<int> replies { 0 };
    c.client->engine().setMuted (true, [&] { ++replies; });
    ASSERT_TRUE (waitWithoutDispatching ([&] { return engine->keptCount() == 1; }));

    VantorHostEngineXPC::Reply reply;
    {
        std::lock_guard<std::mutex> l (engine->lock);
        reply = engine->kept[0];
    }
    // The copies of a reply share one answer: three invocations, two on this thread and one on the
    // next, must send a single message.
    std::thread other ([reply] { reply(); reply(); });   // the second invocation must not send again
    other.join();
    std::thread third ([reply] { reply(); });
    third.join();

    ASSERT_TRUE (waitWithoutDispatching ([&] { return replies.load() == 1; }));

    // A round trip after it proves nothing more was on its way.
    EXPECT_TRUE (c.client->boot().ok());
    // Replies arrive in the order they were sent, so a duplicate would have come in before the
    // reply to boot() and been counted by now.
    EXPECT_EQ (replies.load(), 1);
}

TEST (Protocol, AReplyNeverInvokedIsReleasedOnBothSidesAndTheRequesterIsTold)
{
    auto engine = std::make_shared<KeepingEngine>();
    ExtensionEnd extension (engine);
    auto c = VantorHostClient::connect (extension.socketPath(), nullptr);
    ASSERT_NE (c.client, nullptr) << c.error;

    auto clientSentinel = std::make_shared<int> (0);
    // The callback below takes over the only strong reference, so this pointer expires when the
    // client lets go of the callback.
    std::weak_ptr<int> clientWatch = clientSentinel;
    std::atomic<int> replies { 0 };
    std::mutex lock;
    std::optional<VantorConnectionError> error;

    auto proxy = c.client->engineWithErrorHandler ([&] (const VantorConnectionError& e)
    {
        std::lock_guard<std::mutex> l (lock);
        error = e;
    });
    proxy->setInputMonitoring (true, [&replies, s = std::move (clientSentinel)] { ++replies; });

    ASSERT_TRUE (waitWithoutDispatching ([&] { std::lock_guard<std::mutex> l (lock); return error.has_value(); }));
    EXPECT_EQ (error->code, VantorConnectionError::Code::replyNeverSent);
    EXPECT_NE (error->description.find ("setInputMonitoring:reply:"), std::string::npos) << error->description;
    // No wait is needed. The engine's function destroys its locals, the sentinel among them,
    // before its own parameter r, so the sentinel is gone before the last copy of the reply can be
    // released.
    EXPECT_TRUE (engine->sentinelFreed());
    // This one is waited for, because the client may destroy the callback only after the error
    // handler has returned.
    EXPECT_TRUE (waitWithoutDispatching ([&] { return clientWatch.expired(); }));
    EXPECT_EQ (replies.load(), 0);

    // The blocking form reports it instead of waiting for ever.
    auto outcome = c.client->setInputMonitoring (false);
    // The blocking form has no callback to drop, so the same condition has to end its wait and
    // show up as an error in its result.
    EXPECT_FALSE (outcome.ok());
    EXPECT_NE (outcome.error.find ("never sent"), std::string::npos) << outcome.error;
}

TEST (Protocol, NestedInventoryAndParameterListsPassTheCollectionRule)
{
    Connected c;
    auto nestedInventory = sampleInventory();
    // Puts an integer, a double, a float, a string and a boolean several levels down, to show that
    // the rule reaches into nested lists and maps.
    nestedInventory["extra"] = VantorValue::Array { VantorValue::Map { { "deep", VantorValue::Array { 1, 2.5, 1.5f, "s", true } } } };
    auto nestedParameters = sampleParameters();
    // A parameter entry need not be a map: the rule looks at the kinds of the members, not at the
    // shape of the list.
    nestedParameters.push_back (VantorValue::Array { VantorValue::Array {}, VantorValue::Map {} });
    c.engine->setInventory (nestedInventory);
    c.engine->setParameters (nestedParameters);

    auto inventory = c.client->fetchDeviceInventory();
    ASSERT_TRUE (inventory.ok()) << inventory.error;
    EXPECT_EQ (*inventory.value, nestedInventory);
    // The typed form is built although the map holds the additional key "extra", so unknown keys
    // do not make it fail.
    auto typed = VantorDeviceInventory::fromMap (*inventory.value);
    ASSERT_TRUE (typed.has_value());
    EXPECT_EQ (typed->currentInputDevice, "");
    EXPECT_TRUE (typed->inputPairNames.empty());
    EXPECT_EQ (typed->selectedOutputPair, 3);

    auto parameters = c.client->fetchParameters();
    ASSERT_TRUE (parameters.ok()) << parameters.error;
    EXPECT_EQ (*parameters.value, nestedParameters);

    // An empty map has no members to check and must arrive as an empty map, not as an error.
    c.engine->setInventory ({});
    auto empty = c.client->fetchDeviceInventory();
    ASSERT_TRUE (empty.ok()) << empty.error;
    EXPECT_TRUE (empty.value->empty());
}

TEST (Protocol, ACollectionReplyHoldingBytesOrNilIsRefusedByTheReceiverWithAClearError)
{
    struct Case
    {
        const char* what;
        VantorValue::Map inventory;
        VantorValue::Array parameters;
        const char* expectedInError;
    };

    // Bytes and nil are valid as a whole argument or reply, as the earlier tests show, but not
    // inside these collections. The third case buries empty bytes four levels deep, so neither
    // depth nor emptiness may hide them.
    const Case cases[] {
        { "bytes in the inventory", { { "inputDeviceNames", VantorValue::Array { VantorValue::Bytes { 1 } } } }, {}, "bytes" },
        { "nil in the inventory", { { "currentInputDevice", VantorValue() } }, {}, "nil" },
        { "bytes deep in a parameter", {}, { VantorValue::Map { { "name", VantorValue::Array { VantorValue::Map { { "x", VantorValue::Bytes {} } } } } } }, "bytes" },
        { "nil as a parameter", {}, { VantorValue() }, "nil" },
    };

    for (const auto& testCase : cases)
    {
        Connected c;
        LogLines log;
        c.engine->setInventory (testCase.inventory);
        c.engine->setParameters (testCase.parameters);

        // Each case fills one of the two collections, and the filled one decides which fetch is
        // made.
        const bool inventory = ! testCase.inventory.empty();
        auto error = inventory ? c.client->fetchDeviceInventory().error : c.client->fetchParameters().error;

        EXPECT_NE (error.find (inventory ? "fetchDeviceInventoryWithReply:" : "fetchParametersWithReply:"), std::string::npos) << testCase.what << ": " << error;
        EXPECT_NE (error.find (testCase.expectedInError), std::string::npos) << testCase.what << ": " << error;
        // The receiving end writes this line before it fails the call, so it is looked for without
        // waiting.
        EXPECT_TRUE (log.contains ("Refused the reply")) << testCase.what;

        // The connection stays usable after a refused reply.
        EXPECT_TRUE (c.client->boot().ok()) << testCase.what;
    }
}

TEST (Protocol, WithoutTheCollectionRuleAnInterfaceAdmitsNoMembersInTheCollectionReplies)
{
    // Two separate interfaces, so that applying the rule to one leaves the other as a plain one to
    // compare with.
    auto plain = VantorHostProtocol::engineInterface();
    auto ruled = VantorHostProtocol::engineInterface();
    VantorHostXPCSupport::applyCollectionClassesToEngineInterface (ruled);

    const VantorValueList inventoryReply { sampleInventory() };
    const VantorValueList parametersReply { sampleParameters() };
    const VantorValueList emptyReply { VantorValue::Map {} };

    auto* inv = plain.findMessage ("fetchDeviceInventoryWithReply:");
    auto* par = plain.findMessage ("fetchParametersWithReply:");
    ASSERT_TRUE (inv && par);
    // check() returns a value when it refuses and nothing when the arguments pass, so EXPECT_TRUE
    // here means refused.
    EXPECT_TRUE (plain.check (*inv, inventoryReply, VantorInterface::ArgumentsOf::reply).has_value());
    EXPECT_TRUE (plain.check (*par, parametersReply, VantorInterface::ArgumentsOf::reply).has_value());
    // Without the rule the map itself is still admitted, just none of its members, so an empty one
    // passes.
    EXPECT_FALSE (plain.check (*inv, emptyReply, VantorInterface::ArgumentsOf::reply).has_value());

    EXPECT_FALSE (ruled.check (*ruled.findMessage ("fetchDeviceInventoryWithReply:"), inventoryReply, VantorInterface::ArgumentsOf::reply).has_value());
    EXPECT_FALSE (ruled.check (*ruled.findMessage ("fetchParametersWithReply:"), parametersReply, VantorInterface::ArgumentsOf::reply).has_value());

    // Other messages keep their plain kinds: a string list still takes strings only.
    auto* midi = ruled.findMessage ("setMidiInputDevices:reply:");
    ASSERT_NE (midi, nullptr);
    // The rule widens the two collection replies and nothing else: an integer in a list of device
    // names is still refused.
    EXPECT_TRUE (ruled.check (*midi, { VantorValue::Array { 1 } }, VantorInterface::ArgumentsOf::message).has_value());
    EXPECT_FALSE (ruled.check (*midi, { VantorValue::fromStrings ({ "a" }) }, VantorInterface::ArgumentsOf::message).has_value());
}
