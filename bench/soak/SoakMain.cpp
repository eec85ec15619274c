/*  vantor_soak: the extension under a long, busy stream.

    The main thread starts the extension (it must, the process ends with the thread that
    launched it), sets it up, and then samples the process's memory, descriptors and standard
    error once a second. Beside it run:

    - the pusher: frame-numbered audio at the pace of JACK's clock, leadFrames ahead of it;
    - the recorder's JACK thread and the checker thread that drains its ring, holding back
      while a load window is open (it must know a window before it reaches its frames);
    - the loads thread: state capture and apply, unload and reload of the test effect, a load
      over it, and a spell of a Debian LV2 plug-in, each change inside a window;
    - the requests thread: parameters, device inventory and engine stats, round and round;
    - the connections thread: a client that connects, asks and goes, and then a new listener.

    Notifications go to the connection that the extension accepted last, so the connections
    thread always opens the next listener before it closes the one before; loads and connection
    changes take turns (changeLock), so that no load notification goes to a closing connection.
*/

#include "SoakChecker.h"
#include "SoakProcessWatch.h"
#include "SoakRecorder.h"

#include "VantorDeviceInventory.h"
#include "VantorExtensionProcess.h"
#include "VantorHostClient.h"
#include "VantorRemoteAudioFrame.h"
#include "VantorRemoteInputRing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vantor::soak;
using Clock = std::chrono::steady_clock;
using K = VantorHostEngineXPC::StatsKeys;

namespace
{
    constexpr std::int64_t leadFrames = 1024;
    constexpr int pushBlockFrames = 256;
    constexpr std::int64_t windowMarginBefore = 1024;    // frames before a change request
    constexpr double windowMarginAfterSeconds = 0.25;   // after the load notification
    constexpr double warmUpSeconds = 20.0;              // before memory and descriptors count
    constexpr double rssRiseBoundKiB = 6 * 1024;        // fitted rise over the second half
    constexpr double fdRiseBound = 2.0;
    const char* const debianPlugin = "http://drobilla.net/plugins/mda/Delay";

    double envSeconds (const char* name, double fallback)
    {
        const char* text = std::getenv (name);
        return text != nullptr && *text != 0 ? std::atof (text) : fallback;
    }

    double seconds (Clock::duration d) { return std::chrono::duration<double> (d).count(); }

    //==============================================================================
    /** Load notifications from every connection of ours, counted. */
    class Notifications : public VantorHostClientXPC
    {
    public:
        void engineBooted() override {}
        void editorSizeChangedWithWidth (double, double) override {}
        void deviceListChanged() override {}

        void loadCompletedWithName (std::optional<std::string> name, double, double, bool, double, double, double, double,
                                    std::optional<std::string> error) override
        {
            std::lock_guard<std::mutex> l (lock);
            ++loads;
            lastName = name.value_or ("");
            lastError = error.value_or ("");
            changed.notify_all();
        }

        int loadCount()
        {
            std::lock_guard<std::mutex> l (lock);
            return loads;
        }

        /** Waits for the load after `before`; its error text, or a text about the wait. */
        std::string waitForLoad (int before, double timeoutSeconds)
        {
            std::unique_lock<std::mutex> l (lock);
            if (! changed.wait_for (l, std::chrono::duration<double> (timeoutSeconds), [&] { return loads > before; }))
                return "no load notification within " + std::to_string ((int) timeoutSeconds) + " s";
            return lastError;
        }

    private:
        std::mutex lock;
        std::condition_variable changed;
        int loads = 0;
        std::string lastName, lastError;
    };

    //==============================================================================
    /** Faults seen by any thread, for the summary. */
    struct Faults
    {
        void add (std::string text)
        {
            std::lock_guard<std::mutex> l (lock);
            std::fprintf (stderr, "soak: FAULT: %s\n", text.c_str());
            list.push_back (std::move (text));
        }

        std::vector<std::string> all()
        {
            std::lock_guard<std::mutex> l (lock);
            return list;
        }

        std::mutex lock;
        std::vector<std::string> list;
    };

    /** Load windows in recording positions; an open one has no end yet. */
    struct Windows
    {
        std::mutex lock;
        std::vector<std::pair<std::int64_t, std::int64_t>> closed;   // taken by the checker
        struct Placed { std::int64_t start, end; int change; };   // change: the loads thread's kind
        std::vector<Placed> all;
        std::int64_t openStart = -1;
        std::int64_t count = 0;
    };

    double number (const VantorValue::Map& m, const char* key)
    {
        const auto it = m.find (key);
        if (it == m.end())
            return 0;
        switch (it->second.kind())
        {
            case VantorValue::Kind::integer: return (double) it->second.asInteger();
            case VantorValue::Kind::float32: return it->second.asFloat();
            case VantorValue::Kind::float64: return it->second.asDouble();
            default:                         return 0;
        }
    }

    std::string describeParameters (const VantorValue::Array& list)
    {
        std::string text = std::to_string (list.size()) + " entries";
        for (const auto& entry : list)
            if (entry.is (VantorValue::Kind::map))
            {
                const auto& m = entry.asMap();
                const auto name = m.find ("name");
                text += ", " + (name != m.end() && name->second.is (VantorValue::Kind::string) ? name->second.asString() : std::string ("?"))
                      + " = " + std::to_string (number (m, "value"));
            }
        return text;
    }

    template <typename T>
    bool ok (const VantorHostClient::Outcome<T>& o, const char* what, Faults& faults)
    {
        if (! o.ok())
            faults.add (std::string (what) + " failed: " + o.error);
        return o.ok();
    }

    //==============================================================================
    struct Soak
    {
        double duration = 600;
        double injectDropAt = -1;   // seconds into the check: the pusher leaves out one block
        std::string effectPath;

        std::unique_ptr<VantorExtensionProcess> process;
        std::shared_ptr<Notifications> notifications = std::make_shared<Notifications>();
        std::unique_ptr<VantorHostClient> client;
        std::unique_ptr<SoakRecorder> recorder;
        std::string logPath;

        Faults faults;
        Windows windows;
        std::mutex changeLock;
        std::atomic<bool> stopActivity { false }, stopPushing { false }, stopChecking { false };

        // Push times per block, on JACK's clock; written by the pusher, read by the checker.
        std::vector<std::atomic<std::int64_t>> pushTimes;
        std::atomic<std::int64_t> framesPushed { 0 };

        std::unique_ptr<StreamChecker> checker;
        std::atomic<std::int64_t> checkFrom { -1 }, checkUntil { -1 }, checkedUpTo { 0 };
        std::mutex figuresLock;
        StreamChecker::Figures figures;   // a copy for progress lines

        std::atomic<std::int64_t> loadsDone { 0 }, stateApplies { 0 }, requestsDone { 0 }, connectionsOpened { 0 };
        std::atomic<std::int64_t> engineXruns { 0 };
        std::mutex countsLock;
        std::vector<StreamChecker::RingCount> ringCounts;

        //==========================================================================
        void openWindow()
        {
            std::lock_guard<std::mutex> l (windows.lock);
            windows.openStart = recorder->position() - windowMarginBefore;
        }

        void closeWindow (int change)
        {
            std::lock_guard<std::mutex> l (windows.lock);
            const auto end = recorder->position() + (std::int64_t) (windowMarginAfterSeconds * recorder->sampleRate());
            windows.closed.emplace_back (windows.openStart, end);
            windows.all.push_back ({ windows.openStart, end, change });
            windows.openStart = -1;
            ++windows.count;
        }

        /** Loads and waits for the notification; false (with a fault) on failure. */
        bool load (const std::string& path)
        {
            const int before = notifications->loadCount();
            if (! ok (client->loadPlugin (path), "load request", faults))
                return false;

            const auto error = notifications->waitForLoad (before, 60);
            if (! error.empty())
            {
                faults.add ("loading " + path + ": " + error);
                return false;
            }

            ++loadsDone;
            return true;
        }

        //==========================================================================
        void push()
        {
            const double rate = recorder->sampleRate();
            const auto start = recorder->now();
            std::vector<float> left (pushBlockFrames), right (pushBlockFrames);
            const auto injectAt = injectDropAt >= 0 ? (std::int64_t) (injectDropAt * rate) : -1;
            bool injected = false;

            for (std::int64_t frame = 0; ! stopPushing.load();)
            {
                const auto due = start + frame - leadFrames;
                const auto now = recorder->now();

                if (now < due)
                {
                    std::this_thread::sleep_for (std::chrono::duration<double> (std::min<double> ((double) (due - now) / rate, 0.005)));
                    continue;
                }

                const auto block = frame / pushBlockFrames;
                if (block < (std::int64_t) pushTimes.size())
                    pushTimes[(size_t) block].store (now, std::memory_order_release);

                const auto from = checkFrom.load();
                if (! injected && injectAt >= 0 && from >= 0 && frame > from + injectAt)
                {
                    injected = true;
                    std::fprintf (stderr, "soak: leaving out the pushed block of frames %lld..%lld on purpose\n",
                                  (long long) frame, (long long) (frame + pushBlockFrames - 1));
                }
                else
                {
                    for (int i = 0; i < pushBlockFrames; ++i)
                    {
                        left[(size_t) i] = SignalCode::left (frame + i);
                        right[(size_t) i] = SignalCode::right (frame + i);
                    }

                    client->engine().pushAudioInput (VantorRemoteAudioFrame::encode (left.data(), right.data(), pushBlockFrames), rate);
                }

                frame += pushBlockFrames;
                framesPushed = frame;
            }
        }

        void check()
        {
            std::vector<float> left (SoakRecorder::maxBlockFrames), right (SoakRecorder::maxBlockFrames);
            std::vector<std::pair<std::int64_t, std::int64_t>> held;   // blocks wait here while a window is open
            const auto holdBack = windowMarginBefore + 2 * recorder->blockSize();
            SoakRecorder::Block block;
            bool pending = false;
            std::size_t xrunsFed = 0;

            for (;;)
            {
                std::int64_t limit;
                {
                    std::lock_guard<std::mutex> l (windows.lock);
                    limit = recorder->position() - holdBack;
                    if (windows.openStart >= 0)
                        limit = std::min (limit, windows.openStart);
                    for (auto [s, e] : windows.closed)
                        checker->addWindow (s, e);
                    windows.closed.clear();
                }

                const auto xruns = recorder->xrunPositions();
                for (; xrunsFed < xruns.size(); ++xrunsFed)
                    checker->addXrun (xruns[xrunsFed]);

                bool progressed = false;

                while (pending || recorder->pop (block, left.data(), right.data()))
                {
                    pending = true;
                    if (block.position + block.frames > limit)
                        break;

                    pending = false;
                    progressed = true;
                    const auto from = checkFrom.load(), until = checkUntil.load();
                    const auto end = block.position + block.frames;

                    if (from >= 0 && end > from && (until < 0 || block.position < until))
                    {
                        const auto first = std::max (block.position, from);
                        const auto last = until < 0 ? end : std::min (end, until);
                        const auto skip = (int) (first - block.position);
                        checker->process (left.data() + skip, right.data() + skip, (int) (last - first), first, block.time + skip);
                    }

                    checkedUpTo = end;
                }

                {
                    std::lock_guard<std::mutex> l (figuresLock);
                    figures = checker->figures();
                }

                const auto until = checkUntil.load();
                if (stopChecking.load() && until >= 0 && checkedUpTo.load() >= until)
                    return;

                if (! progressed)
                    std::this_thread::sleep_for (std::chrono::milliseconds (20));
            }
        }

        //==========================================================================
        void loads()
        {
            VantorValue::Bytes firstState;

            for (int round = 0; ! stopActivity.load(); ++round)
            {
                // The state of the playing effect, captured and applied again: no audible change,
                // and the same bytes every time (the effect writes equal settings equally).
                if (auto state = client->capturePluginState(); ok (state, "state capture", faults))
                {
                    if (! state.value->has_value())
                        faults.add ("state capture gave no state");
                    else
                    {
                        if (firstState.empty())
                            firstState = **state.value;
                        else if (**state.value != firstState)
                            faults.add ("the captured state changed");

                        if (auto applied = client->applyPluginState (**state.value); ok (applied, "state apply", faults))
                        {
                            if (! *applied.value)
                                faults.add ("state apply was refused");
                            ++stateApplies;
                        }
                    }
                }

                // Its gain as loaded (the LV2 wrapper adds a Bypass; the order is the wrapper's).
                if (auto parameters = client->fetchParameters(); ok (parameters, "parameter fetch", faults))
                {
                    const auto& list = *parameters.value;
                    const bool expected = std::any_of (list.begin(), list.end(), [] (const VantorValue& entry)
                    {
                        if (! entry.is (VantorValue::Kind::map))
                            return false;
                        const auto& m = entry.asMap();
                        const auto name = m.find ("name");
                        return name != m.end() && name->second.is (VantorValue::Kind::string) && name->second.asString() == "Gain"
                            && std::abs (number (m, "value") - 0.5) < 1e-6;
                    });
                    if (! expected)
                        faults.add ("the effect's parameters are not as loaded: " + describeParameters (list));
                }

                pause (4.0);
                if (stopActivity.load())
                    break;

                std::lock_guard<std::mutex> turn (changeLock);
                openWindow();

                switch (round % 3)
                {
                    case 0:   // unload, a spell of nothing, reload
                        ok (client->unloadPlugin(), "unload", faults);
                        pause (0.5);
                        load (effectPath);
                        break;

                    case 1:   // a load over the playing effect replaces it
                        load (effectPath);
                        break;

                    default:  // another plug-in for a while, unloaded, then ours again
                        if (load (debianPlugin))
                        {
                            ok (client->fetchParameters(), "parameter fetch", faults);
                            pause (1.5);
                        }
                        ok (client->unloadPlugin(), "unload", faults);
                        load (effectPath);
                        break;
                }

                closeWindow (round % 3);
            }
        }

        void requests()
        {
            for (int round = 0; ! stopActivity.load(); ++round)
            {
                switch (round % 3)
                {
                    case 0: ok (client->fetchParameters(), "parameter fetch", faults); break;
                    case 1:
                        if (auto inventory = client->fetchDeviceInventory(); ok (inventory, "inventory fetch", faults))
                            if (! VantorDeviceInventory::fromMap (*inventory.value))
                                faults.add ("the device inventory is not whole");
                        break;
                    default:
                        fetchRingCount();
                        break;
                }

                ++requestsDone;
                pause (0.2);
            }
        }

        /** Engine stats, with the ring's counts kept beside the recording positions that
            bracket them. */
        std::optional<VantorValue::Map> fetchRingCount()
        {
            const auto before = recorder->position();
            auto stats = client->fetchEngineStats();
            const auto after = recorder->position();

            if (! ok (stats, "engine stats fetch", faults))
                return std::nullopt;

            const auto& m = *stats.value;
            engineXruns = (std::int64_t) number (m, K::xruns);
            std::lock_guard<std::mutex> l (countsLock);
            ringCounts.push_back ({ before, after, (std::int64_t) number (m, K::remoteInputDropped),
                                    (std::int64_t) number (m, K::remoteInputPadded) });
            return m;
        }

        void connections()
        {
            std::unique_ptr<VantorHostClient> listener;

            while (! stopActivity.load())
            {
                pause (2.0);
                std::lock_guard<std::mutex> turn (changeLock);

                {
                    auto passing = process->connect (nullptr);
                    if (passing.client == nullptr)
                        faults.add ("a passing connection failed: " + passing.error);
                    else
                    {
                        ++connectionsOpened;
                        ok (passing.client->fetchEngineStats(), "engine stats fetch on a passing connection", faults);
                        passing.client->disconnect();
                    }
                }

                // The new listener is the connection accepted last once its first reply is in.
                auto next = process->connect (notifications);
                if (next.client == nullptr)
                {
                    faults.add ("a listening connection failed: " + next.error);
                    continue;
                }

                ++connectionsOpened;
                ok (next.client->fetchDeviceInventory(), "inventory fetch on a new connection", faults);
                if (listener != nullptr)
                    listener->disconnect();
                listener = std::move (next.client);
            }

            if (listener != nullptr)
                listener->disconnect();
        }

        void pause (double s)
        {
            const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (s));
            while (! stopActivity.load() && Clock::now() < until)
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }

        //==========================================================================
        /** Everything up to a playing stream; an error text or empty. */
        std::string setUp()
        {
            // The recorder comes first: the extension's JACK client is the one that is new.
            recorder = std::make_unique<SoakRecorder> (1 << 21);
            if (auto error = recorder->open(); ! error.empty())
                return error;

            const auto clientsBefore = recorder->clientsWithOutputs();

            VantorExtensionProcess::Options options;
            options.executable = VANTOR_EXTENSION_EXECUTABLE;
            options.logPath = logPath;
            auto launched = VantorExtensionProcess::launch (options);
            if (launched.process == nullptr)
                return "the extension did not start: " + launched.error;
            process = std::move (launched.process);

            auto connected = process->connect (notifications, [this] (const std::string& what)
            {
                faults.add ("the connection was lost: " + what);
                stopActivity = true;
            });
            if (connected.client == nullptr)
                return "cannot connect: " + connected.error;
            client = std::move (connected.client);

            if (auto booted = client->boot(); ! booted.ok())
                return "boot failed: " + booted.error;

            auto inventoryMap = client->fetchDeviceInventory();
            const auto inventory = inventoryMap.ok() ? VantorDeviceInventory::fromMap (*inventoryMap.value) : std::nullopt;
            if (! inventory || inventory->outputDeviceNames.empty())
                return "no output device in the inventory";

            // Our JACK server's device; the only one on a machine with JACK and nothing else.
            const auto& names = inventory->outputDeviceNames;
            const auto device = std::find_if (names.begin(), names.end(), [] (const std::string& n) { return n.find ("JACK") != std::string::npos || n.find ("jack") != std::string::npos; });
            const auto deviceName = device != names.end() ? *device : names.front();
            if (auto selected = client->selectOutputDevice (deviceName); ! selected.ok() || selected.value->has_value())
                return "cannot select the output device " + deviceName + ": " + (selected.ok() ? **selected.value : selected.error);

            const std::int64_t pair = 1;
            if (! client->selectOutputPair (pair).ok())
                return "cannot select output pair " + std::to_string (pair);
            if (! client->setMasterGain (1.0f).ok() || ! client->setMuted (false).ok())
                return "cannot unmute";

            const int before = notifications->loadCount();
            if (! client->loadPlugin (effectPath).ok())
                return "the load request failed";
            if (const auto error = notifications->waitForLoad (before, 60); ! error.empty())
                return "loading the test effect: " + error;

            std::string jackClient;
            for (int i = 0; i < 100 && jackClient.empty(); ++i)
            {
                for (const auto& name : recorder->clientsWithOutputs())
                    if (name.rfind ("vantor-host", 0) == 0 && name != "vantor-host-scan"
                        && std::find (clientsBefore.begin(), clientsBefore.end(), name) == clientsBefore.end())
                        jackClient = name;

                if (jackClient.empty())
                    std::this_thread::sleep_for (std::chrono::milliseconds (100));
            }
            if (jackClient.empty())
                return "the extension has no JACK client";

            const auto port = [&] (std::int64_t channel) { return jackClient + ":out_" + std::to_string (channel + 1); };
            if (auto error = recorder->connect (port (2 * pair), port (2 * pair + 1)); ! error.empty())
                return error;

            std::fprintf (stderr, "soak: extension pid %d, device \"%s\", pair %s, JACK client %s, %g Hz, %d-frame blocks\n",
                          (int) process->pid(), deviceName.c_str(), inventory->outputPairNames.size() > (size_t) pair
                              ? inventory->outputPairNames[(size_t) pair].c_str() : "?",
                          jackClient.c_str(), recorder->sampleRate(), recorder->blockSize());
            return {};
        }

        //==========================================================================
        struct Watch
        {
            std::vector<Sample> rss, fds;
            std::int64_t rssStart = -1, fdsStart = -1;
        };

        void sample (Watch& w, double t)
        {
            const auto rss = residentKiB (process->pid());
            const auto fds = openDescriptors (process->pid());
            if (rss < 0 || fds < 0)
                return;

            if (w.rssStart < 0)
            {
                w.rssStart = rss;
                w.fdsStart = fds;
            }

            if (t >= warmUpSeconds)
            {
                w.rss.push_back ({ t, (double) rss });
                w.fds.push_back ({ t, (double) fds });
            }
        }

        int run()
        {
            if (auto error = setUp(); ! error.empty())
            {
                std::fprintf (stderr, "soak: %s\n", error.c_str());
                return 1;
            }

            const double rate = recorder->sampleRate();
            pushTimes = std::vector<std::atomic<std::int64_t>> ((size_t) ((duration + 120) * rate / pushBlockFrames) + 1);
            for (auto& t : pushTimes)
                t.store (-1);

            checker = std::make_unique<StreamChecker> (
                StreamChecker::Settings { .gain = 0.5f, .lateBound = VantorRemoteInputRing::maxWaitingSamples + pushBlockFrames + 2 * recorder->blockSize(),
                                          .xrunGrace = (std::int64_t) (0.5 * rate) },
                [this] (std::int64_t n)
                {
                    const auto block = n / pushBlockFrames;
                    return n >= 0 && block < (std::int64_t) pushTimes.size() ? pushTimes[(size_t) block].load (std::memory_order_acquire) : -1;
                });

            std::thread pusher ([this] { push(); });
            std::thread checking ([this] { check(); });

            // The fader's ramp and the first pushes settle; then the ring's counts are taken
            // and the check starts past anything they could have counted before.
            std::this_thread::sleep_for (std::chrono::seconds (2));
            LogWatch log (logPath);
            const auto first = fetchRingCount();
            if (! first)
            {
                stopPushing = stopChecking = true;
                checkUntil = 0;
                pusher.join();
                checking.join();
                return 1;
            }

            checkFrom = recorder->position() + 4 * (leadFrames + VantorRemoteInputRing::maxWaitingSamples);
            const auto xrunsAtStart = recorder->xruns();
            const auto engineXrunsAtStart = (std::int64_t) number (*first, K::xruns);

            std::thread loading ([this] { loads(); });
            std::thread asking ([this] { requests(); });
            std::thread connecting ([this] { connections(); });

            const auto start = Clock::now();
            Watch watch;
            auto nextProgress = start + std::chrono::seconds (10);

            while (seconds (Clock::now() - start) < duration && ! stopActivity.load())
            {
                std::this_thread::sleep_for (std::chrono::seconds (1));
                const double t = seconds (Clock::now() - start);
                sample (watch, t);
                log.poll();

                if (Clock::now() >= nextProgress)
                {
                    nextProgress += std::chrono::seconds (10);
                    StreamChecker::Figures f;
                    {
                        std::lock_guard<std::mutex> l (figuresLock);
                        f = figures;
                    }
                    std::fprintf (stderr, "soak: %5.0f s  frames checked %lld (in windows %lld)  lost %lld  silent %lld  repeated %lld  clicks %lld  late %lld"
                                          "  latency %lld..%lld  xruns %lld/%lld  loads %lld  RSS %.1f MiB  fds %d  error lines %zu\n",
                                  t, (long long) f.framesChecked, (long long) f.framesInWindows, (long long) f.lostFrames,
                                  (long long) f.silentFrames, (long long) f.repeatedFrames, (long long) f.clicks, (long long) f.lateFrames,
                                  (long long) f.minLatency, (long long) f.maxLatency,
                                  (long long) (recorder->xruns() - xrunsAtStart), (long long) (engineXruns.load() - engineXrunsAtStart),
                                  (long long) loadsDone.load(), (double) residentKiB (process->pid()) / 1024.0,
                                  openDescriptors (process->pid()), log.errorLines().size());
                }
            }

            stopActivity = true;
            loading.join();
            asking.join();
            connecting.join();

            // The last window closes a quarter second after its load: let it pass, then end
            // the check where the ring's counts are taken, before the stream stops.
            std::this_thread::sleep_for (std::chrono::seconds (1));
            const auto until = recorder->position();
            const auto last = fetchRingCount();
            checkUntil = until;
            stopChecking = true;
            checking.join();
            stopPushing = true;
            pusher.join();
            const double elapsed = seconds (Clock::now() - start);

            const auto dropped = last ? (std::int64_t) (number (*last, K::remoteInputDropped) - number (*first, K::remoteInputDropped)) : 0;
            const auto padded = last ? (std::int64_t) (number (*last, K::remoteInputPadded) - number (*first, K::remoteInputPadded)) : 0;
            const auto engineXrunCount = last ? (std::int64_t) number (*last, K::xruns) - engineXrunsAtStart : -1;
            const auto xrunCount = recorder->xruns() - xrunsAtStart;

            client->disconnect();
            const auto ended = process->terminate (20000);
            log.poll();

            const auto verdict = checker->verdict (ringCounts);
            for (const auto& text : verdict.faults)
                faults.add (text);

            if (recorder->overflows() > 0)
                faults.add (std::to_string (recorder->overflows()) + " recorded blocks lost in the soak's own ring");
            // Xruns are the machine's (a server without real-time scheduling on a busy machine
            // has them): counted and placed against the windows, not failed on. What they cost
            // the stream is checked above, against the ring's counts.
            std::int64_t xrunsInWindows[3] {}, windowFrames[3] {};
            for (const auto& w : windows.all)
                windowFrames[w.change] += w.end - w.start;
            for (auto at : recorder->xrunPositions())
                for (const auto& w : windows.all)
                    if (at >= w.start && at < w.end)
                    {
                        ++xrunsInWindows[w.change];
                        break;
                    }
            for (const auto& line : log.errorLines())
                faults.add ("error line: " + line);
            if (! ended || ended->signalled || ended->code != 0)
                faults.add ("the extension did not end cleanly: " + (ended ? ended->describe() : std::string ("still running")));

            const double rssRise = fittedRise (std::vector<Sample> (watch.rss.begin() + (std::ptrdiff_t) (watch.rss.size() / 2), watch.rss.end()));
            const double fdRise = fittedRise (std::vector<Sample> (watch.fds.begin() + (std::ptrdiff_t) (watch.fds.size() / 2), watch.fds.end()));
            if (watch.rss.size() < 4)
                faults.add ("too few memory samples after the warm-up");
            if (rssRise > rssRiseBoundKiB)
                faults.add ("memory grows: the fit over the second half rises by " + std::to_string ((int) rssRise) + " KiB");
            if (fdRise > fdRiseBound)
                faults.add ("descriptors grow: the fit over the second half rises by " + std::to_string (fdRise));

            const auto& f = checker->figures();
            const auto all = faults.all();
            std::printf ("\nSoak summary (%.0f s of checking, %g Hz, %d-frame blocks)\n", elapsed, rate, recorder->blockSize());
            auto row = [] (const char* name, const std::string& value, const char* bound)
            {
                std::printf ("  %-44s %18s   %s\n", name, value.c_str(), bound);
            };
            auto num = [] (std::int64_t v) { return std::to_string (v); };
            char text[64];
            row ("frames pushed", num (framesPushed.load()), "");
            row ("frames recorded and checked", num (f.framesChecked), "outside load windows");
            row ("frames in load windows", num (f.framesInWindows), (num (windows.count) + " windows").c_str());
            row ("stream frames played in order", num (f.framesPlayed), "");
            row ("frames lost (events)", num (f.lostFrames) + " (" + num (f.lostEvents) + ")", ("ring dropped " + num (dropped) + ", matched near each gap").c_str());
            row ("frames of silence (events)", num (f.silentFrames) + " (" + num (f.silentEvents) + ")", ("ring padded " + num (padded) + ", matched near each gap").c_str());
            row ("ring count readings", num ((std::int64_t) ringCounts.size()), "");
            row ("frames repeated (events)", num (f.repeatedFrames) + " (" + num (f.repeatEvents) + ")", "0");
            row ("samples off every level (clicks)", num (f.clicks), "0");
            row ("push to output, frames (min..max)", num (f.minLatency) + ".." + num (f.maxLatency), "");
            row ("frames late", num (f.lateFrames), "0");
            row ("frames late within 0.5 s after an xrun", num (f.lateAfterXrun), "counted, not failed on");
            row ("xruns (recorder / engine)", num (xrunCount) + " / " + num (engineXrunCount), "counted, not failed on");
            for (int change = 0; change < 3; ++change)
            {
                static const char* const names[] = { "xruns in windows: unload, reload", "xruns in windows: load over the effect",
                                                      "xruns in windows: Debian plug-in and back" };
                std::snprintf (text, sizeof (text), "in %.1f s of windows", (double) windowFrames[change] / rate);
                row (names[change], num (xrunsInWindows[change]), text);
            }
            row ("loads completed", num (loadsDone.load()), "");
            row ("state applies", num (stateApplies.load()), "");
            row ("requests (parameters, inventory, stats)", num (requestsDone.load()), "");
            row ("connections opened and closed", num (connectionsOpened.load()), "");
            std::snprintf (text, sizeof (text), "%.1f -> %.1f MiB", (double) watch.rssStart / 1024.0,
                           watch.rss.empty() ? 0.0 : watch.rss.back().value / 1024.0);
            row ("RSS at start -> end", text, "");
            std::snprintf (text, sizeof (text), "%+.0f KiB", rssRise);
            row ("RSS fitted rise over the second half", text, ("<= " + num ((std::int64_t) rssRiseBoundKiB) + " KiB").c_str());
            row ("descriptors at start -> end", num (watch.fdsStart) + " -> " + (watch.fds.empty() ? "?" : num ((std::int64_t) watch.fds.back().value)), "");
            std::snprintf (text, sizeof (text), "%+.1f", fdRise);
            row ("descriptors fitted rise over the second half", text, "<= 2");
            row ("standard error lines (normal / error)", num ((std::int64_t) log.normalLines().size()) + " / " + num ((std::int64_t) log.errorLines().size()), "0 errors");
            row ("faults", num ((std::int64_t) all.size()), "0");

            // Where the stream broke, beside the nearest xrun.
            const auto xruns = recorder->xrunPositions();
            for (const auto& e : checker->events())
            {
                std::int64_t nearest = -1;
                for (auto at : xruns)
                    if (nearest < 0 || std::llabs (at - e.position) < std::llabs (nearest - e.position))
                        nearest = at;

                const auto apart = (std::int64_t) ((double) std::llabs (nearest - e.position) * 1000.0 / rate);
                const auto where = nearest < 0 ? std::string ("none")
                                               : std::to_string (apart) + " ms " + (nearest <= e.position ? "before" : "after");
                std::printf ("  event: %-7s at %.3f s, %lld frames; nearest xrun %s\n", StreamChecker::describe (e.kind),
                             (double) e.position / rate, (long long) e.frames, where.c_str());
            }

            for (const auto& text : all)
                std::printf ("  FAULT: %s\n", text.c_str());

            std::printf ("%s\n", all.empty() ? "PASS" : "FAIL");
            return all.empty() ? 0 : 1;
        }
    };
}

int main (int argc, char**)
{
    if (argc > 1)
    {
        std::fprintf (stderr,
            "Usage: vantor_soak\n"
            "Streams frame-numbered audio through the extension and the test effect for SOAK_SECONDS\n"
            "(default 600) while loads, state applies, requests and connections run, and checks what\n"
            "JACK plays for lost, repeated, late and changed frames, xruns, memory and descriptor\n"
            "growth and error lines. SOAK_INJECT_DROP=S leaves out one pushed block S seconds into\n"
            "the check (the soak must then fail). Needs a running JACK server.\n");
        return 2;
    }

    Soak soak;
    soak.duration = envSeconds ("SOAK_SECONDS", 600);
    soak.injectDropAt = envSeconds ("SOAK_INJECT_DROP", -1);
    soak.effectPath = VANTOR_TEST_EFFECT_LV2;
    soak.logPath = "/tmp/vantor-soak-extension-" + std::to_string (getpid()) + ".log";
    unlink (soak.logPath.c_str());
    const int rc = soak.run();
    std::fprintf (stderr, "soak: the extension's standard error is in %s\n", soak.logPath.c_str());
    return rc;
}
