// A host application's two roads through the whole system, as `./run demo` drives them:
// vantorctl starts the extension on a JACK server, loads a plug-in, shows its editor, streams
// a take through it and records what the output pair plays.

#include "CtlProcess.h"
#include "ExtensionRig.h"
#include "Screenshot.h"

#include "VantorCtlAudioFile.h"
#include "VantorCtlRecord.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

using namespace vantor::test;
using namespace VantorCtl;

namespace
{
    std::filesystem::path scratchDir()
    {
        const auto dir = std::filesystem::temp_directory_path() / ("vantor-e2e-" + std::to_string (getpid()));
        std::filesystem::create_directories (dir);
        return dir;
    }

    /** Noise over tones, mono at 44.1 kHz: vantorctl converts it to the server's 48 kHz. */
    std::string writeTake (double seconds)
    {
        const double rate = 44100;
        const auto n = (size_t) (rate * seconds);
        std::vector<float> s (n);
        std::minstd_rand random (3);
        std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
        for (size_t i = 0; i < n; ++i)
            s[i] = 0.2f * (float) std::sin (2.0 * M_PI * 330.0 * (double) i / rate) + 0.1f * noise (random);
        const auto path = (scratchDir() / "take.wav").string();
        EXPECT_EQ (vantorCtlWriteAudioFile (path, s, s, rate), std::nullopt);
        return path;
    }

    nlohmann::json replyNamed (const std::vector<nlohmann::json>& lines, const std::string& name)
    {
        for (const auto& l : lines)
            if (l.value ("reply", "") == name)
                return l;
        return {};
    }

    struct Road
    {
        std::string name;
        std::string plugin;
        bool knownGain;      // the test effect scales by its default gain, 0.5
        bool editor;         // shows an editor of its own in the scene
    };

    void PrintTo (const Road& r, std::ostream* os) { *os << r.name; }
}

class EndToEnd : public ::testing::TestWithParam<Road> {};

TEST_P (EndToEnd, ALoadShowsTheEditorAndATakePlaysThroughThePluginWithItsGainAndDelay)
{
    const auto road = GetParam();
    ScopedJackServer jack;
    ASSERT_TRUE (jack.isRunning());

    const auto dir = scratchDir() / road.name;
    std::filesystem::create_directories (dir);
    const auto take = writeTake (3.0);
    const auto recording = (dir / "output.wav").string(), shot = (dir / "scene.png").string();
    std::ofstream ((dir / "road.txt").string()) << "load " << road.plugin << "\nmute off\nparameters\nscreenshot " << shot
                                                << "\nstream " << take << " --record " << recording << "\nstats\n";

    Ctl ctl ({ "--json", "--extension", VANTOR_EXTENSION_EXECUTABLE, "--extension-log", "/dev/null", "run", (dir / "road.txt").string() });
    ASSERT_EQ (ctl.wait (180000), 0) << ctl.out() << ::testing::PrintToString (ctl.errorLines());
    const auto lines = ctl.jsonLines();

    // The road of a load: the plug-in answers with its parameters, and its editor is on screen.
    EXPECT_FALSE (replyNamed (lines, VantorHostEngineXPC::Names::fetchParameters)["parameters"].empty()) << ctl.out();
    const auto image = juce::ImageFileFormat::loadFrom (juce::File (shot));
    ASSERT_TRUE (image.isValid()) << ctl.out();
    saveScreenshot (image, "EndToEnd-" + road.name);
    if (road.editor)
        EXPECT_GT (fractionNear (image, image.getBounds(), juce::Colour (0xff2f4f4f), 20), 0.2)
            << "the test effect's editor is not in the screenshot: " << shot;

    // The road of a sample: the take came out of the output pair, scaled by the plug-in, in time.
    const auto streamed = replyNamed (lines, "stream");
    ASSERT_FALSE (streamed.is_null()) << ctl.out();
    EXPECT_GT (streamed["outputRmsDb"].get<double>(), -40.0) << "silent output";
    if (road.knownGain)
        EXPECT_NEAR (streamed["gainDb"].get<double>(), 20.0 * std::log10 (0.5), 0.5);
    ASSERT_TRUE (streamed.contains ("delaySamples")) << streamed.dump();
    // One push ahead plus the wait for the next device block; on a loaded machine, late pushes
    // let silence in and the delay grows, but never past what the remote input keeps waiting.
    const double block = streamed["deviceBlock"].get<double>(), pushed = streamed["pushBlock"].get<double>();
    EXPECT_GE (streamed["delayMinSamples"].get<double>(), -block) << streamed.dump();
    EXPECT_LE (streamed["delaySamples"].get<double>(), 2048 + pushed + 2 * block) << streamed.dump();

    // The recording holds what the reply measured.
    auto recorded = vantorCtlReadAudioFile (recording, 0);
    ASSERT_TRUE (recorded.audio.has_value()) << recorded.error;
    EXPECT_EQ (recorded.audio->sampleRate, 48000);
    const auto level = measureLevel (recorded.audio->left, recorded.audio->right, 0, recorded.audio->left.size());
    EXPECT_GT (level.peakDb, -30.0);
    EXPECT_LE (level.peakDb, 0.0);

    const auto stats = replyNamed (lines, VantorHostEngineXPC::Names::fetchEngineStats);
    EXPECT_GT (stats.value ("blocksProcessed", 0), 0) << ctl.out();

    if (! HasFailure())
        std::filesystem::remove_all (dir);
}

INSTANTIATE_TEST_SUITE_P (Plugins, EndToEnd, ::testing::Values (
    Road { "TestEffectVST3", effectVst3, true, true },
    Road { "TestEffectLV2", effectLv2, true, true },
    Road { "DebianMdaOverdrive", "http://drobilla.net/plugins/mda/Overdrive", false, false }),
    [] (const auto& info) { return info.param.name; });

TEST (EndToEndErrors, ABadPluginPathEndsTheRoadWithTheLoadErrorOnOneLine)
{
    ScopedJackServer jack;
    ASSERT_TRUE (jack.isRunning());
    const auto script = (scratchDir() / "bad.txt").string();
    std::ofstream (script) << "load /no/such/plugin.vst3\nmute off\n";

    Ctl ctl ({ "--extension", VANTOR_EXTENSION_EXECUTABLE, "--extension-log", "/dev/null", "run", script });
    EXPECT_EQ (ctl.wait (120000), 1);
    // The load's error on a line of its own, then the script line that stopped.
    const auto errors = ctl.errorLines();
    ASSERT_EQ (errors.size(), 2u) << ::testing::PrintToString (errors);
    EXPECT_EQ (errors[0], "vantorctl: No suitable plugin format found for: /no/such/plugin.vst3 (no such file or directory)");
    EXPECT_EQ (errors[1], "vantorctl: " + script + ":1: stopped at: load /no/such/plugin.vst3");
    EXPECT_EQ (ctl.out().find ("mute"), std::string::npos) << "the script went on after the failed load";
}

//==============================================================================
// Lining a recording up with what was pushed, on synthetic recordings with known delays.
namespace
{
    struct DelayCase
    {
        const char* name;
        int delay;          // samples from push to output
        int gapAt;          // pushed frame before which silence was padded in (or -1)
        int gapLength;
        bool unrelated;     // the output has nothing to do with the input
        enum Input { noise, tone, notes };
        Input input = noise;   // a pure tone lines up a period away as well; notes that change do not
        const char* refused = nullptr;   // why no delay is given, when none should be
    };
}

TEST (PushDelay, IsFoundFromTheRecordingAndTheClock)
{
    const double rate = 48000;
    const int pushes = 5 * 48000 / 1024, blockSize = 256;

    const DelayCase cases[] = {
        { "steady", 1100, -1, 0, false },
        { "short", 40, -1, 0, false },
        { "silence padded in after two seconds", 1100, 2 * 1024 * 47, 700, false },
        { "an unrelated output", 1100, -1, 0, true, DelayCase::noise, "correlation" },
        { "notes that change every half second, over quiet noise", 1100, -1, 0, false, DelayCase::notes },
        { "a pure tone", 1100, -1, 0, false, DelayCase::tone, "periodic" },
        { "a pure tone with a short delay", 40, -1, 0, false, DelayCase::tone, "periodic" },
        { "an output that would have played before its push", -3000, -1, 0, false, DelayCase::noise, "before" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::minstd_rand random (11);
        std::uniform_real_distribution<float> noise (-0.5f, 0.5f);
        std::vector<float> pushed ((size_t) pushes * 1024);
        const double pitches[] = { 220.0, 277.18, 329.63, 440.0 };
        for (size_t i = 0; i < pushed.size(); ++i)
        {
            const double t = (double) i / rate, pitch = pitches[(i / 24000) % 4];
            if (c.input == DelayCase::tone)
                pushed[i] = 0.5f * (float) std::sin (2.0 * M_PI * 440.0 * t);
            else if (c.input == DelayCase::notes)
                pushed[i] = 0.3f * (float) (std::sin (2.0 * M_PI * pitch * t) + 0.5 * std::sin (4.0 * M_PI * pitch * t)) + 0.01f * noise (random);
            else
                pushed[i] = noise (random);
        }

        // Push k leaves at k × 1024 frames' time (in microseconds); its first frame arrives
        // `delay` later, and later still by the gap once the gap is passed.
        std::vector<PushStamp> stamps;
        for (int k = 0; k < pushes; ++k)
            stamps.push_back ({ (std::int64_t) k * 1024, (std::uint64_t) std::llround (1e6 + k * 1024 * 1e6 / rate) });

        // The recording starts when push 0 leaves; frame i of the recording arrives at i's time.
        std::vector<float> recorded ((size_t) pushes * 1024 + 48000, 0.0f);
        for (size_t i = 0; i < pushed.size(); ++i)
        {
            const auto at = (std::int64_t) i + c.delay + (c.gapAt >= 0 && (int) i >= c.gapAt ? c.gapLength : 0);
            if (at >= 0 && at < (std::int64_t) recorded.size())
                recorded[(size_t) at] = c.unrelated ? noise (random) : 0.5f * pushed[i];
        }
        std::vector<VantorOutputRecorder::BlockTime> arrivals;
        for (std::int64_t b = 0; b * blockSize < (std::int64_t) recorded.size(); ++b)
            arrivals.push_back ({ b * blockSize, (std::uint64_t) std::llround (1e6 + (double) (b * blockSize) * 1e6 / rate) });

        const auto measured = measurePushDelay (pushed, recorded, arrivals, stamps, rate);

        if (c.refused != nullptr)
        {
            EXPECT_FALSE (measured.measured) << measured.median << " samples";
            EXPECT_NE (measured.why.find (c.refused), std::string::npos) << measured.why;
            continue;
        }

        ASSERT_TRUE (measured.measured) << measured.why;
        EXPECT_EQ (measured.firstPlayedAt, c.delay);
        EXPECT_NEAR (measured.minimum, c.delay, 1.0);
        EXPECT_NEAR (measured.maximum, c.delay + c.gapLength, 1.0);
        if (c.gapAt >= 0)
        {
            // Each push before the gap has the first delay, each one a second after it the second.
            EXPECT_NEAR (measured.perPush[(size_t) (c.gapAt / 1024 - 1)], c.delay, 1.0);
            EXPECT_NEAR (measured.perPush[(size_t) (c.gapAt / 1024 + 48)], c.delay + c.gapLength, 1.0);
        }
    }
}
