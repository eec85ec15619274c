#include "JackProbe.h"
#include "JackServer.h"
#include "LogCapture.h"
#include "MessageLoop.h"
#include "RealtimeGuard.h"
#include "VantorBridgeText.h"
#include "VantorHost.h"
#include "VantorMessageRounds.h"
#include "VantorRemoteAudioFrame.h"
#include "VantorRemoteInputDeviceType.h"

#include <gtest/gtest.h>

#include <random>

using namespace vantor::test;

namespace
{
    constexpr int loadTimeoutMs = 60000;

    // What one load reported. A loaded plug-in gives a name, no error, and a view if it has an
    // editor; a failed load gives only the error.
    struct Completion
    {
        std::shared_ptr<VTPluginEditorView> view;
        std::optional<std::string> name, error;
    };

    /** Every completion a load received, by the load's label. */
    struct Completions
    {
        std::vector<std::pair<std::string, Completion>> calls;

        VantorHost::LoadCompletion callback (std::string label)
        {
            // Captures this, so the Completions object must outlive each load it is handed to.
            // Every call is appended, which lets a test notice a second or unwanted completion.
            return [this, label] (auto view, auto name, auto error)
            {
                calls.push_back ({ label, { std::move (view), std::move (name), std::move (error) } });
            };
        }
    };

    /** The facade as the service builds it: on a JACK server, remote input enabled. */
    class HostFacadeTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // A failed assertion here skips the test body but not TearDown, which may then find no
            // host.
            ASSERT_TRUE (server.isRunning());
            host = VantorHost::initWithMidi (VantorMidi::init(), false);
            host->enableRemoteAudioInput();
        }

        void TearDown() override
        {
            // The host is null when SetUp failed or when the test already destroyed it. Otherwise
            // loads are waited for, since their callbacks refer to this fixture.
            if (host != nullptr)
            {
                EXPECT_TRUE (waitUntil ([&] { return host->pendingLoadCount() == 0; }, loadTimeoutMs));
            }
            host.reset();
        }

        // Loads and waits to the end, insisting on exactly one completion. Earlier records are
        // cleared first, so the count is this load's alone; if none came, an empty Completion is
        // returned instead of reading an empty list.
        Completion load (const std::string& path)
        {
            completions.calls.clear();
            host->loadPluginAtPath (path, completions.callback (path));
            EXPECT_TRUE (waitUntil ([&] { return host->pendingLoadCount() == 0; }, loadTimeoutMs));
            EXPECT_EQ (completions.calls.size(), 1u);
            return completions.calls.empty() ? Completion {} : completions.calls.back().second;
        }

        // Null when nothing is loaded. Not to be called after shutdown, when engine() is null.
        juce::AudioPluginInstance* plugin() const { return host->engine()->getPlugin(); }

        // Finds the ring that pushed audio goes into by looking for the remote input type among
        // the device types; null when that type is not registered. The pointer is borrowed from
        // the type.
        VantorRemoteInputRing* ring() const
        {
            for (auto* type : host->engine()->getDeviceManager().getAvailableDeviceTypes())
                if (auto* remote = dynamic_cast<VantorRemoteInputDeviceType*> (type))
                    return remote->getRing().get();

            return nullptr;
        }

        // Declared first and so destroyed last: the host has to let go of its device while the
        // server still runs.
        ScopedJackServer server;
        std::shared_ptr<VantorHost> host;
        Completions completions;
    };

    const std::string effectVst3 = VANTOR_TEST_EFFECT_VST3;
    const std::string effectLv2 = VANTOR_TEST_EFFECT_LV2;
    const std::string monoLv2 = VANTOR_TEST_MONO_LV2;
    // An LV2 plug-in named by its URI instead of a path; the same load call takes both.
    const std::string mdaDelay = "http://drobilla.net/plugins/mda/Delay";

    //==============================================================================
    TEST_F (HostFacadeTest, TwoLoadsBackToBackCallOnlyTheSecondCompletion)
    {
        // Both loads start before the event loop runs again, so the second replaces the first
        // while that is still pending.
        host->loadPluginAtPath (effectVst3, completions.callback ("first"));
        host->loadPluginAtPath (effectLv2, completions.callback ("second"));
        ASSERT_TRUE (waitUntil ([&] { return host->pendingLoadCount() == 0; }, loadTimeoutMs));
        // A pending count of zero alone would not rule out a completion already posted; running
        // the queue gives a stray "first" the chance to show up.
        ASSERT_TRUE (runQueuedMessages());

        ASSERT_EQ (completions.calls.size(), 1u);
        EXPECT_EQ (completions.calls[0].first, "second");
        const auto& c = completions.calls[0].second;
        EXPECT_EQ (c.name, std::optional<std::string> ("Vantor Test Effect"));
        EXPECT_EQ (c.error, std::nullopt);
        ASSERT_NE (c.view, nullptr);
        // The completion hands out the host's own view, not another one for the same plug-in.
        EXPECT_EQ (c.view, host->pluginEditorView());
        EXPECT_EQ (c.view->getWidth(), 400);
        EXPECT_EQ (c.view->getHeight(), 300);
        EXPECT_EQ (host->loadedPluginName(), c.name);
    }

    TEST_F (HostFacadeTest, ALoadFollowedByAnUnloadCallsNothing)
    {
        host->loadPluginAtPath (effectVst3, completions.callback ("load"));
        host->unloadPlugin();
        // An abandoned load still counts as pending until it has ended, so the count must come
        // down to zero even though nobody is told.
        ASSERT_TRUE (waitUntil ([&] { return host->pendingLoadCount() == 0; }, loadTimeoutMs));
        ASSERT_TRUE (runQueuedMessages());

        EXPECT_TRUE (completions.calls.empty());
        EXPECT_EQ (host->pluginEditorView(), nullptr);
        EXPECT_EQ (host->loadedPluginName(), std::nullopt);
        EXPECT_EQ (plugin(), nullptr);
    }

    TEST_F (HostFacadeTest, AFileNoFormatTakesCompletesFromAPostedTaskAfterTheCallReturned)
    {
        const std::string path = "/nonexistent/nothing.here";
        host->loadPluginAtPath (path, completions.callback ("bad"));
        EXPECT_TRUE (completions.calls.empty()) << "never from inside the call";

        ASSERT_TRUE (waitUntil ([&] { return ! completions.calls.empty(); }));
        const auto& c = completions.calls[0].second;
        EXPECT_EQ (c.view, nullptr);
        EXPECT_EQ (c.name, std::nullopt);
        ASSERT_TRUE (c.error.has_value());
        // A search anchored at position 0 tests for a prefix, leaving room for details after the
        // path.
        EXPECT_EQ (c.error->rfind ("No suitable plugin format found for: " + path, 0), 0u) << *c.error;
        EXPECT_EQ (host->pendingLoadCount(), 0u);
    }

    TEST_F (HostFacadeTest, APlugInWithoutEditorCompletesWithItsNameAndNoView)
    {
        const auto c = load (monoLv2);
        EXPECT_EQ (c.view, nullptr);
        EXPECT_EQ (c.name, std::optional<std::string> ("Vantor Test Mono"));
        EXPECT_EQ (c.error, std::nullopt);
        // Having no editor is no error: the editor queries answer false and zero sizes.
        EXPECT_FALSE (host->editorIsResizable());
        EXPECT_EQ (host->editorMinimumSize(), VantorSize {});
        EXPECT_EQ (host->editorMaximumSize(), VantorSize {});
    }

    TEST_F (HostFacadeTest, EditorOperationsForwardToTheLoadedEditorsView)
    {
        load (effectVst3);
        ASSERT_NE (host->pluginEditorView(), nullptr);
        int sizeChanges = 0;
        host->setEditorSizeChangedHandler ([&] { ++sizeChanges; });

        // Fractions are cut, so 600.7 by 450.2 becomes 600 by 450.
        host->resizeEditorToWidth (600.7, 450.2);
        EXPECT_EQ (host->pluginEditorView()->getWidth(), 600);
        EXPECT_EQ (host->pluginEditorView()->getHeight(), 450);
        EXPECT_GE (sizeChanges, 1);
        // JUCE's VST3 host window never raises its editor's resizable flag, even though it
        // follows a resizable plug-in; the limits then are its current size.
        EXPECT_EQ (host->editorMinimumSize(), (VantorSize { 600, 450 }));

        // This extra reference keeps the view alive past destroyEditor, so it can be asked whether
        // its editor is gone.
        auto view = host->pluginEditorView();
        host->destroyEditor();
        EXPECT_EQ (host->pluginEditorView(), nullptr);
        EXPECT_EQ (view->getEditor(), nullptr) << "the editor is torn down, not only dropped";
        EXPECT_EQ (host->editorMinimumSize(), VantorSize {});
    }

    /** What follows a load of the VST3 file whose editor is up. */
    struct ReloadCase
    {
        const char* name;
        enum class Then { nothing, unload, loadAnother } then;
    };

    class Reload : public HostFacadeTest, public ::testing::WithParamInterface<ReloadCase> {};

    // The old editor is kept through a reload of its own file only; whatever ends the reload
    // tears it down and lets its instance go, editor first.
    TEST_P (Reload, KeepsTheOldEditorUntilTheNewOneIsAnnouncedAndThenLetsThePlugInGo)
    {
        // As the extension runs its message loop: a node that left the graph lives until a
        // round has ended.
        VantorMessageRounds::takeOver (true);
        const auto ownLoopAgain = juce::ScopeGuard ([] { VantorMessageRounds::releaseBetweenRounds (true); VantorMessageRounds::takeOver (false); });
        load (effectVst3);
        const auto oldView = host->pluginEditorView();
        auto oldNode = host->engine()->getPluginNode();
        ASSERT_NE (oldView, nullptr);
        ASSERT_NE (oldNode, nullptr);
        const juce::Component::SafePointer<juce::Component> oldEditor (oldView->getEditor());

        bool editorUpAtCompletion = false;
        completions.calls.clear();
        host->loadPluginAtPath (effectVst3, [&] (auto view, auto name, auto error)
        {
            editorUpAtCompletion = oldEditor != nullptr;
            completions.callback ("reload") (std::move (view), std::move (name), std::move (error));
        });
        EXPECT_NE (oldEditor, nullptr) << "kept while the same file loads again";
        EXPECT_GT (oldNode->getReferenceCount(), 1) << "its instance with it";

        const auto then = GetParam().then;

        if (then == ReloadCase::Then::unload)
            host->unloadPlugin();
        else if (then == ReloadCase::Then::loadAnother)
            host->loadPluginAtPath (effectLv2, completions.callback ("another"));

        if (then != ReloadCase::Then::nothing)
            EXPECT_EQ (oldEditor, nullptr) << "a newer request ends the reload at once";

        ASSERT_TRUE (waitUntil ([&] { return host->pendingLoadCount() == 0; }, loadTimeoutMs));
        ASSERT_TRUE (runQueuedMessages());

        EXPECT_EQ (oldEditor, nullptr);
        EXPECT_EQ (oldView->getEditor(), nullptr);
        EXPECT_EQ (oldView->getParentComponent(), nullptr);
        const auto* oldInstance = oldNode->getProcessor();
        oldNode = nullptr;
        // The graph's previous render sequence lets its nodes go on the message thread a while
        // after the audio thread has taken the new one.
        EXPECT_TRUE (waitUntil ([&] { return VantorMessageRounds::releaseBetweenRounds() == 0; }, loadTimeoutMs))
            << "the old instance is still kept";

        if (then == ReloadCase::Then::unload)
        {
            EXPECT_TRUE (completions.calls.empty());
            EXPECT_EQ (plugin(), nullptr);
            return;
        }

        ASSERT_EQ (completions.calls.size(), 1u);
        const auto& c = completions.calls[0].second;
        EXPECT_EQ (c.error, std::nullopt);
        ASSERT_NE (c.view, nullptr);
        EXPECT_NE (c.view, oldView);
        EXPECT_NE (c.view->getEditor(), nullptr);
        EXPECT_EQ (c.view, host->pluginEditorView());
        ASSERT_NE (plugin(), nullptr);
        EXPECT_NE (plugin(), oldInstance);

        if (then == ReloadCase::Then::nothing)
            EXPECT_TRUE (editorUpAtCompletion) << "the old editor goes after the announcement";
        else
            EXPECT_EQ (completions.calls[0].first, "another");
    }

    INSTANTIATE_TEST_SUITE_P (OfTheSameVst3, Reload, ::testing::Values (
        ReloadCase { "Completes",               ReloadCase::Then::nothing },
        ReloadCase { "ThenAnUnload",            ReloadCase::Then::unload },
        ReloadCase { "ThenALoadOfAnotherFile",  ReloadCase::Then::loadAnother }),
        [] (const auto& info) { return std::string (info.param.name); });

    TEST_F (HostFacadeTest, ALoadOfAnotherFileTearsTheOldEditorDownAtOnce)
    {
        load (effectVst3);
        const juce::Component::SafePointer<juce::Component> oldEditor (host->pluginEditorView()->getEditor());
        ASSERT_NE (oldEditor, nullptr);

        host->loadPluginAtPath (effectLv2, completions.callback ("another"));
        EXPECT_EQ (oldEditor, nullptr);
        EXPECT_EQ (host->pluginEditorView(), nullptr);
    }

    TEST_F (HostFacadeTest, WaitForPendingLoadsReturnsWhenTheLoadsHaveEnded)
    {
        host->loadPluginAtPath (effectLv2, completions.callback ("load"));
        EXPECT_EQ (host->pendingLoadCount(), 1u);
        // The test does not run the event loop here, so the completion can arrive only because the
        // wait runs it itself.
        host->waitForPendingLoads();
        EXPECT_EQ (host->pendingLoadCount(), 0u);
        EXPECT_EQ (completions.calls.size(), 1u);
    }

    TEST_F (HostFacadeTest, WaitForPendingLoadsGivesUpAfterFiveSecondsWithItsLogLine)
    {
        // A module whose loading takes longer than the limit (its constructor sleeps).
        host->loadPluginAtPath (VANTOR_TEST_SLOW_VST3, completions.callback ("slow"));
        // The counter is an unsigned 32-bit number, so the differences taken from it stay right
        // even if it wraps in between.
        const auto start = juce::Time::getMillisecondCounter();
        {
            LogCapture log;
            host->waitForPendingLoads();
            const auto elapsed = juce::Time::getMillisecondCounter() - start;

            EXPECT_GE (elapsed, 5000u);
            EXPECT_EQ (host->pendingLoadCount(), 1u) << "the load is still pending";
            EXPECT_TRUE (log.contains ("VantorHost: giving up on 1 pending plugin load(s) at shutdown\n")) << log.text();
        }

        // Its completion step still runs when the load ends.
        ASSERT_TRUE (waitUntil ([&] { return host->pendingLoadCount() == 0; }, loadTimeoutMs));
        ASSERT_EQ (completions.calls.size(), 1u);
        // The slow module ends in an error, but it is delivered once like any other result.
        EXPECT_TRUE (completions.calls[0].second.error.has_value());
        // At least 8 seconds from the start shows that the load ran its full course and was not
        // cut off at the 5 second limit.
        EXPECT_GE (juce::Time::getMillisecondCounter() - start, 8000u) << *completions.calls[0].second.error;
    }

    TEST_F (HostFacadeTest, WaitForPendingLoadsWithoutLoadsReturnsAtOnce)
    {
        bool ran = false;
        // A probe for the event loop: had the wait run it, this message would have set the flag.
        // It is run at the end, both to show that it works and because it refers to a local
        // variable.
        juce::MessageManager::callAsync ([&] { ran = true; });
        host->waitForPendingLoads();
        EXPECT_FALSE (ran) << "no load pending: the event loop is not run";
        ASSERT_TRUE (runQueuedMessages());
        EXPECT_TRUE (ran);
    }

    //==============================================================================
    struct PushCase
    {
        std::size_t bytes;
        std::int64_t frames;
    };

    // The fixture is already a gtest Test, so the parameter comes from WithParamInterface;
    // TestWithParam would bring in a second Test base.
    class PushedFrames : public HostFacadeTest, public ::testing::WithParamInterface<PushCase> {};

    TEST_P (PushedFrames, CountOnlyWholeStereoFrames)
    {
        auto* r = ring();
        ASSERT_NE (r, nullptr);
        // The write position keeps counting up, so only its difference tells what one push added.
        const auto before = r->getWritePosition();
        const VantorValue::Bytes blob (GetParam().bytes, 0);
        host->pushRemoteAudioInput (blob, 48000.0);
        EXPECT_EQ (r->getWritePosition() - before, GetParam().frames);
    }

    // A frame is two floats, 8 bytes. 7 bytes hold none, 12 hold one with 4 left over, and 20 hold
    // two with 4 left over; the remainder is dropped.
    INSTANTIATE_TEST_SUITE_P (Blobs, PushedFrames, ::testing::Values (PushCase { 7, 0 }, PushCase { 8, 1 }, PushCase { 12, 1 }, PushCase { 20, 2 }),
                              [] (const auto& p) { return std::to_string (p.param.bytes) + "Bytes"; });

    TEST_F (HostFacadeTest, ASteadyStreamOfPushesAllocatesNothingAfterTheFirst)
    {
        // 480 frames at 48 kHz are 10 ms of sound, so the 200 checked pushes stand for two
        // seconds.
        std::vector<float> left (480, 0.25f), right (480, -0.25f);
        const auto blob = VantorRemoteAudioFrame::encode (left.data(), right.data(), 480);
        // The first push may allocate while the buffers grow to the block's size, so it stays
        // outside the check.
        host->pushRemoteAudioInput (blob, 48000.0);

        resetRealtimeViolations();
        {
            // The check covers only the pushes; its scope closes before the assertion, which may
            // allocate while building its message.
            ScopedRealtimeCheck check;

            for (int i = 0; i < 200; ++i)
                host->pushRemoteAudioInput (blob, 48000.0);
        }
        EXPECT_TRUE (noViolations (realtimeViolations()));
    }

    TEST_F (HostFacadeTest, OfAPushLongerThanTheRingOnlyTheLastRingFullIsSplitAndTheScratchStopsThere)
    {
        auto* r = ring();
        ASSERT_NE (r, nullptr);
        const auto capacity = r->getCapacity();

        // One push slightly longer than the ring and one several times its length: both must move
        // the write position by exactly one capacity, and the longer must not enlarge the scratch
        // buffer.
        for (const auto frames : { capacity + 1000, 4 * capacity })
        {
            const auto before = r->getWritePosition();
            const VantorValue::Bytes blob (static_cast<std::size_t> (frames) * VantorRemoteAudioFrame::bytesPerFrame, 0);
            host->pushRemoteAudioInput (blob, 48000.0);
            EXPECT_EQ (r->getWritePosition() - before, capacity) << frames << " frames pushed";
            EXPECT_LE (host->remoteInputScratchFrames(), static_cast<std::size_t> (capacity));
        }
    }

    TEST_F (HostFacadeTest, PushesAfterShutdownAreIgnored)
    {
        // Afterwards there is no engine, yet a push, a second shutdown and a wait must all return
        // quietly; getting to the end is the test.
        host->shutdown();
        EXPECT_EQ (host->engine(), nullptr);
        const VantorValue::Bytes blob (64, 0);
        host->pushRemoteAudioInput (blob, 48000.0);
        host->shutdown();
        host->waitForPendingLoads();
    }

    //==============================================================================
    /** Position of the entry with this name, or the list's size. */
    size_t indexOf (const VantorValue::Array& entries, const std::string& name)
    {
        // The first match wins if a name occurs twice. Callers must compare the result with the
        // size before using it as an index.
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].asMap().at ("name").asString() == name)
                return i;

        return entries.size();
    }

    class EffectState : public HostFacadeTest, public ::testing::WithParamInterface<std::string> {};

    // Captures the state, changes two parameters, applies the captured state and expects the old
    // parameters and the same bytes again.
    TEST_P (EffectState, CapturedStateBringsChangedParametersBack)
    {
        ASSERT_EQ (load (GetParam()).error, std::nullopt);

        // The wrappers add a bypass parameter of their own (first in LV2, last in VST3).
        const auto before = host->pluginParameters();
        ASSERT_EQ (before.size(), 4u);
        // Looked up by name because the bypass parameter shifts the positions between the formats.
        const auto gain = indexOf (before, "Gain"), mode = indexOf (before, "Mode");
        ASSERT_LT (gain, before.size());
        ASSERT_LT (mode, before.size());
        EXPECT_FLOAT_EQ (before[gain].asMap().at ("value").asFloat(), 0.5f);
        EXPECT_EQ (before[mode].asMap().at ("valueText").asString(), "Stereo");

        const auto state = host->capturePluginState();
        ASSERT_TRUE (state.has_value());

        // The facade's list and the plug-in's own parameters share one order, so the index found
        // above serves for both. Values are normalised: 1.0 selects the last choice of Mode.
        plugin()->getParameters()[(int) gain]->setValueNotifyingHost (0.2f);
        plugin()->getParameters()[(int) mode]->setValueNotifyingHost (1.0f);
        const auto changed = host->pluginParameters();
        EXPECT_FLOAT_EQ (changed[gain].asMap().at ("value").asFloat(), 0.2f);
        EXPECT_EQ (changed[mode].asMap().at ("valueText").asString(), "Mono sum");
        // An LV2 plug-in takes new control values when it next runs on the audio thread, and
        // JUCE's VST3 host hands them to the processor there too: let a few blocks run, or a
        // change still queued could land after the state below and overwrite it.
        EXPECT_TRUE (waitUntil ([&] { return host->capturePluginState() != state; }));
        // Recording four periods from the server proves that audio blocks have passed since the
        // change.
        JackProbe blocks (0, 1);
        ASSERT_TRUE (blocks.isOpen());
        blocks.startRecording();
        ASSERT_TRUE (blocks.waitForSamples (4 * server.getOptions().period));

        EXPECT_TRUE (host->applyPluginState (*state));
        // Restored values may also arrive only when the plug-in next runs, so both comparisons
        // wait instead of looking once.
        EXPECT_TRUE (waitUntil ([&] { return host->pluginParameters() == before; })) << "the parameters come back";
        EXPECT_TRUE (waitUntil ([&] { return host->capturePluginState() == state; })) << "the effect writes the same bytes for the same settings";

        EXPECT_FALSE (host->applyPluginState ({})) << "an empty blob is not handed over";
        EXPECT_EQ (host->pluginParameters(), before);
    }

    INSTANTIATE_TEST_SUITE_P (Formats, EffectState, ::testing::Values (effectVst3, effectLv2),
                              [] (const auto& p) { return p.index == 0 ? "VST3" : "LV2"; });

    TEST_F (HostFacadeTest, ADebianLV2PlugInsParametersHaveNamesValuesAndTextsWithinTheirLimits)
    {
        ASSERT_EQ (load (mdaDelay).error, std::nullopt) << "needs Debian's mda-lv2";
        const auto parameters = host->pluginParameters();
        ASSERT_FALSE (parameters.empty());

        for (const auto& entry : parameters)
        {
            const auto& map = entry.asMap();
            // Exactly the name, the value and its text; a further key would fail here.
            ASSERT_EQ (map.size(), 3u);
            const auto& name = map.at ("name").asString();
            const auto& text = map.at ("valueText").asString();
            const float value = map.at ("value").asFloat();

            EXPECT_FALSE (name.empty());
            // The limits count characters and not bytes, so the text is decoded first: a two-byte
            // letter counts as one.
            EXPECT_LE (juce::String::fromUTF8 (name.c_str()).length(), VantorHost::parameterNameLength) << name;
            EXPECT_LE (juce::String::fromUTF8 (text.c_str()).length(), VantorHost::parameterValueTextLength) << text;
            EXPECT_GE (value, 0.0f) << name;
            EXPECT_LE (value, 1.0f) << name;
        }

        const auto state = host->capturePluginState();
        ASSERT_TRUE (state.has_value());
        EXPECT_TRUE (host->applyPluginState (*state));
        // The state applied equals the current one, so nothing has to settle and the list is
        // compared at once.
        EXPECT_EQ (host->pluginParameters(), parameters);
    }

    TEST_F (HostFacadeTest, WithoutAPlugInThereAreNoParametersNoStateAndNothingToApply)
    {
        EXPECT_TRUE (host->pluginParameters().empty());
        EXPECT_EQ (host->capturePluginState(), std::nullopt);
        // The blob is not empty, so the refusal comes from there being no plug-in.
        EXPECT_FALSE (host->applyPluginState ({ 1, 2, 3 }));
    }

    class RandomState : public HostFacadeTest, public ::testing::WithParamInterface<std::string> {};

    TEST_P (RandomState, RandomBytesDoNotTakeTheProcessDown)
    {
        ASSERT_EQ (load (GetParam()).error, std::nullopt);
        // A fixed seed gives the same bytes on each run, so a crash can be repeated.
        std::mt19937 random (1234);

        for (std::size_t size : { 1u, 17u, 64u, 4096u })
        {
            VantorValue::Bytes junk (size);

            for (auto& b : junk)
                b = static_cast<std::uint8_t> (random());

            // True means that the bytes were handed to the plug-in, not that it could make sense
            // of them.
            EXPECT_TRUE (host->applyPluginState (junk));
        }

        // Still a working plug-in afterwards.
        host->pluginParameters();
        // The results are dropped: after junk they may be anything, and only returning from the
        // calls matters.
        host->capturePluginState();
        EXPECT_NE (plugin(), nullptr);
    }

    INSTANTIATE_TEST_SUITE_P (PlugIns, RandomState,
                              ::testing::Values (effectVst3, effectLv2, std::string (VANTOR_TEST_SYNTH_VST3),
                                                 std::string (VANTOR_TEST_SYNTH_LV2), monoLv2, mdaDelay),
                              [] (const auto& p) { return "PlugIn" + std::to_string (p.index); });

    //==============================================================================
    TEST_F (HostFacadeTest, DeviceTextsThatLeaveTheFacadeAreValidAndBounded)
    {
        // A valid choice answers none, not an empty text.
        EXPECT_EQ (host->selectOutputDevice ("system"), std::nullopt);
        EXPECT_EQ (host->currentOutputDeviceName(), "system");

        for (const auto& name : host->outputDeviceNames())
            EXPECT_TRUE (VantorBridgeText::isValid (name));

        // The literal is split because d and e are hex digits and would be read as part of the
        // escape.
        const std::string invalid = "out\xFF\xFE" "device";
        const auto error = host->selectOutputDevice (invalid);
        ASSERT_TRUE (error.has_value());
        // Even when the name asked for is not valid UTF-8, the error text about it must be.
        EXPECT_TRUE (VantorBridgeText::isValid (*error)) << *error;

        const auto longError = host->selectOutputDevice (std::string (100000, 'x'));
        ASSERT_TRUE (longError.has_value());
        EXPECT_LE (longError->size(), VantorBridgeText::maxBytes);
    }

    TEST_F (HostFacadeTest, PairIndexesBeyondThirtyTwoBitsAreIgnoredNotWrapped)
    {
        ASSERT_GE (host->numberOfOutputPairs(), 2);
        // Pair 1 is selected first because a large index wrapped to 0 would then show as a change.
        host->selectOutputPairAtIndex (1);
        EXPECT_EQ (host->selectedOutputPair(), 1);

        host->selectOutputPairAtIndex ((std::int64_t (1) << 32) + 0); // would wrap to pair 0
        EXPECT_EQ (host->selectedOutputPair(), 1);
        host->selectOutputPairAtIndex (-1);
        host->selectOutputPairAtIndex (99);
        EXPECT_EQ (host->selectedOutputPair(), 1);

        // Input and output pairs are named alike.
        for (std::int64_t i : { 0, 1, 3 })
            EXPECT_EQ (host->nameForInputPairAtIndex (i), host->nameForOutputPairAtIndex (i));
        // Pairs count from 0 and channels from 1, so index 1 is channels 3 and 4.
        EXPECT_EQ (host->nameForOutputPairAtIndex (1), "3/4");
    }

    TEST_F (HostFacadeTest, DeviceListHandlerRunsFromAPostedTask)
    {
        int calls = 0;
        host->setDeviceListChangedHandler ([&] { ++calls; });
        ASSERT_TRUE (static_cast<bool> (host->engine()->onDeviceListChanged));
        // Calls the engine's notification directly, as if a device had come or gone.
        host->engine()->onDeviceListChanged();
        EXPECT_EQ (calls, 0) << "never inside the engine's own notification";
        ASSERT_TRUE (waitUntil ([&] { return calls == 1; }));

        // A facade gone before the task runs is not reached.
        host->engine()->onDeviceListChanged();
        // The host is destroyed with the task still queued. The task must then neither touch it
        // nor call the handler, so the count stays at 1.
        host.reset();
        ASSERT_TRUE (runQueuedMessages());
        EXPECT_EQ (calls, 1);
    }
}
