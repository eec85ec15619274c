/*  Whole-system figures, each against a baseline measured in the same run:

    - start of the extension to engineBooted (and to a plug-in playing), against starting jalv
      with the same LV2 plug-in on the same JACK server;
    - CPU time per second of audio while hosting that plug-in and streaming to it, and the idle
      memory, against jalv hosting it with JACK feeding it the same signal; idle CPU without a
      plug-in (headless, and with the scene shown) against jalv idle;
    - a load request to its load notification, against a direct in-process load of the file;
    - a request's round trip to the extension process, against a raw socket round trip, and
      beside a peer that floods it with requests, against the same without the flood;
    - the delay from push to output over a minute of streaming, against the device block, steady
      and with three pushes held up (both plotted to a PNG);
    - recovery from a plug-in crash to the signal playing again, against a cold start.

    Rows go to the CSV named by VANTOR_BENCH_CSV (with the other benchmarks' ratios), the plot
    beside it. `vantor_bench_system --table FILE` prints a CSV as the report's table.
    Runs on the JACK server JACK_DEFAULT_SERVER names; it must be asynchronous, since a
    crashing extension stalls a synchronous server's graph.
*/

#include "BenchTable.h"
#include "DirectLoader.h"
#include "ScopedNoDisplay.h"

#include "VantorCtlRecord.h"
#include "VantorCtlSession.h"
#include "VantorCtlStream.h"
#include "VantorHostSession.h"
#include "VantorPacedPusher.h"
#include "VantorRemoteAudioFrame.h"
#include "VantorSpawn.h"
#include "VantorWire.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>
#include <juce_graphics/juce_graphics.h>
#include <jack/jack.h>

#include <algorithm>
#include <numeric>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <iostream>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace VantorCtl;

namespace
{
    using Clock = std::chrono::steady_clock;
    using vantor::bench::Row;

    // The extension and jalv are both given this URI, so the two sides of a comparison run the
    // same plug-in.
    const std::string lv2Plugin = "http://drobilla.net/plugins/mda/Overdrive";
    constexpr double pushRate = 48000.0;

    // The steady clock does not follow changes to the system's time, so setting the clock during a
    // run cannot distort an interval.
    double secondsSince (Clock::time_point t) { return std::chrono::duration<double> (Clock::now() - t).count(); }

    // Takes its list by value, so sorting leaves the caller's order alone. An even count gives the
    // upper of the two middle values: ten timings give index 5, the sixth smallest. An empty list
    // gives 0.
    double median (std::vector<double> v)
    {
        if (v.empty())
            return 0;
        std::sort (v.begin(), v.end());
        return v[v.size() / 2];
    }

    // Standard error keeps these remarks apart from the table, which printRows writes to standard
    // output.
    void note (const std::string& text) { std::cerr << "  " << text << std::endl; }

    //==============================================================================
    /** The extension's notifications, waited for. */
    class Notes : public VantorHostClientXPC
    {
    public:
        void engineBooted() override { bump (booted); }
        void loadCompletedWithName (std::optional<std::string>, double, double, bool, double, double, double, double,
                                    std::optional<std::string> error) override
        {
            // The count and the error change under one lock, so a waiter that sees the new count
            // also sees the error that belongs to it. The next load overwrites the error, so read
            // it before asking for another.
            const std::lock_guard l (lock);
            ++loads;
            lastError = error;
            changed.notify_all();
        }
        void editorSizeChangedWithWidth (double, double) override {}
        void deviceListChanged() override {}

        // Waits for a total, not for the next event: a notification that came before this call
        // already counts, so none is lost between a request and the wait for it.
        bool waitForBoots (int n, double seconds = 60) { return waitFor ([&] { return booted >= n; }, seconds); }
        bool waitForLoads (int n, double seconds = 60) { return waitFor ([&] { return loads >= n; }, seconds); }
        int loadCount() { const std::lock_guard l (lock); return loads; }
        std::optional<std::string> error() { const std::lock_guard l (lock); return lastError; }

    private:
        void bump (int& counter)
        {
            const std::lock_guard l (lock);
            ++counter;
            changed.notify_all();
        }

        // The predicate runs with the mutex held, before the first sleep and after each wake-up.
        // It must read the counters directly: calling loadCount() or error() from it would lock
        // the same non-recursive mutex twice. The result is false when the time runs out first.
        template <typename Pred>
        bool waitFor (Pred p, double seconds)
        {
            std::unique_lock l (lock);
            return changed.wait_for (l, std::chrono::duration<double> (seconds), p);
        }

        std::mutex lock;
        std::condition_variable changed;
        int booted = 0, loads = 0;
        std::optional<std::string> lastError;
    };

    struct Extension
    {
        enum class Pushes { shared, messages };

        explicit Extension (bool recover = false, Pushes pushes = Pushes::shared)
        {
            VantorHostSession::Options options;
            options.sharedInput = pushes == Pushes::shared;
            options.launch.executable = VANTOR_EXTENSION_EXECUTABLE;
            options.launch.logPath = "/dev/null";
            options.notifications = notes;
            options.recover = recover;
            // Repeated crashes are on purpose here, not a plug-in failing.
            options.quickCrashWindow = std::chrono::milliseconds (1);
            options.onRecovery = [this] (const VantorRecoveryReport& r) { recoverySeconds = r.recoverySeconds; };
            auto started = VantorHostSession::start (std::move (options));
            session = std::move (started.session);
            error = started.error;
        }

        bool bootAndWait()
        {
            // True means the engine has reported its boot, not just that the boot request was
            // answered. The null test comes first because a failed start may leave no session.
            return session != nullptr && session->boot().ok() && notes->waitForBoots (1);
        }

        bool load (const std::string& plugin)
        {
            // Read before the request, since the notification may arrive before loadPlugin
            // returns. A refused request, 60 s without a notification and a notification with an
            // error each leave their own text in error; the comma in those returns assigns the
            // text and then yields false.
            const auto before = notes->loadCount();
            const auto sent = session->loadPlugin (plugin);
            if (! sent.ok())
                return error = "the load request failed: " + sent.error, false;
            if (! notes->waitForLoads (before + 1))
                return error = "no load notification came", false;
            if (notes->error().has_value())
                return error = "the load failed: " + *notes->error(), false;
            return true;
        }

        // Declared before the session, so the session is destroyed first and its notifications
        // have a target until then.
        std::shared_ptr<Notes> notes = std::make_shared<Notes>();
        std::unique_ptr<VantorHostSession> session;
        std::string error;
        // Written by the recovery callback and read by the measuring thread with no lock between
        // them, hence atomic. It stays 0 until a recovery has been reported.
        std::atomic<double> recoverySeconds { 0 };
    };

    //==============================================================================
    struct ProcFigures
    {
        static double cpuSeconds (pid_t pid) { return cpuSecondsIn ("/proc/" + std::to_string (pid) + "/stat"); }

        /** User and system time from a /proc stat file (of a process or of one thread). */
        static double cpuSecondsIn (const std::string& statFile)
        {
            std::ifstream in (statFile);
            std::string all ((std::istreambuf_iterator<char> (in)), {});
            // The process name stands in parentheses and may itself hold spaces or a closing
            // parenthesis, so the last one in the text marks its end. Skipping two characters, the
            // parenthesis and a space, lands on field 3.
            const auto close = all.rfind (')');
            if (close == std::string::npos)
                return -1;
            std::istringstream fields (all.substr (close + 2));
            std::string f;
            double utime = 0, stime = 0;
            // Fields after the name start at 3 (state); utime and stime are 14 and 15.
            for (int i = 3; i <= 15 && fields >> f; ++i)
            {
                if (i == 14) utime = std::stod (f);
                if (i == 15) stime = std::stod (f);
            }
            // Turns clock ticks into seconds: at 100 ticks a second, a utime of 150 and an stime
            // of 50 give 2.0 s.
            return (utime + stime) / (double) sysconf (_SC_CLK_TCK);
        }

        // The kernel gives this figure in kB, and stod skips the blanks before the number and
        // stops at the unit: 204800 kB gives 200 MiB. The result is -1 when the file cannot be
        // read or has no such line, as after the process has gone.
        static double rssMiB (pid_t pid)
        {
            std::ifstream in ("/proc/" + std::to_string (pid) + "/status");
            std::string line;
            while (std::getline (in, line))
                if (line.rfind ("VmRSS:", 0) == 0)
                    return std::stod (line.substr (6)) / 1024.0;
            return -1;
        }
    };

    //==============================================================================
    /** jalv, Debian's LV2 host, as the baseline: it runs while its standard input stays open. */
    class Jalv
    {
    public:
        /** A JACK client name of its own each time: one that is closing may still hold the last. */
        explicit Jalv (const std::string& uri, std::vector<std::string> options = {}, const char* program = "jalv")
            : name ("vantor-bench-jalv-" + std::to_string (++count)), gui (std::string (program) != "jalv")
        {
            // Close-on-exec keeps the write end out of other programs started while jalv runs; a
            // copy there would hold jalv's input open after the destructor has closed ours. If the
            // pipe fails, child stays -1 and the destructor has nothing to end.
            int in[2];
            if (pipe2 (in, O_CLOEXEC) != 0)
                return;
            VantorSpawn spawn;
            // With -x jalv takes the given name exactly or gives up. The callers build port names
            // from it, so a changed name would leave them waiting for ports that do not exist.
            spawn.arguments = { program, "-x", "-n", name };
            spawn.arguments.insert (spawn.arguments.end(), options.begin(), options.end());
            spawn.arguments.push_back (uri);
            spawn.standardInput = in[0];
            spawn.standardOutput = spawn.standardError = VantorSpawn::nowhere;
            child = spawn.start().pid;
            // The child has its own copy of the read end. The parent keeps the write end alone,
            // and closing that is what tells jalv to quit.
            close (in[0]);
            stdinWrite = in[1];
        }

        // Asks first and forces later: after the input is closed, or SIGTERM sent, it looks 300
        // times at 10 ms intervals, about 3 s, and then sends SIGKILL. Either way waitpid collects
        // the child, which would otherwise remain as a zombie.
        ~Jalv()
        {
            if (stdinWrite >= 0)
                close (stdinWrite);
            if (child <= 0)
                return;
            // The toolkit's jalv reads no standard input: it ends on SIGTERM.
            if (gui)
                kill (child, SIGTERM);
            for (int i = 0; i < 300; ++i)
            {
                if (waitpid (child, nullptr, WNOHANG) == child)
                    return;
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
            }
            kill (child, SIGKILL);
            waitpid (child, nullptr, 0);
        }

        pid_t pid() const { return child; }
        std::string port (const char* symbol) const { return name + ":" + symbol; }
        const std::string name;

    private:
        static inline int count = 0;
        const bool gui;
        pid_t child = -1;
        int stdinWrite = -1;
    };

    //==============================================================================
    /** Our JACK client: feeds a signal to other clients' inputs, and watches one output for
        the time (JACK's clock) at which it first played loudly after being armed. */
    class BenchJack
    {
    public:
        BenchJack()
        {
            jack_status_t status {};
            // With this option a missing server makes the open fail instead of starting one. The
            // client then stays null, isOpen() is false and main stops before the first step.
            client = jack_client_open ("vantor-bench-system", JackNoStartServer, &status);
            if (client == nullptr)
                return;
            feeds[0] = jack_port_register (client, "feed_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
            feeds[1] = jack_port_register (client, "feed_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
            watch = jack_port_register (client, "watch", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
            // The ports are registered and the callback set before activation, because process
            // uses the ports without checking them and may run as soon as the client is active.
            jack_set_process_callback (client, process, this);
            jack_activate (client);
        }

        ~BenchJack()
        {
            if (client != nullptr)
                jack_client_close (client);
        }

        bool isOpen() const { return client != nullptr; }
        jack_client_t* handle() const { return client; }
        jack_time_t now() const { return jack_get_time(); }

        void feed (bool on) { feeding = on; }
        /** True once both are patched (also when they were already). */
        bool connectFeedsTo (const std::string& clientName, const char* left = "left_in", const char* right = "right_in")
        {
            // Callers repeat this until the other client's ports exist. One try may patch the left
            // port and fail on the right; on the next try the left answers EEXIST, which has to
            // count as success or the pair would never be complete.
            auto patch = [&] (int feed, const std::string& port)
            {
                const auto r = jack_connect (client, jack_port_name (feeds[feed]), (clientName + ":" + port).c_str());
                return r == 0 || r == EEXIST;
            };
            return patch (0, left) && patch (1, right);
        }

        /** Patches a client's first two audio outputs to the playback ports, as the extension's
            are: where a client sits in the server's graph changes what its cycle costs. */
        bool connectOutputsToPlayback (const std::string& clientName)
        {
            int connected = 0;
            if (const char** names = jack_get_ports (client, ("^" + clientName + ":").c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput))
            {
                for (int i = 0; names[i] != nullptr && i < 2; ++i)
                {
                    const auto playback = "system:playback_" + std::to_string (i + 1);
                    const auto r = jack_connect (client, names[i], playback.c_str());
                    connected += (r == 0 || r == EEXIST) ? 1 : 0;
                }
                jack_free (names);
            }
            return connected > 0;
        }

        /** Patches the watch to every extension's first output (a restarted one may have a new name). */
        void patchWatchToExtensions()
        {
            // The pattern ends at out_1, so out_10 does not match. The result is null when no port
            // matches, and otherwise an array that the caller must release with jack_free. Callers
            // repeat this while they wait, so ports that are already patched are passed over.
            if (const char** names = jack_get_ports (client, "^vantor-host[^:]*:out_1$", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput))
            {
                for (auto** n = names; *n != nullptr; ++n)
                    if (! jack_port_connected_to (watch, *n))
                        jack_connect (client, *n, jack_port_name (watch));
                jack_free (names);
            }
        }

        // The order matters. If armed were set first, the callback could store a time that this
        // line then wiped, and with armed cleared again the waiter would see 0 until it gave up.
        void arm() { loudAt = 0; armed = true; }
        jack_time_t loudTime() const { return loudAt.load(); }

    private:
        // Runs on JACK's real-time thread, so it must not lock, allocate or wait. It shares its
        // state with the other threads through the atomics; phase needs none because nothing else
        // touches it once the client is active.
        static int process (jack_nframes_t n, void* self)
        {
            auto& b = *static_cast<BenchJack*> (self);
            for (int c = 0; c < 2; ++c)
            {
                auto* out = static_cast<float*> (jack_port_get_buffer (b.feeds[c], n));
                for (jack_nframes_t i = 0; i < n; ++i)
                    out[i] = b.feeding ? 0.3f * (float) std::sin (b.phase + 2.0 * M_PI * 220.0 * i / 48000.0) : 0.0f;
            }
            // The phase moves on by the whole block, also while the feed is silent, so that blocks
            // join without a jump. Wrapping keeps it small: 256 frames add about 7.37 radians,
            // which leaves 1.09 after a full turn.
            b.phase = std::fmod (b.phase + 2.0 * M_PI * 220.0 * n / 48000.0, 2.0 * M_PI);

            if (b.armed)
            {
                const auto* in = static_cast<const float*> (jack_port_get_buffer (b.watch, n));
                float peak = 0;
                for (jack_nframes_t i = 0; i < n; ++i)
                    peak = std::max (peak, std::abs (in[i]));
                // The threshold lies well above silence and well below the 0.3 amplitude of the
                // pushed tone.
                if (peak > 0.05f)
                {
                    // This is the time at which the current cycle began, so the result is exact to
                    // one JACK block. It is stored before armed is cleared, and a non-zero loudAt
                    // is what the waiters look for.
                    b.loudAt = jack_frames_to_time (b.client, jack_last_frame_time (b.client));
                    b.armed = false;
                }
            }
            return 0;
        }

        jack_client_t* client = nullptr;
        jack_port_t* feeds[2] {};
        jack_port_t* watch = nullptr;
        std::atomic<bool> feeding { false }, armed { false };
        std::atomic<jack_time_t> loudAt { 0 };
        double phase = 0;
    };

    /** Pushes a sine at real-time pace, in 480-frame pushes, until stopped. */
    class Pusher
    {
    public:
        // Keeps a reference to the session, so a Pusher has to be declared after the Extension
        // that owns it; it is then destroyed, and its thread joined, while the session still
        // exists.
        Pusher (VantorHostSession& s, float amplitude) : session (s)
        {
            thread = std::thread ([this, amplitude]
            {
                std::vector<float> left (480), right (480);
                double phase = 0;
                auto next = Clock::now();
                while (running)
                {
                    // The phase is not reset between pushes, so the tone runs on from one to the
                    // next without a click.
                    for (size_t i = 0; i < left.size(); ++i, phase += 2.0 * M_PI * 220.0 / pushRate)
                        left[i] = right[i] = amplitude * (float) std::sin (phase);
                    if (spiking.load())
                        left[0] = 1.0f;
                    session.pushAudioInput (VantorRemoteAudioFrame::encode (left.data(), right.data(), 480), pushRate);
                    // The deadline advances from the last deadline, not from the present time, so
                    // small delays do not add up. 480 frames at 48 kHz last exactly these 10 ms. A
                    // thread that falls behind pushes without sleeping until it has caught up.
                    next += std::chrono::milliseconds (10);
                    std::this_thread::sleep_until (next);
                }
            });
        }

        // The join is required, since destroying a std::thread that is still joinable ends the
        // program. It waits for the push in progress and the sleep that follows it.
        ~Pusher()
        {
            running = false;
            thread.join();
        }

        /** Every push carries an overload until stopped (a push may be dropped on its way). */
        void spike (bool on) { spiking = on; }

    private:
        VantorHostSession& session;
        std::atomic<bool> running { true }, spiking { false };
        std::thread thread;
    };

    /** Pushes a sine through the client library's paced pusher, as host applications stream, in
        480-frame pushes (as Pusher does), a tenth of a second of audio per call, until stopped.
        The pusher also reads the extension's figures as it goes. */
    class PacedPusher
    {
    public:
        PacedPusher (VantorHostSession& s, float amplitude) : pusher (s, options())
        {
            thread = std::thread ([this, amplitude]
            {
                std::vector<float> left ((size_t) pushRate / 10), right (left.size());
                double phase = 0;
                while (running)
                {
                    for (size_t i = 0; i < left.size(); ++i, phase += 2.0 * M_PI * 220.0 / pushRate)
                        left[i] = right[i] = amplitude * (float) std::sin (phase);
                    const float* channels[] = { left.data(), right.data() };
                    if (! pusher.push (channels, 2, (std::int64_t) left.size(), pushRate).ok())
                        break;
                }
                pusher.finish();
            });
        }

        ~PacedPusher()
        {
            running = false;
            thread.join();
        }

    private:
        static VantorPacedPusher::Options options()
        {
            VantorPacedPusher::Options o;
            o.deviceSampleRate = pushRate;
            o.blockFrames = 480;
            return o;
        }

        VantorPacedPusher pusher;
        std::atomic<bool> running { true };
        std::thread thread;
    };

    // Checks about every 2 ms, so a time taken after it is late by up to that much plus the cost
    // of the check. The condition may have effects, such as patching ports, and runs repeatedly.
    // The last check after the deadline catches a condition that came true during the final sleep.
    bool waitUntil (const std::function<bool()>& condition, double seconds)
    {
        const auto until = Clock::now() + std::chrono::duration<double> (seconds);
        while (Clock::now() < until)
        {
            if (condition())
                return true;
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
        return condition();
    }

    //==============================================================================
    void startup (std::vector<Row>& rows, BenchJack& jack)
    {
        std::vector<double> booted, playing, jalvUp;

        for (int i = 0; i < 5; ++i)
        {
            // Started before the Extension is built, so launching the process is part of the
            // figure. Both the boot and the load are counted from here: the second time includes
            // the first.
            const auto t0 = Clock::now();
            Extension e;
            if (! e.bootAndWait())
                throw std::runtime_error ("the extension did not boot: " + e.error);
            booted.push_back (secondsSince (t0));
            if (! e.load (lv2Plugin))
                throw std::runtime_error ("the extension did not load " + lv2Plugin + ": " + e.notes->error().value_or (""));
            playing.push_back (secondsSince (t0));

            // The extension is still running with its plug-in loaded while jalv starts; both end
            // with the iteration, jalv first.
            const auto t1 = Clock::now();
            Jalv jalv (lv2Plugin);
            // Running: JACK lets a client's ports be patched once it is active.
            if (! waitUntil ([&] { return jack.connectFeedsTo (jalv.name); }, 30))
                throw std::runtime_error ("jalv did not start");
            jalvUp.push_back (secondsSince (t1));
        }

        // The lists hold seconds and the rows milliseconds, hence the factor of 1000. With five
        // runs the median is the third smallest, so one slow start does not move it far.
        rows.push_back ({ "extension start to engineBooted", median (booted) * 1000, "ms", "jalv start to running", median (jalvUp) * 1000, "<= 3x" });
        rows.push_back ({ "extension start to the LV2 plug-in loaded", median (playing) * 1000, "ms", "jalv start to running", median (jalvUp) * 1000, "< 10x" });
    }

    /** CPU seconds of each thread of a process, by thread name (threads of one name summed). */
    /** Time on a CPU of each thread, from the scheduler's nanosecond counts (/proc's user and
        system times come in 10 ms ticks: 1 ms/s over a 10 s window, the size of the goals). */
    struct ThreadTimes
    {
        // Keyed by thread id, because several threads may share a name; the value is the name and
        // the CPU seconds so far.
        std::map<pid_t, std::pair<std::string, double>> byThread;

        static ThreadTimes of (pid_t pid)
        {
            ThreadTimes t;
            const auto dir = "/proc/" + std::to_string (pid) + "/task";
            // With an error code the listing of a process that has gone comes out empty instead of
            // throwing.
            std::error_code ec;

            for (const auto& entry : std::filesystem::directory_iterator (dir, std::filesystem::directory_options::skip_permission_denied, ec))
            {
                std::ifstream commIn (entry.path() / "comm"), schedIn (entry.path() / "schedstat");
                std::string name;
                double ns = 0;
                std::getline (commIn, name);
                // The first number in schedstat is the time spent on a CPU, in nanoseconds. A
                // thread that ended after the directory was listed gives no number and is left
                // out.
                if (schedIn >> ns)
                    t.byThread[(pid_t) std::stol (entry.path().filename().string())] = { name, ns * 1e-9 };
            }
            return t;
        }

        /** Seconds since `before`; a thread that started meanwhile counts from zero. */
        double since (const ThreadTimes& before, std::map<std::string, double>* byName = nullptr) const
        {
            double total = 0;
            for (const auto& [tid, nameAndSeconds] : byThread)
            {
                const auto was = before.byThread.find (tid);
                // A thread at 1.50 s before and 1.53 s now adds 0.03 s; one that is new with 0.01
                // s adds 0.01 s. A thread that has ended is not in this list and adds nothing,
                // which cpuOver makes up for.
                const auto seconds = nameAndSeconds.second - (was != before.byThread.end() ? was->second.second : 0.0);
                total += seconds;
                if (byName != nullptr)
                    (*byName)[nameAndSeconds.first] += seconds;
            }
            return total;
        }
    };

    /** The process's CPU over a window, ms per second, and the split by thread. A thread that
        ended inside the window is missing from the threads' sum: then /proc's process total,
        which keeps it, is taken when it is larger by more than its tick. */
    double cpuOver (pid_t pid, double window, std::map<std::string, double>* split = nullptr)
    {
        // The process total is read first here and last below, so its interval encloses that of
        // the thread times.
        const auto ticksBefore = ProcFigures::cpuSeconds (pid);
        const auto threadsBefore = ThreadTimes::of (pid);
        std::this_thread::sleep_for (std::chrono::duration<double> (window));
        const auto threadsAfter = ThreadTimes::of (pid);
        const auto ticks = ProcFigures::cpuSeconds (pid) - ticksBefore;

        std::map<std::string, double> byName;
        auto seconds = threadsAfter.since (threadsBefore, &byName);
        // Two ticks of slack allow for the coarse count. At 100 ticks a second that is 0.02 s: a
        // process total of 0.10 s against 0.03 s from the threads differs by 0.07 s, so 0.10 s is
        // taken.
        if (ticks - seconds > 2.0 / (double) sysconf (_SC_CLK_TCK))
            seconds = ticks;

        // The split keeps the threads' own times even when the process total was taken above, so
        // its parts may add up to less than the returned figure.
        if (split != nullptr)
            for (const auto& [name, s] : byName)
                (*split)[name] = s / window * 1000.0;

        // CPU seconds per second of the window, in thousandths: 0.05 s over a 10 s window is 5
        // ms/s.
        return seconds / window * 1000.0;
    }

    /** Streaming with the x42 EQ's editor shown, against jalv's GTK 3 host showing the same
        editor at the same update rate. Needs a display. */
    void cpuWithEditor (std::vector<Row>& rows, BenchJack& jack)
    {
        if (std::getenv ("DISPLAY") == nullptr)
            throw std::runtime_error ("no display");

        // The machine's own pace drifts over tens of seconds by more than the goal's margin, so
        // the two take turns, each in three windows, and the medians are compared.
        constexpr double window = 5.0;
        constexpr int rounds = 3;
        const std::string plugin = "http://gareus.org/oss/lv2/fil4#stereo";
        std::vector<double> extensionCpu, jalvCpu;
        for (int round = 0; round < rounds; ++round)
        {
            {
                Extension e;
                if (! e.bootAndWait() || ! e.session->setMuted (false).ok())
                    throw std::runtime_error ("the extension did not get ready");
                if (! e.load (plugin))
                    throw std::runtime_error ("the extension did not load " + plugin);
                const auto pid = e.session->extensionPid();
                Pusher pusher (*e.session, 0.3f);
                std::this_thread::sleep_for (std::chrono::seconds (3)); // the editor shows and settles
                extensionCpu.push_back (cpuOver (pid, window));
            }
            {
                // Our LV2 editors are served at 30 Hz.
                Jalv jalv (plugin, { "-r", "30" }, "jalv.gtk3");
                if (! waitUntil ([&] { return jack.connectFeedsTo (jalv.name, "inL", "inR"); }, 30))
                    throw std::runtime_error ("jalv.gtk3 did not start");
                jack.connectOutputsToPlayback (jalv.name);
                jack.feed (true);
                std::this_thread::sleep_for (std::chrono::seconds (3));
                jalvCpu.push_back (cpuOver (jalv.pid(), window));
                jack.feed (false);
            }
        }
        for (int round = 0; round < rounds; ++round)
            rows.push_back ({ "  editor shown, streaming, round " + std::to_string (round + 1), extensionCpu[(size_t) round], "ms/s",
                              "jalv.gtk3 in the same round", jalvCpu[(size_t) round], "(reported)" });
        rows.push_back ({ "CPU with the x42 EQ's editor shown, streaming", median (extensionCpu), "ms/s",
                          "jalv.gtk3 -r 30 showing it", median (jalvCpu), "<= 1.2x" });
    }

    /** One round of cpuAndMemory's figures, ms/s and MiB. */
    struct CpuRound
    {
        double idleEmpty = 0, idleLoaded = 0, streamEmpty = 0, streamLoaded = 0, extensionRss = 0, jalvCpu = 0, jalvRss = 0;
        double idleWithDisplay = -1, jalvIdle = 0, jalvIdleFed = 0, streamPaced = 0;
        std::map<std::string, double> split, idleSplit, pacedSplit;
        double streamMessages = 0;
        std::map<std::string, double> messagesSplit;
        bool shared = false;
    };

    CpuRound cpuAndMemoryRound (BenchJack& jack, const std::string& plugin, std::pair<const char*, const char*> inputs, bool withMemory)
    {
        constexpr double window = 5.0;
        CpuRound r;
        auto& [idleEmpty, idleLoaded, streamEmpty, streamLoaded, extensionRss, jalvCpu, jalvRss, idleWithDisplay, jalvIdle, jalvIdleFed, streamPaced,
               split, idleSplit, pacedSplit, streamMessages, messagesSplit, shared] = r;
        {
            // Headless, as jalv runs here: with a display the scene would show the plug-in's
            // editor, and its drawing is no part of hosting.
            vantor::test::ScopedNoDisplay headless;
            Extension e;

            if (! e.bootAndWait() || ! e.session->setMuted (false).ok())
                throw std::runtime_error ("the extension did not get ready");
            const auto pid = e.session->extensionPid();
            // Idle is the steady state, after what a start sets going has settled.
            std::this_thread::sleep_for (std::chrono::seconds (3));
            idleEmpty = cpuOver (pid, window, &idleSplit);
            {
                Pusher pusher (*e.session, 0.3f);
                std::this_thread::sleep_for (std::chrono::seconds (1));
                streamEmpty = cpuOver (pid, window);
            }
            if (! e.load (plugin))
                throw std::runtime_error ("the extension did not load " + plugin + ": " + e.notes->error().value_or (""));
            std::this_thread::sleep_for (std::chrono::seconds (1));
            extensionRss = ProcFigures::rssMiB (pid);
            idleLoaded = cpuOver (pid, window);
            {
                Pusher pusher (*e.session, 0.3f);
                std::this_thread::sleep_for (std::chrono::seconds (2));
                streamLoaded = cpuOver (pid, window, &split);
                shared = e.session->usesSharedInput();
            }
            if (withMemory)
            {
                PacedPusher paced (*e.session, 0.3f);
                std::this_thread::sleep_for (std::chrono::seconds (2));
                streamPaced = cpuOver (pid, window, &pacedSplit);
            }
        }
        if (withMemory)
        {
            // The same stream with every push a message, as before the shared input.
            vantor::test::ScopedNoDisplay headless;
            Extension e (false, Extension::Pushes::messages);
            if (! e.bootAndWait() || ! e.session->setMuted (false).ok() || ! e.load (plugin))
                throw std::runtime_error ("the extension with pushes as messages did not get ready");
            std::this_thread::sleep_for (std::chrono::seconds (1));
            Pusher pusher (*e.session, 0.3f);
            std::this_thread::sleep_for (std::chrono::seconds (2));
            streamMessages = cpuOver (e.session->extensionPid(), window, &messagesSplit);
        }
        if (withMemory && std::getenv ("DISPLAY") != nullptr)
        {
            // The scene shown with nothing in it: no editor, nothing changing.
            Extension e;
            if (! e.bootAndWait())
                throw std::runtime_error ("the extension did not boot");
            // The scene's first paints (fonts, the window's first image) are part of its start.
            std::this_thread::sleep_for (std::chrono::seconds (3));
            idleWithDisplay = cpuOver (e.session->extensionPid(), window);
        }
        {
            // Idle, jalv is wired as the idle extension is: its outputs to the playback ports and
            // nothing feeding it. A client fed by another one is woken by it and costs less per
            // cycle than one woken by the server beside another client (about 2 ms/s here).
            Jalv jalv (plugin);
            if (! waitUntil ([&] { return jack.connectOutputsToPlayback (jalv.name); }, 30))
                throw std::runtime_error ("jalv did not start");
            std::this_thread::sleep_for (std::chrono::seconds (1));
            jalvRss = ProcFigures::rssMiB (jalv.pid());
            jalvIdle = cpuOver (jalv.pid(), window);
            if (! jack.connectFeedsTo (jalv.name, inputs.first, inputs.second))
                throw std::runtime_error ("cannot feed jalv");
            std::this_thread::sleep_for (std::chrono::seconds (1));
            if (withMemory)
                jalvIdleFed = cpuOver (jalv.pid(), window);
            jack.feed (true);
            std::this_thread::sleep_for (std::chrono::seconds (2));
            jalvCpu = cpuOver (jalv.pid(), window);
            jack.feed (false);
        }

        return r;
    }

    /** Idle with and without an LV2 plug-in, streaming with and without it, against jalv; the
        extension headless (and, for the first plug-in, idle once more with the scene shown when
        there is a display), jalv idle too, each over a 5 s window. The machine's own pace drifts
        over tens of seconds by more than the goals' margins, so the extension and jalv take
        turns in three rounds and each figure is the median of its three windows. */
    void cpuAndMemory (std::vector<Row>& rows, BenchJack& jack, const std::string& plugin, const std::string& label,
                       std::pair<const char*, const char*> inputs, bool withMemory)
    {
        constexpr int rounds = 3;
        std::vector<CpuRound> taken;
        for (int round = 0; round < rounds; ++round)
            taken.push_back (cpuAndMemoryRound (jack, plugin, inputs, withMemory));

        // The median of one figure over the rounds, and the round it came from.
        const auto medianOf = [&] (double CpuRound::* figure)
        {
            std::vector<size_t> order (taken.size());
            std::iota (order.begin(), order.end(), size_t { 0 });
            std::sort (order.begin(), order.end(), [&] (size_t a, size_t b) { return taken[a].*figure < taken[b].*figure; });
            return std::pair { taken[order[order.size() / 2]].*figure, order[order.size() / 2] };
        };
        const auto [idleEmpty, idleRound] = medianOf (&CpuRound::idleEmpty);
        const auto [streamLoaded, streamRound] = medianOf (&CpuRound::streamLoaded);
        const auto idleLoaded = medianOf (&CpuRound::idleLoaded).first, streamEmpty = medianOf (&CpuRound::streamEmpty).first;
        const auto extensionRss = medianOf (&CpuRound::extensionRss).first, jalvRss = medianOf (&CpuRound::jalvRss).first;
        const auto jalvCpu = medianOf (&CpuRound::jalvCpu).first, jalvIdle = medianOf (&CpuRound::jalvIdle).first;
        const auto jalvIdleFed = medianOf (&CpuRound::jalvIdleFed).first, idleWithDisplay = medianOf (&CpuRound::idleWithDisplay).first;
        const auto& idleSplit = taken[idleRound].idleSplit;
        const auto& split = taken[streamRound].split;
        const auto [streamPaced, pacedRound] = medianOf (&CpuRound::streamPaced);
        const auto [streamMessages, messagesRound] = medianOf (&CpuRound::streamMessages);
        const bool allShared = std::all_of (taken.begin(), taken.end(), [] (const CpuRound& r) { return r.shared; });

        for (int round = 0; round < rounds; ++round)
        {
            const auto& r = taken[(size_t) round];
            const auto n = std::to_string (round + 1);
            if (withMemory)
                rows.push_back ({ "  idle, no plug-in, headless, round " + n, r.idleEmpty, "ms/s", "jalv idle in the same round", r.jalvIdle, "(reported)" });
            rows.push_back ({ "  streaming " + label + ", round " + n, r.streamLoaded, "ms/s", "jalv fed in the same round", r.jalvCpu, "(reported)" });
        }
        if (! allShared)
            note ("streaming " + label + ": a round's pushes did not go through the shared input");

        // Threads by name: JACK's process thread, our LV2 worker, JUCE's message thread...
        if (withMemory)
            for (const auto& [name, ms] : idleSplit)
                if (ms >= 0.1)
                    rows.push_back ({ "  thread \"" + name + "\" idle, no plug-in", ms, "ms/s", "the whole process", idleEmpty, "(reported)" });
        for (const auto& [name, ms] : split)
            if (ms >= 0.1)
                rows.push_back ({ "  thread \"" + name + "\" streaming " + label, ms, "ms/s", "the whole process", streamLoaded, "(reported)" });

        if (withMemory)
        {
            rows.push_back ({ "  jalv idle, fed silence by another client", jalvIdleFed, "ms/s", "jalv idle, wired as the extension", jalvIdle, "(reported)" });
            rows.push_back ({ "CPU idle, no plug-in, headless", idleEmpty, "ms/s", "jalv idle hosting " + label, jalvIdle, "<= baseline + 1 ms/s" });
            if (idleWithDisplay >= 0)
                rows.push_back ({ "CPU idle, no plug-in, the scene shown", idleWithDisplay, "ms/s", "jalv idle hosting " + label, jalvIdle, "<= baseline + 1 ms/s" });
        }
        rows.push_back ({ "CPU idle, " + label + " loaded", idleLoaded, "ms/s", "idle, no plug-in", idleEmpty, "<= baseline + 1 ms/s" });
        // What the plug-in's own processing of silence costs any host.
        rows.push_back ({ "  CPU idle, " + label + " loaded", idleLoaded, "ms/s", "jalv idle hosting it, wired as the extension", jalvIdle, "(reported)" });
        rows.push_back ({ "CPU added by " + label + " while streaming", streamLoaded - streamEmpty, "ms/s", "jalv hosting it, whole process", jalvCpu, "<= 1.2x" });
        rows.push_back ({ "CPU per second of audio, hosting " + label + " and streaming", streamLoaded, "ms/s", "jalv hosting it, fed by JACK", jalvCpu, "<= 1.5x" });

        if (withMemory)
        {
            // The same stream through the client library's paced pusher, which reads the
            // extension's figures every 20 ms (from the shared input, without a request).
            rows.push_back ({ "  CPU streaming " + label + " through the paced pusher", streamPaced, "ms/s", "jalv hosting it, fed by JACK", jalvCpu, "(reported)" });
            for (const auto& [name, ms] : taken[pacedRound].pacedSplit)
                if (ms >= 0.1)
                    rows.push_back ({ "  thread \"" + name + "\" streaming through the paced pusher", ms, "ms/s", "the whole process", streamPaced, "(reported)" });
            // Every push a message on the connection: a wake-up of the delivery thread each.
            rows.push_back ({ "  CPU streaming " + label + " with every push a message", streamMessages, "ms/s", "jalv hosting it, fed by JACK", jalvCpu, "(reported)" });
            for (const auto& [name, ms] : taken[messagesRound].messagesSplit)
                if (ms >= 0.1)
                    rows.push_back ({ "  thread \"" + name + "\" streaming with every push a message", ms, "ms/s", "the whole process", streamMessages, "(reported)" });
        }

        if (withMemory)
            rows.push_back ({ "memory (RSS) with the plug-in loaded, idle", extensionRss, "MiB", "jalv with the plug-in", jalvRss, "< 8x" });
    }

    void loads (std::vector<Row>& rows)
    {
        const std::string effect = VANTOR_TEST_EFFECT_VST3, synth = VANTOR_TEST_SYNTH_VST3;
        Extension e;
        if (! e.bootAndWait())
            throw std::runtime_error ("the extension did not boot");
        vantor::bench::DirectLoader directEffect (effect), directSynth (synth);
        // The first load of each opens its binary, which stays open. The two kept instances
        // also keep each plug-in's own runtime up (a JUCE plug-in starts its own, a message
        // thread among it, with its first instance and stops it with its last).
        auto keptEffect = directEffect.load (pushRate, 256), keptSynth = directSynth.load (pushRate, 256);
        if (keptEffect == nullptr || keptSynth == nullptr || ! e.load (synth) || ! e.load (effect))
            throw std::runtime_error ("the test plug-ins did not load");

        // Ten loads over the connection and ten direct ones, taking turns; load i is of file (i).
        // With onlyOne, the direct host holds one plug-in at a time, as the extension does: it
        // lets the previous one go, then loads, and both are timed.
        const auto medians = [&] (const std::function<bool (int)>& synthAt, bool onlyOne)
        {
            std::vector<double> overConnection, inProcess;
            std::unique_ptr<juce::AudioPluginInstance> held;
            for (int i = 0; i < 10; ++i)
            {
                auto t = Clock::now();
                if (! e.load (synthAt (i) ? synth : effect))
                    throw std::runtime_error ("a load failed (" + e.error + ")");
                overConnection.push_back (secondsSince (t));

                t = Clock::now();
                held.reset();
                auto instance = (synthAt (i) ? directSynth : directEffect).load (pushRate, 256);
                if (instance == nullptr)
                    throw std::runtime_error ("a direct load failed");
                instance->prepareToPlay (pushRate, 256);
                inProcess.push_back (secondsSince (t));
                if (onlyOne)
                    held = std::move (instance);
            }
            return std::pair { median (overConnection) * 1000, median (inProcess) * 1000 };
        };

        // Loading the file whose editor is up again keeps that editor until the new one is
        // made; a load of another plug-in cannot.
        const auto [again, againDirect] = medians ([] (int) { return false; }, false);
        rows.push_back ({ "load request to load notification (VST3)", again, "ms", "direct in-process load", againDirect, "<= 2x" });

        const auto inTurnAt = [] (int i) { return i % 2 == 0; };
        const auto [inTurn, inTurnDirect] = medians (inTurnAt, false);
        rows.push_back ({ "load request to load notification, two VST3 files in turn", inTurn, "ms",
                          "direct loads, both plug-ins kept open", inTurnDirect, "<= 2x" });

        keptEffect.reset();
        keptSynth.reset();
        const auto [inTurnAlone, inTurnAloneDirect] = medians (inTurnAt, true);
        rows.push_back ({ "load request to load notification, two VST3 files in turn", inTurnAlone, "ms",
                          "direct loads holding one plug-in at a time", inTurnAloneDirect, "<= 2x" });
    }

    // Gives the cost of the socket and the two thread switches alone: a second thread sends back
    // what it receives, with no message format and no work in between. The result is the median in
    // seconds over up to 2000 exchanges of 48 bytes.
    double rawSocketRoundTrip()
    {
        int fds[2];
        socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        std::thread echo ([&]
        {
            char buffer[64];
            for (;;)
            {
                // Ends the thread when the other end is shut down and read returns 0, or when a
                // reply cannot be written in full.
                const auto n = read (fds[1], buffer, sizeof (buffer));
                if (n <= 0 || write (fds[1], buffer, (size_t) n) != n)
                    return;
            }
        });
        std::vector<double> times;
        char message[48] = {}, reply[48];
        for (int i = 0; i < 2000; ++i)
        {
            const auto t = Clock::now();
            if (write (fds[0], message, sizeof (message)) != (ssize_t) sizeof (message))
                break;
            // A stream socket may deliver the 48 bytes in pieces, so the reply is gathered until
            // it is complete.
            for (size_t got = 0; got < sizeof (reply);)
            {
                const auto n = read (fds[0], reply + got, sizeof (reply) - got);
                if (n <= 0)
                    break;
                got += (size_t) n;
            }
            times.push_back (secondsSince (t));
        }
        // The shutdown wakes the echo thread from its blocking read. The descriptors are closed
        // after the join, so the thread cannot use a number that has already been given to
        // something else.
        shutdown (fds[0], SHUT_RDWR);
        echo.join();
        close (fds[0]);
        close (fds[1]);
        return median (times);
    }

    void roundTrip (std::vector<Row>& rows)
    {
        Extension e;
        if (! e.bootAndWait())
            throw std::runtime_error ("the extension did not boot");
        std::vector<double> times;
        for (int i = 0; i < 2000; ++i)
        {
            const auto t = Clock::now();
            // The gain is the same each time, so the requests differ in nothing but their timing.
            // Each waits for its reply before the next is sent, which makes this latency and not
            // throughput.
            if (! e.session->setMasterGain (1.0f).ok())
                throw std::runtime_error ("a request failed");
            times.push_back (secondsSince (t));
        }
        // The raw baseline is measured here, after the requests, while the extension is still
        // alive but no longer being asked for anything.
        rows.push_back ({ "request round trip to the extension process", median (times) * 1e6, "us",
                          "raw socket round trip (two threads)", rawSocketRoundTrip() * 1e6, "< 20x" });
    }

    // Picks a measured value and does not interpolate: for four values and p = 0.5 that is index
    // 2. The limit to size - 1 matters at p = 1, which would otherwise point one past the end. An
    // empty list gives 0.
    double percentile (std::vector<double> v, double p)
    {
        if (v.empty())
            return 0;
        std::sort (v.begin(), v.end());
        return v[std::min (v.size() - 1, (size_t) (p * (double) v.size()))];
    }

    /** A peer on a raw socket that sends requests as fast as the socket takes them and reads
        its replies. */
    class Flooder
    {
    public:
        explicit Flooder (const std::string& socketPath)
        {
            fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            // The address was zeroed, and one byte less than its size is copied, so the path stays
            // terminated.
            std::strncpy (address.sun_path, socketPath.c_str(), sizeof (address.sun_path) - 1);
            if (connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
                throw std::runtime_error ("the flooder cannot connect");

            writer = std::thread ([this]
            {
                std::vector<char> batch;
                // Ids advance by the size of a batch, 1 to 256 and then 257 to 512, so no two
                // requests share one. Sending 256 frames at once keeps the socket full with few
                // system calls.
                for (std::uint64_t id = 1; ! stop; id += 256)
                {
                    batch.clear();
                    for (std::uint64_t i = 0; i < 256; ++i)
                    {
                        VantorWireMessage m;
                        m.type = VantorWireMessage::Type::request;
                        m.id = id + i;
                        m.name = VantorHostEngineXPC::Names::selectInputPair;   // pair 0: changes nothing
                        m.arguments = { VantorValue (std::int64_t (0)) };
                        VantorWire::appendFrame (m, batch);
                    }
                    // The socket may take part of a batch. The rest has to follow from exactly
                    // that byte, or the receiver would lose the frame boundaries.
                    for (size_t done = 0; done < batch.size() && ! stop;)
                    {
                        // Without MSG_NOSIGNAL, sending to an extension that has closed the
                        // connection would raise SIGPIPE and end the benchmark; with it the call
                        // fails and the thread returns.
                        const auto n = send (fd, batch.data() + done, batch.size() - done, MSG_NOSIGNAL);
                        if (n <= 0)
                            return;
                        done += (size_t) n;
                    }
                }
            });
            reader = std::thread ([this]
            {
                char buffer[65536];
                while (! stop)
                {
                    // The replies have to be read even though their content is not used: left
                    // unread they would fill the socket's buffers and hold up the flood. Their
                    // size also shows that the flood is being answered.
                    const auto n = recv (fd, buffer, sizeof (buffer), 0);
                    if (n <= 0)
                        return;
                    received += (size_t) n;
                }
            });
        }

        // Setting stop is not enough, as both threads may be blocked in a socket call; the
        // shutdown makes those calls return. The descriptor is closed after both joins, when
        // neither thread can use it any more.
        ~Flooder()
        {
            stop = true;
            shutdown (fd, SHUT_RDWR);
            writer.join();
            reader.join();
            close (fd);
        }

        std::atomic<size_t> received { 0 };

    private:
        int fd = -1;
        std::atomic<bool> stop { false };
        std::thread writer, reader;
    };

    void roundTripUnderFlood (std::vector<Row>& rows)
    {
        // Launches the process directly and not through Extension, because the flooder needs the
        // path of its socket for a connection of its own.
        VantorExtensionProcess::Options launch;
        launch.executable = VANTOR_EXTENSION_EXECUTABLE;
        launch.logPath = "/dev/null";
        auto launched = VantorExtensionProcess::launch (launch);
        if (launched.process == nullptr)
            throw std::runtime_error ("the extension did not start: " + launched.error);
        auto notes = std::make_shared<Notes>();
        auto connected = launched.process->connect (notes);
        if (connected.client == nullptr || ! notes->waitForBoots (1))
            throw std::runtime_error ("the extension did not boot");
        auto& client = *connected.client;

        // Used for both series over the same client and process, so that the flood is the one
        // thing that differs between them.
        auto measure = [&]
        {
            std::vector<double> times;
            for (int i = 0; i < 2000; ++i)
            {
                const auto t = Clock::now();
                if (! client.setMasterGain (1.0f).ok())
                    throw std::runtime_error ("a request failed");
                times.push_back (secondsSince (t));
            }
            return times;
        };

        const auto calm = measure();
        std::vector<double> flooded;
        {
            Flooder flooder (launched.process->socketPath());
            // Waits for more than 65536 bytes of replies, so the measurement starts when the flood
            // is being served and not while it is still building up.
            if (! waitUntil ([&] { return flooder.received.load() > (1u << 16); }, 30))
                throw std::runtime_error ("the flood got no replies");
            flooded = measure();
            note ("flooder's replies meanwhile: " + std::to_string (flooder.received.load()) + " bytes");
        }
        // The flooder is gone by now, as its block has ended. The client is released before its
        // process is told to end; the reference to it must not be used after this.
        connected.client.reset();
        launched.process->terminate (20000);

        rows.push_back ({ "request round trip beside a flooding peer (median)", median (flooded) * 1000, "ms",
                          "the same without the flood", median (calm) * 1000, "(reported)" });
        rows.push_back ({ "request round trip beside a flooding peer (99th percentile)", percentile (flooded, 0.99) * 1000, "ms",
                          "the same without the flood", percentile (calm, 0.99) * 1000, "<= 50 ms" });
    }

    //==============================================================================
    struct DelaySeries
    {
        // The two lists run in parallel: delay[i], in samples, belongs to the push made seconds[i]
        // into the stream. plotDelay indexes both by the length of delay.
        std::vector<double> seconds, delay;
        juce::Colour colour;
        juce::String label;
    };

    void plotDelay (const std::vector<DelaySeries>& series, const std::vector<double>& latePushes, int deviceBlock, int pushBlock,
                    const std::string& file)
    {
        const int w = 1200, h = 500, left = 80, right = 30, top = 40, bottom = 60;
        juce::Image image (juce::Image::RGB, w, h, true);
        juce::Graphics g (image);
        g.fillAll (juce::Colours::white);

        // The starting values keep both axes longer than zero for an empty series. The factors
        // 1.25 and 1.1 leave room above the red limit and above the highest measured point.
        double lastSecond = 1.0, highest = std::max ((double) (deviceBlock + pushBlock) * 1.25, 1.0);
        for (const auto& s : series)
        {
            if (! s.seconds.empty())
                lastSecond = std::max (lastSecond, s.seconds.back());
            if (! s.delay.empty())
                highest = std::max (highest, *std::max_element (s.delay.begin(), s.delay.end()) * 1.1);
        }
        // Rounds up to multiples of 6, so the seven grid lines fall on whole seconds: 59.9 becomes
        // 60, with a line every 10 s.
        const double xMax = 6.0 * std::ceil (lastSecond / 6.0);
        // Rounds up to multiples of 384, so the grid lines fall on multiples of 64 samples: 900
        // becomes 1152, with a line every 192.
        const double yMax = 6.0 * 64.0 * std::ceil (highest / (6.0 * 64.0));
        // Maps 0 to xMax onto pixels 80 to 1170. The next one runs the other way because pixels
        // count downwards: 0 lies at 440 and yMax at 40.
        auto px = [&] (double x) { return (float) (left + (w - left - right) * x / xMax); };
        auto py = [&] (double y) { return (float) (h - bottom - (h - top - bottom) * y / yMax); };

        g.setFont (14.0f);
        for (int i = 0; i <= 6; ++i)
        {
            const double x = xMax * i / 6, y = yMax * i / 6;
            g.setColour (juce::Colours::lightgrey);
            g.drawLine (px (x), py (0), px (x), py (yMax));
            g.drawLine (px (0), py (y), px (xMax), py (y));
            g.setColour (juce::Colours::black);
            g.drawText (juce::String (x, 0), (int) px (x) - 30, h - bottom + 6, 60, 18, juce::Justification::centred);
            g.drawText (juce::String ((int) std::lround (y)), 4, (int) py (y) - 9, left - 10, 18, juce::Justification::centredRight);
        }

        // The two limits may lie close together, so their labels go to opposite ends of the lines
        // and do not cover each other.
        auto limit = [&] (double y, juce::Colour c, const juce::String& label, bool atRight)
        {
            g.setColour (c);
            g.drawLine (px (0), py (y), px (xMax), py (y), 2.0f);
            g.drawText (label, atRight ? (int) px (xMax) - 508 : (int) px (0) + 8, (int) py (y) - 20, 500, 18,
                        atRight ? juce::Justification::centredRight : juce::Justification::centredLeft);
        };
        limit (deviceBlock + pushBlock, juce::Colours::red, "device block + pushed block (" + juce::String (deviceBlock + pushBlock) + ")", false);
        limit (deviceBlock, juce::Colours::orange, "device block (" + juce::String (deviceBlock) + ")", true);

        g.setColour (juce::Colours::purple);
        for (const auto at : latePushes)
        {
            g.drawLine (px (at), py (0), px (at), py (yMax), 1.0f);
            g.drawText ("late push", (int) px (at) + 4, top, 100, 18, juce::Justification::centredLeft);
        }

        int legend = 0;
        for (const auto& s : series)
        {
            juce::Path path;
            for (size_t i = 0; i < s.delay.size(); ++i)
                i == 0 ? path.startNewSubPath (px (s.seconds[i]), py (s.delay[i])) : path.lineTo (px (s.seconds[i]), py (s.delay[i]));
            g.setColour (s.colour);
            g.strokePath (path, juce::PathStrokeType (1.5f));
            // The first label sits lowest, at y = 416, and each further series goes 18 pixels
            // higher.
            g.drawText (s.label, left + 8, h - bottom - 24 - 18 * legend++, 600, 18, juce::Justification::centredLeft);
        }

        g.setColour (juce::Colours::black);
        g.setFont (16.0f);
        g.drawText ("Delay from push to output (samples at 48 kHz) over a minute of streaming", left, 8, w - left - right, 24,
                    juce::Justification::centred);
        g.drawText ("seconds", left, h - 28, w - left - right, 20, juce::Justification::centred);

        juce::File out (file);
        // JUCE's output stream appends to a file that exists, so the old plot has to go first. If
        // the new file cannot be opened, no plot is written and the step continues.
        out.deleteFile();
        if (auto stream = out.createOutputStream())
            juce::PNGImageFormat().writeImageToStream (image, *stream);
    }

    // What one run of measureDelay yields: the series for the plot, its summary in samples, the
    // device's block size and the stream's own counts of skipped, padded and dropped frames.
    struct DelayRun
    {
        DelaySeries series;
        double median = 0, p99 = 0, largest = 0;
        int deviceBlock = 0;
        StreamResult stream;
    };

    /** A stream of noise pushed through the extension and recorded, each push's delay measured;
        the pushes at latePushes (seconds into the stream) are held up by lateBy first. */
    DelayRun measureDelay (double seconds, const std::vector<double>& latePushes, double lateBy)
    {
        Extension e;
        if (! e.bootAndWait() || ! e.load (VANTOR_TEST_EFFECT_VST3) || ! e.session->setMuted (false).ok())
            throw std::runtime_error ("the extension did not get ready");

        // Noise over a slow sine: every stretch is unlike every other, so lining up is exact.
        const auto frames = (size_t) (seconds * pushRate);
        std::vector<float> left (frames), right (frames);
        // The fixed seed gives the steady and the held-up run the same signal. The sine's 0.2 and
        // the noise's 0.1 add up to at most 0.3, well short of full scale.
        juce::Random random (42);
        for (size_t i = 0; i < frames; ++i)
            left[i] = right[i] = 0.2f * (float) std::sin (2.0 * M_PI * 3.0 * (double) i / pushRate) + 0.1f * (random.nextFloat() * 2.0f - 1.0f);

        std::string error;
        auto recorder = VantorOutputRecorder::open (e.session->extensionPid(), 0, seconds + 5, error);
        if (recorder == nullptr)
            throw std::runtime_error ("cannot record: " + error);

        std::vector<PushStamp> stamps;
        // Room for the stamps is made beforehand, so that taking one does not normally allocate
        // memory between two pushes and disturb the pace being measured.
        stamps.reserve (frames / maxStreamBlock + 2);
        StreamHooks hooks;
        // The stamp uses the recorder's own clock, so it can be compared with the recorder's block
        // times.
        hooks.afterPush = [&] (std::int64_t frame) { stamps.push_back ({ frame, VantorOutputRecorder::now() }); };
        size_t nextLate = 0;
        hooks.beforePush = [&] (std::int64_t frame)
        {
            // As a pushing thread that the machine held up.
            if (nextLate < latePushes.size() && (double) frame >= latePushes[nextLate] * pushRate)
            {
                // One entry is used up per held push, so latePushes has to be in ascending order.
                // With an entry of 15 s, the first push at or after frame 720000 is the one that
                // waits.
                ++nextLate;
                std::this_thread::sleep_for (std::chrono::duration<double> (lateBy));
            }
        };

        // Recording starts before the stream and stops after it, so the first pushes are on the
        // recording too.
        recorder->start();
        std::atomic<bool> stop { false };
        Output out (false);
        DelayRun run;
        run.stream = streamAudio (*e.session, left, right, pushRate, maxStreamBlock, stop, out, "a minute of noise", hooks);
        recorder->stop();
        if (! run.stream.error.empty())
            throw std::runtime_error (run.stream.error);
        // A run that missed one of its delays would be reported under the wrong heading, so it
        // fails instead.
        if (nextLate != latePushes.size())
            throw std::runtime_error ("not every late push was made");

        auto recorded = recorder->left();
        // Cuts the buffer to the frames that were recorded, so the comparison does not search what
        // lies beyond them.
        recorded.resize ((size_t) recorder->numRecorded());
        const auto measured = measurePushDelay (left, recorded, recorder->blockTimes(), stamps, pushRate);
        if (! measured.measured)
            throw std::runtime_error ("the delay was not measured: " + measured.why);

        // Matches delays with stamps by position: the i-th delay belongs to the i-th push, whose
        // first frame gives its place on the time axis. Frame 96000 is 2 s.
        for (size_t i = 0; i < measured.perPush.size(); ++i)
            run.series.seconds.push_back ((double) stamps[i].firstFrame / pushRate);
        run.series.delay = measured.perPush;

        std::vector<double> sorted = measured.perPush;
        std::sort (sorted.begin(), sorted.end());
        // Whole-number arithmetic: with 5000 pushes this is index 4950, so 49 values lie above it.
        // It needs at least one measured push.
        run.p99 = sorted[std::min (sorted.size() - 1, sorted.size() * 99 / 100)];
        run.median = measured.median;
        run.largest = measured.maximum;
        run.deviceBlock = recorder->blockSize();
        return run;
    }

    void delay (std::vector<Row>& rows, const std::string& plotFile, double seconds)
    {
        auto steady = measureDelay (seconds, {}, 0);
        // The bound is one device block plus one pushed block. It comes from the steady run and
        // also serves the rows of the held-up run, so both are judged by the same figure.
        const double bound = steady.deviceBlock + maxStreamBlock;
        const auto pushes = std::to_string (steady.deviceBlock) + "/" + std::to_string (maxStreamBlock);
        rows.push_back ({ "push to output delay, median (" + pushes + ")", steady.median, "samples",
                          "device block + pushed block", bound, "<= 1x" });
        rows.push_back ({ "push to output delay, 99th percentile", steady.p99, "samples", "device block + pushed block", bound, "<= 1x" });
        rows.push_back ({ "push to output delay, largest over " + std::to_string ((int) seconds) + " s", steady.largest, "samples",
                          "device block + pushed block", bound, "" });

        // Three pushes held up by 200 ms each, far beyond the lead: the device plays silence
        // meanwhile, and the delay must come back rather than stay that much longer.
        const std::vector<double> late { seconds / 4, seconds / 2, 3 * seconds / 4 };
        // At 48 kHz a pause of 200 ms is 9600 frames. Over 60 s the three pauses fall at 15, 30
        // and 45 s, which leaves 15 s after each to show whether the delay comes back.
        auto held = measureDelay (seconds, late, 0.2);
        rows.push_back ({ "push to output delay, three late pushes, median (" + pushes + ")", held.median, "samples",
                          "device block + pushed block", bound, "<= 1x" });
        rows.push_back ({ "push to output delay, three late pushes, 99th percentile", held.p99, "samples",
                          "device block + pushed block", bound, "<= 2x" });
        rows.push_back ({ "push to output delay, three late pushes, largest", held.largest, "samples",
                          "device block + pushed block", bound, "" });
        // What the sender left out against the silence the extension played for it.
        rows.push_back ({ "frames skipped after three late pushes", (double) held.stream.framesSkipped, "frames",
                          "frames the extension padded with silence", (double) held.stream.framesPadded, "(reported)" });
        note ("late pushes: " + std::to_string (held.stream.framesSkipped) + " frames skipped, "
              + std::to_string (held.stream.framesPadded) + " padded, " + std::to_string (held.stream.framesDropped) + " dropped");

        steady.series.colour = juce::Colours::grey;
        steady.series.label = "steady stream";
        held.series.colour = juce::Colours::blue;
        held.series.label = "three pushes held up by 200 ms";
        plotDelay ({ steady.series, held.series }, late, steady.deviceBlock, maxStreamBlock, plotFile);
        note ("delay plot: " + plotFile);
    }

    void recovery (std::vector<Row>& rows, BenchJack& jack)
    {
        std::vector<double> cold, recovered;

        for (int i = 0; i < 3; ++i)
        {
            // Armed before the extension exists, so the first loud block counts whenever it comes.
            // The start time is on JACK's clock, the same one that loudTime() uses.
            jack.arm();
            const auto t0 = jack.now();
            Extension e (true);
            if (! e.bootAndWait() || ! e.load (VANTOR_TEST_FRAGILE_VST3) || ! e.session->setMuted (false).ok())
                throw std::runtime_error ("the extension did not get ready");
            Pusher pusher (*e.session, 0.3f);
            // The extension's port may appear at some point during the wait, so the patching is
            // tried again with each check.
            if (! waitUntil ([&] { jack.patchWatchToExtensions(); return jack.loudTime() != 0; }, 30))
                throw std::runtime_error ("no signal after a cold start");
            cold.push_back ((double) (jack.loudTime() - t0) / 1e6);

            std::this_thread::sleep_for (std::chrono::milliseconds (500));
            // Taken before the overload is sent, so the figure also includes the time until the
            // plug-in crashes and the crash is noticed.
            const auto crashAt = jack.now();
            // Read before the overload, because the session may replace the process soon after it.
            const auto oldPid = e.session->extensionPid();
            pusher.spike (true);
            if (! waitUntil ([&] { return e.session->extensionPid() != oldPid; }, 30))
                throw std::runtime_error ("the overload did not crash the plug-in");
            // Watched only from the new process on: the old one played until it crashed.
            pusher.spike (false);
            // The overload is turned off above before the new process can be given the signal for
            // long, as it would crash the plug-in again. The plain tone goes on, so playing
            // resumes without a new Pusher.
            jack.arm();
            // The Extension is new in each round, so its count starts from 0 and the first
            // recovery is the one just caused.
            if (! waitUntil ([&] { return e.session->recoveryCount() > 0; }, 60))
                throw std::runtime_error ("the session did not recover");
            if (! waitUntil ([&] { jack.patchWatchToExtensions(); return jack.loudTime() != 0; }, 30))
                throw std::runtime_error ("no signal after the recovery");
            // JACK's times are in microseconds, so this stores seconds; the row below turns the
            // median of three into milliseconds.
            recovered.push_back ((double) (jack.loudTime() - crashAt) / 1e6);
            note ("recovery " + std::to_string (i + 1) + ": " + std::to_string (recovered.back()) + " s (session: "
                  + std::to_string (e.recoverySeconds.load()) + " s)");
        }

        rows.push_back ({ "plug-in crash to the signal playing again", median (recovered) * 1000, "ms",
                          "cold start to the signal playing", median (cold) * 1000, "< 1000 ms" });
    }
}

int main (int argc, char** argv)
{
    if (argc == 3 && std::string (argv[1]) == "--table")
        return vantor::bench::printTable (argv[2]) ? 0 : 1;

    // --step NAME (repeatable) runs only the named steps.
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--step" && i + 1 < argc)
            only.push_back (argv[++i]);
        else
        {
            std::cerr << "Usage: vantor_bench_system [--step NAME]... | --table FILE\n"
                         "Runs the whole-system benchmarks (or only the named steps) on the JACK server\n"
                         "JACK_DEFAULT_SERVER names; --table prints a results CSV as the report's table.\n";
            return arg == "--help" ? 0 : 2;
        }
    }

    juce::ScopedJuceInitialiser_GUI juce;
    const char* csv = std::getenv ("VANTOR_BENCH_CSV");
    const std::string plot = csv != nullptr ? juce::File (csv).getSiblingFile ("push-delay.png").getFullPathName().toStdString()
                                            : std::string ("push-delay.png");
    const double delaySeconds = std::getenv ("VANTOR_BENCH_DELAY_SECONDS") != nullptr ? std::atof (std::getenv ("VANTOR_BENCH_DELAY_SECONDS")) : 60.0;

    BenchJack jack;
    if (! jack.isOpen())
    {
        std::cerr << "no JACK server (JACK_DEFAULT_SERVER)\n";
        return 1;
    }

    std::vector<Row> rows;
    int failures = 0;
    const std::pair<const char*, std::function<void()>> steps[] = {
        { "start", [&] { startup (rows, jack); } },
        { "CPU and memory", [&] { cpuAndMemory (rows, jack, lv2Plugin, "mda Overdrive", { "left_in", "right_in" }, true); } },
        { "CPU with an x42 plug-in", [&] { cpuAndMemory (rows, jack, "http://gareus.org/oss/lv2/fil4#stereo", "x42 fil4 EQ", { "inL", "inR" }, false); } },
        { "CPU with an editor shown", [&] { cpuWithEditor (rows, jack); } },
        { "loads", [&] { loads (rows); } },
        { "round trip", [&] { roundTrip (rows); } },
        { "round trip under a flood", [&] { roundTripUnderFlood (rows); } },
        { "push to output delay", [&] { delay (rows, plot, delaySeconds); } },
        { "crash recovery", [&] { recovery (rows, jack); } },
    };

    for (const auto& [name, step] : steps)
    {
        if (! only.empty() && std::find (only.begin(), only.end(), std::string (name)) == only.end())
            continue;
        std::cerr << "== " << name << std::endl;
        try
        {
            step();
        }
        catch (const std::exception& e)
        {
            std::cerr << "  FAILED: " << e.what() << std::endl;
            rows.push_back ({ std::string (name) + ": " + e.what(), Row::notMeasured, "", "", Row::notMeasured, "" });
            ++failures;
        }
    }

    for (const auto& r : rows)
        vantor::bench::appendRow (r);
    vantor::bench::printRows (rows);
    return failures == 0 ? 0 : 1;
}
