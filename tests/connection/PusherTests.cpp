// The client's audio path: the paced pusher (rates, channels, pace, losses from the figures)
// against an in-process extension end, and pushes after the connection is lost.

#include "ConnectionTestSupport.h"

#include "VantorPacedPusher.h"
#include "VantorRemoteAudioFrame.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

using namespace vantor::test;

namespace
{
    using Clock = std::chrono::steady_clock;
    using K = VantorHostEngineXPC::StatsKeys;

    /** An extension end with a 48 kHz device: keeps every pushed frame with its arrival time
        and answers the figures with counts the test sets. */
    struct DeviceEngine : RecordingEngine
    {
        struct Push
        {
            std::vector<float> left, right;
            double rate;
            Clock::time_point arrival;
        };

        std::mutex lock;
        std::vector<Push> pushes;
        std::int64_t dropped = 0, padded = 0, waiting = 0;
        // Counts that appear once this many frames have arrived.
        std::int64_t lossAfterFrames = -1, droppedThen = 0, paddedThen = 0;
        std::int64_t framesArrived = 0;
        // A stalled device plays nothing: everything that arrived waits. A waiting of -1 is
        // left to that rule; otherwise it is what the figures say until waitingUntilFrames.
        bool stalled = false;
        std::int64_t waitingUntilFrames = -1;
        int fetches = 0;

        void pushAudioInput (VantorValue::Bytes bytes, double rate) override
        {
            Push p { {}, {}, rate, Clock::now() };
            const auto n = VantorRemoteAudioFrame::frameCount (bytes.size());
            p.left.resize ((std::size_t) n);
            p.right.resize ((std::size_t) n);
            VantorRemoteAudioFrame::decode (bytes.data(), bytes.size(), p.left.data(), p.right.data());
            std::lock_guard l (lock);
            framesArrived += n;
            if (lossAfterFrames >= 0 && framesArrived >= lossAfterFrames)
            {
                dropped += droppedThen;
                padded += paddedThen;
                lossAfterFrames = -1;
            }
            pushes.push_back (std::move (p));
        }

        // A clocked device plays 256-frame blocks at 48 kHz from the first push on, each from
        // what had arrived by its start, padding what was missing.
        bool clocked = false;
        std::int64_t cycles = 0, consumed = 0, arrived = 0, silenceAhead = 0, silenceBetween = 0, gaps = 0;
        std::size_t arrivedPushes = 0;

        void runCycles()
        {
            if (pushes.empty())
                return;
            const auto now = Clock::now();
            for (;;)
            {
                const auto at = pushes.front().arrival + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> ((double) cycles * 256 / 48000));
                if (at > now)
                    return;
                for (; arrivedPushes < pushes.size() && pushes[arrivedPushes].arrival <= at; ++arrivedPushes)
                    arrived += (std::int64_t) pushes[arrivedPushes].left.size();
                const auto take = std::min<std::int64_t> (256, arrived - consumed);
                consumed += take;
                padded += 256 - take;
                ++cycles;
                // Silence between audio: counted once audio follows it.
                silenceAhead += 256 - take;
                if (take == 256 && silenceAhead > 0)
                {
                    silenceBetween += silenceAhead;
                    silenceAhead = 0;
                    ++gaps;
                }
            }
        }

        void fetchEngineStatsWithReply (InventoryReply reply) override
        {
            std::lock_guard l (lock);
            ++fetches;
            if (clocked)
            {
                runCycles();
                waiting = framesArrived - consumed;
                waitingUntilFrames = std::numeric_limits<std::int64_t>::max();
            }
            const auto w = stalled ? framesArrived : (framesArrived < waitingUntilFrames ? waiting : 0);
            reply ({ { K::sampleRate, 48000.0 }, { K::remoteInputDropped, dropped }, { K::remoteInputPadded, padded },
                     { K::remoteInputWaiting, w }, { K::blockSize, std::int64_t (256) } });
        }

        std::vector<Push> all()
        {
            std::lock_guard l (lock);
            return pushes;
        }
    };

    struct Connected
    {
        std::shared_ptr<DeviceEngine> engine = std::make_shared<DeviceEngine>();
        ExtensionEnd extension { engine };
        VantorHostClient::ConnectResult c = VantorHostClient::connect (extension.socketPath(), nullptr);
    };

    std::vector<float> tone (double rate, double seconds, double frequency, float amplitude = 0.5f)
    {
        std::vector<float> s ((std::size_t) (rate * seconds));
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = amplitude * (float) std::sin (2 * M_PI * frequency * (double) i / rate);
        return s;
    }

    double upwardCrossingsPerSecond (const std::vector<float>& s, std::size_t start, std::size_t count, double rate)
    {
        std::size_t n = 0;
        for (std::size_t i = start + 1; i < start + count; ++i)
            n += (s[i - 1] < 0 && s[i] >= 0) ? 1 : 0;
        return (double) n * rate / (double) count;
    }

    struct RateCase
    {
        const char* name;
        double rate;
        int channels;
    };

    void PrintTo (const RateCase& c, std::ostream* os) { *os << c.name; }
}

void PrintTo (const VantorPacedPusher::Skip& k, std::ostream* os) { *os << k.firstFrame << " +" << k.frames; }

namespace
{
}

class PusherRates : public ::testing::TestWithParam<RateCase> {};

TEST_P (PusherRates, AudioOfAnyRateAndChannelCountArrivesAsStereoAtTheDeviceRateAtItsPitchAndPace)
{
    const auto c = GetParam();
    Connected conn;
    ASSERT_NE (conn.c.client, nullptr) << conn.c.error;

    // Channel 0 carries a 1 kHz tone, channel 1 (if any) 2 kHz, further channels noise-free DC.
    constexpr double seconds = 0.5;
    std::vector<std::vector<float>> channels;
    for (int ch = 0; ch < c.channels; ++ch)
        channels.push_back (ch < 2 ? tone (c.rate, seconds, 1000.0 * (ch + 1)) : std::vector<float> ((std::size_t) (c.rate * seconds), 0.9f));
    std::vector<const float*> pointers;
    for (auto& ch : channels)
        pointers.push_back (ch.data());

    VantorPacedPusher pusher (*conn.c.client);
    const auto before = Clock::now();
    const auto pushed = pusher.push (pointers.data(), c.channels, (std::int64_t) channels[0].size(), c.rate);   // all at once
    ASSERT_TRUE (pushed.ok()) << pushed.error;
    ASSERT_TRUE (pusher.finish().ok());
    EXPECT_EQ (pusher.deviceSampleRate(), 48000.0);

    const auto expectedFrames = (std::size_t) std::lround (48000.0 * seconds);
    ASSERT_TRUE (waitWithoutDispatching ([&] { return conn.engine->all().size() > 0 && (std::size_t) pusher.framesPushed() == [&] {
        std::size_t n = 0; for (auto& p : conn.engine->all()) n += p.left.size(); return n; }(); }));

    std::vector<float> left, right;
    std::int64_t received = 0;
    for (const auto& p : conn.engine->all())
    {
        EXPECT_EQ (p.rate, 48000.0);
        EXPECT_LE (p.left.size(), 512u);
        received += (std::int64_t) p.left.size();
        left.insert (left.end(), p.left.begin(), p.left.end());
        right.insert (right.end(), p.right.begin(), p.right.end());

        // Paced: after each push at most lead + block frames can be waiting, counting the
        // device as playing since before the pusher began.
        const double played = std::chrono::duration<double> (p.arrival - before).count() * 48000.0;
        const VantorPacedPusher::Options defaults;
        EXPECT_LE ((double) received - played, (double) (defaults.leadFrames + defaults.blockFrames)) << "pushed ahead of the device's pace";
    }

    EXPECT_NEAR ((double) left.size(), (double) expectedFrames, 0.002 * (double) expectedFrames);
    const auto middle = left.size() / 4;
    EXPECT_NEAR (upwardCrossingsPerSecond (left, middle, left.size() / 2, 48000.0), 1000.0, 5.0);
    if (c.channels == 1)
        EXPECT_EQ (left, right);   // mono feeds both sides
    else
        EXPECT_NEAR (upwardCrossingsPerSecond (right, middle, right.size() / 2, 48000.0), 2000.0, 10.0);

    if (c.rate == 48000.0 && c.channels == 2)
    {
        EXPECT_EQ (left, channels[0]);   // no conversion at the device's own rate
        EXPECT_EQ (right, channels[1]);
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, PusherRates,
                          ::testing::Values (RateCase { "Mono44100", 44100, 1 }, RateCase { "Stereo48000", 48000, 2 },
                                             RateCase { "ThreeChannels96000", 96000, 3 }, RateCase { "Stereo22050", 22050, 2 }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (Pusher, FramesTheExtensionDropsOrPadsDuringAStreamAreReportedButNotThoseBeforeIt)
{
    Connected conn;
    ASSERT_NE (conn.c.client, nullptr) << conn.c.error;
    {
        std::lock_guard l (conn.engine->lock);
        conn.engine->dropped = 5000;   // from before the stream
        conn.engine->padded = 90000;
        conn.engine->waiting = 300;
        conn.engine->waitingUntilFrames = 24000;
        conn.engine->lossAfterFrames = 12000;
        conn.engine->droppedThen = 700;
        conn.engine->paddedThen = 256;
    }

    std::mutex lock;
    std::int64_t dropped = 0, padded = 0;
    VantorPacedPusher::Options options;
    options.statsInterval = std::chrono::milliseconds (20);
    options.onLoss = [&] (const VantorPacedPusher::Loss& l)
    {
        std::lock_guard g (lock);
        dropped += l.droppedFrames;
        padded += l.paddedFrames;
    };
    VantorPacedPusher pusher (*conn.c.client, options);

    const auto s = tone (48000, 0.5, 440);
    const float* channels[] = { s.data() };
    ASSERT_TRUE (pusher.push (channels, 1, (std::int64_t) s.size(), 48000).ok());
    ASSERT_TRUE (pusher.finish().ok());

    std::lock_guard g (lock);
    EXPECT_EQ (dropped, 700);
    EXPECT_EQ (padded, 256);
    EXPECT_EQ (pusher.totals().totalDropped, 700);
    EXPECT_EQ (pusher.totals().totalPadded, 256);
}

TEST (Pusher, ADeviceThatStallsHoldsThePusherBackWithinTheBoundInsteadOfLosingFrames)
{
    Connected conn;
    ASSERT_NE (conn.c.client, nullptr) << conn.c.error;
    {
        std::lock_guard l (conn.engine->lock);
        conn.engine->stalled = true;
    }

    VantorPacedPusher pusher (*conn.c.client);
    const auto s = tone (48000, 0.5, 440);
    std::thread pushing ([&]
    {
        const float* channels[] = { s.data() };
        EXPECT_TRUE (pusher.push (channels, 1, (std::int64_t) s.size(), 48000).ok());
        EXPECT_TRUE (pusher.finish().ok());
    });

    // By the clock all of it is due within half a second; the figures say nothing plays.
    auto arrivedAndFetches = [&]
    {
        std::lock_guard l (conn.engine->lock);
        return std::pair { conn.engine->framesArrived, conn.engine->fetches };
    };
    ASSERT_TRUE (waitWithoutDispatching ([&] { return arrivedAndFetches().first >= 1024; }));
    const auto fetchesThen = arrivedAndFetches().second;
    ASSERT_TRUE (waitWithoutDispatching ([&] { return arrivedAndFetches().second >= fetchesThen + 10; }));
    EXPECT_LE (arrivedAndFetches().first, 2048);

    {
        std::lock_guard l (conn.engine->lock);
        conn.engine->stalled = false;   // it plays again, and catches up at once
    }
    pushing.join();
    EXPECT_EQ (pusher.framesPushed(), (std::int64_t) s.size());
    EXPECT_EQ (arrivedAndFetches().first, (std::int64_t) s.size());
}

//==============================================================================
struct LossCase
{
    const char* name;
    bool withLostHandler;
};

class PushAfterLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P (PushAfterLoss, PushesAfterALostConnectionFailQuietlyAndTheLossIsReportedOnce)
{
    auto engine = std::make_shared<DeviceEngine>();
    ExtensionEnd extension (engine);
    std::atomic<int> lost { 0 }, pushErrors { 0 }, otherErrors { 0 };

    VantorHostClientOptions options;
    if (GetParam().withLostHandler)
        options.onConnectionLost = [&] { ++lost; };
    options.onError = [&] (const VantorConnectionError& e)
    {
        if (e.description.find ("pushAudioInput") != std::string::npos)
            ++pushErrors;
        else
            ++otherErrors;
    };
    auto c = VantorHostClient::connect (extension.socketPath(), nullptr, options);
    ASSERT_NE (c.client, nullptr) << c.error;

    extension.connection (0)->invalidate();   // as when the extension process dies
    ASSERT_TRUE (waitWithoutDispatching ([&] { return ! c.client->isConnected(); }));

    const float frame[2] = { 0.1f, 0.2f };
    for (int i = 0; i < 300; ++i)
        c.client->engine().pushAudioInput (VantorRemoteAudioFrame::encode (frame, frame + 1, 1), 48000);

    VantorPacedPusher pusher (*c.client, VantorPacedPusher::Options { .deviceSampleRate = 48000 });
    const auto s = tone (48000, 1.0, 440);
    const float* channels[] = { s.data() };
    const auto r = pusher.push (channels, 1, (std::int64_t) s.size(), 48000);
    EXPECT_FALSE (r.ok());
    EXPECT_EQ (r.framesPushed, 0);

    if (GetParam().withLostHandler)
    {
        ASSERT_TRUE (waitWithoutDispatching ([&] { return lost.load() == 1; }));
        EXPECT_EQ (pushErrors.load(), 0);
    }
    else
    {
        EXPECT_EQ (pushErrors.load(), 1);   // the first push after the loss tells of it
    }

    // A request is not a push: its failure is still reported.
    c.client->engine().setMuted (false, [] {});
    EXPECT_EQ (otherErrors.load(), 1);
    EXPECT_EQ (lost.load(), GetParam().withLostHandler ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P (Handlers, PushAfterLoss,
                          ::testing::Values (LossCase { "WithOnConnectionLost", true }, LossCase { "WithOnlyOnError", false }),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST (Pusher, APushHeldUpPastTheDeviceSkipsWhatTheDevicePlayedSilenceForAndFadesInAfterIt)
{
    Connected conn;
    ASSERT_NE (conn.c.client, nullptr) << conn.c.error;

    // Frame n carries the value 0.5 + n / 2^20: each frame differs from every other.
    constexpr std::int64_t frames = 48000, heldAt = 12000;
    std::vector<float> s ((std::size_t) frames);
    for (std::int64_t n = 0; n < frames; ++n)
        s[(std::size_t) n] = 0.5f + (float) n / (float) (1 << 20);

    {
        std::lock_guard l (conn.engine->lock);
        conn.engine->clocked = true;
    }

    std::vector<VantorPacedPusher::Skip> skips;
    std::vector<std::int64_t> afterFrames;
    std::int64_t heldFrame = -1;
    VantorPacedPusher::Options options;
    options.deviceSampleRate = 48000;
    options.beforePush = [&] (std::int64_t frame)
    {
        if (heldFrame < 0 && frame >= heldAt)
        {
            heldFrame = frame;
            std::this_thread::sleep_for (std::chrono::milliseconds (100));   // far beyond the lead
        }
    };
    options.afterPush = [&] (std::int64_t frame, std::int64_t) { afterFrames.push_back (frame); };
    options.onSkip = [&] (const VantorPacedPusher::Skip& k) { skips.push_back (k); };
    VantorPacedPusher pusher (*conn.c.client, options);

    // In pieces, as a capture hands them over: a skip may run past the end of one.
    for (std::int64_t at = 0; at < frames; at += 1000)
    {
        const float* channels[] = { s.data() + at };
        ASSERT_TRUE (pusher.push (channels, 1, std::min<std::int64_t> (1000, frames - at), 48000).ok());
    }
    ASSERT_TRUE (pusher.finish().ok());

    // The held push was skipped past by what the device padded meanwhile: all but the lead
    // and the block in the device's hands of the time it was held up. (On a loaded machine
    // the pushing thread may be late by itself now and then: its skips count the same way.)
    const auto held = std::find_if (skips.begin(), skips.end(), [&] (const auto& k) { return k.firstFrame <= heldFrame && heldFrame < k.firstFrame + k.frames; });
    ASSERT_NE (held, skips.end()) << "no skip at the held push, frame " << heldFrame << ::testing::PrintToString (skips);
    EXPECT_GE (held->firstFrame + held->frames - heldFrame, 4800 - options.leadFrames - options.blockFrames - 256);
    std::int64_t sum = 0;
    for (const auto& k : skips)
    {
        sum += k.frames;
        EXPECT_EQ (k.totalSkipped, sum);
    }
    EXPECT_EQ (pusher.framesSkipped(), sum);
    EXPECT_EQ (pusher.framesPushed() + pusher.framesSkipped(), frames);

    // Never more than the device padded (but for the block it may pad between the pusher's
    // reading and the arrival of its push): what was skipped could not have played. Padding
    // may go unskipped: lateness under a block restarts the clock instead, and a thread held
    // up after it looked has sent that push late.
    {
        std::lock_guard l (conn.engine->lock);
        EXPECT_LE ((double) sum, (double) conn.engine->silenceBetween + 256.0 * (double) conn.engine->gaps) << conn.engine->gaps << " gaps";
    }

    // Every frame but the skipped ones, in order, the first ones after each skip faded in.
    std::vector<float> expected;
    const auto fade = (std::int64_t) std::lround (options.fadeSeconds * 48000);
    std::int64_t fadeAt = fade;
    auto nextSkip = skips.begin();
    for (std::int64_t n = 0; n < frames; ++n)
    {
        if (nextSkip != skips.end() && n == nextSkip->firstFrame)
        {
            n += nextSkip++->frames - 1;
            fadeAt = 0;
            continue;
        }
        const auto gain = fadeAt < fade ? (float) (fadeAt + 1) / (float) fade : 1.0f;
        ++fadeAt;
        expected.push_back (s[(std::size_t) n] * gain);
    }
    std::vector<float> left;
    for (const auto& p : conn.engine->all())
        left.insert (left.end(), p.left.begin(), p.left.end());
    ASSERT_EQ (left.size(), expected.size());
    for (std::size_t i = 0; i < left.size(); ++i)
        ASSERT_NEAR (left[i], expected[i], 1e-6f) << "frame " << i << " of those pushed";

    // The hooks see the stream's own frames: the held push, then the first push after the skip.
    EXPECT_NE (std::find (afterFrames.begin(), afterFrames.end(), held->firstFrame + held->frames), afterFrames.end());
    EXPECT_EQ (std::find (afterFrames.begin(), afterFrames.end(), heldFrame), afterFrames.end()) << "the held push was sent late";
}
