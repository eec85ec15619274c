/*
 * Runs a real extension through ExtensionRig and checks the engine's statistics from two sides:
 * fetched by the rig's own client, and printed by a separate vantorctl process as JSON or text.
 * The tests provoke a change, by pushing audio, loading a heavy plug-in state or stalling the JACK
 * cycle, then poll the figures or the log until it shows. Counters are compared with a reading
 * taken beforehand where earlier activity could have moved them. Waits are bounded polls, because
 * the engine runs on its own threads and processes.
 */
#include "CtlProcess.h"
#include "ExtensionRig.h"
#include "FragilePlugin.h"

#include "VantorHostServer.h"
#include "VantorRemoteAudioFrame.h"

#include <jack/jack.h>

#include <limits>
#include <set>
#include <thread>

using namespace vantor::test;
using K = VantorHostEngineXPC::StatsKeys;

namespace
{
    // Figures arrive as integers or as doubles, so both kinds are widened to double for
    // comparison. The key must be in the map; a caller that is unsure tests count() first.
    double number (const VantorValue::Map& m, const char* key)
    {
        const auto& v = m.at (key);
        return v.is (VantorValue::Kind::integer) ? (double) v.asInteger() : v.asDouble();
    }

    // A failed fetch is recorded as a test failure and yields an empty map, so a following
    // number() has no key to find.
    VantorValue::Map statsOf (ExtensionRig& rig)
    {
        const auto stats = rig.client->fetchEngineStats();
        EXPECT_TRUE (stats.ok()) << stats.error;
        return stats.ok() ? *stats.value : VantorValue::Map {};
    }

    void push (ExtensionRig& rig, int frames)
    {
        // A constant 0.1 on both channels: the tests that use it look at how many frames are kept
        // or cut, not at the sound.
        std::vector<float> left ((size_t) frames, 0.1f), right ((size_t) frames, 0.1f);
        rig.client->engine().pushAudioInput (VantorRemoteAudioFrame::encode (left.data(), right.data(), frames), 48000.0);
    }

    /** vantorctl's reply to `stats --json`, or null (with a failure) when there is none. */
    json statsReply (ExtensionRig& rig)
    {
        // A second process connects to the extension's socket, so the figures also pass through
        // vantorctl's own JSON output.
        Ctl ctl ({ "--json", "--socket", rig.process->socketPath(), "stats" });
        EXPECT_EQ (ctl.wait(), 0) << ::testing::PrintToString (ctl.errorLines());
        for (const auto& line : ctl.jsonLines())
            if (line.value ("reply", "") == VantorHostEngineXPC::Names::fetchEngineStats)
                return line;
        ADD_FAILURE() << "no stats reply in: " << ctl.out();
        return {};
    }

    /** A JACK client that can hold up the server's cycle on purpose. */
    struct StallingClient
    {
        StallingClient()
        {
            // JackNoStartServer makes the open fail instead of launching a server when none is
            // running; client then stays null, which the tests assert against.
            client = jack_client_open ("vantor-staller", JackNoStartServer, nullptr);
            if (client == nullptr)
                return;
            // JACK wants the callback set before activation. It is given this as its argument, so
            // the object must stay at one address while the client is open.
            jack_set_process_callback (client, [] (jack_nframes_t, void* arg)
            {
                auto* self = static_cast<StallingClient*> (arg);
                if (self->stalls.load() > 0)
                {
                    // Counted down before the sleep, so one unit of stalls holds up exactly one
                    // cycle. Only this callback decrements, so the check and the subtraction need
                    // not be one atomic step.
                    self->stalls.fetch_sub (1);
                    std::this_thread::sleep_for (std::chrono::milliseconds (self->stallMs.load()));
                }
                return 0;
            }, this);
            jack_activate (client);
        }

        ~StallingClient()
        {
            // Closing the client ends the callbacks before the atomics they read are destroyed.
            if (client != nullptr)
                jack_client_close (client);
        }

        jack_client_t* client = nullptr;
        // Written by the test's thread and read on JACK's process thread, hence atomic.
        std::atomic<int> stalls { 0 }, stallMs { 40 };
    };
}

TEST (EngineStats, TheFiguresOfARunningEngineAreThereAndMove)
{
    ExtensionRig rig;
    ASSERT_TRUE (rig.ready());
    ASSERT_TRUE (rig.notifications->waitFor ([] (const auto& n) { return n.count ("engineBooted") == 1; }));

    const auto first = statsOf (rig);
    std::set<std::string> keys;
    for (const auto& entry : first)
        keys.insert (entry.first);
    // Compared as whole sets, so a key added to the engine's figures fails the test just as a
    // missing one does.
    const std::set<std::string> expected {
        K::dspLoad, K::dspLoadPeak, K::xruns, K::pluginLatencySamples, K::remoteInputWaiting, K::remoteInputDropped,
        K::remoteInputPadded, K::blocksProcessed, K::sampleRate, K::blockSize, K::deviceRunning, K::outputMuted,
        K::outputNonFiniteSamples, K::outputLimitedSamples,
        VantorHostServer::requestsRunKey, VantorHostServer::mostRequestsAheadKey };
    ASSERT_EQ (keys, expected) << "the engine's figures and two of the connection's";
    EXPECT_EQ (number (first, K::sampleRate), 48000.0);
    EXPECT_TRUE (first.at (K::outputMuted).asBool()) << "the engine starts muted";
    EXPECT_EQ (number (first, K::outputNonFiniteSamples), 0.0);
    EXPECT_EQ (number (first, K::outputLimitedSamples), 0.0);
    EXPECT_EQ (number (first, K::blockSize), 256.0);
    EXPECT_TRUE (first.at (K::deviceRunning).asBool());
    EXPECT_GE (number (first, K::dspLoad), 0.0);
    EXPECT_LT (number (first, K::dspLoad), 1.0);
    EXPECT_EQ (number (first, K::pluginLatencySamples), 0.0);

    // Blocks run, and with nothing pushed each of them is silence put in for missing input.
    ASSERT_TRUE (waitWithoutDispatching ([&] { return number (statsOf (rig), K::blocksProcessed) >= number (first, K::blocksProcessed) + 20; }));
    const auto later = statsOf (rig);
    EXPECT_GT (number (later, K::remoteInputPadded), number (first, K::remoteInputPadded));

    // A stream that stalls and then arrives in a burst: the delay bound keeps 2048 frames
    // waiting and cuts the rest when the next push arrives. What played in between is not
    // cut; it is at most the blocks the engine counted meanwhile.
    const auto before = statsOf (rig);
    // The first push overfills the queue and the small second one triggers the cut. Both lie
    // between the before and after readings.
    push (rig, 20000);
    push (rig, 16);
    ASSERT_TRUE (waitWithoutDispatching ([&] { return number (statsOf (rig), K::remoteInputDropped) > number (before, K::remoteInputDropped); }));
    const auto after = statsOf (rig);
    const auto cut = number (after, K::remoteInputDropped) - number (before, K::remoteInputDropped);
    const auto playedAtMost = (number (after, K::blocksProcessed) - number (before, K::blocksProcessed)) * number (before, K::blockSize);
    // At most 20000 - 2048 = 17952 frames can go. If ten 256-frame blocks ran between the
    // readings, up to 2560 of the frames may have played, so the lower limit falls to 15392.
    EXPECT_LE (cut, 20000 - 2048);
    EXPECT_GE (cut, 20000 - 2048 - playedAtMost) << "more was kept than the bound; at most " << playedAtMost << " frames played";
}

TEST (EngineStats, XrunsRiseWhenTheGraphIsHeldUpAndTheLoadWithAHeavyPlugIn)
{
    // A synchronous server waits for a slow client instead of counting an xrun.
    ExtensionRig rig ({ .synchronousJack = false });
    ASSERT_TRUE (rig.ready());
    ASSERT_EQ (rig.load (fragileVst3).error, std::nullopt);
    ASSERT_TRUE (rig.client->setMuted (false).ok());

    // The load figure is an average over recent blocks: let it settle, then take the light one.
    ASSERT_TRUE (waitWithoutDispatching ([&] { return number (statsOf (rig), K::blocksProcessed) > 400; }));
    // Measured with the plug-in already loaded and unmuted, so the later rise comes from the state
    // change alone.
    const auto light = number (statsOf (rig), K::dspLoad);
    ASSERT_TRUE (rig.client->applyPluginState (fragileState (0.5f, heavy)).ok());
    EXPECT_TRUE (waitWithoutDispatching ([&] { return number (statsOf (rig), K::dspLoad) > light + 0.3; }))
        << "light " << light << ", heavy " << number (statsOf (rig), K::dspLoad);
    // Each fetch takes the peak of the blocks since the one before.
    EXPECT_TRUE (waitWithoutDispatching ([&] { return number (statsOf (rig), K::dspLoadPeak) > 0.5; }));
    // The heavy state is taken off first, so that the xruns counted below come from the staller.
    ASSERT_TRUE (rig.client->applyPluginState (fragileState (0.5f, none)).ok());

    StallingClient staller;
    ASSERT_NE (staller.client, nullptr);
    // Read after the staller has joined the graph, so an xrun caused by its joining is not taken
    // for one of its stalls.
    const auto xrunsBefore = number (statsOf (rig), K::xruns);
    // Five cycles in a row are held for the default 40 ms each.
    staller.stalls = 5;
    EXPECT_TRUE (waitWithoutDispatching ([&] { return number (statsOf (rig), K::xruns) > xrunsBefore; }));
}

TEST (EngineStats, AnAudioThreadThatStopsWhileTheDeviceRunsIsReportedOnceAndItsReturnToo)
{
    ExtensionRig rig;
    ASSERT_TRUE (rig.ready());
    ASSERT_TRUE (waitWithoutDispatching ([&] { return number (statsOf (rig), K::blocksProcessed) > 50; }));

    // Declared after the rig, so it is destroyed first and its client closes while the rig still
    // exists.
    StallingClient staller;
    ASSERT_NE (staller.client, nullptr);
    // The length is set before the count: the callback acts as soon as stalls is above zero, and
    // in the other order it could sleep for the default 40 ms.
    staller.stallMs = 2000;
    staller.stalls = 1;

    const std::string stopped = "its thread has not called the engine for", again = "the audio device's thread runs again";
    // Waiting for the later of the two messages means the log read next covers the whole stall, so
    // a repeated report would be in it.
    ASSERT_TRUE (waitWithoutDispatching ([&] { return rig.log().find (again) != std::string::npos; }, 30000)) << rig.log();
    const auto log = rig.log();
    const auto at = log.find (stopped);
    ASSERT_NE (at, std::string::npos) << log;
    EXPECT_EQ (log.find (stopped, at + 1), std::string::npos) << "once per stall";
    EXPECT_LT (at, log.find (again));
}

TEST (EngineStats, VantorctlShowsThem)
{
    ExtensionRig rig ({ .connect = false });
    ASSERT_TRUE (rig.ready());
    auto reply = statsReply (rig);
    ASSERT_FALSE (reply.is_null());
    // The JSON library compares numbers by value across its integer and float types, so this does
    // not check how the rate was written.
    EXPECT_EQ (reply["sampleRate"], 48000.0);
    EXPECT_EQ (reply["deviceRunning"], true);

    Ctl text ({ "--socket", rig.process->socketPath(), "stats" });
    ASSERT_EQ (text.wait(), 0);
    EXPECT_NE (text.out().find ("48000 Hz, 256-sample blocks"), std::string::npos) << text.out();
}

TEST (EngineStats, TheOutputGuardsCountsReachVantorctlAndIntegersStayIntegers)
{
    ExtensionRig rig;
    ASSERT_TRUE (rig.ready());
    ASSERT_TRUE (rig.client->setMuted (false).ok());

    // No plug-in: the input goes straight to the output, where the guard holds 1.5 at the
    // ceiling and replaces the NaNs with silence.
    std::vector<float> left (480), right (480);
    for (size_t i = 0; i < left.size(); ++i)
    {
        // The left channel goes past full scale in both directions and the right holds only NaNs,
        // so each guard count has a channel of its own to feed it.
        left[i] = i % 2 == 0 ? 1.5f : -1.5f;
        right[i] = std::numeric_limits<float>::quiet_NaN();
    }
    auto pushed = [&] (const char* key)
    {
        const auto stats = statsOf (rig);
        // A missing key counts as not moved, so the wait runs out with its message instead of
        // failing inside number().
        return stats.count (key) > 0 && number (stats, key) > 0;
    };
    ASSERT_TRUE (waitWithoutDispatching ([&]
    {
        // Each poll pushes another 480 frames, 10 ms at 48 kHz, so the test does not depend on one
        // particular push reaching the output.
        rig.client->engine().pushAudioInput (VantorRemoteAudioFrame::encode (left.data(), right.data(), 480), 48000.0);
        return pushed ("outputNonFiniteSamples") && pushed ("outputLimitedSamples");
    }, 60000)) << "the stats carry no guard counts, or they do not move";

    auto reply = statsReply (rig);
    // A count written as 3.0 would parse as a float and fail here, although its value is the same.
    for (const char* key : { "outputNonFiniteSamples", "outputLimitedSamples", K::xruns, K::blocksProcessed, K::blockSize,
                             K::remoteInputDropped, K::remoteInputPadded, K::remoteInputWaiting, K::pluginLatencySamples })
        EXPECT_TRUE (reply[key].is_number_integer()) << key << " in " << reply.dump();
    EXPECT_GT (reply["outputNonFiniteSamples"].get<std::int64_t>(), 0);
    EXPECT_GT (reply["outputLimitedSamples"].get<std::int64_t>(), 0);
    EXPECT_TRUE (reply[K::dspLoad].is_number_float()) << reply.dump();
    EXPECT_EQ (reply["outputMuted"], false) << reply.dump();

    Ctl text ({ "--socket", rig.process->socketPath(), "stats" });
    ASSERT_EQ (text.wait(), 0);
    EXPECT_NE (text.out().find ("output guard"), std::string::npos) << text.out();
    EXPECT_NE (text.out().find ("non-finite samples replaced"), std::string::npos) << text.out();
    EXPECT_NE (text.out().find ("held at the ceiling"), std::string::npos) << text.out();
}
