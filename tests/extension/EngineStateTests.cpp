/*
 * Drives the engine directly in the test's own process and compares its published state with what
 * a recording client was told. Tests either go through boot, load and unload, or hand
 * handleLoadCompletion a ready-made view or error, which needs no plug-in. A view without a size
 * waits as the pending one until a size change promotes it. The later tests load real LV2 plug-ins
 * and check when a load notification goes out: soon if no scene shows the editor, at a deadline if
 * a hidden scene holds it, and not at all once superseded.
 */
#include "ExtensionRig.h"
#include "InProcessEditor.h"
#include "VantorHostEngine.h"
#include "VantorHostScene.h"
#include "VantorHostServer.h"

#include <deque>

using namespace vantor::test;

namespace
{
    /** An engine booted in this process on no audio device, with a recording client. */
    class EngineState : public ::testing::Test
    {
    protected:
        // The client is attached before any test boots the engine, so the boot notification is
        // recorded too. Booting is left to each test, since some check what happens without it.
        void SetUp() override
        {
            engine->client = notifications;
        }

        /** An editor view of a processor that outlives the engine (which may hold the view). */
        std::shared_ptr<VTPluginEditorView> viewOf (int width, int height)
        {
            // An editor refers to its processor, and a deque does not move its elements when one
            // is added at the end, so earlier views stay valid.
            auto& processor = processors.emplace_back (width, height);
            std::unique_ptr<juce::AudioProcessorEditor> editor { processor.createEditorIfNeeded() };
            return VTPluginEditorView::initWithEditor (editor);
        }

        // The order matters: members are destroyed in reverse, so the engine goes before the
        // processors its view may depend on, and noAudio is in place before the engine is created
        // and until after it is gone.
        ScopedNoJackServer noAudio;
        std::deque<SizedProcessor> processors;
        std::shared_ptr<VantorHostEngine> engine = VantorHostEngine::create();
        std::shared_ptr<Notifications> notifications = std::make_shared<Notifications>();
    };

    TEST_F (EngineState, BootingTwiceCreatesOnceAndSaysSoOnce)
    {
        engine->boot();
        const auto host = engine->host();
        ASSERT_NE (host, nullptr);
        EXPECT_EQ (engine->audioTarget().host(), host);

        // The second boot must keep the same host and add no second engineBooted to the recorded
        // names.
        engine->boot();
        EXPECT_EQ (engine->host(), host);
        EXPECT_EQ (notifications->names(), std::vector<std::string> { "engineBooted" });
    }

    TEST_F (EngineState, ALoadBeforeBootFailsWithEngineNotBooted)
    {
        // The failure is reported before load returns, so the test reads it without waiting.
        engine->load ("/some/plugin.vst3");
        ASSERT_EQ (notifications->loads().size(), 1u);
        const auto load = notifications->loads()[0];
        EXPECT_EQ (load.error, std::optional<std::string> ("Engine not booted"));
        EXPECT_EQ (load.name, std::nullopt);
        EXPECT_EQ (load.maxWidth, 0);
    }

    TEST_F (EngineState, AZeroSizedEditorIsHeldPendingUntilItHasASize)
    {
        engine->boot();
        auto view = viewOf (0, 0);

        // Called as if a load had just finished. The name is published and the client told at
        // once, with width 0, but the view goes to pendingEditorView and editorView stays null.
        engine->handleLoadCompletion (view, std::string ("Zero"), std::nullopt, engine->host());
        EXPECT_EQ (engine->pendingEditorView(), view);
        EXPECT_EQ (engine->editorView.get(), nullptr);
        EXPECT_EQ (engine->loadedPluginName.get(), std::optional<std::string> ("Zero"));
        ASSERT_EQ (notifications->loads().size(), 1u);
        EXPECT_EQ (notifications->loads()[0].width, 0);

        // A size change that leaves it at zero is still reported; it stays pending.
        engine->handleEditorSizeChange();
        EXPECT_EQ (notifications->sizes().back(), std::make_pair (0.0, 0.0));
        EXPECT_EQ (engine->pendingEditorView(), view);

        // Setting the size alone is not what the test relies on: the handler call after it moves
        // the view from pending to published, and sets editorSize to 300 x 200.
        view->setSize (300, 200);
        engine->handleEditorSizeChange();
        EXPECT_EQ (engine->editorView.get(), view);
        EXPECT_EQ (engine->pendingEditorView(), nullptr);
        EXPECT_EQ (engine->editorSize.get(), (VantorSize { 300, 200 }));
        EXPECT_EQ (notifications->sizes().back(), std::make_pair (300.0, 200.0));
    }

    TEST_F (EngineState, ASizeChangeWithoutAViewSendsNothing)
    {
        engine->boot();
        // Booted, but with neither a published nor a pending view, so there is no size to report.
        engine->handleEditorSizeChange();
        EXPECT_EQ (notifications->count ("size"), 0);
    }

    TEST_F (EngineState, ALoadErrorClearsTheEditorStateAndTheName)
    {
        engine->boot();
        // A view that already has a size is published directly, which gives the error below
        // something to clear.
        engine->handleLoadCompletion (viewOf (400, 300), std::string ("Sized"), std::nullopt, engine->host());
        ASSERT_NE (engine->editorView.get(), nullptr);

        engine->handleLoadCompletion (nullptr, std::nullopt, std::string ("it broke"), engine->host());
        EXPECT_EQ (engine->editorView.get(), nullptr);
        EXPECT_EQ (engine->pendingEditorView(), nullptr);
        EXPECT_EQ (engine->loadedPluginName.get(), std::nullopt);
        EXPECT_EQ (engine->editorSize.get(), VantorSize {});
        EXPECT_EQ (notifications->loads().back().error, std::optional<std::string> ("it broke"));
    }

    TEST_F (EngineState, WithoutAClientTheStateStillChanges)
    {
        // Only the engine lets go of the recorder; the fixture still holds it, so its empty list
        // at the end shows that nothing was sent.
        engine->client = nullptr;
        engine->boot();
        engine->handleLoadCompletion (viewOf (400, 300), std::string ("Sized"), std::nullopt, engine->host());
        EXPECT_NE (engine->editorView.get(), nullptr);
        engine->unload();
        EXPECT_EQ (engine->editorView.get(), nullptr);
        EXPECT_TRUE (notifications->names().empty());
    }

    TEST_F (EngineState, ObserversHearBeforeEveryAssignment)
    {
        std::vector<bool> sawOldValue;
        // The observer reads the property while it is being assigned. On the first assignment it
        // still finds no name and records true; on the second it finds the old "A" and records
        // false. Two entries also show that assigning an equal value is not skipped.
        engine->loadedPluginName.addObserver ([&] { sawOldValue.push_back (! engine->loadedPluginName.get().has_value()); });
        engine->loadedPluginName = std::string ("A");
        engine->loadedPluginName = std::string ("A");
        EXPECT_EQ (sawOldValue, (std::vector<bool> { true, false })) << "told before, and on every assignment";
    }

    TEST_F (EngineState, AudioPushedBeforeBootIsDropped)
    {
        auto scene = std::make_shared<VantorHostScene> (engine);
        auto server = std::make_shared<VantorHostServer> (scene);
        // The engine was never booted, so there is no host to take these 64 bytes, and pushing
        // them must not create one.
        server->pushAudioInput (VantorValue::Bytes (64, 0), 48000.0);
        EXPECT_EQ (engine->audioTarget().host(), nullptr);

        bool replied = false;
        // Starts with a text so that finding it empty later proves the reply wrote it.
        std::optional<std::string> error = std::string ("unset");
        server->selectOutputDevice ("system", [&] (auto e) { replied = true; error = e; });
        ASSERT_TRUE (waitUntil ([&] { return replied; }));
        EXPECT_EQ (error, std::nullopt) << "no facade: nil, not an error";
    }

    TEST_F (EngineState, PathsAreMadeAbsoluteAndUrisPassUnchanged)
    {
        engine->boot();
        // A relative path that names nothing: the error carries the absolute path.
        engine->load ("no-such-plugin.lv2/");
        ASSERT_TRUE (waitUntil ([&] { return notifications->count ("load") == 1; }));
        const auto error = notifications->loads()[0].error.value_or ("");
        const auto expected = juce::File::getCurrentWorkingDirectory().getChildFile ("no-such-plugin.lv2").getFullPathName().toStdString();
        EXPECT_NE (error.find (expected), std::string::npos) << error;
        // The trailing slash of the request must be gone from the reported path.
        EXPECT_EQ (error.find ("no-such-plugin.lv2/"), std::string::npos) << error;

        // This load must succeed, which it could not if the identifier had been turned into a path
        // under the working directory. The count reaches 2 because the failed load was notified as
        // well.
        engine->load (mdaDelay);
        ASSERT_TRUE (waitUntil ([&] { return notifications->count ("load") == 2; }, 60000));
        EXPECT_EQ (notifications->loads()[1].error, std::nullopt);
    }

    //==============================================================================
    const std::string zamComp = "urn:zamaudio:ZamComp";

    // No scene shows the editor, so its UI is never made: the notification goes once the scene
    // had its turn, with the size the editor has, not at the deadline.
    TEST_F (EngineState, AnLV2EditorThatNoSceneShowsDoesNotHoldItsLoadUntilTheDeadline)
    {
        engine->boot();
        engine->load (zamComp);
        // Waits for the published view, not for the notification, so that the next step can
        // measure how many message turns the notification takes.
        ASSERT_TRUE (waitUntil ([&] { return engine->editorView.get() != nullptr; }, 60000));

        // The scene's turn and the one after it, long before the deadline.
        ASSERT_TRUE (runQueuedMessages (2));
        ASSERT_EQ (notifications->count ("load"), 1) << "held for the deadline";

        const auto load = notifications->loads()[0];
        EXPECT_EQ (load.error, std::nullopt);
        EXPECT_EQ (std::make_pair (load.width, load.height), std::make_pair (400.0, 300.0)) << "no UI, so the size it was made with";
        EXPECT_FALSE (engine->isLoadNotificationWaiting());
    }

    // One way to overtake a load whose notification is still waiting, with the plug-in names
    // expected in the load notifications once all deadlines have passed.
    struct SupersedeCase
    {
        const char* name;
        bool byNewerLoad; // else by an unload
        std::vector<std::string> loadsNotified;
    };

    class WaitingLoadNotification : public EngineState, public ::testing::WithParamInterface<SupersedeCase> {};

    // The scene is on the desktop but hidden: it places each editor in a window that never
    // shows, so an LV2 UI never comes and a load notification waits until its deadline.
    TEST_P (WaitingLoadNotification, IsNeverSentOnceSupersededAndTheNewestGoesAtItsDeadline)
    {
        const auto& c = GetParam();
        engine->boot();
        VantorHostSceneView scene (engine);
        scene.setBounds (0, 0, 640, 480);
        scene.addToDesktop (0);
        ASSERT_FALSE (scene.isShowing());

        // Published, placed in the scene's window, and its turn to be shown has passed.
        const auto waitingWith = [&] (const VTPluginEditorView* previous)
        {
            return waitUntil ([&]
            {
                const auto& view = engine->editorView.get();
                // A peer means the view sits in a window on the desktop. Comparing with the
                // previous view keeps the first load's editor from passing for the second's.
                return view != nullptr && view.get() != previous && view->getPeer() != nullptr;
            }, 60000)
                && runQueuedMessages() && engine->isLoadNotificationWaiting();
        };

        engine->load (zamComp);
        ASSERT_TRUE (waitingWith (nullptr));
        // Holding the first view keeps it alive, so the second cannot be given the same address
        // and be mistaken for it.
        const auto first = engine->editorView.get();
        EXPECT_EQ (notifications->count ("load"), 0);

        if (c.byNewerLoad)
        {
            engine->load (effectLv2);
            ASSERT_TRUE (waitingWith (first.get()));
            // The newer load waits for its own deadline, and replacing the first must not send the
            // first one's notification early.
            EXPECT_EQ (notifications->count ("load"), 0);
        }
        else
        {
            engine->unload();
            EXPECT_FALSE (engine->isLoadNotificationWaiting());
        }

        // Every deadline set so far falls due before this timer.
        ASSERT_TRUE (runTimersDueWithin (VantorHostEngine::editorSizeDeadlineMs + 500, 60000));

        std::vector<std::string> notified;
        for (const auto& load : notifications->loads())
        {
            // A load without a name gets a visible placeholder, so it shows up in the comparison
            // below.
            notified.push_back (load.name.value_or ("(none)"));
            EXPECT_EQ (std::make_pair (load.width, load.height), std::make_pair (400.0, 300.0)) << "the size the view has at the deadline";
        }

        // With a newer load just its name is left; after an unload the list is empty and the loop
        // above checks nothing.
        EXPECT_EQ (notified, c.loadsNotified);
        EXPECT_EQ (notifications->count ("size"), 0);
        EXPECT_FALSE (engine->isLoadNotificationWaiting());
    }

    INSTANTIATE_TEST_SUITE_P (Table, WaitingLoadNotification, ::testing::Values (
        SupersedeCase { "ByANewerLoad", true, { "Vantor Test Effect" } },
        SupersedeCase { "ByAnUnload", false, {} }),
        [] (const auto& p) { return std::string (p.param.name); });
}
