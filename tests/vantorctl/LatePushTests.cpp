// A push held up far beyond the pusher's lead, against the real extension on a private JACK
// server: what the output plays, frame by frame, with frame-numbered audio.

#include "ExtensionRig.h"
#include "SoakChecker.h"

#include "VantorCtlRecord.h"
#include "VantorPacedPusher.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <thread>

using namespace vantor::test;
using vantor::soak::SignalCode;
using vantor::soak::StreamChecker;
using K = VantorHostEngineXPC::StatsKeys;

namespace
{
    constexpr double rate = 48000;

    double number (const VantorValue::Map& m, const char* key)
    {
        const auto& v = m.at (key);
        return v.is (VantorValue::Kind::integer) ? (double) v.asInteger() : v.asDouble();
    }

    /** When each push was sent (microseconds on JACK's clock), by its first stream frame. */
    struct PushTimes
    {
        std::vector<std::pair<std::int64_t, std::uint64_t>> pushes;

        std::int64_t microsecondsOf (std::int64_t frame) const
        {
            auto it = std::upper_bound (pushes.begin(), pushes.end(), frame, [] (std::int64_t f, const auto& p) { return f < p.first; });
            return it == pushes.begin() ? -1 : (std::int64_t) std::prev (it)->second;
        }
    };

    std::int64_t toFrames (std::int64_t microseconds) { return microseconds < 0 ? -1 : (std::int64_t) ((double) microseconds * rate / 1e6); }
}

TEST (LatePush, TheDelayComesBackAfterAPushHeldUpAndEveryMissingFrameIsOneTheSenderSkipped)
{
    ExtensionRig rig;
    ASSERT_TRUE (rig.ready());
    ASSERT_TRUE (rig.client->setMuted (false).ok());
    // The fader's ramp out of mute ends before the take: from then on the path's gain is 1.
    const auto blocks = [&] { return number (*rig.client->fetchEngineStats().value, K::blocksProcessed); };
    const auto unmutedAt = blocks();
    ASSERT_TRUE (waitWithoutDispatching ([&] { return blocks() > unmutedAt + 100; }));

    constexpr double seconds = 6, lateAt = 1.5, lateBy = 0.15;
    const auto frames = (std::int64_t) (seconds * rate), lateFrame = (std::int64_t) (lateAt * rate);
    std::vector<float> left ((size_t) frames), right ((size_t) frames);
    for (std::int64_t n = 0; n < frames; ++n)
    {
        left[(size_t) n] = SignalCode::left (n);
        right[(size_t) n] = SignalCode::right (n);
    }

    std::string error;
    auto recorder = VantorOutputRecorder::open (rig.process->pid(), 0, seconds + 4, error);
    ASSERT_NE (recorder, nullptr) << error;
    ASSERT_EQ (recorder->sampleRate(), rate);

    PushTimes pushTimes;
    std::vector<VantorPacedPusher::Skip> skips;
    std::mutex lossLock;
    bool heldUp = false;
    std::int64_t heldFrame = -1;
    VantorPacedPusher::Options options;
    options.blockFrames = 256;
    options.leadFrames = 512;
    options.beforePush = [&] (std::int64_t frame)
    {
        if (! heldUp && frame >= lateFrame)
        {
            heldUp = true;
            heldFrame = frame;
            std::this_thread::sleep_for (std::chrono::duration<double> (lateBy));
        }
    };
    options.afterPush = [&] (std::int64_t frame, std::int64_t) { pushTimes.pushes.push_back ({ frame, VantorOutputRecorder::now() }); };
    options.onSkip = [&] (const VantorPacedPusher::Skip& s) { skips.push_back (s); };

    VantorPacedPusher pusher (*rig.client, options);
    recorder->start();
    const float* channels[] = { left.data(), right.data() };
    const auto pushed = pusher.push (channels, 2, frames, rate);
    ASSERT_TRUE (pushed.ok()) << pushed.error;
    ASSERT_TRUE (pusher.finish().ok());
    recorder->stop();
    ASSERT_TRUE (heldUp);

    // The recording, read frame by frame against when each frame was pushed.
    StreamChecker checker ({ .gain = 1.0f, .lateBound = 48000, .fadeFrames = (std::int64_t) std::lround (options.fadeSeconds * rate) },
                           [&] (std::int64_t n) { return toFrames (pushTimes.microsecondsOf (n)); });
    const auto recorded = recorder->numRecorded();
    const auto arrivals = recorder->blockTimes();
    for (size_t b = 0; b < arrivals.size(); ++b)
    {
        const auto from = arrivals[b].firstFrame;
        const auto to = b + 1 < arrivals.size() ? arrivals[b + 1].firstFrame : recorded;
        checker.process (recorder->left().data() + from, recorder->right().data() + from, (int) (to - from), from,
                         toFrames ((std::int64_t) arrivals[b].microseconds));
    }
    checker.flush();
    const auto& f = checker.figures();
    const auto loss = pusher.totals();
    const auto skipped = pusher.framesSkipped();

    EXPECT_EQ (f.repeatedFrames, 0);
    EXPECT_EQ (f.clicks, 0) << "a sample off every level: a step the fade should have ramped";
    EXPECT_GT (f.framesPlayed, frames / 2);

    // The held-up push was skipped past, by about as much as the device played silence for it.
    // (On a loaded machine the pushing thread may be late by itself now and then.)
    const auto held = std::find_if (skips.begin(), skips.end(), [&] (const auto& k) { return k.firstFrame <= heldFrame && heldFrame < k.firstFrame + k.frames; });
    EXPECT_NE (held, skips.end()) << "no skip at the held push, frame " << heldFrame;
    if (held != skips.end())
        EXPECT_GT (held->firstFrame + held->frames - heldFrame, (std::int64_t) (lateBy * rate) / 2);
    EXPECT_EQ (pusher.framesPushed() + skipped, frames) << "pushed and skipped frames make the stream";

    // Every missing frame is one the sender skipped (or the ring dropped), and the silence
    // in the take is what the ring padded. The sender skips what the ring padded by its last
    // figures, and the device may pad a block more before the push after them arrives; more
    // would be audio skipped that could have played. Padding need not all be skipped: a
    // sender less than a block late, or held up after it looked, sends that push late.
    EXPECT_EQ (f.lostFrames, skipped + loss.totalDropped);
    const auto tolerance = (std::int64_t) recorder->blockSize() * (f.silentEvents + 1);
    EXPECT_LE ((double) skipped, (double) (loss.totalPadded + recorder->blockSize() * (std::int64_t) skips.size()));

    std::int64_t firstSound = -1, lastSound = -1, silenceInside = 0;
    for (std::int64_t i = 0; i < recorded; ++i)
        if (std::abs (recorder->left()[(size_t) i]) >= 1e-5f || std::abs (recorder->right()[(size_t) i]) >= 1e-5f)
            lastSound = i, firstSound = firstSound < 0 ? i : firstSound;
    for (auto i = firstSound; i >= 0 && i <= lastSound; ++i)
        silenceInside += std::abs (recorder->left()[(size_t) i]) < 1e-5f && std::abs (recorder->right()[(size_t) i]) < 1e-5f;
    EXPECT_NEAR ((double) silenceInside, (double) loss.totalPadded, (double) tolerance);

    // Each skip ends in a fade that starts with the first frame after it.
    const auto& fades = checker.fades();
    for (const auto& s : skips)
        EXPECT_TRUE (std::any_of (fades.begin(), fades.end(), [&] (const auto& fade) { return fade.firstFrame == s.firstFrame + s.frames; }))
            << "no fade in after the skip of frames " << s.firstFrame << ".." << s.firstFrame + s.frames - 1;

    // The delay: frames pushed two seconds after the held-up push play about as soon after
    // their push as those before it did, not the held-up time later, nor near the ring's
    // bound (where a sender that pushes what it owes late leaves them).
    std::vector<std::int64_t> before, after;
    for (size_t b = 0; b < arrivals.size(); ++b)
    {
        const auto from = arrivals[b].firstFrame;
        const auto to = b + 1 < arrivals.size() ? arrivals[b + 1].firstFrame : recorded;
        for (auto i = from; i < to; ++i)
        {
            const int low = SignalCode::decode (recorder->left()[(size_t) i], 1.0f), high = SignalCode::decode (recorder->right()[(size_t) i], 1.0f);
            if (low < 0 || high < 0)
                continue;
            const std::int64_t n = (std::int64_t) high << SignalCode::bitsPerChannel | low;
            const auto pushedAt = toFrames (pushTimes.microsecondsOf (n));
            const auto latency = toFrames ((std::int64_t) arrivals[b].microseconds) + (i - from) - pushedAt;
            if (pushedAt >= 0 && n > (std::int64_t) (0.5 * rate) && n < lateFrame)
                before.push_back (latency);
            if (pushedAt >= 0 && n > lateFrame + (std::int64_t) (2.0 * rate + lateBy * rate))
                after.push_back (latency);
        }
    }
    ASSERT_FALSE (before.empty());
    ASSERT_FALSE (after.empty());
    std::nth_element (before.begin(), before.begin() + (std::ptrdiff_t) before.size() / 2, before.end());
    std::nth_element (after.begin(), after.begin() + (std::ptrdiff_t) after.size() / 2, after.end());
    const auto medianBefore = before[before.size() / 2], medianAfter = after[after.size() / 2];
    EXPECT_LE (medianAfter, medianBefore + options.leadFrames) << "before the held-up push " << medianBefore << " frames";

    std::cerr << "skipped " << skipped << " (" << skips.size() << " times), padded " << loss.totalPadded << ", dropped " << loss.totalDropped
              << ", silence in the take " << silenceInside << ", lost " << f.lostFrames << ", faded " << f.fadedFrames << " in " << f.fades
              << " fades; delay before " << medianBefore << ", after " << medianAfter << " frames\n";
    if (::testing::Test::HasFailure())
    {
        for (const auto& k : skips)
            std::cerr << "skip " << k.firstFrame << " +" << k.frames << "\n";
        for (const auto& fade : fades)
            std::cerr << "fade at " << fade.position << ": frame " << fade.firstFrame << " +" << fade.frames << "\n";
        for (const auto& e : checker.events())
            std::cerr << StreamChecker::describe (e.kind) << " at " << e.position << ": " << e.frames << "\n";
    }
}
