// Device, pair and device-list behaviour of the engine on real JACK servers (or none).
#include "EngineRig.h"
#include "LogCapture.h"

#include <limits>
#include <optional>
#include <tuple>

using namespace vantor::test;

namespace
{
    using Connections = std::vector<juce::AudioProcessorGraph::Connection>;

    // Holds the list by value, so a test can keep one as a snapshot and compare it with a later
    // state.
    Connections connectionsOf (const VantorAudioGraph& engine) { return engine.getGraph().getConnections(); }

    // Both ends are a node and a zero-based channel on it, so pair 1 appears as channels 2 and 3.
    bool connected (const VantorAudioGraph& engine, juce::AudioProcessorGraph::NodeID src, int srcCh,
                    juce::AudioProcessorGraph::NodeID dst, int dstCh)
    {
        return engine.getGraph().isConnected ({ { src, srcCh }, { dst, dstCh } });
    }
}

// Pair p covers channels 2p + 1 and 2p + 2 in the displayed name, so pair 63 reads 127/128.
TEST (EnginePairs, PairNamesCountChannelsFromOne)
{
    const std::pair<int, const char*> cases[] = { { 0, "1/2" }, { 1, "3/4" }, { 3, "7/8" }, { 63, "127/128" } };
    for (auto [pair, name] : cases)
        EXPECT_EQ (VantorAudioGraph::getPairName (pair), juce::String (name));
}

// The expected pair counts are written out rather than computed, so the different rounding of odd
// inputs and of a single output is stated by the cases themselves.
struct ChannelCase { int inputs, outputs, inputPairs, outputPairs; };

class EngineChannels : public ::testing::TestWithParam<ChannelCase> {};

TEST_P (EngineChannels, PairsFollowTheOpenDevice)
{
    const auto c = GetParam();
    EngineRig rig ({ 48000, 256, c.inputs, c.outputs });
    ASSERT_TRUE (rig.ready());
    const auto& engine = *rig.engine;

    EXPECT_EQ (engine.getNumInputPairs(), c.inputPairs);
    EXPECT_EQ (engine.getNumOutputPairs(), c.outputPairs);
    // The graph keeps every device input, including an odd last one: with three inputs it has
    // three channels but only one pair.
    EXPECT_EQ (engine.getGraph().getTotalNumInputChannels(), c.inputs);

    // The first pair is routed straight through; an odd last input channel never is.
    const auto in = VantorAudioGraph::audioInputNodeId, out = VantorAudioGraph::audioOutputNodeId;
    EXPECT_TRUE (connected (engine, in, 0, out, 0));

    // The graph always has a stereo output, so one output channel still takes both routes.
    EXPECT_TRUE (connected (engine, in, 1, out, 1));
    // Together with the two checks above, a count of two proves that nothing else is routed. A 6
    // by 6 device offers three pairs on each side, yet only the first of each is connected.
    EXPECT_EQ (connectionsOf (engine).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P (Devices, EngineChannels, ::testing::Values (
    ChannelCase { 2, 8, 1, 4 },
    ChannelCase { 3, 2, 1, 1 },     // the third input belongs to no pair
    ChannelCase { 4, 1, 2, 1 },     // one output channel still gives one output pair
    ChannelCase { 6, 6, 3, 3 }));

TEST (EngineDevices, NoDeviceGivesAStereoGraphAndLogsIt)
{
    // Declared before the engine, so no server is reachable while the engine is constructed, and
    // the engine is destroyed before this scope ends.
    ScopedNoJackServer noJack;
    VantorMidiHub hub;
    // The capture must exist before the engine, because the expected message is logged during
    // construction.
    LogCapture log;
    VantorAudioGraph engine (hub, VantorAudioGraph::InputAtBoot::enabled);

    EXPECT_TRUE (log.contains ("No audio device found"));
    EXPECT_EQ (engine.getNumInputPairs(), 0);
    EXPECT_EQ (engine.getNumOutputPairs(), 1);
    EXPECT_EQ (engine.getGraph().getTotalNumInputChannels(), 0);
    EXPECT_EQ (engine.getGraph().getTotalNumOutputChannels(), 2);
    // With no device to supply them, 44100 Hz and 512 samples are the values the graph falls back
    // on.
    EXPECT_EQ (engine.getGraph().getSampleRate(), 44100.0);
    EXPECT_EQ (engine.getGraph().getBlockSize(), 512);
    EXPECT_EQ (engine.getGraph().getNodeForId (VantorAudioGraph::audioInputNodeId), nullptr);
    EXPECT_NE (engine.getGraph().getNodeForId (VantorAudioGraph::audioOutputNodeId), nullptr);
    EXPECT_NE (engine.getGraph().getNodeForId (VantorAudioGraph::midiInputNodeId), nullptr);
    EXPECT_TRUE (connectionsOf (engine).empty());
}

TEST (EngineDevices, DeviceIsOpenedWithAllItsChannelsAndLogged)
{
    ScopedJackServer server ({ 44100, 128, 2, 8 });
    ASSERT_TRUE (server.isRunning());
    VantorMidiHub hub;
    // Started ahead of the engine so that a line logged from the constructor is caught as well as
    // one logged later.
    LogCapture log;
    VantorAudioGraph engine (hub, VantorAudioGraph::InputAtBoot::enabled);

    // JACK may report the last connected ports a moment later; the graph then follows.
    EXPECT_TRUE (waitUntil ([&] { return log.contains ("Audio device: in=system (2 inputs), out=system (8 outputs)"); }))
        << log.text();
    EXPECT_EQ (engine.getCurrentInputDeviceName(), "system");
    EXPECT_EQ (engine.getCurrentOutputDeviceName(), "system");
    EXPECT_EQ (engine.getGraph().getSampleRate(), 44100.0);
    EXPECT_EQ (engine.getGraph().getBlockSize(), 128);
    EXPECT_TRUE (engine.getInputDeviceNames().contains ("system"));
    EXPECT_TRUE (engine.getOutputDeviceNames().contains ("system"));
}

TEST (EnginePairs, OutOfRangeOrUnchangedPairsAreIgnored)
{
    EngineRig rig ({ 48000, 256, 4, 4 });
    ASSERT_TRUE (rig.ready());
    auto& engine = *rig.engine;
    const auto before = connectionsOf (engine);

    // Four channels give pairs 0 and 1, so 2 is the first index past the end, -1 lies below the
    // range and 0 is the pair already selected.
    for (int p : { -1, 0, 2, 99 })
    {
        engine.setInputPair (p);
        engine.setOutputPair (p);
        EXPECT_EQ (engine.getInputPair(), 0) << p;
        EXPECT_EQ (engine.getOutputPair(), 0) << p;
        // Comparing the whole list also catches a route that was added or moved although the
        // selected index stayed the same.
        EXPECT_EQ (connectionsOf (engine), before) << p;
    }

    // A valid pair must still be accepted after the refused ones. Pair 1 replaces the old routes,
    // so the total stays at two.
    engine.setInputPair (1);
    engine.setOutputPair (1);
    const auto in = VantorAudioGraph::audioInputNodeId, out = VantorAudioGraph::audioOutputNodeId;
    EXPECT_TRUE (connected (engine, in, 2, out, 2));
    EXPECT_TRUE (connected (engine, in, 3, out, 3));
    EXPECT_EQ (connectionsOf (engine).size(), 2u);
}

TEST (EnginePairs, APairThatNoLongerExistsFallsBackToTheFirst)
{
    EngineRig rig ({ 48000, 256, 4, 4 });
    ASSERT_TRUE (rig.ready());
    auto& engine = *rig.engine;
    engine.setInputPair (1);
    engine.setOutputPair (1);

    // Without an input device there are no input pairs; the output side keeps its pair.
    EXPECT_EQ (engine.setInputDevice (""), "");
    ASSERT_TRUE (rig.settle (0, 4));
    EXPECT_EQ (engine.getNumInputPairs(), 0);
    EXPECT_EQ (engine.getInputPair(), 0);
    EXPECT_EQ (engine.getOutputPair(), 1);
    EXPECT_EQ (engine.getGraph().getNodeForId (VantorAudioGraph::audioInputNodeId), nullptr);
    // Output pair 1 is still selected, but with the input node gone there is no source left to
    // connect to it.
    EXPECT_TRUE (connectionsOf (engine).empty());
}

TEST (EngineDevices, UnknownDeviceNamesAreRefusedWithTheDeviceManagersTextAndChangeNothing)
{
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    auto& engine = *rig.engine;
    // The pointer is kept to compare identity: an engine that closed the device and opened another
    // of the same name would pass a check by name alone.
    auto* device = engine.getDeviceManager().getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    const auto inputPairs = engine.getNumInputPairs();
    const auto outputPairs = engine.getNumOutputPairs();

    // Each case holds the name, whether it is tried as an input, and the expected error. The empty
    // name is tried only as an output, where the error spells it out because there would be
    // nothing to show.
    for (const auto& [name, isInput, error] : { std::tuple<const char*, bool, const char*> { "No Such Device", false, "No such device: No Such Device" },
                                                { "", false, "No such device: (an empty name)" },
                                                { "Nor This", true, "No such device: Nor This" } })
    {
        EXPECT_EQ (isInput ? engine.setInputDevice (name) : engine.setOutputDevice (name), error);
        EXPECT_EQ (engine.getDeviceManager().getCurrentAudioDevice(), device) << "the open device stays open: " << name;
        // The device must also keep running; staying open but stopped would not count as
        // unchanged.
        EXPECT_TRUE (device->isPlaying()) << name;
        EXPECT_EQ (engine.getCurrentOutputDeviceName(), "system");
        EXPECT_EQ (engine.getNumInputPairs(), inputPairs);
        EXPECT_EQ (engine.getNumOutputPairs(), outputPairs);
    }

    // A valid choice still works.
    EXPECT_EQ (engine.setOutputDevice ("system"), "");
    EXPECT_EQ (engine.setInputDevice ("system"), "");
    ASSERT_TRUE (rig.settle (2, 8));
    EXPECT_EQ (engine.getNumInputPairs(), 1);
    EXPECT_EQ (engine.getNumOutputPairs(), 4);
}

//==============================================================================
namespace
{
    /** A device type of our own, since no real device list can change on cue: its device
        reports a list change from inside open(), as a hot-plug during a device change would. */
    struct ChangingType : juce::AudioIODeviceType
    {
        // Has no audio thread: it reports a fixed 48000 Hz and 256 samples and never asks its
        // callback for a block. It serves to drive device setup and change notices, not sound.
        struct Device : juce::AudioIODevice
        {
            Device (ChangingType& t, const juce::String& deviceName, int ins, int outs)
                : juce::AudioIODevice (deviceName, "Changing"), type (t), numIns (ins), numOuts (outs) {}

            juce::StringArray channels (int n) { juce::StringArray s; for (int i = 0; i < n; ++i) s.add ("ch" + juce::String (i)); return s; }
            juce::StringArray getOutputChannelNames() override { return channels (numOuts); }
            juce::StringArray getInputChannelNames() override  { return channels (numIns); }
            juce::Array<double> getAvailableSampleRates() override { return { 48000.0 }; }
            juce::Array<int> getAvailableBufferSizes() override { return { 256 }; }
            int getDefaultBufferSize() override { return 256; }

            juce::String open (const juce::BigInteger& ins, const juce::BigInteger& outs, double, int) override
            {
                // Clears the requested bits from the channel count upwards, so the active channels
                // never exceed what the device has. A request for channels 0 to 7 on a device with
                // two inputs leaves bits 0 and 1.
                activeIns = ins; activeIns.setRange (numIns, 256, false);
                activeOuts = outs; activeOuts.setRange (numOuts, 256, false);
                isOpenNow = true;
                // The channel masks and the open flag are set first, so whoever reacts to the
                // announcement already sees this device as open with its new channels. The hook
                // runs after the announcement but still inside open(), which lets a test look at
                // the engine's state in the middle of a setup.
                if (type.changeWhileOpening)
                {
                    type.announce();
                    if (type.onAnnouncedWhileOpening)
                        type.onAnnouncedWhileOpening();
                }
                return {};
            }

            void close() override { isOpenNow = false; }
            bool isOpen() override { return isOpenNow; }
            // The callback is prepared before it is stored, so isPlaying() turns true only once
            // audioDeviceAboutToStart has returned.
            void start (juce::AudioIODeviceCallback* cb) override { if (cb) cb->audioDeviceAboutToStart (this); callback = cb; }
            // The pointer is cleared before the callback is told, so a second stop() does nothing
            // and isPlaying() is already false during audioDeviceStopped.
            void stop() override { if (auto* cb = std::exchange (callback, nullptr)) cb->audioDeviceStopped(); }
            bool isPlaying() override { return callback != nullptr; }
            juce::String getLastError() override { return {}; }
            int getCurrentBufferSizeSamples() override { return 256; }
            double getCurrentSampleRate() override { return 48000.0; }
            int getCurrentBitDepth() override { return 32; }
            juce::BigInteger getActiveOutputChannels() const override { return activeOuts; }
            juce::BigInteger getActiveInputChannels() const override { return activeIns; }
            int getOutputLatencyInSamples() override { return 0; }
            int getInputLatencyInSamples() override { return 0; }

            ChangingType& type;
            int numIns, numOuts;
            juce::BigInteger activeIns, activeOuts;
            bool isOpenNow = false;
            juce::AudioIODeviceCallback* callback = nullptr;
        };

        ChangingType() : juce::AudioIODeviceType ("Changing") {}
        void scanForDevices() override {}
        // Two outputs with different channel counts let a test change the device and see the pair
        // count go from 1 to 3.
        juce::StringArray getDeviceNames (bool wantInputs) const override
        {
            return wantInputs ? juce::StringArray { "Two In" } : juce::StringArray { "Two Out", "Six Out" };
        }
        int getDefaultDeviceIndex (bool) const override { return 0; }
        int getIndexOfDevice (juce::AudioIODevice* d, bool asInput) const override
        {
            return d == nullptr ? -1 : getDeviceNames (asInput).indexOf (d->getName());
        }
        // Input and output are chosen by separate names, so a setup can change the output and
        // leave the input as it was.
        bool hasSeparateInputsAndOutputs() const override { return true; }
        // The caller takes ownership of the returned device. It is named after the output when
        // there is one, has two inputs only if an input was named, and has six outputs for "Six
        // Out" and two otherwise.
        juce::AudioIODevice* createDevice (const juce::String& out, const juce::String& in) override
        {
            return new Device (*this, out.isNotEmpty() ? out : in, in.isNotEmpty() ? 2 : 0, out == "Six Out" ? 6 : 2);
        }

        // Makes the protected notification of the base class callable from a test. The listeners
        // are called directly, before this returns.
        void announce() { callDeviceChangeListeners(); }
        // Off by default, so opening a device announces nothing until a test asks for it.
        bool changeWhileOpening = false;
        std::function<void()> onAnnouncedWhileOpening;
    };

    /** An engine without JACK whose device manager also holds a ChangingType, present
        before the engine's delayed listener registration and registered by it. */
    struct ChangingTypeRig
    {
        // The members are initialised before this body runs, so the engine and the type both exist
        // here. The wait matters: an announcement made before the engine registers as a listener
        // would reach nobody.
        ChangingTypeRig()
        {
            engine->getDeviceManager().addAudioDeviceType (std::unique_ptr<juce::AudioIODeviceType> (type));
            EXPECT_TRUE (waitUntil ([&] { return engine->isListeningToDeviceTypes(); }));
        }

        // Members are built in this order and destroyed in reverse, so the hub outlives the engine
        // that refers to it.
        ScopedNoJackServer noJack;
        VantorMidiHub hub;
        std::unique_ptr<VantorAudioGraph> engine = std::make_unique<VantorAudioGraph> (hub, VantorAudioGraph::InputAtBoot::enabled);
        // Dies with the engine's device manager, so this pointer must not be used once the engine
        // has been reset.
        ChangingType* type = new ChangingType(); // owned by the device manager
    };
}

TEST (EngineDeviceList, AChangeDuringADeviceSetupIsReportedOnceAfterTheGraphFollows)
{
    ChangingTypeRig rig;
    auto& engine = *rig.engine;
    auto* type = rig.type;

    // -1 is no possible pair count, so it stands for a listener that has not been called.
    int calls = 0, outputPairsSeen = -1;
    engine.onDeviceListChanged = [&]
    {
        ++calls;
        outputPairsSeen = engine.getNumOutputPairs();
    };

    // Outside a setup, one announcement must give one call. Draining the queue after the wait
    // would expose a second one.
    type->announce();
    ASSERT_TRUE (waitUntil ([&] { return calls == 1; }));
    ASSERT_TRUE (runQueuedMessages());
    EXPECT_EQ (calls, 1);

    // The type is switched on the device manager directly, so the graph is brought in line by an
    // explicit call. The queue is then emptied and the count reset, so that only the setup below
    // is measured.
    engine.getDeviceManager().setCurrentAudioDeviceType ("Changing", true);
    engine.reconfigureGraph();
    ASSERT_TRUE (runQueuedMessages());
    calls = 0;

    type->changeWhileOpening = true;
    auto setup = engine.getDeviceManager().getAudioDeviceSetup();
    setup.outputDeviceName = "Six Out";
    // Opens "Six Out", whose open() announces a change while the graph still matches the
    // two-channel device.
    EXPECT_EQ (engine.applyDeviceSetup (setup), "");
    EXPECT_EQ (engine.getNumOutputPairs(), 3);

    ASSERT_TRUE (waitUntil ([&] { return calls >= 1; }));
    ASSERT_TRUE (runQueuedMessages());
    EXPECT_EQ (calls, 1);
    // Six outputs make three pairs. A listener called straight from open() would have seen the
    // single pair of the previous device.
    EXPECT_EQ (outputPairsSeen, 3) << "the listener heard of the change before the graph followed the device";
}

TEST (EngineDeviceList, AChangeWithoutAListenerOnlyClearsThePendingFlag)
{
    ChangingTypeRig rig;
    auto& engine = *rig.engine;
    auto* type = rig.type;

    // Outside a device setup a change is posted at once: nothing is held back.
    type->announce();
    EXPECT_FALSE (engine.isDeviceListChangePending());
    ASSERT_TRUE (runQueuedMessages());
    EXPECT_FALSE (engine.isDeviceListChangePending());

    engine.getDeviceManager().setCurrentAudioDeviceType ("Changing", true);
    engine.reconfigureGraph();
    ASSERT_TRUE (runQueuedMessages());

    // Inside one it is held back, and reported (the flag cleared) once the graph follows.
    std::optional<bool> pendingInsideTheSetup;
    type->onAnnouncedWhileOpening = [&] { pendingInsideTheSetup = engine.isDeviceListChangePending(); };
    type->changeWhileOpening = true;
    auto setup = engine.getDeviceManager().getAudioDeviceSetup();
    setup.outputDeviceName = "Six Out";
    EXPECT_EQ (engine.applyDeviceSetup (setup), "");
    // Switched off so that a later opening of a device cannot announce a change of its own.
    type->changeWhileOpening = false;
    EXPECT_EQ (pendingInsideTheSetup, std::optional<bool> (true));
    // Checked before any queued message runs: the flag must already be down when applyDeviceSetup
    // returns, even though there is no listener to call.
    EXPECT_FALSE (engine.isDeviceListChangePending());
    ASSERT_TRUE (runQueuedMessages());
    EXPECT_FALSE (engine.isDeviceListChangePending());

    // A listener set afterwards hears only later changes.
    int calls = 0;
    engine.onDeviceListChanged = [&] { ++calls; };
    // Anything left over from the earlier changes would be delivered here and counted.
    ASSERT_TRUE (runQueuedMessages());
    EXPECT_EQ (calls, 0);
    type->announce();
    ASSERT_TRUE (waitUntil ([&] { return calls == 1; }));
    EXPECT_FALSE (engine.isDeviceListChangePending());
}

TEST (EngineDeviceList, JackPortChangesOfTheOpenDeviceReachTheListener)
{
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    std::atomic<int> calls { 0 };
    bool onMessageThread = true;
    rig.engine->onDeviceListChanged = [&]
    {
        // Combined with the earlier result, so a single call on another thread keeps this false
        // whatever thread later calls use.
        onMessageThread = onMessageThread && juce::MessageManager::getInstance()->isThisTheMessageThread();
        ++calls;
    };
    // The port change must come after the engine has registered, or its report would have no
    // listener.
    ASSERT_TRUE (waitUntil ([&] { return rig.engine->isListeningToDeviceTypes(); }));

    // Unpatching the device's capture ports changes its active channels, which JACK reports.
    ASSERT_TRUE (rig.probe->disconnectPorts ("system:capture_1", "vantor-host:in_1"));
    EXPECT_TRUE (waitUntil ([&] { return calls > 0; }));
    EXPECT_TRUE (onMessageThread);
}

TEST (EngineDeviceList, ANotificationQueuedWhenTheEngineIsDestroyedDoesNothing)
{
    ChangingTypeRig rig;
    bool called = false;
    rig.engine->onDeviceListChanged = [&] { called = true; };

    // The same announcement reaches a living engine's listener.
    rig.type->announce();
    ASSERT_TRUE (runQueuedMessages());
    ASSERT_TRUE (called);
    called = false;

    rig.type->announce(); // posts the notification; the engine dies before it runs
    // No messages are run between the announcement and this reset, so the notification is still
    // queued when its engine disappears.
    rig.engine.reset();
    ASSERT_TRUE (runQueuedMessages());
    EXPECT_FALSE (called);
}

TEST (EngineLifecycle, DestroyingTheEngineBeforeTheListenerRegistrationIsHarmless)
{
    // On the heap, so that a registration reaching a destroyed engine is a use after free
    // that the address sanitizer reports.
    ScopedNoJackServer noJack;
    VantorMidiHub hub;
    // Each engine is destroyed in the statement that creates it, well before its delayed
    // registration is due. The passes alternate the input mode: enabled, disabled, enabled.
    for (int i = 0; i < 3; ++i)
        std::make_unique<VantorAudioGraph> (hub, i % 2 == 0 ? VantorAudioGraph::InputAtBoot::enabled : VantorAudioGraph::InputAtBoot::disabled).reset();

    // Every registration has fallen due (and run, or found its engine gone) after this.
    ASSERT_TRUE (runTimersDueWithin (VantorAudioGraph::deviceListenerDelayMs));
    ASSERT_TRUE (runQueuedMessages());

    // The registration being shown harmless does happen for an engine that lives.
    VantorAudioGraph engine (hub, VantorAudioGraph::InputAtBoot::enabled);
    EXPECT_TRUE (waitUntil ([&] { return engine.isListeningToDeviceTypes(); }));
}

TEST (EngineGain, GainIsClampedToUnityAndANaNLeavesTheLastGain)
{
    ScopedNoJackServer noJack;
    VantorMidiHub hub;
    VantorAudioGraph engine (hub, VantorAudioGraph::InputAtBoot::enabled);
    EXPECT_EQ (engine.getMasterGain(), 1.0f);

    // Infinities still compare normally and so clamp to the ends of the range, 1 and 0. A NaN
    // compares false with both limits, so a plain clamp would let it through.
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<float, float> cases[] = {
        { 0.5f, 0.5f }, { 1.5f, 1.0f }, { -0.2f, 0.0f }, { 0.25f, 0.25f },
        { std::numeric_limits<float>::quiet_NaN(), 0.25f },   // would otherwise poison the fade for good
        { inf, 1.0f }, { -inf, 0.0f },
    };

    // The order of the cases matters: the NaN follows 0.25 and must leave exactly that value,
    // while every other case replaces the gain before it.
    for (auto [set, stored] : cases)
    {
        engine.setMasterGain (set);
        EXPECT_EQ (engine.getMasterGain(), stored) << set;
    }
}
