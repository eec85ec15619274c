// The minimal-host example, built against the installed client library (build-kit.sh), run as
// a host developer runs it: it starts the real extension (named by VANTOR_HOST_EXTENSION) on a
// private JACK server, loads the test effect (gain 0.5) and streams a WAV file through the
// paced pusher, while this test records the extension's output pair.

#include "JackProbe.h"
#include "JackServer.h"

#include "VantorCtlAudioFile.h"
#include "VantorSpawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace vantor::test;

namespace
{
    const std::string findPackageBuild = VANTOR_KIT_DIR "/example-cmake/minimal-host";
    const std::string pkgConfigBuild = VANTOR_KIT_DIR "/example-pkgconfig/minimal-host";

    std::filesystem::path scratch (const std::string& name)
    {
        const auto dir = std::filesystem::temp_directory_path() / ("vantor-kit-" + std::to_string (getpid()));
        std::filesystem::create_directories (dir);
        return dir / name;
    }

    /** A stereo WAV of f (t) at rate for seconds. */
    template <typename Signal>
    std::string writeWav (const std::string& name, double rate, double seconds, Signal f)
    {
        std::vector<float> s ((std::size_t) (rate * seconds));
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = f ((double) i / rate);
        const auto path = scratch (name).string();
        EXPECT_EQ (vantorCtlWriteAudioFile (path, s, s, rate), std::nullopt);
        return path;
    }

    struct Run
    {
        int exitCode = -1;
        std::string output;
        std::vector<float> left, right;
        int xruns = 0;         // cycles the server missed while the run was recorded
        std::string failure;   // why the run could not be watched
    };

    /** Runs the example with args, recording the extension's first output pair from the
        moment its ports appear until the example has ended. */
    Run runExample (const std::string& program, std::vector<std::string> args)
    {
        Run run;
        JackProbe probe (0, 2, 48000 * 60);
        if (! probe.isOpen())
            return run.failure = "no JACK probe", run;

        const auto log = scratch ("example.log").string();
        std::filesystem::remove (log);
        VantorSpawn spawn;
        spawn.arguments = std::move (args);
        spawn.arguments.insert (spawn.arguments.begin(), program);
        spawn.environment = { std::string ("VANTOR_HOST_EXTENSION=") + VANTOR_EXTENSION_EXECUTABLE };
        const int logFd = open (log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (logFd < 0)
            return run.failure = "cannot open " + log, run;
        spawn.standardOutput = spawn.standardError = logFd;
        const auto started = spawn.start();
        close (logFd);
        const pid_t pid = started.pid;
        if (pid < 0)
            return run.failure = started.error, run;

        auto ended = [&] (bool block)
        {
            int status = 0;
            if (waitpid (pid, &status, block ? 0 : WNOHANG) != pid)
                return false;
            run.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
            return true;
        };

        // The engine opens its device, then reopens it on the remote input (new ports), and
        // plays nothing before the example pushes. The recorder is patched as soon as ports
        // are there and again whenever its connections are gone, and records from the first.
        // (The client's own view of its connections may lag behind the server's, so the
        // connections are also asked for again every 20 ms.)
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (180);
        auto nextCheck = std::chrono::steady_clock::now();
        bool connected = false, done = false;
        while (! (done = ended (false)) && std::chrono::steady_clock::now() < until)
        {
            const bool check = ! (probe.recorderConnected (0) && probe.recorderConnected (1)) || std::chrono::steady_clock::now() >= nextCheck;
            if (check && probe.connectRecorderFrom (0, "vantor-host:out_1") && probe.connectRecorderFrom (1, "vantor-host:out_2")
                && ! connected)
            {
                probe.startRecording();
                connected = true;
            }
            if (check)
                nextCheck = std::chrono::steady_clock::now() + std::chrono::milliseconds (20);
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        if (! done)
        {
            kill (pid, SIGKILL);
            ended (true);
            run.failure = "the example did not end within 180 s";
        }
        else if (! connected)
            run.failure = "the extension's output ports never appeared";

        std::ifstream in (log);
        std::stringstream text;
        text << in.rdbuf();
        run.output = text.str();
        run.left = probe.recording (0);
        run.right = probe.recording (1);
        run.xruns = probe.xruns();
        return run;
    }

    /** First and one past the last sample above threshold; (0, 0) when none is. */
    std::pair<std::size_t, std::size_t> audibleSpan (const std::vector<float>& s, float threshold)
    {
        std::size_t first = s.size(), last = 0;
        for (std::size_t i = 0; i < s.size(); ++i)
            if (std::abs (s[i]) > threshold)
            {
                first = std::min (first, i);
                last = i + 1;
            }
        return first < last ? std::pair { first, last } : std::pair<std::size_t, std::size_t> { 0, 0 };
    }

    std::size_t countAbove (const std::vector<float>& s, float threshold)
    {
        std::size_t n = 0;
        for (auto x : s)
            n += std::abs (x) > threshold ? 1 : 0;
        return n;
    }

    double rmsOf (const std::vector<float>& s, std::size_t start, std::size_t count)
    {
        double sum = 0;
        for (std::size_t i = start; i < start + count && i < s.size(); ++i)
            sum += (double) s[i] * s[i];
        return std::sqrt (sum / (double) count);
    }

    /** The first index at or after from where count samples follow without a gap (32 samples
        in a row below threshold), as padding leaves when a push came late; -1 when none. */
    long gaplessWindow (const std::vector<float>& s, std::size_t from, std::size_t count, float threshold = 0.01f)
    {
        std::size_t run = 0, start = from;
        for (std::size_t i = from; i < s.size(); ++i)
        {
            run = std::abs (s[i]) < threshold ? run + 1 : 0;
            if (run >= 32)
                start = i + 1;
            else if (i + 1 - start >= count)
                return (long) start;
        }
        return -1;
    }

    /** The totals the example prints at the end: "dropped D, padded P". */
    std::pair<long, long> droppedAndPadded (const std::string& output)
    {
        const auto at = output.rfind ("; dropped ");
        if (at == std::string::npos)
            return { -1, -1 };
        long d = -1, p = -1;
        std::sscanf (output.c_str() + at, "; dropped %ld, padded %ld", &d, &p);
        return { d, p };
    }

    constexpr double pi = 3.14159265358979323846;
}

//==============================================================================
struct KitBuild
{
    const char* name;
    std::string program;
};

void PrintTo (const KitBuild& b, std::ostream* os) { *os << b.name; }

class KitLevel : public ::testing::TestWithParam<KitBuild> {};

TEST_P (KitLevel, TheExamplePlaysTheWavThroughTheTestEffectAtHalfItsLevel)
{
    ScopedJackServer jack;
    ASSERT_TRUE (jack.isRunning());

    const auto wav = writeWav ("level.wav", 48000, 2.0, [] (double t) { return (float) (0.5 * std::sin (2 * pi * 440 * t)); });
    auto run = runExample (GetParam().program, { VANTOR_TEST_EFFECT_VST3, wav });
    ASSERT_EQ (run.failure, "") << run.output;
    ASSERT_EQ (run.exitCode, 0) << run.output;

    // What the example's steps printed: the load, the parameters, the state, the stream.
    EXPECT_NE (run.output.find ("loaded Vantor Test Effect"), std::string::npos) << run.output;
    EXPECT_NE (run.output.find ("parameter Gain = "), std::string::npos) << run.output;
    EXPECT_NE (run.output.find ("state: "), std::string::npos) << run.output;
    EXPECT_NE (run.output.find ("dropped 0,"), std::string::npos) << run.output;
    EXPECT_NE (run.output.find ("the extension exited with code 0"), std::string::npos) << run.output;

    const auto [first, last] = audibleSpan (run.left, 0.01f);
    ASSERT_GT (last - first, 48000u) << "less than a second of the two was heard\n" << run.output;

    // Input RMS 0.5 / sqrt 2, through a gain of 0.5; measured over half a second without a
    // gap (a late push leaves one, and the example reports it).
    const double expected = 0.5 * 0.5 / std::sqrt (2.0);
    const auto window = gaplessWindow (run.left, first + 4800, 24000);
    ASSERT_GE (window, 0) << "no half second without a gap\n" << run.output;
    EXPECT_NEAR (rmsOf (run.left, (std::size_t) window, 24000), expected, 0.05 * expected) << run.output;
    EXPECT_NEAR (rmsOf (run.right, (std::size_t) window, 24000), expected, 0.05 * expected) << run.output;
}

INSTANTIATE_TEST_SUITE_P (Builds, KitLevel,
                          ::testing::Values (KitBuild { "FindPackage", findPackageBuild }, KitBuild { "PkgConfig", pkgConfigBuild }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (Kit, AWholeFileHandedToThePusherAtOnceLosesNoFrame)
{
    ScopedJackServer jack;
    ASSERT_TRUE (jack.isRunning());

    // Never near zero, so every frame that plays is counted, and silence padded in between is not.
    constexpr double seconds = 2.0;
    const auto wav = writeWav ("burst.wav", 48000, seconds, [] (double t) { return (float) (0.4 + 0.1 * std::sin (2 * pi * 100 * t)); });
    auto run = runExample (findPackageBuild, { "--burst", VANTOR_TEST_EFFECT_VST3, wav });
    ASSERT_EQ (run.failure, "") << run.output;
    ASSERT_EQ (run.exitCode, 0) << run.output;
    ASSERT_FALSE (run.left.empty());
    ASSERT_LT (std::abs (run.left.front()), 0.01f) << "the recording started after the stream had begun; first audible at "
                                                    << audibleSpan (run.left, 0.1f).first << " of " << run.left.size() << "\n" << run.output;

    EXPECT_NE (run.output.find ("dropped 0,"), std::string::npos) << run.output;
    // Silence padded in for a late push is told as a loss too; only a dropped frame is lost.
    EXPECT_EQ (run.output.find ("loss: the extension dropped"), run.output.find ("loss: the extension dropped 0 ")) << run.output;
    EXPECT_EQ (run.output.find ("request failed"), std::string::npos) << run.output;

    // Through the gain of 0.5 every frame is at least 0.15 (the engine fades the first
    // milliseconds in), so the span heard is the frames played plus the silence padded in
    // between for late pushes, which the example reports, and a period of silence for each
    // cycle the server missed on a loaded machine.
    const auto [dropped, padded] = droppedAndPadded (run.output);
    ASSERT_EQ (dropped, 0) << run.output;
    ASSERT_GE (padded, 0) << run.output;
    const auto expected = (long) (48000 * seconds);
    for (const auto* channel : { &run.left, &run.right })
    {
        const auto [first, last] = audibleSpan (*channel, 0.01f);
        EXPECT_NEAR ((long) (last - first) - padded, expected, 4 + 256 * run.xruns) << run.xruns << " xruns\n" << run.output;
        EXPECT_GE ((long) countAbove (*channel, 0.1f), expected - 256) << run.output;
    }
}

TEST (Kit, AWavAt44100HzPlaysAtItsPitchOnA48000HzServer)
{
    ScopedJackServer jack;   // 48 kHz
    ASSERT_TRUE (jack.isRunning());

    constexpr double seconds = 2.0, tone = 1000.0;
    const auto wav = writeWav ("pitch.wav", 44100, seconds, [] (double t) { return (float) (0.5 * std::sin (2 * pi * tone * t)); });
    auto run = runExample (findPackageBuild, { VANTOR_TEST_EFFECT_VST3, wav });
    ASSERT_EQ (run.failure, "") << run.output;
    ASSERT_EQ (run.exitCode, 0) << run.output;
    EXPECT_NE (run.output.find ("at 48000 Hz from 88200 at 44100 Hz"), std::string::npos) << run.output;

    const auto [first, last] = audibleSpan (run.left, 0.05f);
    const auto [dropped, padded] = droppedAndPadded (run.output);
    ASSERT_EQ (dropped, 0) << run.output;
    ASSERT_GE (padded, 0) << run.output;

    // Played unconverted, the file would last 1.84 s and sound at 1088 Hz. Silence padded in
    // for late pushes lengthens what is heard; the example reports it.
    EXPECT_NEAR ((double) (last - first - (std::size_t) padded) / 48000.0, seconds, 0.01 * seconds) << run.output;
    const auto window = gaplessWindow (run.left, first + 4800, 24000);
    ASSERT_GE (window, 0) << "no half second without a gap\n" << run.output;
    EXPECT_NEAR (frequencyByZeroCrossings (run.left, 48000.0, (int) window, 24000), tone, 0.01 * tone) << run.output;
}
