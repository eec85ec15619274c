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
        void SetUp() override
        {
            engine->client = notifications;
        }

        /** An editor view of a processor that outlives the engine (which may hold the view). */
        std::shared_ptr<VTPluginEditorView> viewOf (int width, int height)
        {
            auto& processor = processors.emplace_back (width, height);
            std::unique_ptr<juce::AudioProcessorEditor> editor { processor.createEditorIfNeeded() };
            return VTPluginEditorView::initWithEditor (editor);
        }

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

        engine->boot();
        EXPECT_EQ (engine->host(), host);
        EXPECT_EQ (notifications->names(), std::vector<std::string> { "engineBooted" });
    }

    TEST_F (EngineState, ALoadBeforeBootFailsWithEngineNotBooted)
    {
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
        engine->handleEditorSizeChange();
        EXPECT_EQ (notifications->count ("size"), 0);
    }

    TEST_F (EngineState, ALoadErrorClearsTheEditorStateAndTheName)
    {
        engine->boot();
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
        engine->loadedPluginName.addObserver ([&] { sawOldValue.push_back (! engine->loadedPluginName.get().has_value()); });
        engine->loadedPluginName = std::string ("A");
        engine->loadedPluginName = std::string ("A");
        EXPECT_EQ (sawOldValue, (std::vector<bool> { true, false })) << "told before, and on every assignment";
    }

    TEST_F (EngineState, AudioPushedBeforeBootIsDropped)
    {
        auto scene = std::make_shared<VantorHostScene> (engine);
        auto server = std::make_shared<VantorHostServer> (scene);
        server->pushAudioInput (VantorValue::Bytes (64, 0), 48000.0);
        EXPECT_EQ (engine->audioTarget().host(), nullptr);

        bool replied = false;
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
        EXPECT_EQ (error.find ("no-such-plugin.lv2/"), std::string::npos) << error;

        engine->load (mdaDelay);
        ASSERT_TRUE (waitUntil ([&] { return notifications->count ("load") == 2; }, 60000));
        EXPECT_EQ (notifications->loads()[1].error, std::nullopt);
    }
}
