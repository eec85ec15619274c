// Our code on the audio thread takes no lock and neither allocates nor frees: the guard is
// armed around the ring's read and push, one pass of the remote device's clock (after its
// wait) and the combiner's output master, on the threads that run them.
#include "RemoteInputTestSupport.h"
#include "JackServer.h"
#include "MessageLoop.h"
#include "RealtimeGuard.h"
#include "VantorRemoteInputCombiner.h"
#include "VantorSharedInput.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

using namespace vantor::test;

namespace
{
    /** The real device, with the guard armed around each block's work; the wait for the
        clock (which sleeps on an event) stays outside. */
    class GuardedRemoteDevice : public VantorRemoteInputDevice
    {
    public:
        using VantorRemoteInputDevice::VantorRemoteInputDevice;

        void run() override
        {
            while (waitForNextBlock())
            {
                ScopedRealtimeCheck check;
                renderNextBlock();
            }
        }
    };

    /** Passes everything to a real hardware device and arms the guard around the callback
        it is started with, inside the hardware's own audio callback. */
    class GuardedHardware : public juce::AudioIODevice, private juce::AudioIODeviceCallback
    {
    public:
        /** A reportedBlock above 0 is what the device claims as its current and only block
            size, whatever the real device delivers. */
        explicit GuardedHardware (std::unique_ptr<juce::AudioIODevice> device, int reportedBlockSize = 0)
            : juce::AudioIODevice (device->getName(), device->getTypeName()), inner (std::move (device)),
              reportedBlock (reportedBlockSize) {}

        juce::StringArray getOutputChannelNames() override  { return inner->getOutputChannelNames(); }
        juce::StringArray getInputChannelNames() override   { return inner->getInputChannelNames(); }
        juce::Array<double> getAvailableSampleRates() override { return inner->getAvailableSampleRates(); }
        juce::Array<int> getAvailableBufferSizes() override
        {
            return reportedBlock > 0 ? juce::Array<int> { reportedBlock } : inner->getAvailableBufferSizes();
        }
        int getDefaultBufferSize() override                 { return inner->getDefaultBufferSize(); }
        juce::String open (const juce::BigInteger& in, const juce::BigInteger& out, double rate, int size) override
        {
            return inner->open (in, out, rate, size);
        }
        void close() override                               { inner->close(); }
        bool isOpen() override                              { return inner->isOpen(); }
        void start (juce::AudioIODeviceCallback* cb) override { guarded = cb; inner->start (this); }
        void stop() override                                { inner->stop(); }
        bool isPlaying() override                           { return inner->isPlaying(); }
        juce::String getLastError() override                { return inner->getLastError(); }
        int getCurrentBufferSizeSamples() override
        {
            return reportedBlock > 0 ? reportedBlock : inner->getCurrentBufferSizeSamples();
        }
        double getCurrentSampleRate() override              { return inner->getCurrentSampleRate(); }
        int getCurrentBitDepth() override                   { return inner->getCurrentBitDepth(); }
        juce::BigInteger getActiveOutputChannels() const override { return inner->getActiveOutputChannels(); }
        juce::BigInteger getActiveInputChannels() const override  { return inner->getActiveInputChannels(); }
        int getOutputLatencyInSamples() override            { return inner->getOutputLatencyInSamples(); }
        int getInputLatencyInSamples() override             { return inner->getInputLatencyInSamples(); }

    private:
        void audioDeviceIOCallbackWithContext (const float* const* in, int numIn, float* const* out, int numOut,
                                               int numSamples, const juce::AudioIODeviceCallbackContext& context) override
        {
            ScopedRealtimeCheck check;
            guarded->audioDeviceIOCallbackWithContext (in, numIn, out, numOut, numSamples, context);
        }

        void audioDeviceAboutToStart (juce::AudioIODevice* d) override { guarded->audioDeviceAboutToStart (d); }
        void audioDeviceStopped() override                            { guarded->audioDeviceStopped(); }

        std::unique_ptr<juce::AudioIODevice> inner;
        const int reportedBlock;
        juce::AudioIODeviceCallback* guarded = nullptr;
    };

    /** Pushes 256-sample blocks into a ring or a feed from a thread of its own, with the guard
        armed, until stopped. */
    struct GuardedPusher
    {
        template <typename Target>
        explicit GuardedPusher (Target& ring)
            : thread ([this, &ring]
              {
                  std::vector<float> l (256, 0.25f), r (256, -0.25f);
                  const float* chans[2] = { l.data(), r.data() };

                  while (! stop.load())
                  {
                      {
                          ScopedRealtimeCheck check;
                          ring.push (chans, 256, 48000.0);
                      }
                      std::this_thread::sleep_for (std::chrono::milliseconds (2));
                  }
              })
        {}

        ~GuardedPusher() { stop = true; thread.join(); }

        std::atomic<bool> stop { false };
        std::thread thread;
    };

    /** From fresh counters: the device plays fifty blocks into callback while a guarded
        pusher feeds the ring, and stops. */
    template <typename Target>
    void playFiftyBlocksWhilePushing (juce::AudioIODevice& device, Target& ring, RecordingCallback& callback)
    {
        resetRealtimeViolations();
        GuardedPusher pusher (ring);
        device.start (&callback);
        EXPECT_TRUE (waitUntil ([&] { return callback.blocks.load() >= 50; })) << "the device did not play";
        device.stop();
    }

    juce::BigInteger two()
    {
        juce::BigInteger bits;
        bits.setRange (0, 2, true);
        return bits;
    }

    /** A private JACK server and a combiner whose hardware is the server's system output behind
        the guard (claiming reportedBlockSize when above 0), open at 48 kHz in 256-sample blocks. */
    struct GuardedCombinerOnJack
    {
        explicit GuardedCombinerOnJack (int reportedBlockSize = 0)
        {
            auto jackDevice = server.isRunning() ? createJackSystemOutput (*jackType) : nullptr;
            if (jackDevice == nullptr)
                return;

            combiner = std::make_unique<VantorRemoteInputCombiner> (std::make_unique<GuardedHardware> (std::move (jackDevice), reportedBlockSize),
                                                                    std::make_unique<VantorRemoteInputDevice> (ring));
            openError = combiner->open (two(), two(), 48000.0, 256);
        }

        bool ready() const { return combiner != nullptr && openError.isEmpty(); }

        ScopedJackServer server;
        std::unique_ptr<juce::AudioIODeviceType> jackType { juce::AudioIODeviceType::createAudioIODeviceType_JACK() };
        std::shared_ptr<VantorRemoteInputRing> ring = std::make_shared<VantorRemoteInputRing> (192000);
        std::unique_ptr<VantorRemoteInputCombiner> combiner;
        juce::String openError;
    };
}

TEST (RemoteInputRealtime, TheRingNeitherLocksNorAllocatesOnEitherSide)
{
    VantorRemoteInputRing ring (192000);
    resetRealtimeViolations();

    {
        GuardedPusher pusher (ring);
        std::vector<float> l (512), r (512);
        float* chans[2] = { l.data(), r.data() };

        std::thread reader ([&]
        {
            for (int i = 0; i < 2000; ++i)
            {
                ScopedRealtimeCheck check;
                ring.read (chans, 1 + i % 512);
            }
        });
        reader.join();
    }

    EXPECT_TRUE (noViolations (realtimeViolations()));
}

TEST (RemoteInputRealtime, TheRemoteDeviceClockPassNeitherLocksNorAllocates)
{
    auto ring = std::make_shared<VantorRemoteInputRing> (192000);
    GuardedRemoteDevice device (ring);
    device.open (two(), {}, 48000.0, 96);
    RecordingCallback callback;
    playFiftyBlocksWhilePushing (device, *ring, callback);
    EXPECT_TRUE (noViolations (realtimeViolations()));
}

TEST (RemoteInputRealtime, EmptyingASharedBlockIntoTheRingNeitherLocksNorAllocates)
{
    auto feed = std::make_shared<VantorRemoteInputFeed> (std::make_shared<VantorRemoteInputRing> (192000));
    std::string error;
    std::shared_ptr<VantorSharedInputBlock> block = VantorSharedInputBlock::create (VantorSharedInputBlock::defaultCapacity, error);
    ASSERT_NE (block, nullptr) << error;
    feed->attach (block);
    auto host = VantorSharedInputBlock::openFromProcess (getpid(), block->descriptor(), block->capacity(), block->token(), error);
    ASSERT_NE (host, nullptr) << error;

    GuardedRemoteDevice device (feed);
    device.open (two(), {}, 48000.0, 96);
    RecordingCallback callback;
    std::atomic<bool> stop { false };
    std::thread writer ([&]
    {
        std::vector<float> l (96, 0.5f), r (96, -0.5f);
        const float* chans[2] = { l.data(), r.data() };
        while (! stop.load())
        {
            host->write (chans, 96, 48000.0);
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    });
    playFiftyBlocksWhilePushing (device, *feed, callback);
    stop = true;
    writer.join();

    EXPECT_TRUE (noViolations (realtimeViolations()));
    EXPECT_GT (block->header().readPosition.load(), 0u) << "the device took nothing from the block";
    EXPECT_GT (block->header().cycles.load(), 0);
}

TEST (RemoteInputRealtime, TheCombinersOutputMasterNeitherLocksNorAllocates)
{
    GuardedCombinerOnJack jack;
    ASSERT_TRUE (jack.ready()) << jack.openError;
    RecordingCallback callback;
    playFiftyBlocksWhilePushing (*jack.combiner, *jack.ring, callback);
    EXPECT_TRUE (noViolations (realtimeViolations()));

    // And the guard did see the blocks: the callback heard the pushed signal.
    bool heard = false;
    for (int i = 0; i < callback.getNumRecorded() && ! heard; ++i)
        heard = callback.channel (0)[(size_t) i] == 0.25f;
    EXPECT_TRUE (heard);
}

TEST (RemoteInputRealtime, ABlockLongerThanTheHardwareOfferedAtStartIsPlayedInChunksWithoutAllocating)
{
    // The hardware claims 64-sample blocks at start and then delivers JACK's 256.
    GuardedCombinerOnJack jack (64);
    ASSERT_TRUE (jack.ready()) << jack.openError;
    auto& combiner = *jack.combiner;
    auto& ring = jack.ring;
    RecordingCallback callback;

    // A numbered signal already waiting, so the chunks' order shows in what the callback got.
    constexpr int numPushed = 2000;
    std::vector<float> l (numPushed), r (numPushed);
    for (int k = 0; k < numPushed; ++k) { l[(size_t) k] = leftSample (k); r[(size_t) k] = rightSample (k); }
    const float* chans[2] = { l.data(), r.data() };

    combiner.start (&callback);
    ring->push (chans, numPushed, 48000.0);
    resetRealtimeViolations();
    ASSERT_TRUE (waitUntil ([&] { return callback.blocks.load() >= 100; }));
    combiner.stop();

    EXPECT_TRUE (noViolations (realtimeViolations()));
    EXPECT_EQ (callback.lastBlockSize.load(), 64) << "each chunk is as long as the scratch";

    // Whatever was pushed is heard in order, each sample once.
    int expected = -1, heard = 0;
    for (int i = 0; i < callback.getNumRecorded(); ++i)
    {
        const int k = sequenceOf (callback.channel (0)[(size_t) i]);
        if (k < 0)
            continue;
        if (expected >= 0)
        {
            EXPECT_EQ (k, expected) << "at " << i;
        }
        EXPECT_EQ (callback.channel (1)[(size_t) i], rightSample (k));
        expected = k + 1;
        ++heard;
    }
    EXPECT_EQ (heard, numPushed);
}
