#include "CtlProcess.h"
#include "ExtensionRig.h"
#include "FragilePlugin.h"

#include "VantorCtl.h"
#include "VantorCtlAudioFile.h"
#include "VantorCtlPicture.h"

#include <jack/jack.h>
#include <sndfile.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

using namespace vantor::test;
using json = nlohmann::json;

namespace
{
    // Gives a new path at each call, as the counter goes in front of the name: "1-script.txt",
    // then "2-sine.wav". The process number in the folder keeps parallel runs apart. The folder is
    // created but the file is not, so a path can also stand for a missing file.
    std::string temporaryPath (const std::string& name)
    {
        static int counter = 0;
        const auto dir = std::filesystem::temp_directory_path() / ("vantorctl-test-" + std::to_string (getpid()));
        std::filesystem::create_directories (dir);
        return (dir / (std::to_string (++counter) + "-" + name)).string();
    }

    std::string writeScript (const std::vector<std::string>& lines)
    {
        const auto path = temporaryPath ("script.txt");
        // The stream is closed when the function returns, so the whole script is on disk before a
        // vantorctl is started to read it.
        std::ofstream f (path);
        for (const auto& l : lines)
            f << l << "\n";
        return path;
    }

    /** A sine per channel: amplitude and frequency, left then right. */
    std::string writeStereoSineWav (double rate, double seconds, float leftAmp, double leftHz, float rightAmp, double rightHz)
    {
        // 48000 Hz for 2 seconds gives 96000 frames, the count that the streaming test expects
        // back. Both sines start at zero; at 500 Hz one cycle takes 96 frames.
        const auto n = (size_t) (rate * seconds);
        std::vector<float> left (n), right (n);
        for (size_t i = 0; i < n; ++i)
        {
            left[i] = leftAmp * (float) std::sin (2.0 * M_PI * leftHz * (double) i / rate);
            right[i] = rightAmp * (float) std::sin (2.0 * M_PI * rightHz * (double) i / rate);
        }
        const auto path = temporaryPath ("sine.wav");
        // A failed write is reported here, but the path is still returned, so the caller goes on
        // and fails at its own use of the file.
        EXPECT_EQ (vantorCtlWriteAudioFile (path, left, right, rate), std::nullopt);
        return path;
    }

    // A later match replaces an earlier one, and the result is a null object when no line carries
    // that reply.
    json lastReply (const std::vector<json>& lines, const std::string& name)
    {
        json found;
        for (const auto& l : lines)
            if (l.contains ("reply") && l["reply"] == name)
                found = l;
        return found;
    }

    /** The value of the named parameter in a parameters reply. */
    double parameterValue (const json& reply, const std::string& name)
    {
        for (const auto& p : reply["parameters"])
            if (p["name"] == name)
                return p["value"].get<double>();
        // Normalised values run from 0 to 1, so -1 cannot be taken for one and fails the
        // comparison in the test.
        return -1;
    }
}

//==============================================================================
TEST (VantorCtlText, ScriptLinesSplitLikeAShell)
{
    struct Case { std::string line; std::vector<std::string> words; std::string error; };
    // Quoted parts that touch form one word, so '/it''s' gives /its. A # starts a comment just
    // where a word would start, which keeps a#b whole. An unclosed quote gives back no words at
    // all, not even the `load` before it, so half a line cannot be run.
    const Case cases[] = {
        { "load /a/b.vst3", { "load", "/a/b.vst3" }, "" },
        { "  gain\t-6dB  ", { "gain", "-6dB" }, "" },
        { "load \"/my plugins/x.lv2\"", { "load", "/my plugins/x.lv2" }, "" },
        { "load '/it''s'", { "load", "/its" }, "" },
        { "load /my\\ plugins/x.lv2 # comment", { "load", "/my plugins/x.lv2" }, "" },
        { "output-device a#b", { "output-device", "a#b" }, "" },
        { "# only a comment", {}, "" },
        { "", {}, "" },
        { "load \"unfinished", {}, "unbalanced \"" },
    };

    for (const auto& c : cases)
    {
        std::string error;
        EXPECT_EQ (VantorCtl::splitLine (c.line, error), c.words) << c.line;
        EXPECT_EQ (error, c.error) << c.line;
    }
}

TEST (VantorCtlText, GainsAreLinearOrInDecibels)
{
    struct Case { std::string text; bool ok; float gain; };
    // Decibels become a factor of 10^(dB/20): -6 dB is 10^-0.3, or 0.501187. 0.1 dB would be about
    // 1.012, above the limit of 1, and is refused like 1.5 is.
    const Case cases[] = {
        { "0.5", true, 0.5f }, { "1", true, 1.0f }, { "0", true, 0.0f },
        { "-6dB", true, 0.501187f }, { "-6 dB", true, 0.501187f }, { "0db", true, 1.0f }, { "-200dB", true, 1e-10f },
        { "-0.5", false, 0 }, { "loud", false, 0 }, { "dB", false, 0 }, { "nan", false, 0 }, { "1e999", false, 0 }, { "3x", false, 0 },
        // The output cannot amplify.
        { "+6DB", false, 0 }, { "1.5", false, 0 }, { "1e9", false, 0 }, { "0.1dB", false, 0 },
    };

    for (const auto& c : cases)
    {
        // Starts outside the range, so a parser that reports success without setting the gain
        // fails the comparison.
        float gain = -1;
        EXPECT_EQ (VantorCtl::parseGain (c.text, gain), c.ok) << c.text;
        if (c.ok)
            EXPECT_NEAR (gain, c.gain, 1e-5f) << c.text;
    }
}

TEST (VantorCtlText, PairsAreIndicesOrNames)
{
    // A name gives two neighbouring channels counted from 1, the first of them odd: 7/8 is pair (7
    // - 1) / 2 = 3. So 2/3 and 1/3 are refused, with -1. No text at all means the first pair,
    // while a blank after the number is an error.
    const std::pair<std::string, std::int64_t> cases[] = {
        { "", 0 }, { "0", 0 }, { "3", 3 }, { "1/2", 0 }, { "7/8", 3 },
        { "2/3", -1 }, { "1/3", -1 }, { "-1", -1 }, { "x", -1 }, { "1/2x", -1 }, { "3 ", -1 },
    };

    for (const auto& [text, index] : cases)
        EXPECT_EQ (VantorCtl::parsePair (text), index) << text;
}

TEST (VantorCtlAudioFile, WavFilesOfAnyLayoutBecomeStereoAtTheRateAsked)
{
    // A file with three channels holding 0.1, 0.2 and 0.3, and a mono one holding 0.25.
    struct Case { int channels; double fileRate, targetRate; float left, right; };
    // A target rate of 0 keeps the file's own rate. Of three channels the first two are used and
    // the third is dropped, and a mono file goes to both sides. The last two rows convert the
    // rate, one up and one down.
    const Case cases[] = {
        { 3, 48000, 0, 0.1f, 0.2f },
        { 1, 48000, 0, 0.25f, 0.25f },
        { 1, 44100, 48000, 0.25f, 0.25f },
        { 2, 96000, 48000, 0.1f, 0.2f },
    };

    for (const auto& c : cases)
    {
        const auto path = temporaryPath ("layout.wav");
        {
            SF_INFO info {};
            info.samplerate = (int) c.fileRate;
            info.channels = c.channels;
            info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
            auto* f = sf_open (path.c_str(), SFM_WRITE, &info);
            ASSERT_NE (f, nullptr);
            std::vector<float> frames ((size_t) c.fileRate * (size_t) c.channels);
            // Samples are interleaved, so the remainder picks the channel: with three channels,
            // sample 4 has remainder 1 and gets 0.2. A constant value per channel stays the same
            // at any rate, which lets one expectation serve the converted files too.
            for (size_t i = 0; i < frames.size(); ++i)
                frames[i] = c.channels == 1 ? 0.25f : 0.1f * (float) (i % (size_t) c.channels + 1);
            sf_writef_float (f, frames.data(), (sf_count_t) c.fileRate);
            // Closing completes the header, so it has to come before the file is read back.
            sf_close (f);
        }

        const auto read = vantorCtlReadAudioFile (path, c.targetRate);
        ASSERT_TRUE (read.audio.has_value()) << read.error;
        const auto& a = *read.audio;
        const double rate = c.targetRate > 0 ? c.targetRate : c.fileRate;
        EXPECT_EQ (a.sampleRate, rate);
        EXPECT_EQ (a.fileSampleRate, c.fileRate);
        EXPECT_EQ (a.fileChannels, c.channels);
        EXPECT_NEAR ((double) a.numFrames(), rate, 2.0) << "one second of audio stays one second";
        // Away from the edges, where the rate converter rings.
        for (size_t i = a.numFrames() / 4; i < a.numFrames() * 3 / 4; i += 97)
        {
            // Looks at the middle half in steps of 97 frames: of 48000 frames, those from 12000 up
            // to 36000.
            ASSERT_NEAR (a.left[i], c.left, 1e-3f) << c.channels << " channels at " << c.fileRate;
            ASSERT_NEAR (a.right[i], c.right, 1e-3f) << c.channels << " channels at " << c.fileRate;
        }
    }

    const auto notAudio = temporaryPath ("text.wav");
    // The temporary stream is closed at the end of this statement, so the text is on disk when the
    // reader opens it. The name ends in .wav, so it is the content that must be refused.
    std::ofstream (notAudio) << "not a sound file\n";
    const auto bad = vantorCtlReadAudioFile (notAudio, 0);
    EXPECT_FALSE (bad.audio.has_value());
    // rfind with position 0 can match at the very start only, which makes this a test of the
    // prefix. What follows it is the reason and is left open.
    EXPECT_EQ (bad.error.rfind ("cannot read " + notAudio + ": ", 0), 0u) << bad.error;
}

TEST (VantorCtlAudioFile, TheWriterKeepsEachSampleOfEachChannelUpToTheCountAsked)
{
    // A value of its own for every frame of each channel: a swap, a repeat or a cut shows.
    std::vector<float> left (1000), right (1000);
    for (size_t i = 0; i < left.size(); ++i)
    {
        // Left runs from 0 up to 0.4995 and right from -0.25 down to -0.49975. No value occurs
        // twice, and the signs tell the channels apart.
        left[i] = (float) i / 2000.0f;
        right[i] = -(float) i / 4000.0f - 0.25f;
    }
    const std::vector<float> shortRight (right.begin(), right.begin() + 700);

    // `right` is a reference, so both vectors have to outlive the table. The frames expected are
    // the smallest of the left length, the right length and `count`, where SIZE_MAX sets no limit:
    // 1000, 700 and no limit give 700. The rate 47999.7 must come back as 48000; cutting off the
    // decimals would give 47999.
    struct Case { const char* what; const std::vector<float>& right; size_t count; double rate; size_t frames; double fileRate; };
    const Case cases[] = {
        { "every frame",                 right,      SIZE_MAX, 48000,   1000, 48000 },
        { "the count asked",             right,      300,      44100,   300,  44100 },
        { "no more than the shorter",    shortRight, SIZE_MAX, 48000,   700,  48000 },
        { "a device's rate, rounded",    right,      SIZE_MAX, 47999.7, 1000, 48000 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto path = temporaryPath ("written.wav");
        ASSERT_EQ (vantorCtlWriteAudioFile (path, left, c.right, c.rate, c.count), std::nullopt);

        // Rate 0 reads without conversion, which would change the samples.
        const auto read = vantorCtlReadAudioFile (path, 0);
        ASSERT_TRUE (read.audio.has_value()) << read.error;
        EXPECT_EQ (read.audio->fileChannels, 2);
        EXPECT_EQ (read.audio->fileSampleRate, c.fileRate);
        ASSERT_EQ (read.audio->numFrames(), c.frames);
        for (size_t i = 0; i < c.frames; ++i)
        {
            // Compared exactly, so the file must hold the samples as floats. Storing them as
            // 24-bit integers would round values such as 1/2000 and fail here.
            ASSERT_EQ (read.audio->left[i], left[i]) << "frame " << i;
            ASSERT_EQ (read.audio->right[i], c.right[i]) << "frame " << i;
        }
    }

    // The folder does not exist, so the file cannot be created. The writer returns its error as
    // text and an empty optional when it succeeds.
    const std::string unwritable = "/nonexistent-vantorctl-folder/out.wav";
    const auto failed = vantorCtlWriteAudioFile (unwritable, left, right, 48000);
    ASSERT_TRUE (failed.has_value());
    EXPECT_EQ (failed->rfind ("cannot write " + unwritable + ": ", 0), 0u) << *failed;
}

//==============================================================================
TEST (VantorCtlPicture, AnEditorCountsAsDrawnWhenItsDetailIsSpreadOverItEvenOnOneLargeColour)
{
    const juce::Colour grey (0xff3c3c3c), black (0xff000000);
    auto picture = [] (juce::Colour fill, const std::function<void (juce::Graphics&)>& draw)
    {
        juce::Image image (juce::Image::RGB, 800, 424, false);
        juce::Graphics g (image);
        g.fillAll (fill);
        draw (g);
        return image;
    };
    // Every colour a different one: a busy editor.
    auto busy = [] (juce::Graphics& g, juce::Rectangle<int> area)
    {
        for (int y = area.getY(); y < area.getBottom(); y += 4)
            for (int x = area.getX(); x < area.getRight(); x += 4)
                g.setColour (juce::Colour ((juce::uint8) (x * 7), (juce::uint8) (y * 5), (juce::uint8) (x + y))), g.fillRect (x, y, 4, 4);
    };

    struct Case
    {
        const char* name;
        juce::Image image;
        bool drawn;
    };
    const Case cases[] = {
        { "an unpainted window, one colour", picture (grey, [] (auto&) {}), false },
        { "one colour within a frame", picture (grey, [] (auto& g) { g.setColour (juce::Colours::white); g.drawRect (0, 0, 800, 424); }), false },
        { "painted in a corner only", picture (grey, [&] (auto& g) { busy (g, { 0, 0, 280, 150 }); }), false },
        { "a busy editor", picture (grey, [&] (auto& g) { busy (g, { 0, 0, 800, 424 }); }), true },
        // A spectrum display: a black field under a grid of thin lines and its labels.
        { "a dark display under a grid", picture (black, [] (auto& g)
          {
              g.setColour (juce::Colour (0xff505050));
              for (int x = 20; x < 800; x += 36)
                  g.drawVerticalLine (x, 0.0f, 400.0f);
              for (int y = 12; y < 400; y += 23)
                  for (int x = 0; x < 800; x += 6)
                      g.drawHorizontalLine (y, (float) x, (float) x + 3);
              g.setColour (juce::Colour (0xff303030));
              g.fillRect (0, 400, 800, 24);
          }), true },
    };

    for (const auto& c : cases)
    {
        const auto check = vantorCtlCheckDrawn (c.image, c.image.getBounds());
        EXPECT_EQ (check.drawn, c.drawn) << c.name << ": most common colour " << check.dominantShare << ", cells with detail " << check.detailedCells;
    }
    EXPECT_GT (vantorCtlCheckDrawn (cases[4].image, cases[4].image.getBounds()).dominantShare, 0.8) << "the display is mostly black";

    // Only the editor's area counts: an editor drawn in the middle of an empty scene.
    auto scene = picture (grey, [&] (auto& g) { busy (g, { 300, 150, 200, 100 }); });
    EXPECT_TRUE (vantorCtlCheckDrawn (scene, { 300, 150, 200, 100 }).drawn);
    EXPECT_FALSE (vantorCtlCheckDrawn (scene, scene.getBounds()).drawn);
}

//==============================================================================
TEST (VantorCtlUsage, WrongUsagePrintsTheHelpOfTheCommandAndExitsTwo)
{
    struct Case { std::vector<std::string> args; std::string helpMentions; };
    // An empty `helpMentions` is found in any text. Those rows check the exit code, that something
    // went to standard error and that standard output stayed empty.
    const Case cases[] = {
        { {}, "Subcommands:" },
        { { "frobnicate" }, "Subcommands:" },
        { { "gain" }, "Factor, or decibels" },
        { { "gain", "loud" }, "" },
        { { "mute", "maybe" }, "" },
        { { "output-pair", "2/3" }, "" },
        { { "resize", "0", "100" }, "" },
        { { "state" }, "save" },
        { { "--timeout", "-1", "devices" }, "" },
    };

    for (const auto& c : cases)
    {
        Ctl ctl (c.args);
        EXPECT_EQ (ctl.wait(), 2) << ::testing::PrintToString (c.args);
        const auto lines = ctl.errorLines();
        ASSERT_FALSE (lines.empty());
        std::string all;
        for (const auto& l : lines)
            all += l + "\n";
        EXPECT_NE (all.find (c.helpMentions), std::string::npos) << all;
        EXPECT_TRUE (ctl.out().empty()) << ctl.out();
    }

    // Help that was asked for is a success: it exits with 0 and goes to standard output, where
    // help after wrong usage goes to standard error.
    for (const auto& args : std::vector<std::vector<std::string>> { { "--help" }, { "load", "--help" }, { "state", "save", "--help" } })
    {
        Ctl help (args);
        EXPECT_EQ (help.wait(), 0) << ::testing::PrintToString (args);
        EXPECT_NE (help.out().find ("Usage:"), std::string::npos) << help.out();
    }
}

TEST (VantorCtlUsage, FailuresPrintOneLineAndExitOne)
{
    ExtensionRig rig ({ .connect = false });
    ASSERT_TRUE (rig.ready());
    const auto socket = rig.process->socketPath();

    const auto notAudio = temporaryPath ("notes.wav");
    std::ofstream (notAudio) << "not a sound file\n";
    const auto missing = temporaryPath ("missing.wav");

    struct Case { std::vector<std::string> args; std::string line; };
    // Each `line` is a prefix, so the reason given by a library or the system may vary after it.
    // The last row uses a socket path at which nothing was ever created.
    const Case cases[] = {
        { { "--socket", socket, "stream", missing }, "vantorctl: cannot read " + missing + ":" },
        { { "--socket", socket, "stream", notAudio }, "vantorctl: cannot read " + notAudio + ":" },
        { { "--socket", socket, "state", "apply", missing }, "vantorctl: cannot read " + missing + ": No such file or directory" },
        { { "--socket", socket, "load", "/no/such/plugin.vst3" }, "vantorctl: No suitable plugin format found for: /no/such/plugin.vst3" },
        { { "--socket", socket, "output-device", "No Such Device" }, "vantorctl: " },
        { { "--socket", socket, "output-pair", "9" }, "vantorctl: no output pair 9" },
        { { "--socket", socket, "state", "save", temporaryPath ("none.state") }, "vantorctl: no state to save" },
        { { "--socket", temporaryPath ("nobody.sock"), "devices" }, "vantorctl: cannot connect to " },
    };

    for (const auto& c : cases)
    {
        Ctl ctl (c.args);
        EXPECT_EQ (ctl.wait(), 1) << ::testing::PrintToString (c.args);
        const auto lines = ctl.errorLines();
        // Exactly one line: a second message, or a help text after a plain failure, would fail
        // here.
        ASSERT_EQ (lines.size(), 1u) << ::testing::PrintToString (lines);
        EXPECT_EQ (lines[0].rfind (c.line, 0), 0u) << lines[0];
    }

    // With --json the failure is a reply object carrying the error.
    Ctl json ({ "--json", "--socket", socket, "load", "/no/such/plugin.vst3" });
    EXPECT_EQ (json.wait(), 1);
    // The reply carries the name of the engine call, not the word typed. A missing error reads as
    // an empty string and fails the prefix check with the output shown.
    const auto reply = lastReply (json.jsonLines(), VantorHostEngineXPC::Names::loadPlugin);
    EXPECT_EQ (reply.value ("error", "").rfind ("No suitable plugin format found for: /no/such/plugin.vst3", 0), 0u) << json.out();
}

//==============================================================================
/** The extension on a private JACK server, booted by vantorctl, its output pair recorded. */
struct RecordedExtension
{
    RecordedExtension() : rig (ExtensionRig::Options { .connect = false }), probe (2, 2, 48000 * 40)
    {
        // `patched` stays false, which the tests assert before they go further.
        if (! rig.ready())
            return;

        socket = rig.process->socketPath();
        Ctl boot ({ "--socket", socket, "boot" });
        EXPECT_EQ (boot.wait(), 0);
        EXPECT_EQ (boot.out(), "engine booted\n");
        // Tries again for up to 30 seconds, until both of the engine's output ports can be
        // connected. The second is tried once the first has succeeded, so `patched` means that
        // both channels are recorded.
        patched = waitUntil ([&] { return probe.connectRecorderFrom (0, "vantor-host:out_1") && probe.connectRecorderFrom (1, "vantor-host:out_2"); }, 30000);
    }

    // Members are built in this order and destroyed in reverse, so the probe never outlives the
    // rig.
    ExtensionRig rig;
    JackProbe probe;
    std::string socket;
    bool patched = false;
};

TEST (VantorCtlSession, AScriptStreamsAWavThroughTheEffectAndItsStateSurvivesAReload)
{
    RecordedExtension ext;
    ASSERT_TRUE (ext.patched);

    // The effect's own gain at 0.8 comes in through a state; the output gain halves it again.
    const auto stateIn = temporaryPath ("gain08.state");
    {
        const auto bytes = effectStateWithGain (0.8f);
        ASSERT_FALSE (bytes.empty());
        std::ofstream (stateIn, std::ios::binary).write (reinterpret_cast<const char*> (bytes.data()), (std::streamsize) bytes.size());
    }
    // The channels differ in both level and frequency, so swapped or mixed channels cannot pass
    // the measurements below.
    const auto wav = writeStereoSineWav (48000, 2.0, 0.5f, 500.0, 0.25f, 1000.0);
    const auto stateOut = temporaryPath ("saved.state");

    // The order matters: the engine starts muted, so `mute off` has to come before the stream, and
    // the state is saved before the unload takes the effect away. -6.0206 dB is a factor of 0.5.
    // The two `parameters` lines stand on either side of the second `state apply`, to show the
    // reloaded effect before and after it.
    const auto script = writeScript ({
        "# set up and play",
        "load " + effectVst3,
        "state apply " + stateIn,
        "mute off",
        "gain -6.0206dB",
        "stream " + wav,
        "state save " + stateOut,
        "unload",
        "load " + effectVst3,
        "parameters",
        "state apply " + stateOut,
        "parameters",
    });

    // Recording starts before the script, so the first frames played are in it wherever they fall.
    ext.probe.startRecording();
    Ctl ctl ({ "--json", "--socket", ext.socket, "run", script });
    ASSERT_EQ (ctl.wait(), 0) << ctl.out() << ::testing::PrintToString (ctl.errorLines());
    const auto lines = ctl.jsonLines();

    // The reloaded effect starts at its default and the saved state brings 0.8 back.
    std::vector<json> parameterReplies;
    for (const auto& l : lines)
        if (l.value ("reply", "") == VantorHostEngineXPC::Names::fetchParameters)
            parameterReplies.push_back (l);
    ASSERT_EQ (parameterReplies.size(), 2u) << ctl.out();
    // The 0.5 matters as much as the 0.8 after it: had the reload kept the old value, the second
    // reading would prove nothing about the saved state.
    EXPECT_NEAR (parameterValue (parameterReplies[0], "Gain"), 0.5, 1e-4);
    EXPECT_NEAR (parameterValue (parameterReplies[1], "Gain"), 0.8, 1e-4);

    const auto streamed = lastReply (lines, "stream");
    // 48000 frames a second for 2 seconds.
    EXPECT_EQ (streamed["frames"], 96000);
    EXPECT_EQ (streamed["interrupted"], false);

    // What the output pair played: each channel's sine, scaled by 0.8 × 0.5, in its place.
    const auto recorded = ext.probe.getNumRecorded();
    // One count serves both channels, so the two recordings have the same length and the same
    // frame positions although recording goes on.
    const auto left = ext.probe.recording (0, 0, recorded), right = ext.probe.recording (1, 0, recorded);
    // The left sine peaks at 0.5 × 0.4 = 0.2, so it passes 0.05 about four frames after it begins,
    // which is close enough to take as the start.
    const int start = firstAbove (left, 0.05f);
    ASSERT_GE (start, 0) << "nothing played";
    const int window = 48000;   // one second from the middle of the two
    ASSERT_GE (recorded, start + 48000 + window);
    // Half a second in, up to one and a half: the window stays clear of the start and the end of
    // the file.
    const auto l = std::vector<float> (left.begin() + start + 24000, left.begin() + start + 24000 + window);
    const auto r = std::vector<float> (right.begin() + start + 24000, right.begin() + start + 24000 + window);
    const float scale = 0.8f * 0.5f;
    // The RMS of a sine is its peak divided by the root of 2: 0.2 gives 0.141 on the left and 0.1
    // gives 0.071 on the right, each allowed to be off by 5 % of the peak.
    EXPECT_NEAR (rms (l), scale * 0.5f / std::sqrt (2.0f), 0.05f * scale * 0.5f) << streamed.dump();
    EXPECT_NEAR (rms (r), scale * 0.25f / std::sqrt (2.0f), 0.05f * scale * 0.25f);
    EXPECT_NEAR (frequencyByZeroCrossings (l, 48000), 500.0, 5.0);
    EXPECT_NEAR (frequencyByZeroCrossings (r, 48000), 1000.0, 10.0);

    // It played for as long as the file lasts, and then stopped.
    int end = start;
    // Keeps the last frame above the threshold. The sine passes it in every cycle of 96 frames, so
    // `end` is within a cycle of the real end, and a file cut short or played twice gives the
    // wrong length.
    for (int i = start; i < recorded; ++i)
        if (std::abs (left[(size_t) i]) > 0.05f)
            end = i;
    EXPECT_NEAR ((end - start) / 48000.0, 2.0, 0.1);
}

TEST (VantorCtlSession, ScriptsComeFromStandardInputAndStopAtTheFirstFailure)
{
    RecordedExtension ext;
    ASSERT_TRUE (ext.patched);

    // Without a file name, `run` takes its script from standard input.
    Ctl ctl ({ "--socket", ext.socket, "run" }, "load " + effectVst3 + "\nload /no/such.lv2\nunload\n");
    EXPECT_EQ (ctl.wait(), 1);
    EXPECT_EQ (ctl.out().rfind ("loaded Vantor Test Effect", 0), 0u) << ctl.out();
    EXPECT_EQ (ctl.out().find ("unloaded"), std::string::npos) << "the line after the failure did not run";
    const auto errors = ctl.errorLines();
    ASSERT_EQ (errors.size(), 2u) << ::testing::PrintToString (errors);
    // The first error is that of the load itself, and this second one says where the script
    // stopped. Lines are counted from 1.
    EXPECT_EQ (errors[1], "vantorctl: standard input:2: stopped at: load /no/such.lv2");
}

TEST (VantorCtlSession, ResizePrintsTheSizeTheEditorTook)
{
    RecordedExtension ext;
    ASSERT_TRUE (ext.patched);

    // A resizable editor takes the size; a fixed-size one keeps its own, and says so.
    Ctl ctl ({ "--socket", ext.socket, "run" },
             "load " + effectVst3 + "\nresize 500 380\nload urn:zamaudio:ZamComp\nresize 500 200\n");
    EXPECT_EQ (ctl.wait(), 0) << ::testing::PrintToString (ctl.errorLines());
    // The line break right after the size shows that no "(asked for ...)" was added when the
    // editor took what it was given.
    EXPECT_NE (ctl.out().find ("editor is 500 x 380\n"), std::string::npos) << ctl.out();
    // An editor that keeps its own size is no failure: the script ended with 0, and the line gives
    // both sizes.
    EXPECT_NE (ctl.out().find ("editor is 800 x 107 (asked for 500 x 200)"), std::string::npos) << ctl.out();
}

TEST (VantorCtlSession, AScreenshotOfAnEditorThatIsNotDrawnIsRefused)
{
    // This test has its own JACK server and lets vantorctl start the extension, because a
    // screenshot is refused for an extension that was reached by its socket.
    ScopedJackServer jack;
    ASSERT_TRUE (jack.isRunning());
    const auto shot = temporaryPath ("undrawn.png"), refused = temporaryPath ("refused.png");
    // Files left under the same names by an earlier process would spoil both checks at the end,
    // that one picture is missing and that the other was written.
    std::filesystem::remove (shot);
    std::filesystem::remove (refused);

    // The test synth's editor is one colour from edge to edge, as an unpainted window is.
    Ctl ctl ({ "--extension", VANTOR_EXTENSION_EXECUTABLE, "--extension-log", "/dev/null", "--timeout", "10", "run" },
             "load " + std::string (VANTOR_TEST_SYNTH_VST3) + "\nscreenshot " + shot + " --refused-to " + refused + "\n");
    EXPECT_EQ (ctl.wait (120000), 1);
    const auto errors = ctl.errorLines();
    ASSERT_FALSE (errors.empty());
    EXPECT_NE (errors[0].find ("the plug-in's editor is not drawn (one colour covers 100 % of it); no picture saved; "
                               "what the window showed is in " + refused), std::string::npos)
        << ::testing::PrintToString (errors);
    EXPECT_FALSE (std::filesystem::exists (shot));

    // The refused picture is kept as a PNG.
    std::ifstream kept (refused, std::ios::binary);
    std::string signature (8, '\0');
    // The eight bytes that open every PNG file. If the file is missing, the string keeps its zeros
    // and the comparison fails.
    kept.read (signature.data(), 8);
    EXPECT_EQ (signature, std::string ("\x89PNG\r\n\x1a\n", 8));
}

TEST (VantorCtlSession, LiveCarriesACapturedInputThroughTheExtension)
{
    RecordedExtension ext;
    ASSERT_TRUE (ext.patched);
    // The engine starts muted. The setting lives in the extension, so it still holds for the next
    // vantorctl that connects to it.
    Ctl mute ({ "--socket", ext.socket, "mute", "off" });
    ASSERT_EQ (mute.wait(), 0);

    Ctl live ({ "--json", "--socket", ext.socket, "live", "--seconds", "60" });

    // vantorctl's capture is a JACK client of its own, there once it says it is streaming;
    // feed its first input with a sine.
    ASSERT_TRUE (waitWithoutDispatching ([&]
    {
        // Standard error is read again at each poll, as the line may come at any time within the
        // minute. The 60 seconds given to `live` are just an upper limit, since the test
        // interrupts it when it has measured enough.
        for (const auto& line : live.errorLines())
            if (line.find ("live; Ctrl-C ends") != std::string::npos)
                return true;
        return false;
    }, 60000)) << ::testing::PrintToString (live.errorLines());
    // The digits after the dash tell the capture's client from the engine's own, which is plain
    // "vantor-host" and has the output ports that the probe records.
    const auto capturePorts = ext.probe.portsOf ("vantor-host-[0-9]+", false);
    ASSERT_FALSE (capturePorts.empty()) << "the capture's JACK client is not there";
    ext.probe.setSignal (0, { 0.0f, 0.4f, 440.0 });
    ASSERT_TRUE (ext.probe.connectFeedTo (0, capturePorts.front())) << capturePorts.front();

    ext.probe.startRecording();
    ASSERT_TRUE (ext.probe.waitForSamples (48000));
    // Once the signal is through, one second of it.
    ASSERT_TRUE (waitWithoutDispatching ([&] { return firstAbove (ext.probe.recording (0), 0.1f) >= 0; }, 30000));
    // Taken once the sine has been seen in the recording, so the second measured from here holds
    // none of the silence before it.
    const auto from = ext.probe.getNumRecorded();
    ASSERT_TRUE (ext.probe.waitForSamples (from + 48000));
    const auto left = ext.probe.recording (0, from, 48000), right = ext.probe.recording (1, from, 48000);

    live.interrupt();
    // Ctrl-C is the normal way to end `live`, so it exits with 0 although its 60 seconds were not
    // up.
    EXPECT_EQ (live.wait(), 0);

    // Live blocks reach the extension by socket with no margin: under load one that arrives
    // after the engine's read of that cycle is played as silence, which costs a few crossings.
    EXPECT_NEAR (rms (left), 0.4f / std::sqrt (2.0f), 0.04f);
    EXPECT_LT (rms (right), 1e-3f) << "the second capture channel carries nothing";
    // 22 Hz is 5 % of 440, the room left for blocks that were replaced by silence.
    EXPECT_NEAR (frequencyByZeroCrossings (left, 48000), 440.0, 22.0);
    const auto reply = lastReply (live.jsonLines(), "live");
    EXPECT_EQ (reply["pair"], "1/2") << live.out();
    EXPECT_GT (reply["frames"].get<double>(), 48000);
}

TEST (VantorCtlSession, SetPresetsAndWatchDriveParametersByNameAndAsThePlugInShowsThem)
{
    RecordedExtension ext;
    ASSERT_TRUE (ext.patched);

    // A watcher on the running extension asks for nothing else, so the script's session keeps
    // the extension's notifications (its load results).
    Ctl watch ({ "--json", "--socket", ext.socket, "watch", "--for", "300" });
    // The watcher has to be listening before the script starts, or it could miss the change that
    // the preset makes.
    ASSERT_TRUE (waitWithoutDispatching ([&] { return watch.err().find ("watching parameter changes") != std::string::npos; }, 60000)) << watch.err();

    Ctl ctl ({ "--socket", ext.socket, "run" },
             "load " + std::string (VANTOR_TEST_SYNTH_VST3) + "\npresets\npreset Soft\nset lev 0.5\nset Level 1e9\n");
    // The lines before the last one have taken effect by then, as the output below shows. A number
    // outside 0 to 1 is wrong usage and gives 2, unlike the unknown word in the last part of this
    // test, which gives 1.
    EXPECT_EQ (ctl.wait(), 2) << "the last line is a usage error";
    const auto out = ctl.out();
    EXPECT_NE (out.find ("loaded Vantor Test Synth"), std::string::npos) << out;
    EXPECT_NE (out.find ("Full\nSoft\n"), std::string::npos) << out;
    EXPECT_NE (out.find ("preset loaded: Soft"), std::string::npos) << out;
    EXPECT_NE (out.find ("Level = 0.5"), std::string::npos) << "a unique part of a name is enough: " << out;
    EXPECT_NE (ctl.err().find ("a bare number is the normalised value, from 0 to 1"), std::string::npos) << ctl.err();

    // The watcher heard the preset's level and the set one, with their names.
    ASSERT_TRUE (waitWithoutDispatching ([&]
    {
        // Worked out afresh from everything heard so far, so it does not matter how many other
        // changes come in between. The preset Soft sets Level to 0.25 and the script then sets it
        // to 0.5.
        bool soft = false, half = false;
        for (const auto& line : watch.jsonLines())
            if (line.value ("notification", "") == VantorHostClientXPC::Names::pluginParameterChanged && line.value ("name", "") == "Level")
            {
                soft = soft || std::abs (line.value ("value", -1.0) - 0.25) < 1e-4;
                half = half || std::abs (line.value ("value", -1.0) - 0.5) < 1e-4;
            }
        return soft && half;
    }, 30000)) << watch.out();
    watch.interrupt();
    // Unlike `live`, a watch with a set time counts as interrupted work when it is stopped before
    // its 300 seconds are over.
    EXPECT_EQ (watch.wait(), 130);

    // Values as the plug-in shows them: a choice by its name; a failed lookup says why.
    Ctl effect ({ "--socket", ext.socket, "run" }, "load " + effectVst3 + "\nset Mode swap\nset Gain loud\n");
    EXPECT_EQ (effect.wait(), 1);
    // The choice matches without regard to case. The answer shows the normalised value first and
    // then the plug-in's own name for it.
    EXPECT_NE (effect.out().find ("Mode = 0.5  (Swap)"), std::string::npos) << effect.out();
    EXPECT_NE (effect.err().find ("\"loud\" is not a value of Gain"), std::string::npos) << effect.err();
}

//==============================================================================
namespace
{
    /** The process a vantorctl started (the extension), found by its parent; -1 without one. */
    pid_t childOf (pid_t parent)
    {
        // Entries without a readable stat file are skipped. /proc/self leads to the test process,
        // whose parent is not vantorctl, so the entry that matches has a number for a name.
        for (const auto& entry : std::filesystem::directory_iterator ("/proc"))
        {
            std::ifstream stat (entry.path() / "stat");
            std::string line;
            if (! std::getline (stat, line) || line.rfind (')') == std::string::npos)
                continue;
            // pid (comm) state ppid pgrp ...
            std::istringstream rest (line.substr (line.rfind (')') + 2));
            char state = 0;
            pid_t ppid = 0;
            // Linux keeps 15 characters of a process name, which is why the name is cut off after
            // "ext". The closing bracket is left out of the search.
            if (rest >> state >> ppid && ppid == parent && line.find ("(vantor-host-ext") != std::string::npos)
                return (pid_t) std::stoi (entry.path().filename().string());
        }
        return -1;
    }

    /** Gone, or a zombie nobody waits for any more. */
    bool processGone (pid_t pid)
    {
        std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
        std::string line;
        // No stat file means that the process has ended and has been reaped.
        if (! std::getline (stat, line))
            return true;
        const auto close = line.rfind (')');
        // The state letter stands two places after the last bracket. A zombie has already stopped
        // running, so it counts as gone even if its new parent is slow to reap it.
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    }
}

TEST (VantorCtlSession, CtrlCEndsTheWorkAndTheExtensionWithoutARecovery)
{
    ScopedJackServer jack;
    ASSERT_TRUE (jack.isRunning());
    // Two minutes of sound, far more than passes before Ctrl-C, so the stream cannot end by itself
    // first.
    const auto wav = writeStereoSineWav (48000, 120.0, 0.3f, 440.0, 0.3f, 440.0);

    struct Case
    {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        std::string underWay;   // on standard output or error once the work runs
        int exitCode;
    };
    // Commands made to run until Ctrl-C end with success; interrupted work with 130.
    const Case cases[] = {
        { "stream", { "stream", wav }, "", "streaming ", 130 },
        { "a script", { "run" }, "boot\nsleep 600\n", "engine booted", 130 },
        { "stats --watch", { "stats", "--watch" }, "", "DSP load", 0 },
        { "live", { "live" }, "", "live; Ctrl-C ends", 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto args = c.args;
        args.insert (args.begin(), { "--extension", VANTOR_EXTENSION_EXECUTABLE, "--extension-log", "/dev/null" });
        Ctl ctl (args, c.input);

        // Reads both streams afresh at each call, because some commands announce their work on
        // standard output and others on standard error.
        auto all = [&] { return ctl.out() + ctl.errorText(); };
        ASSERT_TRUE (waitWithoutDispatching ([&] { return all().find (c.underWay) != std::string::npos; }, 120000)) << all();
        // Looked up while vantorctl is still running: once it has exited, the extension would have
        // another parent and could no longer be found this way.
        const auto extension = childOf (ctl.processId());
        ASSERT_GT (extension, 0);
        // In a group of its own the extension does not get the terminal's Ctrl-C, so it is up to
        // vantorctl to end it.
        EXPECT_NE (getpgid (extension), getpgid (ctl.processId())) << "the extension shares the terminal's foreground group";

        ctl.interruptGroup();
        EXPECT_EQ (ctl.wait (60000), c.exitCode) << all();
        // vantorctl ends the extension on purpose here, and must not take that for a crash, which
        // would start a recovery or report a lost connection.
        EXPECT_EQ (all().find ("recovered"), std::string::npos) << all();
        EXPECT_EQ (all().find ("connection to the extension was lost"), std::string::npos) << all();
        // The extension may take a moment longer than vantorctl to end, so its process is polled
        // and not checked once.
        EXPECT_TRUE (waitWithoutDispatching ([&] { return processGone (extension); }, 30000));
    }
}

TEST (VantorCtlSession, StreamAndLiveRefuseAnEngineWithoutARunningOutputDevice)
{
    const auto wav = writeStereoSineWav (48000, 1.0, 0.3f, 440.0, 0.3f, 440.0);
    ScopedNoJackServer noJack;

    struct Case { std::string name; std::vector<std::string> args; std::string input; };
    // The third row fails inside a script, after a line that worked. There the error is followed
    // by the line saying where the script stopped, so the check below searches all the errors and
    // not just the first.
    const Case cases[] = {
        { "stream", { "stream", wav }, "" },
        { "live", { "live", "--seconds", "5" }, "" },
        { "a script's stream, as the demo runs it", { "run" }, "mute off\nstream " + wav + "\n" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto args = c.args;
        args.insert (args.begin(), { "--extension", VANTOR_EXTENSION_EXECUTABLE, "--extension-log", "/dev/null" });
        Ctl ctl (args, c.input);
        EXPECT_EQ (ctl.wait (120000), 1) << ctl.out();
        std::string errors;
        for (const auto& l : ctl.errorLines())
            errors += l + "\n";
        EXPECT_NE (errors.find ("vantorctl: no running output device"), std::string::npos) << errors;
        // "streamed" reports a finished stream, which must not be claimed when there was no device
        // to play it.
        EXPECT_EQ (ctl.out().find ("streamed"), std::string::npos) << ctl.out();
    }
}

TEST (VantorCtlSession, AStreamIntoAMutedOutputSaysSo)
{
    ScopedJackServer jack;
    ASSERT_TRUE (jack.isRunning());
    const auto wav = writeStereoSineWav (48000, 1.0, 0.3f, 440.0, 0.3f, 440.0);

    // The engine starts muted.
    const std::pair<std::string, bool> cases[] = {
        { "stream " + wav + "\n", true },
        { "mute off\nstream " + wav + "\n", false },
        { "mute off\nmute on\nstream " + wav + "\n", true },
    };

    // Each script gets an extension of its own, so the mute setting of one case does not reach the
    // next. The third case shows that the latest setting counts, not whether the output was ever
    // unmuted.
    for (const auto& [script, muted] : cases)
    {
        SCOPED_TRACE (script);
        Ctl ctl ({ "--extension", VANTOR_EXTENSION_EXECUTABLE, "--extension-log", "/dev/null", "run" }, script);
        // Streaming into a muted output still succeeds and still reports "streamed". The note on
        // standard error is the one difference that a user sees.
        EXPECT_EQ (ctl.wait (120000), 0) << ::testing::PrintToString (ctl.errorLines());
        bool said = false;
        for (const auto& l : ctl.errorLines())
            said = said || l.find ("the output is muted") != std::string::npos;
        EXPECT_EQ (said, muted) << ::testing::PrintToString (ctl.errorLines());
        EXPECT_NE (ctl.out().find ("streamed"), std::string::npos) << ctl.out();
    }
}

//==============================================================================
TEST (VantorCtlUsage, MistypedCommandsAndBadNumbersGetAShortReadableError)
{
    struct Case { std::vector<std::string> args; std::string input; std::string line; };
    // Script lines are numbered as they stand in the file, so the comment and the empty line put
    // `monitor` at 3. A word that resembles no command, such as "frobnicate", gets no suggestion.
    // Bad numbers are quoted as they were typed: 1e300 is not written out.
    const Case cases[] = {
        { { "lod", "x" }, "", "vantorctl: unknown command 'lod'; did you mean 'load'?" },
        { { "--json", "stat" }, "", "vantorctl: unknown command 'stat'; did you mean 'stats'?" },
        { { "state", "sav", "x" }, "", "vantorctl: unknown command 'state sav'; did you mean 'state save'?" },
        { { "frobnicate" }, "", "vantorctl: unknown command 'frobnicate'" },
        { { "run" }, "lod x\n", "vantorctl: standard input:1: unknown command 'lod'; did you mean 'load'?" },
        { { "run" }, "# set up\n\nmonitor on\n", "vantorctl: standard input:3: unknown command 'monitor'; did you mean 'monitoring'?" },
        { { "--timeout", "-1", "devices" }, "", "vantorctl: --timeout: expected seconds above 0, at most 1000000, not -1" },
        { { "--timeout", "nan", "devices" }, "", "vantorctl: --timeout: expected seconds above 0, at most 1000000, not nan" },
        { { "--timeout", "1e300", "devices" }, "", "vantorctl: --timeout: expected seconds above 0, at most 1000000, not 1e300" },
        { { "sleep", "-1" }, "", "vantorctl: seconds: expected seconds from 0, at most 1000000, not -1" },
        { { "stream", "x.wav", "--rate", "-5" }, "", "vantorctl: --rate: expected a rate in Hz above 0, at most 1000000, not -5" },
        { { "gain", "1e9" }, "", "vantorctl: not a gain: 1e9 (a factor from 0 to 1 such as 0.5, or decibels up to 0 dB such as -6dB)" },
        { { "gain", "+6dB" }, "", "vantorctl: not a gain: +6dB (a factor from 0 to 1 such as 0.5, or decibels up to 0 dB such as -6dB)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::PrintToString (c.args) + " " + c.input);
        Ctl ctl (c.args, c.input);
        EXPECT_EQ (ctl.wait(), 2);
        const auto lines = ctl.errorLines();
        ASSERT_FALSE (lines.empty());
        // The first line is compared whole, so the wording is fixed by this table. Help may follow
        // it on the lines after.
        EXPECT_EQ (lines[0], c.line);
        EXPECT_TRUE (ctl.out().empty()) << ctl.out();
    }
}

TEST (VantorCtlUsage, TheHelpDescribesScriptsAndTheGainRange)
{
    struct Case { std::vector<std::string> args; std::vector<std::string> mentions; };
    const Case cases[] = {
        { { "run", "--help" }, { "one command per line", "# starts a comment", "quotes", "stops at the first line that fails" } },
        { { "gain", "--help" }, { "0 to 1", "0 dB" } },
    };

    for (const auto& c : cases)
    {
        Ctl help (c.args);
        EXPECT_EQ (help.wait(), 0);
        // Each phrase has to stand unbroken in the help, so a line break placed between its words
        // fails the test even if the text is the same.
        for (const auto& m : c.mentions)
            EXPECT_NE (help.out().find (m), std::string::npos) << m << " in\n" << help.out();
    }
}

TEST (VantorCtlSession, ALoadThatTakesOverASecondShowsItsProgress)
{
    ScopedNoDisplay noDisplay;
    ScopedJackServer jack;
    ASSERT_TRUE (jack.isRunning());

    // Each instance of the fragile plug-in takes three seconds to make.
    Ctl ctl ({ "--extension", VANTOR_EXTENSION_EXECUTABLE, "--extension-log", "/dev/null", "load", fragileVst3 }, {},
             { "VANTOR_TEST_FRAGILE_ON_LOAD=slow" });
    EXPECT_EQ (ctl.wait (120000), 0) << ::testing::PrintToString (ctl.errorLines());
    EXPECT_EQ (ctl.out().rfind ("loaded Vantor Test Fragile", 0), 0u) << ctl.out();
    const auto errors = ctl.errorText();
    // The load takes at least three seconds, so the lines for the first and the second are sure to
    // come. A line for 3 s would depend on how fast the rest of the load is, so none is expected.
    // The line break after each shows that they are separate lines and do not overwrite each
    // other.
    EXPECT_NE (errors.find ("loading VantorTestFragile.vst3\u2026 1 s\n"), std::string::npos) << errors;
    EXPECT_NE (errors.find ("loading VantorTestFragile.vst3\u2026 2 s\n"), std::string::npos) << errors;
}
