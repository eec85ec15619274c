/*
 * Checks the audio input capture, from its interleaving helper up to runs on a JACK server. In the
 * parameterised runs a probe feeds a known level into each of the host's input ports, the capture
 * hands the selected pair to a handler as blobs of interleaved floats with the sample rate, and
 * the test decodes them and measures the levels. The handler is called on another thread than the
 * test's, so what the two share sits behind a mutex or in atomics. The last test opens no device
 * and calls the engine's audio callback itself.
 */
#include "JackProbe.h"
#include "JackServer.h"
#include "MessageLoop.h"
#include "RealtimeGuard.h"
#include "VantorInputCapture.h"
#include "VantorRemoteAudioFrame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

namespace vantor::test
{
    namespace
    {
        /** What the capture handed over, kept on the message side for checking. */
        struct Received
        {
            // Guards the four vectors below, which the handler appends to while the test polls
            // their size.
            std::mutex lock;
            std::vector<float> left, right;
            std::vector<double> rates;
            std::vector<size_t> blobSizes;

            // The lambda keeps a raw this, so the object must stay alive and in place for as long
            // as the handler is installed.
            VantorInputCapture::CaptureHandler handler()
            {
                return [this] (const VantorValue::Bytes& blob, double rate)
                {
                    // l is declared first so that r can take its size. Decoding into locals leaves
                    // only the appends to be done under the lock.
                    std::vector<float> l (VantorRemoteAudioFrame::frameCount (blob.size())), r (l.size());
                    VantorRemoteAudioFrame::decode (blob.data(), blob.size(), l.data(), r.data());
                    const std::lock_guard g (lock);
                    left.insert (left.end(), l.begin(), l.end());
                    right.insert (right.end(), r.begin(), r.end());
                    rates.push_back (rate);
                    blobSizes.push_back (blob.size());
                };
            }

            // Each blob adds as many samples to right as to left, so the count of one stands for
            // both.
            size_t numSamples()
            {
                const std::lock_guard g (lock);
                return left.size();
            }
        };

        // Measures only the last count samples, which leaves out whatever was captured before the
        // signal settled. A shorter vector is measured whole, and an empty one gives 0.
        float rmsOfTail (const std::vector<float>& v, size_t count)
        {
            double sum = 0;
            // Compared before subtracting because the sizes are unsigned: 10000 samples with a
            // count of 4096 start at 5904, but 3 - 4096 would wrap to a huge index.
            const auto start = v.size() > count ? v.size() - count : 0;
            for (auto i = start; i < v.size(); ++i)
                sum += (double) v[i] * v[i];
            return v.size() > start ? (float) std::sqrt (sum / (double) (v.size() - start)) : 0.0f;
        }
    }

    TEST (InputCaptureFrames, InterleaveLeftThenRightIntoEightBytesPerSample)
    {
        auto capture = VantorInputCapture::initWithOpenInputAtBoot (false);
        const float left[] = { 1.0f, 2.0f, 3.0f }, right[] = { -1.0f, -2.0f, -3.0f };

        const auto blob = capture->interleavedDataFromChannels (left, right, 3);
        // Three frames of two 4-byte floats.
        ASSERT_EQ (blob.size(), 24u);
        float frames[6];
        // Copied out rather than read through a cast pointer, since the blob is an array of bytes
        // and not of floats.
        std::memcpy (frames, blob.data(), sizeof (frames));
        EXPECT_EQ (std::vector<float> (frames, frames + 6), (std::vector<float> { 1, -1, 2, -2, 3, -3 }));

        EXPECT_TRUE (capture->interleavedDataFromChannels (left, right, 0).empty());
    }

    TEST (InputCaptureFrames, PairNamesCountFromOneWithOrWithoutAnEngine)
    {
        auto capture = VantorInputCapture::initWithOpenInputAtBoot (false);

        // The second round runs after shutdown(), when the engine is gone, so the names have to
        // come from the index alone: index 3 begins at channel 2 * 3 + 1 = 7.
        for (int round = 0; round < 2; ++round)
        {
            EXPECT_EQ (capture->nameForInputPairAtIndex (0), "1/2");
            EXPECT_EQ (capture->nameForInputPairAtIndex (3), "7/8");
            capture->shutdown();
        }
    }

    TEST (InputCaptureFrames, AfterShutdownNothingReachesTheEngineAndASecondShutdownDoesNothing)
    {
        ScopedJackServer server;
        ASSERT_TRUE (server.isRunning());
        auto capture = VantorInputCapture::init();
        // These two checks show that there was a device to lose; without them the empty answers
        // after the shutdown would prove nothing.
        ASSERT_EQ (capture->numberOfInputPairs(), 1);
        ASSERT_FALSE (capture->inputDeviceNames().empty());

        capture->shutdown();
        capture->shutdown();

        EXPECT_EQ (capture->captureEngine(), nullptr);
        EXPECT_TRUE (capture->inputDeviceNames().empty());
        EXPECT_EQ (capture->currentInputDeviceName(), std::nullopt);
        EXPECT_EQ (capture->selectInputDevice ("system"), std::nullopt);
        EXPECT_EQ (capture->numberOfInputPairs(), 0);
        capture->selectInputPairAtIndex (0);
        EXPECT_EQ (capture->selectedInputPair(), 0);
    }

    //==============================================================================
    /** A capture on a private JACK server whose capture ports are fed by a probe. */
    struct CaptureChannelsCase
    {
        int channels;
        // Whole pairs only: channels / 2 rounded down, so 3 channels have 1.
        std::int64_t pairs;
        // The two differ when the index asked for has no pair. With 3 channels, 1 is asked for and
        // 0 stays selected.
        std::int64_t pairToSelect, selectedAfter;
        bool rightCarriesSignal;
    };

    class CaptureOnJack : public ::testing::TestWithParam<CaptureChannelsCase> {};

    TEST_P (CaptureOnJack, HandsOverTheSelectedPairWithTheDevicesRate)
    {
        const auto c = GetParam();
        ScopedJackServer server ({ .sampleRate = 44100, .period = 256, .captureChannels = c.channels, .playbackChannels = 2 });
        ASSERT_TRUE (server.isRunning());

        auto capture = VantorInputCapture::init();
        EXPECT_EQ (capture->currentInputDeviceName(), "system");
        EXPECT_EQ (capture->numberOfInputPairs(), c.pairs);
        capture->selectInputPairAtIndex (c.pairToSelect);
        EXPECT_EQ (capture->selectedInputPair(), c.selectedAfter);

        // Each capture port gets its own level, so the pair shows which channels it took.
        JackProbe probe (c.channels, 0);
        ASSERT_TRUE (probe.isOpen());
        for (int ch = 0; ch < c.channels; ++ch)
        {
            // A steady level without a sine on top, so its RMS is the level itself: the first port
            // carries 0.1 and the fourth 0.4.
            probe.setSignal (ch, { 0.1f * (float) (ch + 1), 0.0f, 0.0 });
            // The port names count from 1, while ch counts from 0.
            ASSERT_TRUE (probe.connectFeedTo (ch, "vantor-host:in_" + std::to_string (ch + 1)));
        }

        Received received;
        capture->setCaptureHandler (received.handler());
        // Half a second is 22050 samples, far more than the 4096 measured below, so the start of
        // the capture stays out of the result.
        ASSERT_TRUE (waitUntil ([&] { return received.numSamples() >= 44100 / 2; }));
        // Uninstalled while received is still alive, since the handler points into it.
        capture->setCaptureHandler ({});

        const auto pair = (int) c.selectedAfter;
        const std::lock_guard g (received.lock);
        // Pair p takes channels 2p and 2p + 1 counted from 0, so pair 1 expects 0.3 on the left
        // and 0.4 on the right.
        EXPECT_NEAR (rmsOfTail (received.left, 4096), 0.1f * (float) (2 * pair + 1), 1e-4f);
        EXPECT_NEAR (rmsOfTail (received.right, 4096), c.rightCarriesSignal ? 0.1f * (float) (2 * pair + 2) : 0.0f, 1e-4f);
        for (auto rate : received.rates)
            ASSERT_EQ (rate, 44100.0);
        for (auto size : received.blobSizes)
            ASSERT_EQ (size % 8, 0u);
    }

    INSTANTIATE_TEST_SUITE_P (Channels, CaptureOnJack, ::testing::Values (
        // A lone channel has no pair, yet pair 0 captures it as left with silence as right.
        CaptureChannelsCase { 1, 0, 0, 0, false },
        CaptureChannelsCase { 2, 1, 0, 0, true },
        // A third channel makes no second pair: asking for it changes nothing.
        CaptureChannelsCase { 3, 1, 1, 0, true },
        CaptureChannelsCase { 4, 2, 1, 1, true }),
        [] (const auto& info) { return std::to_string (info.param.channels) + "Channels"; });

    //==============================================================================
    TEST (InputCaptureHandler, ReplacingItWhileBlocksRunNeverUsesAFreedHandler)
    {
        // 48000 / 64 makes 750 blocks a second, which gives the replacements many chances to meet
        // a running call.
        ScopedJackServer server ({ .sampleRate = 48000, .period = 64, .captureChannels = 2, .playbackChannels = 2 });
        ASSERT_TRUE (server.isRunning());
        auto capture = VantorInputCapture::init();

        // Each handler owns heap state that it writes on every call: a call through a freed
        // handler is a use after free that the address sanitizer reports.
        std::atomic<int> calls { 0 };
        for (int i = 0; i < 300; ++i)
        {
            // Once this turn of the loop ends, the installed handler alone keeps the vector alive,
            // so dropping the handler frees it.
            auto state = std::make_shared<std::vector<double>> (64, 0.0);
            capture->setCaptureHandler ([state, &calls] (const VantorValue::Bytes& blob, double rate)
            {
                (*state)[blob.size() % state->size()] += rate;
                calls.fetch_add (1);
            });

            // Ten of the 300 turns wait for a further call, so that some handlers are sure to be
            // in use; the others replace as fast as they can. The wait dispatches no messages, so
            // the calls have to come without the message loop.
            if (i % 30 == 0)
                ASSERT_TRUE (waitWithoutDispatching ([&, before = calls.load()] { return calls.load() > before; }));
        }

        EXPECT_TRUE ((bool) capture->captureHandler());
        capture->shutdown();
        EXPECT_GT (calls.load(), 0);
    }

    // From the first block on, and for a block longer than anything a device was opened with.
    TEST (InputCaptureHandler, TheAudioCallbackNeitherLocksNorAllocates)
    {
        // With no device open, the callback below is the only source of blocks and the byte count
        // can be checked exactly.
        auto capture = VantorInputCapture::initWithOpenInputAtBoot (false);
        std::atomic<size_t> bytes { 0 };
        std::atomic<int> longest { 0 };
        capture->setCaptureHandler ([&] (const VantorValue::Bytes& blob, double)
        {
            bytes.fetch_add (blob.size());
            // A separate load and store is enough, because the two rounds' threads run one after
            // the other. Eight bytes are one frame.
            longest.store (std::max (longest.load(), (int) blob.size() / 8));
        });

        // The last size is three full pieces of maxBlock and 7 frames more, so it has to be handed
        // over in parts, none longer than maxBlock.
        const int blocks[] = { 512, 100, 3 * VTCaptureEngine::maxBlock + 7 };
        std::vector<float> a ((size_t) blocks[2], 0.25f), b ((size_t) blocks[2], -0.25f);
        const float* inputs[] = { a.data(), b.data() };
        juce::AudioIODeviceCallbackContext context;
        size_t expected = 0;

        for (int numInputs : { 2, 1 })
        {
            resetRealtimeViolations();

            std::thread ([&]
            {
                // Made inside the new thread, so that starting the thread, which allocates, is not
                // part of what is checked.
                ScopedRealtimeCheck check;
                for (int block = 0; block < 30; ++block)
                    capture->captureEngine()->audioDeviceIOCallbackWithContext (inputs, numInputs, nullptr, 0, blocks[block % 3], context);
            }).join();

            // Each of the three sizes comes up ten times in 30 blocks. A frame takes 8 bytes with
            // one input too, as the right side is then sent as silence.
            expected += 10 * (size_t) (blocks[0] + blocks[1] + blocks[2]) * 8u;
            EXPECT_TRUE (noViolations (realtimeViolations())) << numInputs << " inputs";
        }

        EXPECT_EQ (bytes.load(), expected) << "every frame handed over";
        EXPECT_EQ (longest.load(), VTCaptureEngine::maxBlock);
    }
}
