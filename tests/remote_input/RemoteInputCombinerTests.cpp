// The combiner on a private JACK dummy server: JACK's process callback is the only clock.
#include "RemoteInputTestSupport.h"
#include "JackProbe.h"
#include "JackServer.h"
#include "MessageLoop.h"
#include "VantorRemoteInputCombiner.h"

#include <gtest/gtest.h>

using namespace vantor::test;

namespace
{
    // Sets the lowest count bits: channels (2) is binary 11, the first two channels.
    juce::BigInteger channels (int count)
    {
        juce::BigInteger bits;
        bits.setRange (0, count, true);
        return bits;
    }

    // Sample k comes from the same leftSample or rightSample the assertions use, so a recorded
    // value can be checked for both its place and its channel.
    std::vector<float> ramp (int count, bool right)
    {
        std::vector<float> v ((size_t) count);
        for (int k = 0; k < count; ++k)
            v[(size_t) k] = right ? rightSample (k) : leftSample (k);
        return v;
    }

    /** A JACK server, JUCE's JACK device type on it, and a combiner of its "system" output
        with a remote input device on a ring of the test's. */
    struct CombinerOnJack
    {
        explicit CombinerOnJack (ScopedJackServer::Options options = {})
            : server (options)
        {
            // Without a hardware device the combiner stays null, which is why the tests assert on
            // it before using it.
            auto hardware = createJackSystemOutput (*jackType);

            if (hardware != nullptr)
                combiner = std::make_unique<VantorRemoteInputCombiner> (std::move (hardware),
                                                                        std::make_unique<VantorRemoteInputDevice> (ring));
        }

        void push (int count)
        {
            const auto l = ramp (count, false), r = ramp (count, true);
            const float* chans[2] = { l.data(), r.data() };
            ring->push (chans, count, 48000.0);
        }

        // Members are made in this order and destroyed in reverse: the server is there before the
        // device type is created, and outlives the type and the combiner.
        ScopedJackServer server;
        std::unique_ptr<juce::AudioIODeviceType> jackType { juce::AudioIODeviceType::createAudioIODeviceType_JACK() };
        // Shared with the combiner's remote device: push() writes at this end and the device holds
        // the other.
        std::shared_ptr<VantorRemoteInputRing> ring = std::make_shared<VantorRemoteInputRing> (192000);
        std::unique_ptr<VantorRemoteInputCombiner> combiner;
    };
}

TEST (RemoteInputCombiner, RunsTheEngineCallbackOncePerHardwareBlockWithTheRingsSamplesAsInput)
{
    CombinerOnJack jack;
    ASSERT_TRUE (jack.server.isRunning());
    ASSERT_NE (jack.combiner, nullptr);
    ASSERT_EQ (jack.combiner->open (channels (2), channels (2), 48000.0, 256), "");

    RecordingCallback callback;
    jack.combiner->start (&callback);
    ASSERT_TRUE (jack.combiner->isPlaying());

    // Count JACK cycles with a client of our own and compare.
    JackProbe probe (0, 1);
    ASSERT_TRUE (probe.isOpen());
    ASSERT_TRUE (probe.connectRecorderFrom (0, "system:capture_1"));
    probe.startRecording();
    ASSERT_TRUE (probe.waitForSamples (256));
    // The probe records one sample per frame, so 256 of them are one cycle. Only differences are
    // compared, since the callback had already been running when the probe started.
    const int cycles0 = probe.getNumRecorded() / 256, blocks0 = callback.blocks.load();
    ASSERT_TRUE (probe.waitForSamples (256 * 40));
    const int cycles1 = probe.getNumRecorded() / 256, blocks1 = callback.blocks.load();
    // The two counters are read one after the other while the server runs, so they may be a little
    // apart.
    EXPECT_NEAR (blocks1 - blocks0, cycles1 - cycles0, 2);

    // So far nothing was pushed: silent input.
    const int silentUpTo = callback.getNumRecorded();
    for (int i = 0; i < silentUpTo; ++i)
        ASSERT_EQ (callback.channel (0)[(size_t) i], 0.0f);

    jack.push (1000);
    // Eight blocks are 2048 samples, room for the 1000 pushed (just under four blocks) with
    // silence around them.
    ASSERT_TRUE (waitUntil ([&] { return callback.getNumRecorded() >= silentUpTo + 256 * 8; }));
    // Stopped before the checks so that the recording no longer grows while they read it.
    jack.combiner->stop();

    EXPECT_EQ (callback.lastBlockSize.load(), 256);
    EXPECT_EQ (callback.blockSizeMismatches.load(), 0);
    EXPECT_EQ (callback.lastNumInputs.load(), 2);
    EXPECT_EQ (callback.lastNumOutputs.load(), 2);

    // The pushed block arrives whole, in order, once, and silence follows it.
    const auto& left = callback.channel (0);
    const auto& right = callback.channel (1);
    // The ramp may begin at any sample, so its start is searched for as the first non-zero one on
    // the left.
    int start = silentUpTo;
    while (start < callback.getNumRecorded() && left[(size_t) start] == 0.0f)
        ++start;

    // Also fails when nothing arrived, as start is then the end of the recording, and keeps the
    // loop below within it.
    ASSERT_LE (start + 1000, callback.getNumRecorded());
    for (int k = 0; k < 1000; ++k)
    {
        // Exact equality: the samples must pass without gain, conversion or resampling.
        ASSERT_EQ (left[(size_t) (start + k)], leftSample (k)) << k;
        ASSERT_EQ (right[(size_t) (start + k)], rightSample (k)) << k;
    }

    for (int i = start + 1000; i < callback.getNumRecorded(); ++i)
        ASSERT_EQ (left[(size_t) i], 0.0f);
}

TEST (RemoteInputCombiner, GivesTheRemoteDeviceTheBlockSizeAndRateTheHardwareOpenedWith)
{
    // The server runs at 44100 Hz with blocks of 128, unlike the 48000 and 1024 that open() asks
    // for below, so a device that merely kept the request would fail.
    CombinerOnJack jack ({ 44100, 128, 2, 8 });
    ASSERT_TRUE (jack.server.isRunning());
    ASSERT_NE (jack.combiner, nullptr);

    ASSERT_EQ (jack.combiner->open (channels (2), channels (2), 48000.0, 1024), "");
    EXPECT_EQ (jack.combiner->getCurrentBufferSizeSamples(), 128);
    EXPECT_EQ (jack.combiner->getCurrentSampleRate(), 44100.0);
    EXPECT_TRUE (jack.combiner->getRemoteDevice().isOpen());
    EXPECT_EQ (jack.combiner->getRemoteDevice().getCurrentBufferSizeSamples(), 128);
    EXPECT_EQ (jack.combiner->getRemoteDevice().getCurrentSampleRate(), 44100.0);
    EXPECT_EQ (jack.combiner->getInputChannelNames(), juce::StringArray ("1", "2"));
    // Bits 0 and 1 set, 1 + 2 = 3: both remote channels are active.
    EXPECT_EQ (jack.combiner->getActiveInputChannels().toInteger(), 3);

    RecordingCallback callback;
    jack.combiner->start (&callback);
    // Read straight after start() without waiting, so the callback must have been told of its
    // device by the time start() returns.
    EXPECT_EQ (callback.startedBufferSize, 128);
    EXPECT_EQ (callback.startedSampleRate, 44100.0);
    ASSERT_TRUE (waitUntil ([&] { return callback.blocks.load() >= 10; }));
    jack.combiner->stop();
    EXPECT_EQ (callback.lastBlockSize.load(), 128);
    EXPECT_FALSE (jack.combiner->getRemoteDevice().isPlaying()); // its clock never ran
}

TEST (RemoteInputCombiner, AudioPushedWhileStoppedIsNotHeardAfterStart)
{
    CombinerOnJack jack;
    ASSERT_NE (jack.combiner, nullptr);
    // One push before open() and one between open() and start(): neither may survive into
    // playback.
    jack.push (500);
    ASSERT_EQ (jack.combiner->open (channels (2), channels (2), 48000.0, 256), "");
    jack.push (1500);

    RecordingCallback callback;
    jack.combiner->start (&callback);
    // 5120 samples are well past the 2000 pushed, so any left in the ring would have come out by
    // now.
    ASSERT_TRUE (waitUntil ([&] { return callback.getNumRecorded() >= 256 * 20; }));
    jack.combiner->stop();

    for (int i = 0; i < callback.getNumRecorded(); ++i)
        ASSERT_EQ (callback.channel (0)[(size_t) i], 0.0f) << i;
}

TEST (RemoteInputCombiner, IsNotPlayingOnceStopReturnsAndTheCallbackHeardSoOnce)
{
    CombinerOnJack jack;
    ASSERT_NE (jack.combiner, nullptr);
    ASSERT_EQ (jack.combiner->open (channels (2), channels (2), 48000.0, 256), "");

    RecordingCallback callback;
    // Starting with no callback must leave the device not playing, and a real start must still
    // work afterwards.
    jack.combiner->start (nullptr);
    EXPECT_FALSE (jack.combiner->isPlaying());

    jack.combiner->start (&callback);
    EXPECT_EQ (callback.aboutToStartCalls.load(), 1);
    ASSERT_TRUE (waitUntil ([&] { return callback.blocks.load() >= 5; }));

    jack.combiner->stop();
    EXPECT_FALSE (jack.combiner->isPlaying());
    EXPECT_EQ (callback.stoppedCalls.load(), 1);
    // Taken after stop() has returned, so any later block shows up as a difference.
    const int blocks = callback.blocks.load();

    // Ten more cycles of the server: a callback still attached would have heard them.
    JackProbe cycles (0, 1);
    ASSERT_TRUE (cycles.isOpen());
    cycles.startRecording();
    ASSERT_TRUE (cycles.waitForSamples (256 * 10));
    // A second stop() and then close() on a stopped device must not send the callback another
    // stopped call.
    jack.combiner->stop();
    jack.combiner->close();
    EXPECT_FALSE (jack.combiner->isOpen());
    EXPECT_EQ (callback.stoppedCalls.load(), 1);
    EXPECT_EQ (callback.blocks.load(), blocks);
    EXPECT_EQ (callback.blocksAfterStopped.load(), 0);
}

TEST (RemoteInputCombiner, ReturnsTheHardwareDevicesOpenErrorUnchangedAndOpensNothingElse)
{
    // Made outside the fixture because it has to outlive the server below.
    std::unique_ptr<juce::AudioIODeviceType> jackType (juce::AudioIODeviceType::createAudioIODeviceType_JACK());

    // Scan while the server runs, then lose it: JACK's own device can no longer open.
    {
        ScopedJackServer server;
        ASSERT_TRUE (server.isRunning());
        // JUCE creates JACK devices by the names its last scan found, so this is what lets
        // createDevice work once the server has gone.
        jackType->scanForDevices();
    }

    ScopedNoJackServer noServer;
    std::unique_ptr<juce::AudioIODevice> reference (jackType->createDevice ("system", {}));
    ASSERT_NE (reference, nullptr);
    // The expected text comes from a plain JACK device failing in the same surroundings, so the
    // test does not depend on its wording.
    const auto expected = reference->open ({}, channels (2), 48000.0, 256);
    // An empty string means success in JUCE, so without this the comparison below could pass with
    // nothing having failed.
    ASSERT_TRUE (expected.isNotEmpty());

    // A second device, since the combiner takes ownership of the one it is given.
    std::unique_ptr<juce::AudioIODevice> hardware (jackType->createDevice ("system", {}));
    auto ring = std::make_shared<VantorRemoteInputRing> (1024);
    VantorRemoteInputCombiner combiner (std::move (hardware), std::make_unique<VantorRemoteInputDevice> (ring));

    EXPECT_EQ (combiner.open (channels (2), channels (2), 48000.0, 256), expected);
    EXPECT_FALSE (combiner.isOpen());
    EXPECT_FALSE (combiner.getRemoteDevice().isOpen());
    // The error is reported through open()'s return value alone; getLastError() stays empty even
    // after the failure.
    EXPECT_TRUE (combiner.getLastError().isEmpty());
}
