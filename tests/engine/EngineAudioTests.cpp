// The engine on a real JACK dummy server: a probe feeds constants into the engine's inputs and
// records every output port.
#include "EngineRig.h"

#include <cmath>

using namespace vantor::test;

namespace
{
    // As a peak bound this is -120 dBFS, and it also marks where a fade begins. At 48000 Hz the
    // first step of a 10 ms fade already lifts a 0.5 input to about 0.001, a thousand times this
    // value, so the search finds the very first faded sample.
    constexpr float silence = 1.0e-6f;

    /** Seconds of output after which a 10 ms fade has settled to well within 1e-4. */
    constexpr double settle = 0.15;

    // For a constant signal peak and RMS are equal, so checking both also catches a gap or an
    // unfinished fade, which would pull the RMS below the peak. The sign is dropped: a level of
    // -0.25 is compared as 0.25.
    void expectLevel (const std::vector<float>& ch, float level, const char* what)
    {
        // A fatal assertion leaves only this helper, so the calling test carries on with its next
        // check.
        ASSERT_FALSE (ch.empty()) << what;
        EXPECT_NEAR (peak (ch), std::abs (level), 1.0e-4f) << what;
        EXPECT_NEAR (rms (ch), std::abs (level), 1.0e-4f) << what;
    }
}

// Both inputs are fed before anything is recorded, so silence here comes from the engine's initial
// mute and not from a lack of signal.
TEST (EngineAudio, OutputIsSilentAfterConstruction)
{
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    rig.feedDc (0, 0.5f);
    rig.feedDc (1, 0.25f);
    rig.recordOutputs();

    const auto out = rig.recordFor (0.3);
    for (const auto& ch : out)
        EXPECT_LT (peak (ch), silence);

    EXPECT_TRUE (rig.engine->isOutputMuted());
}

/** Audio through the engine at more than one rate and period: rate, period. */
class EngineAudioTiming : public ::testing::TestWithParam<std::pair<int, int>>
{
protected:
    // The order is rate, period, input channels, output channels, so each timing runs with one
    // input pair and four output pairs.
    ScopedJackServer::Options options() const { return { GetParam().first, GetParam().second, 2, 8 }; }
};

// GoogleTest accepts only letters, digits and underscores in these suffixes, giving for example
// 48000Hz_256.
INSTANTIATE_TEST_SUITE_P (RatesAndPeriods, EngineAudioTiming,
                          ::testing::Values (std::pair { 48000, 256 }, std::pair { 44100, 128 }, std::pair { 44100, 1024 }),
                          [] (const auto& test) { return std::to_string (test.param.first) + "Hz_" + std::to_string (test.param.second); });

TEST_P (EngineAudioTiming, UnmutingFadesTheInputPairInWithTheTenMillisecondCurve)
{
    EngineRig rig (options());
    ASSERT_TRUE (rig.ready());
    const int rate = GetParam().first;
    rig.feedDc (0, 0.5f);
    rig.feedDc (1, -0.25f);
    rig.recordOutputs();

    // Recording begins while the engine is still muted, so the take opens with silence and the
    // start of the fade can be located in it.
    rig.probe->startRecording();
    ASSERT_TRUE (rig.probe->waitForSamples (2048));
    rig.engine->setOutputMuted (false);
    // A quarter of a second is asked for because the loop below checks up to a fifth: at 48000 Hz
    // that is 12000 samples against 9600, which leaves room for the delay before the unmute is
    // heard.
    ASSERT_TRUE (rig.probe->waitForSamples (rate / 4));

    const auto left = rig.probe->recording (0);
    const auto right = rig.probe->recording (1);
    // Position 0 would mean sound was there from the first recorded sample, which the next
    // assertion rejects.
    const int start = firstAbove (left, silence);
    ASSERT_GT (start, 0) << "the output was not silent before unmuting";
    ASSERT_EQ (firstAbove (right, silence), start) << "both channels fade together";

    // This is the coefficient of a one-pole smoother with a 10 ms time constant. At 44100 Hz the
    // constant spans 441 samples and a is about 0.00226.
    const double a = 1.0 - std::exp (-1.0 / (rate * 0.01));
    for (int k = 0; k < rate / 5 && start + k < (int) left.size(); ++k)
    {
        // Closed form of the smoother after k + 1 steps, since the first audible sample has
        // already taken one step. At 48000 Hz, k = 479 gives 1 - 1/e, about 0.632, so the left
        // channel should read about 0.316.
        const double g = 1.0 - std::pow (1.0 - a, k + 1);
        ASSERT_NEAR (left[(size_t) (start + k)], 0.5 * g, 1.0e-5) << "sample " << k << " of the fade";
        ASSERT_NEAR (right[(size_t) (start + k)], -0.25 * g, 1.0e-5) << "sample " << k << " of the fade";
    }

    // The other pairs carry nothing: the input pair goes to output pair 0 only.
    const auto out = rig.recordFor (0.1);
    for (size_t ch = 2; ch < out.size(); ++ch)
        EXPECT_LT (peak (out[ch]), silence) << "output " << ch + 1;
}

// The steps run in sequence on one engine, so each starts from the gain and mute state the
// previous one left behind.
TEST_P (EngineAudioTiming, GainAndMuteScaleTheRecordedOutput)
{
    EngineRig rig (options());
    ASSERT_TRUE (rig.ready());
    rig.playStereoDcUnmuted();

    struct Step { float gainSet; bool muted; float expectedGain; };
    const Step steps[] = {
        { 1.0f,  false, 1.0f },
        { 0.5f,  false, 0.5f },
        { 1.5f,  false, 1.0f },   // no gain above unity
        { 0.25f, true,  0.0f },   // muted: silent whatever the gain
        { 0.25f, false, 0.25f },
        { -0.2f, false, 0.0f },
    };

    for (const auto& s : steps)
    {
        rig.engine->setMasterGain (s.gainSet);
        rig.engine->setOutputMuted (s.muted);
        // This take is thrown away: it spans the change of gain. After 0.15 s, fifteen time
        // constants, only about 3e-7 of the change remains.
        rig.recordFor (settle);
        const auto out = rig.recordFor (0.1);
        SCOPED_TRACE ("gain " + std::to_string (s.gainSet) + (s.muted ? " muted" : ""));
        expectLevel (out[0], 0.5f * s.expectedGain, "left");
        expectLevel (out[1], 0.25f * s.expectedGain, "right");
        // The stored gain is the clamped one, 1.0 for 1.5 and 0.0 for -0.2, and it is independent
        // of the mute: the muted step still expects 0.25 here while the output is silent.
        EXPECT_FLOAT_EQ (rig.engine->getMasterGain(), juce::jlimit (0.0f, 1.0f, s.gainSet));
        EXPECT_EQ (rig.engine->isOutputMuted(), s.muted);
    }
}

TEST (EngineAudio, OutputPairChangeMovesTheAudio)
{
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    ASSERT_EQ (rig.engine->getNumOutputPairs(), 4);
    rig.playStereoDcUnmuted();

    // Pair 0 is the initial selection, so beginning with 2 makes every pass a real change. Pair 2
    // should sound on out[4] and out[5] alone.
    for (int pair : { 2, 0, 3 })
    {
        rig.engine->setOutputPair (pair);
        EXPECT_EQ (rig.engine->getOutputPair(), pair);
        rig.recordFor (settle);
        const auto out = rig.recordFor (0.1);

        for (int ch = 0; ch < 8; ++ch)
        {
            SCOPED_TRACE ("pair " + std::to_string (pair) + ", output " + std::to_string (ch + 1));
            if (ch == 2 * pair)           expectLevel (out[(size_t) ch], 0.5f, "left of the pair");
            else if (ch == 2 * pair + 1)  expectLevel (out[(size_t) ch], 0.25f, "right of the pair");
            else                          EXPECT_LT (peak (out[(size_t) ch]), silence);
        }
    }
}

TEST (EngineAudio, InputPairChangeSelectsTheFedChannels)
{
    EngineRig rig ({ 48000, 256, 4, 2 });
    ASSERT_TRUE (rig.ready());
    ASSERT_EQ (rig.engine->getNumInputPairs(), 2);
    // Each input gets its own level, 0.1 to 0.4, so a wrong or swapped channel shows up as a wrong
    // level. Input pair 1 reads channels 2 and 3 and must give 0.3 and 0.4.
    for (int ch = 0; ch < 4; ++ch)
        rig.feedDc (ch, 0.1f * (float) (ch + 1));
    rig.recordOutputs();
    rig.engine->setOutputMuted (false);

    for (int pair : { 1, 0 })
    {
        rig.engine->setInputPair (pair);
        rig.recordFor (settle);
        const auto out = rig.recordFor (0.1);
        SCOPED_TRACE ("input pair " + std::to_string (pair));
        expectLevel (out[0], 0.1f * (float) (2 * pair + 1), "left");
        expectLevel (out[1], 0.1f * (float) (2 * pair + 2), "right");
    }
}

TEST (EngineAudio, MonitoringOffSilencesTheInputAndOnRestoresIt)
{
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    rig.playStereoDcUnmuted();

    rig.engine->setInputMonitoring (false);
    // Monitoring off is expected to remove the routes from the graph itself, not just to turn the
    // level down.
    EXPECT_TRUE (rig.engine->getGraph().getConnections().empty());
    rig.recordFor (settle);
    auto out = rig.recordFor (0.1);
    EXPECT_LT (peak (out[0]), silence);
    EXPECT_LT (peak (out[1]), silence);

    rig.engine->setInputMonitoring (true);
    rig.recordFor (settle);
    out = rig.recordFor (0.1);
    expectLevel (out[0], 0.5f, "left");
    expectLevel (out[1], 0.25f, "right");
}

TEST (EngineAudio, InputClosedAtBootPassesNothingUntilAnInputDeviceIsChosen)
{
    EngineRig rig ({}, VantorAudioGraph::InputAtBoot::disabled);
    ASSERT_TRUE (rig.ready());
    auto& engine = *rig.engine;
    EXPECT_EQ (engine.getNumInputPairs(), 0);
    EXPECT_EQ (engine.getGraph().getNodeForId (VantorAudioGraph::audioInputNodeId), nullptr);
    // Monitoring is on and the mute is off, so the closed input is the only reason left for the
    // silence expected below.
    engine.setInputMonitoring (true);
    engine.setOutputMuted (false);

    // A tone into every input port the engine has (none while its input is closed), and
    // every output recorded: nothing may come through.
    const JackProbe::Signal tones[] = { { 0.0f, 0.5f, 440.0 }, { 0.0f, 0.25f, 660.0 } };
    for (int feed = 0; feed < 2; ++feed)
        rig.probe->setSignal (feed, tones[feed]);

    // No input ports are expected, but that check is not fatal: if some do exist, the loop patches
    // tones into them alternately and the recording then shows whether they come through.
    const auto inputPorts = rig.probe->portsOf ("vantor-host", false);
    EXPECT_TRUE (inputPorts.empty()) << "the engine has " << inputPorts.size() << " input ports";
    for (size_t i = 0; i < inputPorts.size(); ++i)
        ASSERT_TRUE (rig.probe->connectFeedTo ((int) (i % 2), inputPorts[i]));

    rig.recordOutputs();
    rig.recordFor (settle);
    auto out = rig.recordFor (0.2);
    for (size_t ch = 0; ch < out.size(); ++ch)
        EXPECT_LT (peak (out[ch]), silence) << "output " << ch + 1 << " before an input device was chosen";

    // Reopening the device re-registers the engine's ports, so patch the probe afterwards.
    EXPECT_EQ (engine.setInputDevice ("system"), "");
    ASSERT_TRUE (rig.settle (2, 8));
    EXPECT_EQ (engine.getNumInputPairs(), 1);
    rig.recordOutputs();
    for (int feed = 0; feed < 2; ++feed)
        ASSERT_TRUE (rig.probe->connectFeedTo (feed, "vantor-host:in_" + std::to_string (feed + 1)));

    rig.recordFor (settle);
    out = rig.recordFor (0.2);
    const double rate = rig.server.getOptions().sampleRate;
    for (int ch = 0; ch < 2; ++ch)
    {
        SCOPED_TRACE ("output " + std::to_string (ch + 1) + " once the input device is chosen");
        const auto& tone = tones[ch];
        // A sine's RMS is its amplitude over the square root of two, so 0.5 should measure about
        // 0.354 and 0.25 about 0.177.
        EXPECT_NEAR (peak (out[(size_t) ch]), tone.amplitude, 1.0e-3f);
        EXPECT_NEAR (rms (out[(size_t) ch]), tone.amplitude / std::sqrt (2.0f), 2.0e-3f);
        // Within a crossing and a half over the recording.
        EXPECT_NEAR (frequencyByZeroCrossings (out[(size_t) ch], rate), tone.frequency, 1.5 * rate / (double) out[(size_t) ch].size())
            << "not the fed tone";
    }
    for (size_t ch = 2; ch < out.size(); ++ch)
        EXPECT_LT (peak (out[ch]), silence) << "output " << ch + 1;
}

TEST (EngineAudio, PairsStayOnTheirPortsWhileOtherPortsAreUnpatchedAndRepatched)
{
    EngineRig rig ({ 48000, 256, 4, 8 });
    ASSERT_TRUE (rig.ready());
    auto& engine = *rig.engine;
    // Channels 2 and 3 are in_3 and in_4, which form input pair 1.
    rig.feedDc (2, 0.5f);
    rig.feedDc (3, 0.25f);

    // Outputs 1 and 2 are recorded by nobody, so unpatching them leaves them unconnected.
    for (int ch = 2; ch < 8; ++ch)
        ASSERT_TRUE (rig.probe->connectRecorderFrom (ch, "vantor-host:out_" + std::to_string (ch + 1)));

    engine.setInputPair (1);
    engine.setOutputPair (1);
    engine.setOutputMuted (false);

    std::atomic<int> listChanges { 0 };
    engine.onDeviceListChanged = [&] { ++listChanges; };

    const std::pair<std::string, std::string> systemPatches[] = {
        { "system:capture_1", "vantor-host:in_1" },   { "system:capture_2", "vantor-host:in_2" },
        { "vantor-host:out_1", "system:playback_1" }, { "vantor-host:out_2", "system:playback_2" },
    };

    // Run before, during and after the unpatching with the same expectations: the pair counts must
    // still include the unpatched ports, and the selected pairs must not slide down to the ports
    // that remain connected.
    const auto expectPairsOnPorts3And4 = [&] (const char* when)
    {
        SCOPED_TRACE (when);
        EXPECT_EQ (engine.getNumInputPairs(), 2);
        EXPECT_EQ (engine.getNumOutputPairs(), 4);
        EXPECT_EQ (engine.getInputPair(), 1);
        EXPECT_EQ (engine.getOutputPair(), 1);
        rig.recordFor (settle);
        const auto out = rig.recordFor (0.1);
        expectLevel (out[2], 0.5f, "out_3");
        expectLevel (out[3], 0.25f, "out_4");
        for (int ch = 4; ch < 8; ++ch)
            EXPECT_LT (peak (out[(size_t) ch]), silence) << "out_" << ch + 1;
    };

    expectPairsOnPorts3And4 ("as patched at start");

    for (const auto& [source, destination] : systemPatches)
        ASSERT_TRUE (rig.probe->disconnectPorts (source, destination)) << source << " -> " << destination;
    // The engine hears of the patching asynchronously, so checking before the report could pass
    // merely because nothing had been processed yet.
    ASSERT_TRUE (waitUntil ([&] { return listChanges > 0; })) << "the change of patching was not reported";
    expectPairsOnPorts3And4 ("with ports 1 and 2 unpatched");

    // Reset before repatching, otherwise the count left from the unpatching would satisfy the next
    // wait at once.
    listChanges = 0;
    for (const auto& [source, destination] : systemPatches)
        ASSERT_TRUE (rig.probe->connectPorts (source, destination)) << source << " -> " << destination;
    ASSERT_TRUE (waitUntil ([&] { return listChanges > 0; }));
    expectPairsOnPorts3And4 ("patched again");
}
