// The whole chain the device thread runs (our JACK device, the remote input combiner, the
// device manager, the fader, the player, the graph and a loaded plug-in), with remote audio
// pushed, MIDI arriving and the gain moving: no lock taken there lives in our objects. The
// locks JUCE takes there are printed by owner.
#include "LoadingRig.h"
#include "RealtimeGuard.h"
#include "VantorJackDeviceType.h"
#include "VantorRemoteInputCombiner.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

using namespace vantor::test;

namespace
{
    /** Added to the device manager after the engine's fader, so it runs at the end of each
        block: it closes the guard's window and opens the next one, so each window spans one
        whole block of the chain, from JACK's process call to the end of the fader. */
    struct BlockBoundary : juce::AudioIODeviceCallback
    {
        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const*, int, int,
                                               const juce::AudioIODeviceCallbackContext&) override
        {
            if (check.has_value())
            {
                check.reset();
                blocks.fetch_add (1);
            }

            if (! measuring.load())
            {
                finished = true;
                return;
            }

            check.emplace();
        }

        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}

        std::optional<ScopedRealtimeCheck> check;
        std::atomic<bool> measuring { true };
        std::atomic<bool> finished { false };
        std::atomic<int> blocks { 0 };
    };

    const std::string ours = "ours";

    bool inside (const void* address, const void* object, size_t size)
    {
        const auto* a = static_cast<const char*> (address);
        const auto* o = static_cast<const char*> (object);
        return a >= o && a < o + size;
    }

    /** Whose lock an address is: one of JUCE's objects the chain runs through, one of ours
        (the engine's own members, the devices of the chain), or, for whatever is left, the
        plug-in and JUCE's wrapper around it. */
    std::string ownerOf (const void* lock, VantorAudioGraph& engine, VantorRemoteInputCombiner& combiner)
    {
        if (inside (lock, &engine.getDeviceManager(), sizeof (juce::AudioDeviceManager)))
            return "device manager (audio callback lock)";

        if (inside (lock, &engine.getPlayer(), sizeof (juce::AudioProcessorPlayer)))
            return "player (its lock and its MIDI collector's)";

        if (inside (lock, &engine.getGraph(), sizeof (juce::AudioProcessorGraph)))
            return "graph (callback lock)";

        for (auto* node : engine.getGraph().getNodes())
            if (inside (lock, &node->getProcessor()->getCallbackLock(), sizeof (juce::CriticalSection)))
                return "graph node " + std::to_string (node->nodeID.uid) + " (callback lock)";

        if (inside (lock, &engine, sizeof (VantorAudioGraph))
            || inside (lock, &combiner, sizeof (VantorRemoteInputCombiner))
            || inside (lock, &combiner.getRemoteDevice(), sizeof (VantorRemoteInputDevice))
            || inside (lock, &combiner.getHardwareDevice(), sizeof (VantorJackDevice)))
            return ours;

        return "plug-in or JUCE's wrapper of it";
    }

    class WholeChainRealtime : public ::testing::TestWithParam<const char*> {};
}

TEST_P (WholeChainRealtime, NoLockTakenOnTheDeviceThreadLivesInOurObjects)
{
    ScopedJackServer server ({ 48000, 256, 2, 8 });
    ASSERT_TRUE (server.isRunning());
    VantorMidiHub hub;
    VantorAudioGraph engine (hub, VantorAudioGraph::InputAtBoot::disabled);
    engine.useRemoteAudioInput();
    ASSERT_TRUE (waitUntil ([&] { return dynamic_cast<VantorRemoteInputCombiner*> (engine.getDeviceManager().getCurrentAudioDevice()) != nullptr; }));
    auto& combiner = dynamic_cast<VantorRemoteInputCombiner&> (*engine.getDeviceManager().getCurrentAudioDevice());
    ASSERT_NE (dynamic_cast<VantorJackDevice*> (&combiner.getHardwareDevice()), nullptr);

    Outcomes outcomes;
    engine.loadPlugin (effectBundle (GetParam()).path, outcomes.callback());
    ASSERT_TRUE (waitUntil ([&] { return ! outcomes.empty(); }));
    ASSERT_NE (outcomes.last().instance, nullptr) << outcomes.last().text;
    engine.setOutputMuted (false);

    JackProbe probe (0, 1);
    ASSERT_TRUE (probe.isOpen());
    ASSERT_TRUE (probe.connectRecorderFrom (0, "vantor-host:out_1"));

    std::atomic<bool> stop { false };
    std::thread pusher ([&]
    {
        std::vector<float> l (480, 0.25f), r (480, -0.25f);
        const float* chans[2] = { l.data(), r.data() };
        auto due = std::chrono::steady_clock::now();

        while (! stop)
        {
            engine.pushRemoteAudioInput (chans, 480, 48000.0);
            std::this_thread::sleep_until (due += std::chrono::milliseconds (10));
        }
    });

    std::atomic<int> midiSent { 0 };
    std::thread keyboard ([&]
    {
        for (int note = 0; ! stop; note = (note + 1) % 24)
        {
            for (auto message : { juce::MidiMessage::noteOn (1, 48 + note, 0.8f), juce::MidiMessage::noteOff (1, 48 + note) })
            {
                message.setTimeStamp (juce::Time::getMillisecondCounterHiRes() * 0.001);
                hub.deliverMessage ("Test Keyboard", message);
                ++midiSent;
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (3));
        }
    });

    BlockBoundary boundary;
    resetRealtimeViolations();
    engine.getDeviceManager().addAudioCallback (&boundary);
    probe.startRecording();

    constexpr int blocksMeasured = 400;
    const bool measured = waitUntil ([&]
    {
        // The gain moves all the time, so the fader is always fading.
        engine.setMasterGain (boundary.blocks.load() % 2 == 0 ? 0.3f : 1.0f);
        return boundary.blocks.load() >= blocksMeasured;
    }, 60000);

    boundary.measuring = false;
    const bool closed = waitUntil ([&] { return boundary.finished.load(); });
    const auto violations = realtimeViolations();
    const auto sites = realtimeLockSites();
    const int blocks = boundary.blocks.load();
    engine.getDeviceManager().removeAudioCallback (&boundary);
    stop = true;
    pusher.join();
    keyboard.join();
    ASSERT_TRUE (measured && closed);

    std::map<std::string, int> locksByOwner;
    for (const auto& site : sites)
        locksByOwner[ownerOf (site.lock, engine, combiner)] += site.count;

    std::printf ("%d blocks, %d MIDI messages sent: %d allocations, %d frees, %d locks\n",
                 blocks, midiSent.load(), violations.allocations, violations.frees, violations.locks);
    for (const auto& [owner, count] : locksByOwner)
        std::printf ("  %-45s %.2f per block\n", owner.c_str(), (double) count / blocks);

    // JUCE's VST3 hosting allocates and frees on every block and takes locks of its own; the
    // pieces of ours are each held to no allocation by their own guard tests, so here only
    // the locks can be told apart by owner.
    EXPECT_EQ (locksByOwner[ours], 0) << "a lock that lives in one of our objects";
    EXPECT_EQ (locksByOwner["device manager (audio callback lock)"], blocks) << "the guard saw every block";
    EXPECT_GT (midiSent.load(), blocks / 4) << "MIDI kept arriving while the blocks were measured";

    // The chain really ran: the plug-in's output reached the device.
    EXPECT_GT (peak (probe.recording (0)), 0.01f);
}

INSTANTIATE_TEST_SUITE_P (Formats, WholeChainRealtime, ::testing::Values ("VST3", "LV2"));

