// The output fader on its own: a stand-in player that writes a constant, driven block by block.
#include "VantorAudioGraph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{
    /** Writes `level` into every output channel, like a player rendering a constant. */
    struct ConstantSource : juce::AudioIODeviceCallback
    {
        // At the default of 1.0 the output equals the fader's gain, so tests can read the gain
        // straight from the samples.
        float level = 1.0f;
        int callbacks = 0, starts = 0, stops = 0;
        // Kept so that a test can check that the fader hands on the very device pointer it was
        // started with.
        juce::AudioIODevice* lastDevice = nullptr;

        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* out, int numOut,
                                               int numSamples, const juce::AudioIODeviceCallbackContext&) override
        {
            // Counted before the loop, so a call with no channels or no samples still shows up.
            // With zero samples the fill range is empty and null channel pointers are not
            // dereferenced.
            ++callbacks;
            for (int ch = 0; ch < numOut; ++ch)
                std::fill (out[ch], out[ch] + numSamples, level);
        }

        void audioDeviceAboutToStart (juce::AudioIODevice* d) override { ++starts; lastDevice = d; }
        void audioDeviceStopped() override { ++stops; }
    };

    /** Writes one fixed sequence into every channel, from its start in every block. */
    struct SequenceSource : ConstantSource
    {
        // Must hold at least one sample before the first block, because its size is the divisor of
        // the index below.
        std::vector<float> samples;

        // Replaces the base version without calling it, so callbacks stays at 0 here. The index
        // restarts with each block: with 100 samples and blocks of 100, sample 63 lands at
        // position 63 of each block.
        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* out, int numOut,
                                               int numSamples, const juce::AudioIODeviceCallbackContext&) override
        {
            for (int ch = 0; ch < numOut; ++ch)
                for (int i = 0; i < numSamples; ++i)
                    out[ch][i] = samples[(size_t) i % samples.size()];
        }
    };

    /** A device that only reports a sample rate. */
    struct RateDevice : juce::AudioIODevice
    {
        explicit RateDevice (double r) : juce::AudioIODevice ("rate", "test"), rate (r) {}
        juce::StringArray getOutputChannelNames() override { return {}; }
        juce::StringArray getInputChannelNames() override { return {}; }
        juce::Array<double> getAvailableSampleRates() override { return { rate }; }
        juce::Array<int> getAvailableBufferSizes() override { return { 256 }; }
        int getDefaultBufferSize() override { return 256; }
        juce::String open (const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
        void close() override {}
        bool isOpen() override { return true; }
        void start (juce::AudioIODeviceCallback*) override {}
        void stop() override {}
        bool isPlaying() override { return true; }
        juce::String getLastError() override { return {}; }
        int getCurrentBufferSizeSamples() override { return 256; }
        // The figure the fader takes over in audioDeviceAboutToStart and then derives its
        // smoothing step from; the other overrides are there to satisfy the interface.
        double getCurrentSampleRate() override { return rate; }
        int getCurrentBitDepth() override { return 32; }
        juce::BigInteger getActiveOutputChannels() const override { return {}; }
        juce::BigInteger getActiveInputChannels() const override { return {}; }
        int getOutputLatencyInSamples() override { return 0; }
        int getInputLatencyInSamples() override { return 0; }
        double rate;
    };

    /** Runs the fader over `total` samples in blocks of `blockSize` on `channels` outputs. */
    std::vector<std::vector<float>> run (VantorAudioGraph::FaderCallback& fader, int channels, int total, int blockSize)
    {
        // One buffer per channel for the whole run. The fader's own state lives on between calls,
        // so a second run continues the fade where the first one stopped.
        std::vector<std::vector<float>> out ((size_t) channels, std::vector<float> ((size_t) total));
        std::vector<float*> ptrs ((size_t) channels);

        for (int pos = 0; pos < total; pos += blockSize)
        {
            // The last block may be short: 4410 samples in blocks of 512 make eight full blocks
            // and one of 314.
            const int n = std::min (blockSize, total - pos);
            for (int ch = 0; ch < channels; ++ch)
                ptrs[(size_t) ch] = out[(size_t) ch].data() + pos;
            // No input channels are passed, so what comes out is the source's signal times the
            // gain.
            fader.audioDeviceIOCallbackWithContext (nullptr, 0, ptrs.data(), channels, n, {});
        }

        return out;
    }

    /** Gain after k + 1 smoothing steps from 0 towards target. */
    double expectedGain (double sampleRate, double target, int k)
    {
        // The step for a 10 ms time constant, for example 1 - exp(-1/480) = 0.0020812 at 48 kHz.
        // The distance left to the target shrinks by the factor 1 - a per sample, and k counts
        // from 0, so sample 0 has already taken one step.
        const double a = 1.0 - std::exp (-1.0 / (sampleRate * 0.01));
        return target * (1.0 - std::pow (1.0 - a, k + 1));
    }
}

TEST (Fader, StartsMutedAndSilent)
{
    // The source plays 1.0, so zeros at the output can only come from the fader. The samples are
    // compared exactly: a fade that had merely begun would fail.
    ConstantSource source;
    VantorAudioGraph::FaderCallback fader (&source);
    const auto out = run (fader, 2, 4096, 256);

    for (const auto& ch : out)
        for (float s : ch)
            ASSERT_EQ (s, 0.0f);

    EXPECT_EQ (fader.getCurrentGain(), 0.0f);
}

struct FadeCase { double sampleRate; int blockSize; float target; };

class FaderFade : public ::testing::TestWithParam<FadeCase> {};

// Three channels carry the same expected curve, which holds only if the smoother steps once per
// sample frame and not once per channel. The result must not depend on the block size either,
// hence blocks of 1 and 17.
TEST_P (FaderFade, FadesInWithATenMillisecondTimeConstantOnEveryChannel)
{
    const auto c = GetParam();
    ConstantSource source;
    source.level = 0.8f;
    VantorAudioGraph::FaderCallback fader (&source);
    RateDevice device (c.sampleRate);
    // Has to come before the fade, since the step depends on the rate; a fader built without a
    // rate uses the step for 44.1 kHz.
    fader.audioDeviceAboutToStart (&device);
    // Set while still muted, so the gain does not move until the unmute makes this the target.
    fader.setGain (c.target);
    fader.setMuted (false);

    // Ten time constants, after which about 0.005 % of the way to the target is left.
    const int total = (int) (c.sampleRate * 0.1);
    const auto out = run (fader, 3, total, c.blockSize);

    for (int i = 0; i < total; ++i)
    {
        const double expected = 0.8 * expectedGain (c.sampleRate, c.target, i);
        for (const auto& ch : out)
            ASSERT_NEAR (ch[(size_t) i], expected, 1.0e-5) << "sample " << i;
    }

    // One time constant in: 1 - 1/e of the way.
    const int tau = (int) std::lround (c.sampleRate * 0.01);
    // Index tau - 1 is the value after tau steps. At 22050 Hz the constant is 220.5 samples and
    // rounds to 221, which shifts the result by about 0.0008; the tolerance leaves room for that.
    EXPECT_NEAR (out[0][(size_t) tau - 1] / 0.8, c.target * (1.0 - std::exp (-1.0)), 2.0e-3);
}

INSTANTIATE_TEST_SUITE_P (RatesAndBlocks, FaderFade, ::testing::Values (
    FadeCase { 44100.0, 512, 1.0f },
    FadeCase { 48000.0, 256, 1.0f },
    FadeCase { 48000.0, 17, 0.5f },
    FadeCase { 96000.0, 1024, 0.25f },
    FadeCase { 22050.0, 1, 1.0f }));

TEST (Fader, StepMatchesTheDocumentedCoefficients)
{
    // A single step from 0 towards 1 yields the coefficient itself, so one sample is enough to
    // read it: 1 - exp(-1/441) = 0.0022650 at 44.1 kHz.
    for (auto [rate, a] : { std::pair { 44100.0, 0.0022650 }, std::pair { 48000.0, 0.0020812 } })
    {
        ConstantSource source;
        VantorAudioGraph::FaderCallback fader (&source);
        RateDevice device (rate);
        fader.audioDeviceAboutToStart (&device);
        fader.setMuted (false);
        run (fader, 1, 1, 1);
        EXPECT_NEAR (fader.getCurrentGain(), a, 1.0e-7) << rate;
    }
}

TEST (Fader, MutingFadesOutAndUnmutingContinuesFromTheCurrentGain)
{
    ConstantSource source;
    VantorAudioGraph::FaderCallback fader (&source);
    fader.setMuted (false);
    run (fader, 2, 44100, 512); // settled at 1

    fader.setMuted (true);
    auto out = run (fader, 2, 44100, 512);
    // The first sample has already taken one step down: 1 - 0.002265 = 0.9977.
    EXPECT_GT (out[0][0], 0.99f);                        // no jump
    // Index 2030 is the value after 2031 steps, and exp(-2031/441) is 0.01.
    EXPECT_NEAR (out[0][2030], 0.01f, 0.001f);           // 1 % after about 2031 samples
    EXPECT_LT (std::abs (out[1].back()), 1.0e-6f);

    fader.setMuted (false);
    // A second of muting has brought the gain to almost 0, so the first step up gives the bare
    // coefficient again. A fader that jumped to its target would give 1.
    out = run (fader, 2, 1, 1);
    EXPECT_NEAR (out[0][0], 0.0022650f, 1.0e-5f);
}

TEST (Fader, ZeroSampleBlockStillReachesThePlayerAndKeepsTheGain)
{
    ConstantSource source;
    VantorAudioGraph::FaderCallback fader (&source);
    fader.setMuted (false);
    run (fader, 2, 100, 100);
    const float before = fader.getCurrentGain();

    // Null channels are allowed here because a block of zero samples writes nothing.
    float* none[2] = { nullptr, nullptr };
    fader.audioDeviceIOCallbackWithContext (nullptr, 0, none, 2, 0, {});

    // One call from the 100-sample run and one from the empty block.
    EXPECT_EQ (source.callbacks, 2);
    EXPECT_EQ (fader.getCurrentGain(), before);
}

TEST (Fader, SmootherAdvancesWithNoOutputChannels)
{
    ConstantSource source;
    VantorAudioGraph::FaderCallback fader (&source);
    fader.setMuted (false);
    // 441 samples are one time constant at the default rate, so the gain must reach 1 - 1/e =
    // 0.632 although there is nowhere to write.
    fader.audioDeviceIOCallbackWithContext (nullptr, 0, nullptr, 0, 441, {});
    EXPECT_NEAR (fader.getCurrentGain(), expectedGain (44100.0, 1.0, 440), 1.0e-5);
}

TEST (Fader, RestartAtAnotherRateKeepsTheGainAndUsesTheNewStep)
{
    ConstantSource source;
    VantorAudioGraph::FaderCallback fader (&source);
    RateDevice slow (44100.0), fast (96000.0);
    fader.audioDeviceAboutToStart (&slow);
    fader.setMuted (false);
    // Stops in mid-fade, at a gain of about 0.896, so that both a reset to 0 and a jump to 1 would
    // be noticed.
    run (fader, 1, 1000, 100);
    const float before = fader.getCurrentGain();

    fader.audioDeviceStopped();
    fader.audioDeviceAboutToStart (&fast);
    EXPECT_EQ (fader.getCurrentGain(), before);
    EXPECT_EQ (fader.getSampleRate(), 96000.0);

    run (fader, 1, 1, 1);
    const double a = 1.0 - std::exp (-1.0 / 960.0);
    // The step at 96 kHz adds about 0.000108. The step at 44.1 kHz would add about 0.000235, far
    // outside the tolerance.
    EXPECT_NEAR (fader.getCurrentGain(), before + (1.0 - before) * a, 1.0e-6);
    EXPECT_EQ (source.starts, 2);
    EXPECT_EQ (source.stops, 1);
    EXPECT_EQ (source.lastDevice, &fast);
}

TEST (Fader, NullDeviceLeavesTheSampleRate)
{
    ConstantSource source;
    // The second argument is the rate used until a device reports another one, so 48000 must
    // survive a start without a device. The player must still hear of that start.
    VantorAudioGraph::FaderCallback fader (&source, 48000.0);
    fader.audioDeviceAboutToStart (nullptr);
    EXPECT_EQ (fader.getSampleRate(), 48000.0);
    EXPECT_EQ (source.starts, 1);
}

TEST (Fader, MatchesTheSampleBySampleSmootherExactlyThroughSettlingAndTargetChanges)
{
    // 63, 64 and 65 sit on both sides of a 64-sample boundary, and 63 also leaves a short last
    // block of 57.
    for (int blockSize : { 1, 63, 64, 65, 256, 1000 })
    {
        ConstantSource source;
        VantorAudioGraph::FaderCallback fader (&source, 48000.0);
        // Carried across all four targets, like the fader's gain, and restarted only together with
        // a new fader.
        float reference = 0.0f;
        // Computed in double and then rounded to float. The comparison below is for exact
        // equality, so the reference needs the same rounding as the fader.
        const auto a = static_cast<float> (1.0 - std::exp (-1.0 / (48000.0 * 0.01)));
        int checked = 0;

        // Long enough at each target for the float smoother to reach its fixed point.
        for (auto [gain, muted] : { std::pair { 1.0f, false }, std::pair { 0.3f, false }, std::pair { 0.3f, true }, std::pair { 0.7f, false } })
        {
            fader.setGain (gain);
            fader.setMuted (muted);
            // Muting changes the target but not the stored gain, so the third leg heads for 0
            // although its gain is 0.3.
            const float target = muted ? 0.0f : gain;
            const auto out = run (fader, 2, 48000, blockSize);

            for (size_t i = 0; i < out[0].size(); ++i)
            {
                // Keep this order of operations: an algebraically equal form can round differently
                // and break the exact match.
                reference = reference + (target - reference) * a;
                ASSERT_EQ (out[0][i], reference) << "block size " << blockSize << ", sample " << checked;
                ASSERT_EQ (out[1][i], reference);
                ++checked;
            }
        }
    }
}

TEST (Fader, NonFiniteSamplesBecomeSilenceAndAbsurdOnesAreHeldAtTheCeilingAndCounted)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float ceiling = VantorAudioGraph::FaderCallback::outputCeiling;
    // About 7.9e27, which is huge but still a finite float, so it counts as limited and not as
    // non-finite.
    const float dB558 = std::pow (10.0f, 558.0f / 20.0f);

    // The two counts are per output sample; the checks below multiply them by the 200 samples of
    // the last run.
    struct Case { float in; float expected; int nonFinite, limited; };
    const Case cases[] = {
        { std::numeric_limits<float>::quiet_NaN(), 0.0f, 1, 0 },
        { inf,                                     0.0f, 1, 0 },
        { -inf,                                    0.0f, 1, 0 },
        { dB558,                                   ceiling, 0, 1 },   // what a broken frequency shifter put out
        { -3.0f,                                   -ceiling, 0, 1 },
        { 1.0f,                                    1.0f, 0, 0 },      // the ceiling itself passes
        { 0.5f,                                    0.5f, 0, 0 },
        { -1.0e-30f,                               -1.0e-30f, 0, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("input " + std::to_string (c.in));
        SequenceSource source;
        source.samples = { c.in };
        VantorAudioGraph::FaderCallback fader (&source, 48000.0);
        fader.setMuted (false);

        // Let the gain settle at unity first, so that the last block shows the sample itself.
        run (fader, 2, 48000, 512);
        // The counters are running totals and the settling run adds to them too, so only the
        // difference belongs to the last block.
        const auto before = std::pair { fader.getNumNonFiniteSamples(), fader.getNumLimitedSamples() };
        const auto out = run (fader, 2, 100, 100);

        // The settled gain sits a hair below unity; the ceiling and silence are exact.
        for (const auto& ch : out)
            for (float x : ch)
                ASSERT_NEAR (x, c.expected, 1.0e-4f);

        // 100 samples on two channels make 200, so each channel's copy of a bad sample is counted.
        EXPECT_EQ (fader.getNumNonFiniteSamples() - before.first, (juce::uint64) (200 * c.nonFinite));
        EXPECT_EQ (fader.getNumLimitedSamples() - before.second, (juce::uint64) (200 * c.limited));
    }
}

TEST (Fader, OneUnsafeSampleAmongSafeOnesIsMendedWhereverItSits)
{
    // The check that lets safe blocks through untouched must see a single sample at any place.
    constexpr int block = 100;
    const float bad[] = { std::numeric_limits<float>::quiet_NaN(), 3.0f };

    for (const float value : bad)
    {
        // The first and last positions, and places on both sides of the 32- and 64-sample
        // boundaries, where a check working in chunks could miss one.
        for (const int at : { 0, 31, 63, 64, block - 1 })
        {
            SCOPED_TRACE ("value " + std::to_string (value) + " at " + std::to_string (at));
            SequenceSource source;
            // As long as the block, so the bad sample returns at the same position in each block,
            // including the one that is measured.
            source.samples.assign (block, 0.5f);
            source.samples[(size_t) at] = value;
            VantorAudioGraph::FaderCallback fader (&source, 48000.0);
            fader.setMuted (false);
            run (fader, 2, 48000, block);
            // Summed because the NaN goes to one counter and 3.0 to the other.
            const auto before = fader.getNumNonFiniteSamples() + fader.getNumLimitedSamples();

            const auto out = run (fader, 2, block, block);

            for (const auto& ch : out)
                for (int i = 0; i < block; ++i)
                    ASSERT_NEAR (ch[(size_t) i], i == at ? (std::isnan (value) ? 0.0f : 1.0f) : 0.5f, 1.0e-4f) << "sample " << i;

            // One bad sample on each of two channels; its neighbours must not be counted.
            EXPECT_EQ (fader.getNumNonFiniteSamples() + fader.getNumLimitedSamples() - before, 2u);
        }
    }
}

TEST (Fader, SilenceFromANaNLeavesTheNextBlockIntact)
{
    ConstantSource source;
    source.level = std::numeric_limits<float>::quiet_NaN();
    VantorAudioGraph::FaderCallback fader (&source, 48000.0);
    fader.setMuted (false);
    run (fader, 2, 48000, 256);

    // Only the source changes. A NaN that had entered the smoother would stay there, since each
    // new gain is computed from the last, and this block would then be NaN as well.
    source.level = 0.5f;
    const auto out = run (fader, 2, 256, 256);
    EXPECT_NEAR (out[0][0], 0.5f * fader.getCurrentGain(), 1.0e-6f) << "the smoother was never touched by the NaN";
    EXPECT_NEAR (fader.getCurrentGain(), 1.0f, 1.0e-4f);
}

// Without a plug-in the engine is a bare pass-through: a block whose input is all zeros, with
// no MIDI waiting, can only sound as silence, and the player is not run for it.
struct QuietCase
{
    const char* name;
    bool passThroughOnly;
    float inputSample;   // written at the block's last sample of the right channel
    bool midiQueued;
    bool playerRuns;
};

class FaderQuiet : public ::testing::TestWithParam<QuietCase> {};

TEST_P (FaderQuiet, SkipsThePlayerOnlyWhenNothingCanSound)
{
    const auto& c = GetParam();
    ConstantSource source;
    source.level = 0.25f;
    VantorAudioGraph::FaderCallback fader (&source);
    fader.setMuted (false);
    // Also starts the run of full blocks that the loop below has to use up before a block can be
    // quiet.
    fader.graphChanged (c.passThroughOnly);

    std::vector<float> left (256, 0.0f), right (256, 0.0f);
    const float* in[] = { left.data(), right.data() };
    // Filled with 9 so that a quiet block which left the buffers untouched would not pass for
    // silence.
    std::vector<float> outL (256, 9.0f), outR (256, 9.0f);
    float* out[] = { outL.data(), outR.data() };

    // The blocks right after a change of the graph run the player whatever they hold.
    for (int i = 0; i < VantorAudioGraph::FaderCallback::fullBlocksAfterAChange; ++i)
        fader.audioDeviceIOCallbackWithContext (in, 2, out, 2, 256, {});
    ASSERT_EQ (source.callbacks, VantorAudioGraph::FaderCallback::fullBlocksAfterAChange);
    ASSERT_EQ (fader.getNumQuietBlocks(), 0u);
    source.callbacks = 0;

    // At the very end of the last channel, so a check that stops early or looks at the left
    // channel alone would take the block for silent.
    right.back() = c.inputSample;
    // Queued after the leading blocks, since those run the player and would drain it before the
    // block under test.
    if (c.midiQueued)
        fader.noteMidiQueued();
    fader.audioDeviceIOCallbackWithContext (in, 2, out, 2, 256, {});

    EXPECT_EQ (source.callbacks, c.playerRuns ? 1 : 0) << c.name;
    EXPECT_EQ (fader.getNumQuietBlocks(), c.playerRuns ? 0u : 1u) << c.name;
    // The last sample is the one to compare, because it was made with the gain that getCurrentGain
    // reports after the block.
    const float expected = c.playerRuns ? 0.25f * fader.getCurrentGain() : 0.0f;
    EXPECT_FLOAT_EQ (outL.back(), expected) << c.name;
    EXPECT_FLOAT_EQ (outR.back(), expected) << c.name;

    // MIDI is drained by the one block that ran the player; the next silent block is quiet.
    if (c.midiQueued && c.passThroughOnly && c.inputSample == 0.0f)
    {
        right.back() = 0.0f;
        fader.audioDeviceIOCallbackWithContext (in, 2, out, 2, 256, {});
        // Still 1 from the block before, so this one did not run the player.
        EXPECT_EQ (source.callbacks, 1) << c.name;
    }
}

// 1.0e-9 is far below hearing but not zero, and a NaN compares unequal to zero, so both must run
// the player. The tests are named by index because the case names hold spaces and commas, which
// GoogleTest does not accept in a test name.
INSTANTIATE_TEST_SUITE_P (Cases, FaderQuiet, ::testing::Values (
    QuietCase { "a plug-in in the graph", false, 0.0f, false, true },
    QuietCase { "pass-through, silent input", true, 0.0f, false, false },
    QuietCase { "pass-through, one quiet sample", true, 1.0e-9f, false, true },
    QuietCase { "pass-through, a NaN in the input", true, std::numeric_limits<float>::quiet_NaN(), false, true },
    QuietCase { "pass-through, MIDI waiting", true, 0.0f, true, true }),
    [] (const auto& info) { return "Case" + std::to_string (info.index); });

TEST (Fader, QuietBlocksMoveTheGainAsTheFullPathDoes)
{
    // The same unmute fade, once with the player run on every block and once with every block quiet.
    ConstantSource source;
    VantorAudioGraph::FaderCallback full (&source), quiet (&source);
    // The other fader is not told of a pass-through graph, so it keeps running its player on
    // silent input.
    quiet.graphChanged (true);
    std::vector<float> silence (441, 0.0f);
    const float* in[] = { silence.data(), silence.data() };

    for (auto* f : { &full, &quiet })
    {
        f->setMuted (false);
        // Ten blocks of 441 make 4410 steps, which is ten time constants at the default rate.
        for (int block = 0; block < 10; ++block)
            f->audioDeviceIOCallbackWithContext (in, 2, nullptr, 0, 441, {});
    }

    // Without this the comparison could pass with both faders on the full path.
    EXPECT_GT (quiet.getNumQuietBlocks(), 0u);
    // Exact, so a quiet block has to move the gain with the same arithmetic as a full one.
    EXPECT_EQ (quiet.getCurrentGain(), full.getCurrentGain());
    EXPECT_NEAR (quiet.getCurrentGain(), expectedGain (44100.0, 1.0, 4409), 1.0e-5);
}

TEST (Fader, AfterEachChangeOfTheGraphAndNowAndThenWhileQuietThePlayerRuns)
{
    // The graph swaps in its new render sequence, and lets the nodes of the old one go, only in
    // a block that runs it: an unloaded plug-in must not live on in a quiet engine.
    using F = VantorAudioGraph::FaderCallback;
    ConstantSource source;
    F fader (&source);
    std::vector<float> silence (256, 0.0f);
    const float* in[] = { silence.data(), silence.data() };
    // Clears the count first, so each call returns the player runs of its own n blocks.
    auto runBlocks = [&] (int n) { source.callbacks = 0; for (int i = 0; i < n; ++i) fader.audioDeviceIOCallbackWithContext (in, 2, nullptr, 0, 256, {}); return source.callbacks; };

    fader.graphChanged (true);
    EXPECT_EQ (runBlocks (F::fullBlocksAfterAChange), F::fullBlocksAfterAChange);
    // One full block falls in each stretch of quietBlocksBetweenFullOnes, so three stretches give
    // three runs of the player.
    EXPECT_EQ (runBlocks (3 * F::quietBlocksBetweenFullOnes), 3);

    fader.graphChanged (true);   // the same state, but a new render sequence to take
    EXPECT_EQ (runBlocks (F::fullBlocksAfterAChange), F::fullBlocksAfterAChange);

    fader.graphChanged (false);  // a plug-in came: every block runs it
    EXPECT_EQ (runBlocks (2 * F::quietBlocksBetweenFullOnes), 2 * F::quietBlocksBetweenFullOnes);
}
