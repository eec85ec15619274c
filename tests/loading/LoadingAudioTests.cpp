// Audio and MIDI through loaded plug-ins, on a private JACK dummy server (48 kHz, 256 frames).
#include "LoadingRig.h"

#include <cmath>
#include <numeric>

using namespace vantor::test;

namespace
{
    // Recorded peaks are compared with this instead of with zero. Against a full scale of 1.0 it
    // is 20 * log10 (1.0e-5) = -100 dB.
    constexpr float silence = 1.0e-5f;

    // The parameter is the format's name. It picks the bundle to load and also ends the test's
    // name, so it may hold only letters, digits and underscores.
    class PerFormat : public ::testing::TestWithParam<std::string> {};
}

TEST_P (PerFormat, EffectScalesTheInputByItsGainParameter)
{
    LoadingRig rig;
    ASSERT_TRUE (rig.ready());
    // The two channels differ in level and sign, so swapped, mixed or inverted channels fail: at
    // gain 0.5 the left must read 0.25 and the right -0.125.
    rig.feed (0.5f, -0.25f);

    const auto outcome = rig.load (effectBundle (GetParam()).path);
    ASSERT_NE (outcome.instance, nullptr) << outcome.text;
    EXPECT_TRUE (outcome.text.isEmpty());
    EXPECT_EQ (outcome.instance, rig.engine->getPlugin());
    EXPECT_EQ (outcome.instance->getName(), "Vantor Test Effect");
    EXPECT_EQ (rig.countPluginNodes(), 1);
    EXPECT_EQ (rig.countMidiConnections(), 0) << "the effect takes no MIDI";

    // The LV2 host lists parameters in its own order (with a bypass), so find the gain by name.
    juce::AudioProcessorParameter* gain = nullptr;
    for (auto* p : outcome.instance->getParameters())
        if (p->getName (64) == "Gain")
            gain = p;

    ASSERT_NE (gain, nullptr);

    // setValueNotifyingHost takes a normalised value from 0 to 1, and the expectations use the
    // same number as a linear factor. So 0.2 must give 0.1 and -0.05, and 0.0 must give silence.
    for (float g : { 0.5f, 0.2f, 1.0f, 0.0f })
    {
        SCOPED_TRACE ("gain " + std::to_string (g));
        gain->setValueNotifyingHost (g);
        const auto out = rig.settleAndRecord();
        expectLevel (out[0], 0.5f * g, "left");
        expectLevel (out[1], -0.25f * g, "right");
    }
}

TEST_P (PerFormat, InstrumentSoundsFromMidiWithMonitoringOff)
{
    LoadingRig rig;
    ASSERT_TRUE (rig.ready());
    rig.feed (0.5f, 0.5f);
    // The input still carries 0.5 on both channels here, so the first recording is silent only if
    // monitoring really cuts it off.
    rig.engine->setInputMonitoring (false);

    const auto outcome = rig.load (synthBundle (GetParam()).path);
    ASSERT_NE (outcome.instance, nullptr) << outcome.text;
    EXPECT_EQ (rig.countMidiConnections(), 1);

    auto out = rig.settleAndRecord();
    expectLevel (out[0], 0.0f, "no note and no monitored input: silence");
    expectLevel (out[1], 0.0f, "no note and no monitored input: silence");

    // A sine of amplitude 0.25 on both channels: RMS 0.25 / sqrt 2, peak 0.25, no DC. (No input
    // from here on, so that nothing but the instrument can reach the output.)
    rig.feed (0.0f, 0.0f);
    rig.sendMidi (juce::MidiMessage::noteOn (1, 69, (juce::uint8) 100));
    out = rig.settleAndRecord (0.2);

    for (const auto& ch : out)
    {
        // 0.25 / sqrt 2 is about 0.177. Checked together with the peak, this also pins the
        // waveform: a square wave of peak 0.25 would have an RMS of 0.25 and fail.
        EXPECT_NEAR (rms (ch), 0.25f / std::sqrt (2.0f), 0.01f);
        EXPECT_NEAR (peak (ch), 0.25f, 0.01f);
        EXPECT_NEAR (std::accumulate (ch.begin(), ch.end(), 0.0) / (double) ch.size(), 0.0, 0.01);
    }

    rig.sendMidi (juce::MidiMessage::noteOff (1, 69));
    out = rig.settleAndRecord();
    EXPECT_LT (peak (out[0]), silence) << "note off silences it";
    EXPECT_LT (peak (out[1]), silence);
}

TEST_P (PerFormat, MonoPluginTakesTheLeftInputAndSoundsOnBothOutputs)
{
    LoadingRig rig;
    ASSERT_TRUE (rig.ready());
    // Unequal levels show which input was used: the right alone would give 0.3, an average 0.4 and
    // a sum 0.8. Only the left alone gives 0.5.
    rig.feed (0.5f, 0.3f);

    const auto outcome = rig.load (monoBundle (GetParam()).path);
    ASSERT_NE (outcome.instance, nullptr) << outcome.text;

    const auto out = rig.settleAndRecord();
    expectLevel (out[0], 0.5f, "left input through the mono plug-in, on the left");
    expectLevel (out[1], 0.5f, "and the same on the right");
}

TEST_P (PerFormat, AfterUnloadTheInputPassesStraightThrough)
{
    LoadingRig rig;
    ASSERT_TRUE (rig.ready());
    rig.feed (0.5f, -0.25f);

    // Kept in a variable because its binary path is needed after the unload, to count the
    // instances still alive.
    const auto bundle = effectBundle (GetParam());
    ASSERT_NE (rig.load (bundle.path).instance, nullptr);
    auto out = rig.settleAndRecord();
    expectLevel (out[0], 0.25f, "left through the effect at gain 0.5");

    rig.engine->unloadPlugin();
    EXPECT_EQ (rig.engine->getPlugin(), nullptr);
    EXPECT_EQ (rig.countPluginNodes(), 0);
    EXPECT_TRUE (rig.hasPassThroughRouting());
    // The graph lets go of a removed node's processor on the message thread shortly after.
    EXPECT_TRUE (waitUntil ([&] { return liveInstances (bundle.binary) == 0; })) << "unloading destroys the instance";

    out = rig.settleAndRecord();
    expectLevel (out[0], 0.5f, "left straight through");
    expectLevel (out[1], -0.25f, "right straight through");
}

INSTANTIATE_TEST_SUITE_P (Loading, PerFormat, ::testing::Values ("VST3", "LV2"),
                          [] (const auto& paramInfo) { return paramInfo.param; });

//==============================================================================
TEST (LoadingThirdParty, InstalledInstrumentSoundsFromMidiWhenChosenByUri)
{
    LoadingRig rig;
    ASSERT_TRUE (rig.ready());
    // Nothing is fed and monitoring is off, so whatever is recorded comes from the instrument.
    rig.engine->setInputMonitoring (false);

    // This is a plug-in URI, not a path, so the test needs that plug-in installed on the machine
    // and fails at the next check without it.
    const auto outcome = rig.load ("http://drobilla.net/plugins/mda/EPiano");
    ASSERT_NE (outcome.instance, nullptr) << outcome.text;
    EXPECT_EQ (rig.countMidiConnections(), 1);

    auto out = rig.settleAndRecord();
    EXPECT_LT (peak (out[0]), silence);

    rig.sendMidi (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 110));
    out = rig.settleAndRecord (0.2);
    // The exact level of an instrument that is not ours is not fixed here, so this is only a
    // floor, 500 times the silence limit.
    EXPECT_GT (rms (out[0]), 0.005f) << "the note sounds";
}

