// The remote input device on its own clock thread.
#include "RemoteInputTestSupport.h"
#include "MessageLoop.h"
#include "VantorRemoteInputDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace vantor::test;

namespace
{
    // Each call makes a separate ring, so a test never meets samples or a rate that another test
    // pushed.
    std::shared_ptr<VantorRemoteInputRing> makeRing() { return std::make_shared<VantorRemoteInputRing> (192000); }

    struct PeriodCase { int block; double rate; int expectedMs; };

    // GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
    // PeriodCase. A failing case is then named by its block and rate.
    void PrintTo (const PeriodCase& c, std::ostream* os) { *os << c.block << " samples at " << c.rate << " Hz"; }

    class RemoteInputClockPeriod : public ::testing::TestWithParam<PeriodCase> {};
}

TEST_P (RemoteInputClockPeriod, IsTheBlockLengthInWholeMilliseconds)
{
    const auto c = GetParam();
    EXPECT_EQ (VantorRemoteInputDevice::getClockPeriodMs (c.block, c.rate), c.expectedMs);
}

// The expected periods are cut to whole milliseconds, not rounded: 256 samples at 44100 Hz last
// 5.8 ms and give 5, and 4096 at 48000 Hz last 85.3 ms and give 85.
INSTANTIATE_TEST_SUITE_P (Table, RemoteInputClockPeriod, ::testing::Values (
    PeriodCase { 512, 48000.0, 10 },
    PeriodCase { 256, 44100.0, 5 },
    PeriodCase { 32, 48000.0, 1 },
    PeriodCase { 4096, 48000.0, 85 },
    PeriodCase { 16, 48000.0, 1 },      // under a millisecond still waits one
    PeriodCase { 0, 48000.0, 1 },       // a block below 1 counts as 1
    PeriodCase { 512, 500.0, 512 },     // rates below 1000 Hz count as 1000 Hz
    PeriodCase { 512, 0.0, 512 },
    PeriodCase { 512, -48000.0, 512 }));

TEST (RemoteInputDevice, OffersTwoInputsAndNoOutputs)
{
    // The device is never opened in this test, so these answers must be there before any open.
    VantorRemoteInputDevice device (makeRing());

    EXPECT_EQ (device.getName(), "Vantor Remote Input");
    EXPECT_EQ (device.getInputChannelNames(), juce::StringArray ("1", "2"));
    EXPECT_TRUE (device.getOutputChannelNames().isEmpty());
    // 3 is bits 0 and 1, so both inputs count as active.
    EXPECT_EQ (device.getActiveInputChannels().toInteger(), 3);
    EXPECT_TRUE (device.getActiveOutputChannels().isZero());
    EXPECT_EQ (device.getAvailableSampleRates(), (juce::Array<double> { 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 }));
    EXPECT_EQ (device.getAvailableBufferSizes(), (juce::Array<int> { 32, 64, 128, 256, 512, 1024, 2048, 4096 }));
    EXPECT_EQ (device.getDefaultBufferSize(), 512);
    EXPECT_EQ (device.getCurrentBitDepth(), 32);
    EXPECT_EQ (device.getXRunCount(), 0);
    EXPECT_FALSE (device.isOpen());
    EXPECT_FALSE (device.isPlaying());
}

TEST (RemoteInputDevice, OpenFallsBackTo512SamplesAndKeepsTheRateWhenGivenNone)
{
    VantorRemoteInputDevice device (makeRing());

    // open returns an error text, so an empty one means success. A rate of 0.0 and a block of 0
    // stand for "none given"; with no earlier open to keep a rate from, the result is 48000 Hz.
    EXPECT_TRUE (device.open ({}, {}, 0.0, 0).isEmpty());
    EXPECT_TRUE (device.isOpen());
    EXPECT_EQ (device.getCurrentBufferSizeSamples(), 512);
    EXPECT_EQ (device.getCurrentSampleRate(), 48000.0);

    device.open ({}, {}, 96000.0, 128);
    EXPECT_EQ (device.getCurrentBufferSizeSamples(), 128);
    // Only the block size is given here. The 96000 Hz of the open before must survive; falling
    // back to 48000 would fail the next check.
    device.open ({}, {}, 0.0, 256);
    EXPECT_EQ (device.getCurrentSampleRate(), 96000.0);

    device.close();
    EXPECT_FALSE (device.isOpen());
    EXPECT_TRUE (device.getLastError().isEmpty());
}

TEST (RemoteInputDevice, ReportsThePushedRateOnceThereIsOne)
{
    auto ring = makeRing();
    VantorRemoteInputDevice device (ring);
    device.open ({}, {}, 96000.0, 512);
    EXPECT_EQ (device.getCurrentSampleRate(), 96000.0);

    float silence[4] {};
    const float* channels[2] = { silence, silence };
    // Only the rate of this push matters, so both channels can share one silent buffer. From here
    // the reported rate is 44100 although the device was opened at 96000.
    device.pushSamples (channels, 4, 44100.0);
    EXPECT_EQ (device.getCurrentSampleRate(), 44100.0);
}

TEST (RemoteInputDevice, StartedWithNothingPushedDeliversSilentBlocksAtTheClockPeriod)
{
    VantorRemoteInputDevice device (makeRing());
    device.open ({}, {}, 48000.0, 480); // 10 ms per block
    RecordingCallback callback;

    // Taken before start, so the measured time includes the clock's first wait and cannot come out
    // shorter than the span of the blocks.
    const auto started = std::chrono::steady_clock::now();
    device.start (&callback);
    ASSERT_TRUE (waitUntil ([&] { return callback.blocks.load() >= 30; }));
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - started).count();
    // The recording is filled on the clock thread, so the device is stopped before the samples are
    // read.
    device.stop();

    // Blocks come a period apart: 30 of them take at least 29 periods, whenever the first
    // one came (the start and the clock's first wait are not one instant).
    EXPECT_GE (elapsedMs, 290);
    EXPECT_EQ (callback.lastBlockSize.load(), 480);
    EXPECT_EQ (callback.blockSizeMismatches.load(), 0);
    EXPECT_EQ (callback.lastNumInputs.load(), 2);
    EXPECT_EQ (callback.lastNumOutputs.load(), 0);
    EXPECT_TRUE (callback.outputsWereNull.load());

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < callback.getNumRecorded(); ++i)
            ASSERT_EQ (callback.channel (ch)[(size_t) i], 0.0f);
}

TEST (RemoteInputDevice, PlaysPushedSamplesThenSilence)
{
    VantorRemoteInputDevice device (makeRing());
    // 300 pushed samples do not fill whole blocks of 64: four blocks take 256, and the fifth holds
    // the last 44 followed by 20 zeros. The change to silence therefore falls inside a block.
    device.open ({}, {}, 48000.0, 64);
    RecordingCallback callback;

    std::vector<float> l (300), r (300);
    for (int k = 0; k < 300; ++k) { l[(size_t) k] = leftSample (k); r[(size_t) k] = rightSample (k); }
    const float* channels[2] = { l.data(), r.data() };
    // Pushed before start on purpose: the bare device must play what was already waiting when it
    // starts.
    device.pushSamples (channels, 300, 48000.0);

    device.start (&callback);
    ASSERT_TRUE (waitUntil ([&] { return callback.getNumRecorded() >= 640; }));
    device.stop();

    // Compared for exact equality, since the samples must pass without gain or conversion, and
    // with sample k at recorded position k, so nothing may come before the first one.
    for (int k = 0; k < 300; ++k)
    {
        ASSERT_EQ (callback.channel (0)[(size_t) k], leftSample (k));
        ASSERT_EQ (callback.channel (1)[(size_t) k], rightSample (k));
    }

    for (int k = 300; k < 640; ++k)
        ASSERT_EQ (callback.channel (0)[(size_t) k], 0.0f);
}

TEST (RemoteInputDevice, StartAndStopTellEachCallbackExactlyOnceAndInOrder)
{
    VantorRemoteInputDevice device (makeRing());
    device.open ({}, {}, 48000.0, 48);
    RecordingCallback first, second;

    // Starting with no callback is accepted but leaves the device not playing.
    device.start (nullptr);
    EXPECT_FALSE (device.isPlaying());

    device.start (&first);
    EXPECT_TRUE (device.isPlaying());
    // Checked without waiting: start has to tell the callback before it returns.
    EXPECT_EQ (first.aboutToStartCalls.load(), 1);
    EXPECT_EQ (first.startedBufferSize, 48);
    ASSERT_TRUE (waitUntil ([&] { return first.blocks.load() >= 3; }));

    device.start (&second); // stops the first before the second hears of it
    EXPECT_EQ (first.stoppedCalls.load(), 1);
    EXPECT_EQ (second.aboutToStartCalls.load(), 1);
    EXPECT_EQ (second.stoppedCalls.load(), 0);
    // Read once start has returned, when the first callback must be finished. The three blocks
    // awaited for the second give a stray call time to show up as a higher count.
    const int firstBlocks = first.blocks.load();
    ASSERT_TRUE (waitUntil ([&] { return second.blocks.load() >= 3; }));
    EXPECT_EQ (first.blocks.load(), firstBlocks);

    device.stop();
    EXPECT_FALSE (device.isPlaying());
    EXPECT_EQ (second.stoppedCalls.load(), 1);
    const int secondBlocks = second.blocks.load();

    // Stopping again, and closing after that, must not report a second stop to a callback that has
    // already been told.
    device.stop();
    device.close();
    EXPECT_EQ (second.stoppedCalls.load(), 1);
    EXPECT_EQ (first.aboutToStartCalls.load(), 1);
    EXPECT_EQ (second.aboutToStartCalls.load(), 1);

    // Another device's clock at the same period runs ten blocks: a clock still calling the
    // stopped device's callbacks would have run as many.
    VantorRemoteInputDevice other (makeRing());
    other.open ({}, {}, 48000.0, 48);
    RecordingCallback third;
    other.start (&third);
    ASSERT_TRUE (waitUntil ([&] { return third.blocks.load() >= 10; }));
    other.stop();
    EXPECT_EQ (second.blocks.load(), secondBlocks);
    EXPECT_EQ (first.blocksAfterStopped.load() + second.blocksAfterStopped.load(), 0);
}

TEST (RemoteInputDevice, CloseAndDestructionStopTheCallback)
{
    // Declared outside the inner scope so that it outlives the device, whose destructor still
    // calls it.
    RecordingCallback callback;

    {
        VantorRemoteInputDevice device (makeRing());
        device.open ({}, {}, 48000.0, 48);
        device.start (&callback);
        ASSERT_TRUE (waitUntil ([&] { return callback.blocks.load() >= 1; }));
        device.close();
        EXPECT_FALSE (device.isPlaying());
        EXPECT_EQ (callback.stoppedCalls.load(), 1);

        // A closed device can be opened and started again, and the same callback is told of the
        // new start.
        device.open ({}, {}, 48000.0, 48);
        device.start (&callback);
        EXPECT_EQ (callback.aboutToStartCalls.load(), 2);
    }

    // One stop came from close, the other from the destructor: the second run is ended by nothing
    // but leaving the scope.
    EXPECT_EQ (callback.stoppedCalls.load(), 2);
}

TEST (RemoteInputDevice, StopWaitsForABlockThatRunsPastTheStopTimeOut)
{
    /** Holds its first block until released, and notes whether it was told it stopped while
        a block still ran. */
    struct SlowCallback : juce::AudioIODeviceCallback
    {
        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const*, int, int,
                                               const juce::AudioIODeviceCallbackContext&) override
        {
            // Set before the loop, so the test can tell that a block is in progress. Once released
            // is true it stays so, and later blocks pass straight through.
            inside = true;
            while (! released.load())
                juce::Thread::sleep (5);
            inside = false;
        }

        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        // The note is stored before stopped is set, so whoever sees stopped as true also sees the
        // final value of stoppedWhileInside.
        void audioDeviceStopped() override { stoppedWhileInside = inside.load(); stopped = true; }

        // Atomic because the clock thread, the stopping thread and the test thread share them.
        std::atomic<bool> inside { false }, released { false }, stopped { false }, stoppedWhileInside { false };
    };

    VantorRemoteInputDevice device (makeRing());
    device.open ({}, {}, 48000.0, 48);
    SlowCallback callback;
    device.start (&callback);
    // Without this wait, stop could run before the first block began and would have nothing to
    // wait for.
    ASSERT_TRUE (waitUntil ([&] { return callback.inside.load(); }));

    // stop needs a thread of its own: it blocks until the callback is released, and the release
    // comes from the test thread below. Called here directly, it would never return.
    std::thread stopper ([&] { device.stop(); });

    // Past the stop time-out the block still runs, and stop has not reported yet.
    EXPECT_FALSE (waitWithoutDispatching ([&] { return callback.stopped.load(); },
                                          VantorRemoteInputDevice::stopTimeoutMs + 1000));
    callback.released = true;
    // Joining means stop has returned, so the checks below see its final outcome.
    stopper.join();

    EXPECT_TRUE (callback.stopped.load());
    EXPECT_FALSE (callback.stoppedWhileInside.load());
    EXPECT_FALSE (device.isPlaying());
}
