/*
 * Feeds made-up recordings of a numbered test signal to StreamChecker and pins down which
 * disturbances it accepts and which it calls faults. A recording is assembled from stretches of
 * stream frames, silence and single offsets, then processed in one or more blocks with its
 * position and time. Load windows and xruns are announced before the samples they concern, and
 * figures and verdict are read after the samples are in. The ring's own dropped and padded counts
 * go to the verdict, which weighs them against the gaps found.
 */
#include "SoakChecker.h"

#include <gtest/gtest.h>

#include <optional>

using namespace vantor::soak;

namespace
{
    /** A recording built from the stream frames that played, scaled by the path's gain. */
    struct Recording
    {
        std::vector<float> left, right;

        // Appends frames `from` to from + count - 1 and returns the recording for chaining. A jump
        // between two calls makes the disturbance: play (0, 5000).play (5700, 5000) skips 700
        // frames, and a second start at 4744 repeats 256.
        Recording& play (std::int64_t from, std::int64_t count, float gain = 0.5f)
        {
            for (auto n = from; n < from + count; ++n)
            {
                left.push_back (gain * SignalCode::left (n));
                right.push_back (gain * SignalCode::right (n));
            }
            return *this;
        }

        Recording& silence (int count)
        {
            // Takes up recording time without using up stream frames, so the next play can
            // continue where the last one stopped.
            left.insert (left.end(), (size_t) count, 0.0f);
            right.insert (right.end(), (size_t) count, 0.0f);
            return *this;
        }

        Recording& add (float offset, std::int64_t at)
        {
            // Moves the left channel only, so a fault has to be noticed even though the right
            // channel still fits.
            left[(size_t) at] += offset;
            return *this;
        }

        std::int64_t size() const { return (std::int64_t) left.size(); }
    };

    struct Case
    {
        const char* what;
        Recording recording;
        // Start and end as positions in the recording, not as frame numbers.
        std::vector<std::pair<std::int64_t, std::int64_t>> windows;
        std::int64_t ringDropped = 0, ringPadded = 0;
        bool passes;
        // Expected figures, compared exactly. They stay 0 for disturbances inside a window, even
        // where the stream skips thousands of frames there.
        std::int64_t lost = 0, silent = 0, repeated = 0, clicks = 0;
    };

    // Runs one recording through a fresh checker in blocks of blockSize. The figures come back
    // through the reference because the checker ends with this call.
    StreamChecker::Verdict check (const Case& c, StreamChecker::Figures& figures, int blockSize)
    {
        StreamChecker checker ({});
        for (auto [start, end] : c.windows)
            checker.addWindow (start, end);

        const auto& r = c.recording;
        for (std::int64_t at = 0; at < r.size(); at += blockSize)
        {
            // The last block is cut to what is left: 20000 samples in blocks of 256 end with one
            // of 32.
            const int n = (int) std::min<std::int64_t> (blockSize, r.size() - at);
            // Position and time are the same number here, since these cases are not about
            // lateness.
            checker.process (r.left.data() + at, r.right.data() + at, n, at, at);
        }

        figures = checker.figures();
        return checker.verdict (c.ringDropped, c.ringPadded);
    }
}

TEST (SoakChecker, RecordingsAreJudgedByTheirGapsRepeatsClicksAndTheRingsOwnCounts)
{
    // Between two neighbouring levels after the path's gain of 0.5.
    const float spacing = 0.5f * 2 * SignalCode::amplitude / SignalCode::levels;

    // The counts 699 and 700 show that a gap must be covered to the frame. The click is moved by
    // 10.5 spacings because that lands midway between two levels, where it cannot pass for another
    // valid one. In the last row the skip from 5000 to 9000 falls inside the window and is free,
    // while the one from 9100 to 9600 comes 100 samples after it and counts as 500 lost.
    const std::vector<Case> cases {
        { "a clean stream passes",
          Recording().play (0, 20000), {}, 0, 0, true },
        { "a clean stream across the 24-bit wrap of the frame numbers passes",
          Recording().play (SignalCode::period - 3000, 6000), {}, 0, 0, true },
        { "a clean stream at unity gain is not taken for the path's gain",
          Recording().play (0, 5000, 1.0f), {}, 0, 0, false, 0, 0, 0, 5000 },
        { "a gap of 700 frames that the ring dropped passes",
          Recording().play (0, 5000).play (5700, 5000), {}, 700, 0, true, 700 },
        { "a gap of 700 frames the ring did not drop fails",
          Recording().play (0, 5000).play (5700, 5000), {}, 699, 0, false, 700 },
        { "silence the ring padded with passes",
          Recording().play (0, 5000).silence (256).play (5000, 5000), {}, 0, 256, true, 0, 256 },
        { "silence the ring does not know of fails",
          Recording().play (0, 5000).silence (256).play (5000, 5000), {}, 0, 0, false, 0, 256 },
        { "a repeated block fails whatever the ring counts",
          Recording().play (0, 5000).play (4744, 5000), {}, 100000, 100000, false, 0, 0, 256 },
        { "one sample off its level (a click) fails",
          Recording().play (0, 5000).add (10.5f * spacing, 2500), {}, 100000, 100000, false, 0, 0, 0, 1 },
        { "a sample moved by a tenth of a level's spacing is no click",
          Recording().play (0, 5000).add (0.1f * spacing, 2500), {}, 0, 0, true },
        { "a gap and silence inside a load window pass without the ring's counts",
          Recording().play (0, 5000).silence (3000).play (12000, 5000), { { 4990, 8100 } }, 0, 0, true },
        { "another plug-in's output inside a window passes",
          Recording().play (0, 5000).play (5000, 3000, 0.8f).play (8000, 5000), { { 5000, 8000 } }, 0, 0, true },
        { "frames that play again after a load window fail",
          Recording().play (0, 5000).silence (1000).play (4000, 5000), { { 5000, 6000 } }, 0, 0, false, 0, 0, 1000 },
        { "a gap just after a load window is the ring's business again",
          Recording().play (0, 5000).silence (1000).play (9000, 100).play (9600, 1000), { { 5000, 6000 } }, 0, 0, false, 500 },
    };

    // Each recording runs with two block sizes, since the result must not depend on where blocks
    // end. The change at 5000 falls on a boundary with blocks of 1000 and inside a block with 256.
    for (const auto& c : cases)
        for (int blockSize : { 256, 1000 })
        {
            SCOPED_TRACE (std::string (c.what) + ", blocks of " + std::to_string (blockSize));
            StreamChecker::Figures figures;
            const auto verdict = check (c, figures, blockSize);
            std::string faults;
            for (const auto& text : verdict.faults)
                faults += text + "; ";

            EXPECT_EQ (verdict.pass, c.passes) << faults;
            EXPECT_EQ (figures.lostFrames, c.lost);
            EXPECT_EQ (figures.silentFrames, c.silent);
            EXPECT_EQ (figures.repeatedFrames, c.repeated);
            EXPECT_EQ (figures.clicks, c.clicks);
        }
}

TEST (SoakChecker, AFrameThatPlaysLaterThanTheBoundAfterItsPushIsLate)
{
    // Pushed at time n - 1000; the recording plays frame n at time n + 2000 - 1000 = n + 1000
    // until the path holds it 2000 frames longer.
    StreamChecker checker ({ .lateBound = 2500 }, [] (std::int64_t n) { return n - 1000; });
    Recording r;
    r.play (0, 4000);
    // Position 0 is heard at time 1000 and frame 0 was pushed at -1000, so every frame here has a
    // latency of 2000, under the bound of 2500.
    checker.process (r.left.data(), r.right.data(), 4000, 0, 1000);
    EXPECT_EQ (checker.figures().maxLatency, 2000);
    EXPECT_TRUE (checker.verdict (0, 0).pass);

    Recording later;
    later.play (4000, 1000);
    // Frame 4000 is heard at 7000 and was pushed at 3000. That latency of 4000 holds for the whole
    // block, so all 1000 frames are late.
    checker.process (later.left.data(), later.right.data(), 1000, 4000, 3000 + 4000);
    EXPECT_EQ (checker.figures().lateFrames, 1000);
    EXPECT_EQ (checker.figures().firstFault, 4000);
    EXPECT_FALSE (checker.verdict (0, 0).pass);
}

TEST (SoakChecker, LatenessShortlyAfterAnXrunIsTheXrunsAndLaterLatenessIsAFaultAgain)
{
    StreamChecker checker ({ .lateBound = 2500, .xrunGrace = 1000 }, [] (std::int64_t n) { return n - 1000; });
    // Given as a recording position. Measured against the time of the late block, which starts at
    // 7000, a grace of 1000 from 3900 would already be over.
    checker.addXrun (3900);
    Recording r;
    r.play (0, 6000);
    // Frames from 4000 on play 3000 frames after their push.
    checker.process (r.left.data(), r.right.data(), 4000, 0, 1000);
    // The time jumps from 5000 to 7000 while the position runs on without a gap, which makes these
    // frames late but not lost.
    checker.process (r.left.data() + 4000, r.right.data() + 4000, 2000, 4000, 7000);

    // The grace ends at 3900 + 1000 = 4900. Late frames start at 4000, so 4000 to 4899 are excused
    // and the 1100 from 4900 to 5999 are faults.
    EXPECT_EQ (checker.figures().lateAfterXrun, 900) << "up to 1000 frames after the xrun at 3900";
    EXPECT_EQ (checker.figures().lateFrames, 1100);
    EXPECT_EQ (checker.figures().firstFault, 4900);
}

TEST (SoakChecker, EveryFrameNumberSurvivesItsLevelsScaledByASlightlyWrongGain)
{
    // The left channel carries the low 12 bits of the frame number and the right the next 12. From
    // 4095 to 4096 the left code wraps to 0 and the right becomes 1; 123456 splits into 576 and
    // 30.
    for (std::int64_t n : { std::int64_t (0), std::int64_t (4095), std::int64_t (4096), SignalCode::period - 1, std::int64_t (123456) })
        for (float gainError : { 1.0f, 1.0f - 1.5e-5f, 1.0f + 1.0e-4f })
        {
            const float g = 0.5f * gainError;
            // Decoded with the nominal 0.5 although the sample was scaled by a slightly different
            // gain, so rounding to the nearest level has to absorb the error.
            EXPECT_EQ (SignalCode::decode (g * SignalCode::left (n), 0.5f), n & 4095) << n << " " << gainError;
            EXPECT_EQ (SignalCode::decode (g * SignalCode::right (n), 0.5f), (n >> 12) & 4095) << n << " " << gainError;
        }
}

TEST (SoakChecker, AGapIsAccountedOnlyByWhatTheRingCountedAroundIt)
{
    // The ring's counts read at recording frames 0, 20000, 40000 and 60000: 700 frames dropped
    // and 256 padded between the first two readings, nothing after.
    const std::vector<StreamChecker::RingCount> counts {
        { 0, 100, 0, 0 }, { 20000, 20100, 700, 256 }, { 40000, 40100, 700, 256 }, { 60000, 60100, 700, 256 } };

    struct GapCase
    {
        const char* what;
        Recording recording;
        bool passes;
    };

    // The gaps sit at recording positions 15000 and 18000 in the first row, both before the
    // reading at 20000 that counted them. A drop seen at 21000 is still accepted, one at 35000 is
    // not, and padding at 25000 is already too late. The last row loses 700 frames twice, 1400 in
    // all, against 700 counted.
    const std::vector<GapCase> cases {
        { "a drop and padding that show where the ring made them pass",
          Recording().play (0, 15000).play (15700, 3000).silence (256).play (18700, 30000), true },
        { "a drop that shows a little after the reading that counted it passes (it shows when the reader gets there)",
          Recording().play (0, 21000).play (21700, 30000), true },
        { "the same drop well after the next reading fails",
          Recording().play (0, 35000).play (35700, 20000), false },
        { "padding after the reading that counted it fails",
          Recording().play (0, 25000).silence (256).play (25000, 20000), false },
        { "two gaps that the one drop would have to cover twice fail",
          Recording().play (0, 10000).play (10700, 5000).play (16400, 30000), false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        StreamChecker checker ({});
        const auto& r = c.recording;
        checker.process (r.left.data(), r.right.data(), (int) r.size(), 0, 0);
        // This overload takes the series of readings instead of two totals, so it can tell when
        // the ring counted something. The counts are running totals: an unchanged 700 means no
        // further drop.
        const auto verdict = checker.verdict (counts);
        EXPECT_EQ (verdict.pass, c.passes) << (verdict.faults.empty() ? "" : verdict.faults.front());
    }
}

TEST (SoakChecker, AFadeInAfterAGapIsReadAsTheFramesBeforeTheStreamResumesAndAStepBeyondItIsAClick)
{
    constexpr std::int64_t fade = 144;

    /** Frames from..from+count at the path's gain of 0.5, the first `ramp` of them faded in
        (frame j at (j + 1) / ramp), frame `loud` (if any) of the ramp at full level. */
    auto fadedIn = [] (Recording r, std::int64_t from, std::int64_t count, std::int64_t ramp, std::int64_t loud = -1)
    {
        for (std::int64_t j = 0; j < count; ++j)
        {
            // With a ramp of 0 the first test fails before the division, so every frame is at full
            // level. With 144 the gain climbs from 1/144 to 144/144 at frame 143.
            const auto g = 0.5f * (j < ramp && j != loud ? (float) (j + 1) / (float) ramp : 1.0f);
            r.left.push_back (g * SignalCode::left (from + j));
            r.right.push_back (g * SignalCode::right (from + j));
        }
        return r;
    };

    struct FadeCase
    {
        const char* what;
        Recording recording;
        // The stream frame at which the fade starts, or -1 where no fade is expected and the value
        // is not compared.
        std::int64_t lost, clicks, fades, fadeFirstFrame;
    };

    // 3000 frames of the stream left out (the device played 2600 frames of silence meanwhile).
    const auto before = Recording().play (10000, 5000).silence (2600);
    // The stream stops after frame 14999, so resuming at 18000 loses 3000 frames. A ramp of 4 puts
    // three frames at 1/4, 1/2 and 3/4 of the level before the fourth is full, hence 3 clicks.
    // Resuming at 14900 loses nothing but plays 100 frames again.
    const std::vector<FadeCase> cases {
        { "a fade in after a skip: the skipped frames are lost, the fade's frames played", fadedIn (before, 18000, 5000, fade), 3000, 0, 1, 18000 },
        { "a skip that resumes at full level is no fault, and no fade", fadedIn (before, 18000, 5000, 0), 3000, 0, 0, -1 },
        { "a fade far shorter than the sender's is a step", fadedIn (before, 18000, 5000, 4), 3000, 3, 1, 18000 },
        { "one frame at full level inside the fade is a click", fadedIn (before, 18000, 5000, fade, 40), 3000, 1, 1, 18000 },
        { "a fade in over frames that played before the gap repeats them", fadedIn (before, 14900, 5000, fade), 0, 0, 1, 14900 },
    };

    for (const auto& c : cases)
        for (int blockSize : { 256, 1000 })
        {
            SCOPED_TRACE (std::string (c.what) + ", blocks of " + std::to_string (blockSize));
            StreamChecker checker ({ .fadeFrames = fade });
            const auto& r = c.recording;
            for (std::int64_t at = 0; at < r.size(); at += blockSize)
            {
                const int n = (int) std::min<std::int64_t> (blockSize, r.size() - at);
                checker.process (r.left.data() + at, r.right.data() + at, n, at, at);
            }
            checker.flush();

            const auto& f = checker.figures();
            EXPECT_EQ (f.lostFrames, c.lost);
            EXPECT_EQ (f.clicks, c.clicks);
            EXPECT_EQ (f.fades, c.fades);
            EXPECT_EQ (f.repeatedFrames, c.fadeFirstFrame == 14900 ? 100 : 0);
            // 5000 frames before the silence and 5000 after it. Faded, clicking and repeated
            // frames all count as played, the silence does not.
            EXPECT_EQ (f.framesPlayed, 10000);
            if (c.fades > 0)
            {
                // Fatal, because the next lines index the first fade.
                ASSERT_EQ (checker.fades().size(), 1u);
                EXPECT_EQ (checker.fades()[0].firstFrame, c.fadeFirstFrame);
                // The fade starts where the silence ends, at 5000 + 2600, even though its first
                // frame has only 1/144 of the level or, in the short ramp, a quarter.
                EXPECT_EQ (checker.fades()[0].position, 7600);
            }
        }
}
