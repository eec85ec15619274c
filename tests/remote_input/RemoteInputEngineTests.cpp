// The engine switched to the remote input, on a private JACK dummy server: what it offers
// afterwards, and pushed audio travelling to its JACK output ports.
#include "RemoteInputTestSupport.h"
#include "JackProbe.h"
#include "JackServer.h"
#include "MessageLoop.h"
#include "VantorAudioGraph.h"
#include "VantorRemoteInputDeviceType.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

using namespace vantor::test;

namespace
{
    // A long period keeps JACK cycles from overrunning on a loaded machine.
    constexpr int deviceBlock = 512;

    struct RemoteEngine : public ::testing::Test
    {
        VantorRemoteInputDeviceType* findRemoteType()
        {
            for (auto* type : engine->getDeviceManager().getAvailableDeviceTypes())
                if (auto* remote = dynamic_cast<VantorRemoteInputDeviceType*> (type))
                    return remote;

            return nullptr;
        }

        ScopedJackServer server { ScopedJackServer::Options { 48000, deviceBlock, 2, 8 } };
        VantorMidiHub hub;
        std::unique_ptr<VantorAudioGraph> engine = std::make_unique<VantorAudioGraph> (hub, VantorAudioGraph::InputAtBoot::enabled);
    };
}

TEST_F (RemoteEngine, AfterTheSwitchTheOnlyInputIsTheRemoteOneWithOnePair)
{
    ASSERT_TRUE (server.isRunning());
    ASSERT_NE (engine->getDeviceManager().getCurrentAudioDevice(), nullptr);
    EXPECT_NE (engine->getInputDeviceNames(), juce::StringArray ("Vantor Remote Input"));

    engine->useRemoteAudioInput();

    auto& manager = engine->getDeviceManager();
    auto* device = manager.getCurrentAudioDevice();
    ASSERT_NE (dynamic_cast<VantorRemoteInputCombiner*> (device), nullptr);
    EXPECT_EQ (manager.getCurrentAudioDeviceType(), "Vantor Remote Input");
    EXPECT_EQ (engine->getInputDeviceNames(), juce::StringArray ("Vantor Remote Input"));
    EXPECT_EQ (engine->getCurrentInputDeviceName(), "Vantor Remote Input");
    EXPECT_EQ (engine->getCurrentOutputDeviceName(), "system");
    EXPECT_EQ (engine->getNumInputPairs(), 1);
    EXPECT_EQ (VantorAudioGraph::getPairName (engine->getInputPair()), "1/2");

    // Input selection is ignored from now on.
    EXPECT_EQ (engine->setInputDevice ("system"), "");
    EXPECT_EQ (engine->setInputDevice (""), "");
    EXPECT_EQ (manager.getCurrentAudioDevice(), device);
    EXPECT_EQ (engine->getCurrentInputDeviceName(), "Vantor Remote Input");

    // A second switch does nothing.
    const int numTypes = manager.getAvailableDeviceTypes().size();
    engine->useRemoteAudioInput();
    EXPECT_EQ (manager.getAvailableDeviceTypes().size(), numTypes);
    EXPECT_EQ (manager.getCurrentAudioDevice(), device);
}

TEST_F (RemoteEngine, OutputSelectionStillWorksOnTheRemoteInput)
{
    ASSERT_TRUE (server.isRunning());
    engine->useRemoteAudioInput();

    // Choosing the output again goes through the remote type, which keeps the remote input.
    EXPECT_EQ (engine->setOutputDevice ("system"), "");
    EXPECT_NE (dynamic_cast<VantorRemoteInputCombiner*> (engine->getDeviceManager().getCurrentAudioDevice()), nullptr);
    EXPECT_EQ (engine->getCurrentInputDeviceName(), "Vantor Remote Input");
    EXPECT_EQ (engine->getNumInputPairs(), 1);

    // An empty name is refused and changes nothing: the output keeps playing.
    auto* before = engine->getDeviceManager().getCurrentAudioDevice();
    EXPECT_EQ (engine->setOutputDevice (""), "No such device: (an empty name)");
    EXPECT_EQ (engine->getDeviceManager().getCurrentAudioDevice(), before);
    EXPECT_EQ (engine->getCurrentOutputDeviceName(), "system");
    EXPECT_EQ (engine->getNumInputPairs(), 1);
}

TEST_F (RemoteEngine, AnOutputCanBeChosenAgainAfterARefusedName)
{
    ASSERT_TRUE (server.isRunning());
    engine->useRemoteAudioInput();

    EXPECT_NE (engine->setOutputDevice ("No Such Device"), "");
    EXPECT_EQ (engine->setOutputDevice ("system"), "");
    EXPECT_NE (dynamic_cast<VantorRemoteInputCombiner*> (engine->getDeviceManager().getCurrentAudioDevice()), nullptr);
    EXPECT_EQ (engine->getCurrentInputDeviceName(), "Vantor Remote Input");
    EXPECT_EQ (engine->getCurrentOutputDeviceName(), "system");
    EXPECT_EQ (engine->getNumOutputPairs(), 4);
}

TEST_F (RemoteEngine, PushesBeforeTheSwitchAreDropped)
{
    ASSERT_TRUE (server.isRunning());
    std::vector<float> l (512, 0.5f);
    const float* chans[2] = { l.data(), l.data() };
    engine->pushRemoteAudioInput (chans, 512, 48000.0);

    engine->useRemoteAudioInput();
    auto* type = findRemoteType();
    ASSERT_NE (type, nullptr);
    EXPECT_EQ (type->getRing()->getWritePosition(), 0); // never reached any ring
    EXPECT_EQ (type->getRing()->getSampleRate (0.0), 0.0);

    engine->pushRemoteAudioInput (chans, 512, 44100.0);
    EXPECT_EQ (type->getRing()->getWritePosition(), 512);
}

TEST_F (RemoteEngine, PushedAudioReachesTheOutputPairUnchangedWithinTheDelayBound)
{
    ASSERT_TRUE (server.isRunning());
    engine->useRemoteAudioInput();
    engine->setOutputMuted (false);

    JackProbe probe (0, 2);
    ASSERT_TRUE (probe.isOpen());
    ASSERT_TRUE (probe.connectRecorderFrom (0, "vantor-host:out_1"));
    ASSERT_TRUE (probe.connectRecorderFrom (1, "vantor-host:out_2"));
    probe.startRecording();
    ASSERT_TRUE (probe.waitForSamples (24000)); // the 10 ms fade has long settled

    // A source in 480-sample blocks (10 ms) from a thread of its own, on the system clock
    // like the dummy JACK server. A late wake-up delivers only the block that is due then:
    // a burst would add delay for good, which would measure the machine, not the path.
    // Blocks 200 to 209 are held back and delivered at once, as after a stall of the
    // delivering thread: the delay bound must then cut the backlog.
    constexpr int pushBlock = 480, numBlocks = 300, period = 16384;
    constexpr int stallFirst = 200, stallLast = 209;
    struct Push { int recordedBefore; int firstSequence; };
    std::vector<Push> pushes ((size_t) numBlocks, Push { -1, -1 });

    auto* combiner = dynamic_cast<VantorRemoteInputCombiner*> (engine->getDeviceManager().getCurrentAudioDevice());
    ASSERT_NE (combiner, nullptr);
    auto& hardware = combiner->getHardwareDevice();
    std::atomic<int> xrunsBeforeStall { -1 };
    const int xrunsAtStart = hardware.getXRunCount();

    std::thread source ([&]
    {
        std::vector<float> l ((size_t) pushBlock), r ((size_t) pushBlock);
        const auto start = std::chrono::steady_clock::now();
        auto dueTime = [start] (int block) { return start + std::chrono::milliseconds (10 * block); };

        for (int b = 0; b < numBlocks; ++b)
        {
            const bool stalled = b >= stallFirst && b <= stallLast;

            if (b == stallFirst)
                xrunsBeforeStall = hardware.getXRunCount();

            std::this_thread::sleep_until (dueTime (stalled ? stallLast : b));

            if (! stalled && std::chrono::steady_clock::now() >= dueTime (b + 1))
                continue; // late: this block is skipped

            for (int i = 0; i < pushBlock; ++i)
            {
                // The sequence number modulo `period` survives a gain within 1e-4 of 1.
                const int k = b * pushBlock + i;
                l[(size_t) i] = static_cast<float> (k % period + 1) / 32768.0f;
                r[(size_t) i] = -l[(size_t) i];
            }

            pushes[(size_t) b] = { probe.getNumRecorded(), b * pushBlock };
            const float* chans[2] = { l.data(), r.data() };
            engine->pushRemoteAudioInput (chans, pushBlock, 48000.0);
        }
    });

    source.join();
    ASSERT_TRUE (probe.waitForSamples (12000));

    const auto left = probe.recording (0);
    const auto right = probe.recording (1);
    const int total = numBlocks * pushBlock;
    const auto pushedSamples = pushBlock * (int) std::count_if (pushes.begin(), pushes.end(),
                                                               [] (const Push& p) { return p.firstSequence >= 0; });
    std::vector<int> positionOf ((size_t) total, -1);

    // Which sequence number sits at each output position: the residue read back, placed
    // below the last sample that had been pushed when that position was recorded.
    // Anomalies are counted by device block: a sample out of order, or a right channel
    // that is not the left one negated.
    int nextPush = 0, newest = -1, previous = -1, played = 0;
    std::set<int> anomalousBlocks;

    for (int j = 0; j < (int) left.size(); ++j)
    {
        for (; nextPush < numBlocks && pushes[(size_t) nextPush].recordedBefore <= j; ++nextPush)
            if (pushes[(size_t) nextPush].firstSequence >= 0)
                newest = pushes[(size_t) nextPush].firstSequence + pushBlock - 1;

        if (left[(size_t) j] == 0.0f)
        {
            if (right[(size_t) j] != 0.0f)
                anomalousBlocks.insert (j / deviceBlock);

            continue;
        }

        ASSERT_GE (newest, 0) << "sound before anything was pushed, at " << j;
        const int residue = static_cast<int> (std::lround (left[(size_t) j] * 32768.0)) - 1;
        const int k = newest - (((newest - residue) % period) + period) % period;

        if (k <= previous || std::abs (right[(size_t) j] + left[(size_t) j]) > 1e-6f)
            anomalousBlocks.insert (j / deviceBlock);

        ASSERT_NEAR (left[(size_t) j], static_cast<float> (k % period + 1) / 32768.0f, 1e-5f) << j;
        positionOf[(size_t) k] = j;
        previous = k;
        ++played;
    }

    // A JACK cycle that overran can hand the recorder port buffers the engine is still
    // writing; nothing else may put samples out of order or tear the channels apart.
    const int xruns = hardware.getXRunCount();
    const int anomalies = (int) anomalousBlocks.size();
    std::printf ("%d JACK xruns, %d output blocks out of order or torn\n", xruns, anomalies);
    EXPECT_LE (anomalies, 2 * xruns);

    // Only the delay bound drops samples: the stall's backlog beyond 2048, and whatever
    // piles up when JACK cycles are lost on a busy machine.
    EXPECT_GT (played, pushedSamples / 2);
    EXPECT_LT (played, pushedSamples);

    // Delay of each block's first sample: where it was heard minus where the output stood
    // when it was pushed. Steady state: the hundred blocks before the stall.
    std::vector<int> delays, steady;
    for (int b = 0; b < numBlocks; ++b)
    {
        const auto& p = pushes[(size_t) b];

        if (p.firstSequence < 0)
            continue;

        if (const int j = positionOf[(size_t) p.firstSequence]; j >= 0)
        {
            delays.push_back (j - p.recordedBefore);

            if (b >= 100 && b < stallFirst)
                steady.push_back (delays.back());
        }
    }

    ASSERT_GT (steady.size(), (size_t) 50);
    const int maxDelay = *std::max_element (delays.begin(), delays.end());
    std::sort (steady.begin(), steady.end());
    const int median = steady[steady.size() / 2];
    std::printf ("push-to-output delay: steady median %d, steady 90%% %d, max %d samples\n",
                 median, steady[steady.size() * 9 / 10], maxDelay);

    // A cycle lost to an overrun leaves its samples in the ring for good (nothing but the
    // 2048-sample cut shortens the backlog), so the steady-state figure only means
    // something when no cycle was lost before it.
    if (const int lost = xrunsBeforeStall - xrunsAtStart; lost == 0)
        EXPECT_LE (median, deviceBlock + pushBlock);
    else
        std::printf ("steady-state delay not judged: %d JACK xruns before it\n", lost);

    // The output position at a push is known to within one device block.
    EXPECT_LE (maxDelay, VantorRemoteInputRing::maxWaitingSamples + std::max (deviceBlock, pushBlock));
}

namespace
{
    struct BootCase
    {
        const char* what;
        VantorAudioGraph::InputAtBoot input;
        bool deviceAtBoot;
    };

    void expectPushedAudioPlaysOnceAnOutputIsThere (const std::vector<BootCase>& cases);
}

TEST (RemoteEngineBoot, PushedAudioPlaysOnceAnOutputDeviceIsThereWhateverTheBoot)
{
    using InputAtBoot = VantorAudioGraph::InputAtBoot;
    expectPushedAudioPlaysOnceAnOutputIsThere ({
        { "input off, device at boot",        InputAtBoot::disabled, true },
        { "input off, JACK started later",    InputAtBoot::disabled, false },
        { "input on, device at boot",         InputAtBoot::enabled,  true },
        // The switch then opens the remote input on its own clock, which plays nowhere: the
        // engine must still take the output that appears.
        { "input on, JACK started later",     InputAtBoot::enabled,  false },
        // Opened on the remote input from the start (the switch then does nothing).
        { "remote input, device at boot",     InputAtBoot::remote,   true },
        { "remote input, JACK started later", InputAtBoot::remote,   false },
    });
}

namespace
{
void expectPushedAudioPlaysOnceAnOutputIsThere (const std::vector<BootCase>& cases)
{
    const ScopedJackServer::Options options { 48000, deviceBlock, 2, 8 };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto noJack = c.deviceAtBoot ? nullptr : std::make_unique<ScopedNoJackServer>();
        auto server = c.deviceAtBoot ? std::make_unique<ScopedJackServer> (options) : nullptr;

        VantorMidiHub hub;
        auto engine = std::make_unique<VantorAudioGraph> (hub, c.input);
        engine->useRemoteAudioInput();
        engine->setOutputMuted (false);
        auto& manager = engine->getDeviceManager();

        if (! c.deviceAtBoot)
        {
            EXPECT_EQ (dynamic_cast<VantorRemoteInputCombiner*> (manager.getCurrentAudioDevice()), nullptr);
            noJack.reset();
            server = std::make_unique<ScopedJackServer> (options);
        }

        ASSERT_TRUE (server->isRunning());
        ASSERT_TRUE (waitUntil ([&] { return dynamic_cast<VantorRemoteInputCombiner*> (manager.getCurrentAudioDevice()) != nullptr; }, 30000));
        EXPECT_EQ (engine->getCurrentInputDeviceName(), "Vantor Remote Input");
        EXPECT_EQ (engine->getCurrentOutputDeviceName(), "system");

        JackProbe probe (0, 1);
        ASSERT_TRUE (probe.isOpen());
        ASSERT_TRUE (probe.connectRecorderFrom (0, "vantor-host:out_1"));

        // Real-time pushes of a constant from a thread of their own while the output records.
        std::atomic<bool> stop { false };
        std::thread source ([&]
        {
            std::vector<float> l (480, 0.25f), r (480, -0.25f);
            const float* chans[2] = { l.data(), r.data() };
            auto due = std::chrono::steady_clock::now();

            while (! stop.load())
            {
                engine->pushRemoteAudioInput (chans, 480, 48000.0);
                due += std::chrono::milliseconds (10);
                std::this_thread::sleep_until (due);
            }
        });

        probe.startRecording();
        const bool recorded = probe.waitForSamples (48000);
        stop = true;
        source.join();
        ASSERT_TRUE (recorded);

        // Underruns on a loaded machine give silence, never another value.
        const auto out = probe.recording (0);
        const auto played = std::count_if (out.begin(), out.end(), [] (float x) { return std::abs (x - 0.25f) < 1.0e-4f; });
        EXPECT_GT (played, (long) out.size() / 4) << "pushed audio plays on the device that appeared";

        engine.reset();
    }
}
}
