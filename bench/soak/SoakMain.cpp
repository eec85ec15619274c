/*  vantor_soak: the extension under a long, busy stream.

    The main thread starts the extension (it must, the process ends with the thread that
    launched it), sets it up (SoakSetUp), and then samples the process's memory, descriptors
    and standard error once a second (SoakReport). Beside it run, each on a thread of its own:

    - the pusher (SoakPusher): frame-numbered audio at the pace of JACK's clock, leadFrames
      ahead of it;
    - the recorder's JACK thread and the checker feed (SoakCheckerFeed) that drains its ring,
      holding back while a load window is open (it must know a window before it reaches its
      frames);
    - the loads (SoakLoads): state capture and apply, unload and reload of the test effect, a
      load over it, and a spell of a Debian LV2 plug-in, each change inside a window;
    - the requests (SoakRequests): parameters, device inventory and engine stats, round and round;
    - the connections (SoakConnections): a client that connects, asks and goes, and then a new
      listener.

    Notifications go to the connection that the extension accepted last, so the connections
    thread always opens the next listener before it closes the one before; loads and connection
    changes take turns (changeLock), so that no load notification goes to a closing connection.
    This file only wires the roles together and orders their start and stop.
*/

#include "SoakCheckerFeed.h"
#include "SoakConnections.h"
#include "SoakContext.h"
#include "SoakLoads.h"
#include "SoakProcessWatch.h"
#include "SoakPusher.h"
#include "SoakReport.h"
#include "SoakRequests.h"
#include "SoakSetUp.h"

#include "VantorRemoteInputRing.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

using namespace vantor::soak;
using K = VantorHostEngineXPC::StatsKeys;

namespace
{
    double envSeconds (const char* name, double fallback)
    {
        const char* text = std::getenv (name);
        return text != nullptr && *text != 0 ? std::atof (text) : fallback;
    }

    int runSoak (SoakContext& c)
    {
        if (auto error = setUpSoak (c); ! error.empty())
        {
            std::fprintf (stderr, "soak: %s\n", error.c_str());
            return 1;
        }

        const double rate = c.recorder->sampleRate();
        c.pushTimes = std::vector<std::atomic<std::int64_t>> ((size_t) ((c.duration + 120) * rate / pushBlockFrames) + 1);
        for (auto& t : c.pushTimes)
            t.store (-1);

        c.checker = std::make_unique<StreamChecker> (
            StreamChecker::Settings { .gain = 0.5f, .lateBound = VantorRemoteInputRing::maxWaitingSamples + pushBlockFrames + 2 * c.recorder->blockSize(),
                                      .xrunGrace = (std::int64_t) (0.5 * rate) },
            [&c] (std::int64_t n)
            {
                const auto block = n / pushBlockFrames;
                return n >= 0 && block < (std::int64_t) c.pushTimes.size() ? c.pushTimes[(size_t) block].load (std::memory_order_acquire) : -1;
            });

        SoakPusher pusher (c);
        SoakCheckerFeed feed (c);
        std::thread pushing ([&] { pusher.run(); });
        std::thread checking ([&] { feed.run(); });

        // The fader's ramp and the first pushes settle; then the ring's counts are taken
        // and the check starts past anything they could have counted before.
        std::this_thread::sleep_for (std::chrono::seconds (2));
        LogWatch log (c.logPath);
        const auto first = c.fetchRingCount();
        if (! first)
        {
            c.stopPushing = c.stopChecking = true;
            c.checkUntil = 0;
            pushing.join();
            checking.join();
            return 1;
        }

        c.checkFrom = c.recorder->position() + 4 * (leadFrames + VantorRemoteInputRing::maxWaitingSamples);
        SoakReport report (c, log, c.recorder->xruns(), (std::int64_t) number (*first, K::xruns));

        SoakLoads loads (c);
        SoakRequests requests (c);
        SoakConnections connections (c);
        std::thread loading ([&] { loads.run(); });
        std::thread asking ([&] { requests.run(); });
        std::thread connecting ([&] { connections.run(); });

        const auto start = Clock::now();
        auto nextProgress = start + std::chrono::seconds (10);

        while (seconds (Clock::now() - start) < c.duration && ! c.stopActivity.load())
        {
            std::this_thread::sleep_for (std::chrono::seconds (1));
            const double t = seconds (Clock::now() - start);
            report.sample (t);
            log.poll();

            if (Clock::now() >= nextProgress)
            {
                nextProgress += std::chrono::seconds (10);
                report.progress (t);
            }
        }

        c.stopActivity = true;
        loading.join();
        asking.join();
        connecting.join();

        // The last window closes a quarter second after its load: let it pass, then end
        // the check where the ring's counts are taken, before the stream stops.
        std::this_thread::sleep_for (std::chrono::seconds (1));
        const auto until = c.recorder->position();
        const auto last = c.fetchRingCount();
        c.checkUntil = until;
        c.stopChecking = true;
        checking.join();
        c.stopPushing = true;
        pushing.join();
        report.streamEnded (*first, last, seconds (Clock::now() - start));

        c.client->disconnect();
        const auto ended = c.process->terminate (20000);
        log.poll();
        return report.summarise (ended);
    }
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
            "the check (the soak must then fail). The stream goes through the shared input, or with\n"
            "SOAK_PUSHES=messages as one message per push. Needs a running JACK server.\n");
        return 2;
    }

    SoakContext soak;
    soak.duration = envSeconds ("SOAK_SECONDS", 600);
    soak.injectDropAt = envSeconds ("SOAK_INJECT_DROP", -1);
    const char* pushes = std::getenv ("SOAK_PUSHES");
    soak.sharedInput = pushes == nullptr || std::string (pushes) != "messages";
    soak.effectPath = VANTOR_TEST_EFFECT_LV2;
    soak.logPath = "/tmp/vantor-soak-extension-" + std::to_string (getpid()) + ".log";
    unlink (soak.logPath.c_str());
    const int rc = runSoak (soak);
    std::fprintf (stderr, "soak: the extension's standard error is in %s\n", soak.logPath.c_str());
    return rc;
}
