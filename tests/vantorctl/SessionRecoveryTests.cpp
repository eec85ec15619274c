#include "CtlProcess.h"
#include "ExtensionRig.h"
#include "FragilePlugin.h"
#include "ThreadFigures.h"

#include "VantorHostSession.h"
#include "VantorPacedPusher.h"
#include "VantorRemoteAudioFrame.h"
#include "VantorCtlAudioFile.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <functional>
#include <csignal>
#include <fstream>
#include <iostream>

using namespace vantor::test;

namespace
{
    /** A session on a private JACK server with the fragile plug-in loaded, its recovery
        reports collected, a sine streamed through it and its output pair recorded. */
    struct FragileSession
    {
        ScopedNoDisplay noDisplay;   // first: the extensions of the whole session start headless

        // Returns early without a server or a session and leaves ready false, as a constructor
        // cannot stop a test with ASSERT. Each test therefore checks ready before it touches the
        // session.
        explicit FragileSession (std::chrono::milliseconds pingTimeout = std::chrono::milliseconds (5000),
                                 const std::function<void (VantorHostSession::Options&)>& adjust = {})
        {
            if (! jack.isRunning())
                return;

            logPath = juce::File::createTempFile (".log").getFullPathName().toStdString();
            VantorHostSession::Options options;
            options.launch.executable = VANTOR_EXTENSION_EXECUTABLE;
            options.launch.logPath = logPath;
            options.notifications = notifications;
            options.pingTimeout = pingTimeout;
            // A short interval keeps the restored state recent: the first test wants it to be less
            // than 10 s old.
            options.stateInterval = std::chrono::milliseconds (1000);
            options.client.blockingTimeout = std::chrono::milliseconds (60000);
            // The callback holds a pointer to this fixture, so the session must end before the
            // report list and its mutex do.
            options.onRecovery = [this] (const VantorRecoveryReport& r)
            {
                const std::lock_guard l (reportLock);
                reports.push_back (r);
            };

            // Runs after the defaults are set and before the options are moved away, so a test can
            // override any of them.
            if (adjust)
                adjust (options);
            auto started = VantorHostSession::start (std::move (options));
            EXPECT_NE (started.session, nullptr) << started.error;
            session = std::move (started.session);
            if (session == nullptr)
                return;

            // The order matters: boot, load, wait for the outcome, then unmute. An ok from
            // loadPlugin is not yet the result of the load; that arrives as a notification, whose
            // error must be empty.
            EXPECT_TRUE (session->boot().ok());
            EXPECT_TRUE (session->loadPlugin (fragileVst3).ok());
            EXPECT_TRUE (notifications->waitFor ([] (const auto& n) { return n.count ("load") == 1; }));
            EXPECT_EQ (notifications->loads().back().error, std::nullopt);
            EXPECT_TRUE (session->setMuted (false).ok());
            ready = true;
        }

        ~FragileSession()
        {
            // The pushing thread uses the session, so it is joined before the session goes.
            // Destroying a thread that is still joinable would also terminate the whole test
            // program.
            stopPushing();
            // Reset by hand because members are destroyed in reverse order: the reports and their
            // mutex, declared later, would otherwise be gone while the session could still call
            // back.
            session.reset();
            // The path is empty when the JACK server did not run; then there is no log to print or
            // remove.
            if (! logPath.empty())
            {
                // The log is printed only for a failed test, and after the session has ended, so
                // that it includes what was written during the shutdown.
                if (::testing::Test::HasFailure())
                {
                    std::ifstream log (logPath);
                    std::cerr << "extension log:\n" << std::string (std::istreambuf_iterator<char> (log), {}) << "\n";
                    for (const auto& r : recoveryReports())
                        std::cerr << "recovery: " << r.describe() << "\n";
                }
                unlink (logPath.c_str());
            }
        }

        // Streams a 440 Hz sine in blocks of 480 frames, which is 10 ms at 48000 Hz. May be called
        // once per fixture: assigning over a running thread terminates the program, and after
        // stopPushing the loop condition stays false.
        void startPushing (float amplitude)
        {
            pusher = std::thread ([this, amplitude]
            {
                std::vector<float> left (480), right (480);
                double phase = 0;
                auto next = std::chrono::steady_clock::now();
                while (pushing.load())
                {
                    // The phase carries on from block to block, so there is no jump at the block
                    // borders that could add a click to the measured level.
                    for (size_t i = 0; i < left.size(); ++i, phase += 2.0 * M_PI * 440.0 / 48000.0)
                        left[i] = right[i] = amplitude * (float) std::sin (phase);
                    // The exchange clears the request as it reads it, so one request puts a single
                    // full-scale sample into one block. A request made before the thread starts
                    // waits for the first block.
                    if (spike.exchange (false))
                        left[0] = 1.0f;
                    session->pushAudioInput (VantorRemoteAudioFrame::encode (left.data(), right.data(), 480), 48000.0);
                    // The deadline advances from the previous deadline and not from the current
                    // time. If a push takes 25 ms, the next blocks go out without a pause until
                    // the stream has caught up.
                    next += std::chrono::milliseconds (10);
                    std::this_thread::sleep_until (next);
                }
            });
        }

        void stopPushing()
        {
            pushing = false;
            if (pusher.joinable())
                pusher.join();
        }

        /** RMS of the left output over half a second, patching the recorder to whatever
            extension runs now. */
        float outputLevel()
        {
            ExtensionOutput out (1);
            EXPECT_TRUE (out.patched) << "no extension's output to patch";
            // An RMS value cannot be negative, so -1 also fails the comparison in the calling
            // test.
            return out.patched ? out.levels (0.5, 0.25)[0] : -1.0f;
        }

        // Returns a copy made under the lock, so callers can go through it while the callback
        // appends further reports.
        std::vector<VantorRecoveryReport> recoveryReports()
        {
            const std::lock_guard l (reportLock);
            return reports;
        }

        // Asks the extension anew at each call. A failed request and an unknown name both give -1,
        // which is outside the gains used here (0.3 to 0.7).
        double parameter (const std::string& name)
        {
            const auto parameters = session->fetchParameters();
            if (! parameters.ok())
                return -1;
            for (const auto& p : *parameters.value)
                if (p.asMap().at ("name").asString() == name)
                    return p.asMap().at ("value").asFloat();
            return -1;
        }

        // Asynchronous: a synchronous server stalls its graph, and new clients, for a while
        // when a client dies in the middle of a cycle, as a crashing extension does.
        ScopedJackServer jack { ScopedJackServer::Options { .synchronous = false } };
        std::string logPath;
        std::shared_ptr<Notifications> notifications = std::make_shared<Notifications>();
        std::unique_ptr<VantorHostSession> session;
        // Set once the constructor has run to its end. A boot or load that failed is recorded as a
        // test failure of its own and does not keep this false.
        bool ready = false;
        std::mutex reportLock;
        std::vector<VantorRecoveryReport> reports;
        // pushing starts true so that the thread's loop runs from the start; stopPushing turns it
        // off for good.
        std::atomic<bool> pushing { true }, spike { false };
        std::thread pusher;
    };

    // Waits for at least this many reports, so further ones do not make it fail; false means that
    // the time ran out.
    bool waitForReports (FragileSession& s, size_t count, int timeoutMs = 60000)
    {
        return waitWithoutDispatching ([&] { return s.recoveryReports().size() >= count; }, timeoutMs);
    }
}

TEST (SessionRecovery, ACrashedPlugInComesBackWithItsStateAndTheStreamPlaysAgain)
{
    FragileSession s;
    ASSERT_TRUE (s.ready);
    const auto state = fragileState (0.3f, none);
    ASSERT_FALSE (state.empty());
    ASSERT_TRUE (s.session->applyPluginState (state).ok());

    // Subscribed before the crash and not again in this test, so the change awaited at the end can
    // arrive only if the session renews the subscription itself.
    ASSERT_TRUE (s.session->subscribeToParameterChanges().ok());

    s.startPushing (0.5f);
    // The RMS of a sine is its peak divided by the square root of two: 0.5 * 0.3 / 1.414 is about
    // 0.106, and the checks allow 10 % either way.
    const float expected = 0.5f * 0.3f / std::sqrt (2.0f);
    EXPECT_NEAR (s.outputLevel(), expected, expected * 0.1f);
    // Kept to show later that another process is running, not the old one still alive.
    const auto firstPid = s.session->extensionPid();

    // An overload takes the plug-in, and with it the extension, down.
    s.spike = true;
    ASSERT_TRUE (waitForReports (s, 1));
    const auto report = s.recoveryReports().front();
    std::cout << "recovery: " << report.describe() << std::endl;
    EXPECT_FALSE (report.hung);
    ASSERT_TRUE (report.exit.has_value());
    EXPECT_TRUE (report.exit->signalled);
    EXPECT_EQ (report.exit->signal, SIGSEGV);
    EXPECT_TRUE (report.pluginRestored) << report.describe();
    EXPECT_FALSE (report.pluginFailing);
    ASSERT_TRUE (report.stateAgeSeconds.has_value()) << report.describe();
    EXPECT_LT (*report.stateAgeSeconds, 10.0);
    EXPECT_EQ (report.error, "");
    EXPECT_NE (report.describe().find ("killed by signal 11"), std::string::npos) << report.describe();
    EXPECT_NE (s.session->extensionPid(), firstPid);

    // The same sound again, from the parameters the plug-in had.
    EXPECT_NEAR (s.outputLevel(), expected, expected * 0.1f);
    EXPECT_NEAR (s.parameter ("Gain"), 0.3, 1e-4);
    // Checked after the level was measured, so a second crash during that half second would be
    // counted too.
    EXPECT_EQ (s.recoveryReports().size(), 1u);
    EXPECT_EQ (s.notifications->count ("load"), 1) << "the session's own reload is not passed on";

    // The restarted extension was subscribed again: a change there still reaches the host.
    const auto set = s.session->setPluginParameter (0, 0.6);
    ASSERT_TRUE (set.ok()) << set.error;
    EXPECT_NEAR (s.parameter ("Gain"), 0.6, 1e-4);
    EXPECT_TRUE (s.notifications->waitFor ([] (const Notifications& n)
    {
        for (const auto& [index, value] : n.parameterChanges())
            if (index == 0 && std::abs (value - 0.6) < 1e-4)
                return true;
        return false;
    }, 30000));
}

// Through the shared input a stream wakes the extension's delivery thread only for the
// session's own requests (a liveness check and a state capture a second here); with every push
// a message it is woken for each of the hundred pushes a second. Either way the stream plays,
// and after a crash the restarted extension is streamed to through a shared input again.
TEST (SessionRecovery, AStreamGoesThroughTheSharedInputWithoutAWakeUpPerPushAndSoAfterARestart)
{
    struct Case { const char* what; bool shared; };
    for (const auto& c : { Case { "through the shared input", true }, Case { "every push a message", false } })
    {
        SCOPED_TRACE (c.what);
        FragileSession s (std::chrono::milliseconds (5000), [&] (VantorHostSession::Options& o) { o.sharedInput = c.shared; });
        ASSERT_TRUE (s.ready);
        ASSERT_TRUE (s.session->applyPluginState (fragileState (0.3f, none)).ok());

        s.startPushing (0.5f);
        const float expected = 0.5f * 0.3f / std::sqrt (2.0f);
        EXPECT_NEAR (s.outputLevel(), expected, expected * 0.1f);
        EXPECT_EQ (s.session->usesSharedInput(), c.shared);

        const auto pid = s.session->extensionPid();
        const auto delivery = threadNamed (pid, "vantor-deliver");
        ASSERT_NE (delivery, 0);
        const auto wakeUps = wakeUpsPerSecond (pid, delivery, 2.0);
        std::printf ("%s: the delivery thread woke %.1f times a second\n", c.what, wakeUps);
        if (c.shared)
            EXPECT_LT (wakeUps, 25.0);
        else
            EXPECT_GT (wakeUps, 60.0);

        if (! c.shared)
            continue;

        // The overload travels through the block as well, and takes the extension down.
        s.spike = true;
        ASSERT_TRUE (waitForReports (s, 1));
        EXPECT_NEAR (s.outputLevel(), expected, expected * 0.1f);
        EXPECT_TRUE (s.session->usesSharedInput()) << "the restarted extension was streamed to through messages";
        EXPECT_NE (s.session->extensionPid(), pid);
    }
}

// The first two restarts bring the plug-in back together with the state that crashes it. The third
// crash in a row ends that: the extension is started once more, but without the plug-in.
TEST (SessionRecovery, APlugInThatCrashesAfterEachRestartIsGivenUpAfterThreeRestarts)
{
    FragileSession s;
    ASSERT_TRUE (s.ready);

    // A state that arms a crash a quarter of a second later: it is captured before the crash
    // and so comes back with every restart.
    ASSERT_TRUE (s.session->applyPluginState (fragileState (0.4f, crash)).ok());
    ASSERT_TRUE (waitForReports (s, 3, 120000));
    const auto reports = s.recoveryReports();
    EXPECT_TRUE (reports[0].pluginRestored) << reports[0].describe();
    EXPECT_TRUE (reports[1].pluginRestored) << reports[1].describe();
    EXPECT_TRUE (reports[2].pluginFailing) << reports[2].describe();
    EXPECT_FALSE (reports[2].pluginRestored);
    EXPECT_NE (reports[2].describe().find ("no longer loaded"), std::string::npos) << reports[2].describe();

    // The extension keeps running without it.
    EXPECT_FALSE (waitWithoutDispatching ([&] { return s.recoveryReports().size() > 3; }, 3000));
    const auto parameters = s.session->fetchParameters();
    ASSERT_TRUE (parameters.ok()) << parameters.error;
    // A successful reply with no parameters shows both that the extension answers and that no
    // plug-in is loaded in it.
    EXPECT_TRUE (parameters.value->empty());
}

TEST (SessionRecovery, ARestartThatNeverBootsIsEndedAndTriedAgain)
{
    // The second start runs a stand-in that listens but never answers, as an extension whose
    // boot hangs would; the first and third start the real one.
    const auto dir = juce::File::createTempFile ("").getSiblingFile ("vantor-hung-start-" + juce::String (getpid()));
    ASSERT_TRUE (dir.createDirectory());
    // Declared before the session and so destroyed after it: the start script and its counter must
    // exist for as long as the session may start an extension.
    struct RemovedAtTheEnd { juce::File folder; ~RemovedAtTheEnd() { folder.deleteRecursively(); } } removed { dir };
    const auto hung = dir.getChildFile ("hung.py");
    // Binds the socket named after --socket and accepts connections without reading from them.
    // Keeping them in a list stops Python from closing them, so the host sees silence and not a
    // lost connection.
    ASSERT_TRUE (hung.replaceWithText ("import socket, sys\n"
                                       "path = sys.argv[sys.argv.index('--socket') + 1]\n"
                                       "s = socket.socket(socket.AF_UNIX)\n"
                                       "s.bind(path)\n"
                                       "s.listen(8)\n"
                                       "held = []\n"
                                       "while True:\n"
                                       "    held.append(s.accept())\n", false, false, "\n"));
    const auto starter = dir.getChildFile ("start.sh");
    ASSERT_TRUE (starter.replaceWithText ("#!/bin/sh\n"
                                          "dir=$(dirname \"$0\")\n"
                                          "n=$(cat \"$dir/starts\" 2>/dev/null || echo 0)\n"
                                          "echo $((n + 1)) > \"$dir/starts\"\n"
                                          "if [ \"$n\" = 1 ]; then exec python3 \"$dir/hung.py\" \"$@\"; fi\n"
                                          "exec " VANTOR_EXTENSION_EXECUTABLE " \"$@\"\n", false, false, "\n"));
    ASSERT_TRUE (starter.setExecutePermission (true));

    FragileSession s (std::chrono::milliseconds (5000), [&] (VantorHostSession::Options& o)
    {
        o.launch.executable = starter.getFullPathName().toStdString();
        o.restartBootTimeout = std::chrono::milliseconds (3000);
    });
    ASSERT_TRUE (s.ready);
    ASSERT_TRUE (s.session->applyPluginState (fragileState (0.3f, none)).ok());
    s.startPushing (0.5f);
    const float expected = 0.5f * 0.3f / std::sqrt (2.0f);
    ASSERT_NEAR (s.outputLevel(), expected, expected * 0.1f);   // and the session has the state by now
    s.spike = true;

    // One crash leads to two reports here: the first for the restart that did not boot, the second
    // for the one that did.
    ASSERT_TRUE (waitForReports (s, 2)) << "the session waited on the restart that never booted";
    const auto reports = s.recoveryReports();
    EXPECT_NE (reports[0].error.find ("boot: No reply"), std::string::npos) << reports[0].describe();
    EXPECT_FALSE (reports[0].pluginRestored);
    EXPECT_EQ (reports[1].error, "") << reports[1].describe();
    EXPECT_TRUE (reports[1].pluginRestored) << reports[1].describe();
    // Exactly three: the first start, the hung restart and the good one. A higher number would
    // mean that the session restarted more often than it reported.
    EXPECT_EQ (dir.getChildFile ("starts").loadFileAsString().trim(), "3");

    EXPECT_NEAR (s.outputLevel(), expected, expected * 0.1f) << "the third start plays again";
    s.stopPushing();
    s.session.reset();
}

// Uses the rig and not a session, so that nothing restarts or kills the extension and it has to
// end by itself.
TEST (SessionRecovery, AnExtensionWhoseOrderlyEndHangsEndsOnItsOwnAfterSIGTERM)
{
    ScopedNoDisplay noDisplay;
    // What an extension gets when its host application dies (the parent-death signal): no one
    // is left to kill it if its end never finishes.
    ExtensionRig rig;
    ASSERT_TRUE (rig.ready());
    ASSERT_EQ (rig.load (fragileVst3).error, std::nullopt);

    // A state call that never returns holds the main thread, and with it the orderly end.
    rig.client->engine().applyPluginState (fragileState (0.5f, hang), {});
    // Each round sends a request and waits 2 s for the answer; silence means that the main thread
    // is stuck. It is repeated because the state call may not have begun yet, and a signal sent
    // too early would meet an orderly end that still works.
    ASSERT_TRUE (waitWithoutDispatching ([&]
    {
        auto probe = rig.client->engineWithErrorHandler ({});
        std::atomic<bool> answered { false };
        probe->fetchDeviceInventoryWithReply ([&answered] (VantorValue::Map) { answered = true; });
        return ! waitWithoutDispatching ([&] { return answered.load(); }, 2000);
    }, 30000)) << "the main thread never hung";

    kill (rig.process->pid(), SIGTERM);
    const auto ended = rig.process->waitForExit (60000);
    ASSERT_TRUE (ended.has_value()) << "the extension did not end on its own";
    // An exit code of 1 without a signal shows that the process ended itself, and was not ended by
    // SIGTERM's default action or by a kill from outside.
    EXPECT_FALSE (ended->signalled);
    EXPECT_EQ (ended->code, 1);
    EXPECT_NE (rig.log().find ("the orderly end took too long; ending now"), std::string::npos) << rig.log();
    rig.process.reset();   // ended already, and not as the rig's own end expects
}

// The ping time-out is 4 s here, so the slow state call of about 2 s stays below it and the
// endless one exceeds it.
TEST (SessionRecovery, AHungMainThreadIsKilledWithinTheTimeOutButASlowStateCallIsNot)
{
    FragileSession s (std::chrono::milliseconds (4000));
    ASSERT_TRUE (s.ready);
    ASSERT_TRUE (s.session->applyPluginState (fragileState (0.6f, none)).ok());

    // Two seconds in the state call is slow, not hung.
    const auto slowStarted = std::chrono::steady_clock::now();
    const auto slowApplied = s.session->applyPluginState (fragileState (0.7f, slow));
    EXPECT_TRUE (slowApplied.ok() && *slowApplied.value);
    // Makes sure that the call really was slow; had it returned at once, the missing recovery
    // would prove nothing. 1.9 s leaves a little room below the nominal 2 s.
    EXPECT_GE (std::chrono::steady_clock::now() - slowStarted, std::chrono::milliseconds (1900));
    // Waits for longer than the 4 s time-out, so that a belated decision to kill the extension
    // would still be seen.
    EXPECT_FALSE (waitWithoutDispatching ([&] { return ! s.recoveryReports().empty(); }, 6000));
    EXPECT_NEAR (s.parameter ("Gain"), 0.7, 1e-4);

    // A state call that never returns blocks the extension's main thread.
    const auto hangingState = fragileState (0.9f, hang);
    const auto hangStarted = std::chrono::steady_clock::now();
    // The call blocks until the session deals with the hang, so it gets its own thread while this
    // one waits for the report. The join comes before the ASSERT, because returning with a
    // joinable thread would terminate the program.
    std::thread hanging ([&] { s.session->applyPluginState (hangingState); });
    const bool recovered = waitForReports (s, 1);
    hanging.join();
    ASSERT_TRUE (recovered);
    const auto detectedAfter = std::chrono::duration<double> (std::chrono::steady_clock::now() - hangStarted).count();
    const auto report = s.recoveryReports().front();
    EXPECT_TRUE (report.hung);
    // The measured time includes the restart, so that part is taken off to get the time until the
    // kill. With 9 s in all and 3 s of recovery, 6 s remain, which is under the limit of 7 s.
    EXPECT_LT (detectedAfter - report.recoverySeconds, 4.0 + 1.0 + 2.0) << "time-out, ping interval and slack";
    EXPECT_NE (report.describe().find ("and was killed"), std::string::npos) << report.describe();
    EXPECT_TRUE (report.pluginRestored);

    // The state from before the hang is back.
    EXPECT_NEAR (s.parameter ("Gain"), 0.7, 1e-4);
}

namespace
{
    std::string allErrors (Ctl& ctl)
    {
        std::string text;
        for (const auto& l : ctl.errorLines())
            text += l + "\n";
        return text;
    }

    // The file is left for the caller to delete. A failed write is recorded as a test failure, but
    // the path is returned all the same.
    std::string stateFileWith (const VantorValue::Bytes& bytes)
    {
        const auto file = juce::File::createTempFile (".state");
        EXPECT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
        return file.getFullPathName().toStdString();
    }
}

TEST (SessionRecovery, VantorctlRunRestartsTheExtensionReportsEachRecoveryAndFailsOnceItGivesUp)
{
    ScopedNoDisplay noDisplay;
    ScopedJackServer jack { ScopedJackServer::Options { .synchronous = false } };
    ASSERT_TRUE (jack.isRunning());

    const auto stateFile = stateFileWith (fragileState (0.4f, crash));
    const auto script = juce::File::createTempFile (".txt");
    // The last command is a marker: its output must not appear, which proves that the script was
    // cut short during the sleep.
    ASSERT_TRUE (script.replaceWithText ("load " + fragileVst3 + "\nstate apply " + stateFile + "\nsleep 600\nparameters\n"));

    // The script outlives two crashes; after the third the plug-in is given up, and with it
    // the script, which says why.
    for (const bool asJson : { true, false })
    {
        SCOPED_TRACE (asJson ? "--json" : "text");
        std::vector<std::string> args { "--extension", VANTOR_EXTENSION_EXECUTABLE, "--extension-log", "/dev/null",
                                        "run", script.getFullPathName().toStdString() };
        if (asJson)
            args.insert (args.begin(), "--json");
        Ctl ctl (args);
        ASSERT_EQ (ctl.wait (300000), 1) << ctl.out() << allErrors (ctl);
        EXPECT_EQ (ctl.out().find ("parameters"), std::string::npos) << "the script went on";

        const std::string givenUp = "gave up: " + fragileVst3 + " crashed the extension 3 times in a row, each soon after it was loaded";
        if (asJson)
        {
            std::vector<json> recoveries;
            json failed;
            // The positions of the last recovery and of the failure are kept so that their order
            // in the output can be compared.
            size_t lastRecoveryAt = 0, failedAt = 0;
            const auto lines = ctl.jsonLines();
            for (size_t i = 0; i < lines.size(); ++i)
            {
                if (lines[i].value ("notification", "") == "sessionRecovered")
                {
                    recoveries.push_back (lines[i]);
                    lastRecoveryAt = i;
                }
                // A line with both a reply and an error is the failed command. If there were
                // several, the last one would count.
                if (lines[i].contains ("reply") && lines[i].contains ("error"))
                {
                    failed = lines[i];
                    failedAt = i;
                }
            }
            // Fatal on purpose, as the elements 0 and 2 are read just below.
            ASSERT_EQ (recoveries.size(), 3u) << ctl.out();
            EXPECT_EQ (recoveries[0]["signal"], SIGSEGV);
            EXPECT_EQ (recoveries[0]["pluginRestored"], true);
            EXPECT_EQ (recoveries[2]["pluginFailing"], true);
            EXPECT_EQ (recoveries[2]["plugin"], fragileVst3);
            // A search from the end limited to position 0 is a test for a prefix: the message must
            // begin with this text, and the cause may follow.
            EXPECT_EQ (failed.value ("error", "").rfind (givenUp, 0), 0u) << ctl.out();
            EXPECT_NE (failed.value ("error", "").find ("killed by signal 11"), std::string::npos) << ctl.out();
            EXPECT_LT (lastRecoveryAt, failedAt) << "each recovery is told when it happens";
        }
        else
        {
            // Each crash, as it is noticed, then each recovery, then the end and its cause.
            std::vector<std::string> told;
            for (const auto& l : ctl.errorLines())
                if (l.find ("killed by signal 11") != std::string::npos)
                    told.push_back (l);
            ASSERT_EQ (told.size(), 7u) << allErrors (ctl);
            for (int i = 0; i < 3; ++i)
            {
                EXPECT_EQ (told[(size_t) (2 * i)], "vantorctl: the extension was killed by signal 11 (Segmentation fault)") << allErrors (ctl);
                EXPECT_EQ (told[(size_t) (2 * i + 1)].rfind ("vantorctl: recovered: the extension was killed by signal 11", 0), 0u) << allErrors (ctl);
            }
            EXPECT_EQ (told[6].rfind ("vantorctl: " + givenUp, 0), 0u) << allErrors (ctl);
        }
    }
    juce::File (stateFile).deleteFile();
    script.deleteFile();
}

TEST (SessionRecovery, ACrashOrHangDuringARequestFailsItAtOnceWithTheCause)
{
    ScopedNoDisplay noDisplay;
    ScopedJackServer jack { ScopedJackServer::Options { .synchronous = false } };
    ASSERT_TRUE (jack.isRunning());
    const auto hangState = stateFileWith (fragileState (0.4f, hang));

    // One run of the program: its arguments, the script given on standard input, the changes to
    // its environment and a text that its error output must contain.
    struct Case
    {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        std::vector<std::string> environment;
        std::string cause;
    };
    // A time-out far longer than the wait below: only the crash can end these requests.
    const Case cases[] = {
        { "a load that crashes", { "load", fragileVst3 }, "", { "VANTOR_TEST_FRAGILE_ON_LOAD=crash" },
          "vantorctl: the extension was killed by signal 11 (Segmentation fault) while loading " + fragileVst3 },
        { "a load that crashes in a script, which recovers", { "run" }, "load " + fragileVst3 + "\nparameters\n",
          { "VANTOR_TEST_FRAGILE_ON_LOAD=crash" },
          "vantorctl: the extension was killed by signal 11 (Segmentation fault) while loading " + fragileVst3 },
        { "a state that hangs in a script, which recovers", { "--hang-timeout", "3", "run" },
          "load " + fragileVst3 + "\nstate apply " + hangState + "\nparameters\n", {},
          // Whichever request of the session's own found it first: a ping or a capture of the state.
          " for 3.0 s and was killed" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto args = c.args;
        args.insert (args.begin(), { "--timeout", "900", "--extension", VANTOR_EXTENSION_EXECUTABLE, "--extension-log", "/dev/null" });
        Ctl ctl (args, c.input, c.environment);
        ASSERT_EQ (ctl.wait (200000), 1) << ctl.out() << allErrors (ctl);
        const auto errors = allErrors (ctl);
        EXPECT_NE (errors.find (c.cause), std::string::npos) << errors;
        EXPECT_EQ (errors.find ("no load result"), std::string::npos) << errors;
        // Gain is a parameter of the plug-in, which the parameters command would print if the
        // script went on after the failure.
        EXPECT_EQ (ctl.out().find ("Gain"), std::string::npos) << "the script went on";
    }
    juce::File (hangState).deleteFile();
}

TEST (SessionRecovery, ARecordedStreamFollowsTheRestartedExtension)
{
    ScopedNoDisplay noDisplay;
    ScopedJackServer jack { ScopedJackServer::Options { .synchronous = false } };
    ASSERT_TRUE (jack.isRunning());

    // A tone that grows to full scale for a tenth of a second after two seconds, which takes
    // the fragile plug-in (and the extension) down; the rest of the take plays through the
    // restarted extension. (A single loud sample could be among frames the remote input drops.)
    // The burst ends before a restart can (about 0.17 s here): a longer one could still be
    // playing when the new extension starts, and take that down too.
    const double rate = 48000, seconds = 20;
    std::vector<float> tone ((size_t) (rate * seconds));
    for (size_t i = 0; i < tone.size(); ++i)
    {
        const bool loud = i >= (size_t) (2 * rate) && i < (size_t) (2.1 * rate);
        tone[i] = (loud ? 0.995f : 0.5f) * (float) std::sin (2.0 * M_PI * 440.0 * (double) i / rate);
    }
    const auto wav = juce::File::createTempFile (".wav").getFullPathName().toStdString();
    const auto recording = juce::File::createTempFile (".wav").getFullPathName().toStdString();
    ASSERT_EQ (vantorCtlWriteAudioFile (wav, tone, tone, rate), std::nullopt);

    Ctl ctl ({ "--json", "--extension", VANTOR_EXTENSION_EXECUTABLE, "--extension-log", "/dev/null", "run" },
             "load " + fragileVst3 + "\nmute off\nstream " + wav + " --record " + recording + "\n");
    ASSERT_EQ (ctl.wait (300000), 0) << ctl.out() << allErrors (ctl);
    int recoveries = 0;
    for (const auto& line : ctl.jsonLines())
        recoveries += line.value ("notification", "") == "sessionRecovered" ? 1 : 0;
    EXPECT_EQ (recoveries, 1) << ctl.out();

    // The fragile plug-in halves the tone: 0.25 peak. Before the crash, and at the take's end,
    // long after the restart. (While the dead extension is dropped, JACK's cycle may stall for
    // a while: the take is shorter than the stream by as much.)
    const auto recorded = vantorCtlReadAudioFile (recording, 0);
    ASSERT_TRUE (recorded.audio.has_value()) << recorded.error;
    const auto& left = recorded.audio->left;
    const int start = firstAbove (left, 0.1f);
    ASSERT_GE (start, 0) << "nothing played";
    int end = start;
    for (int i = start; i < (int) left.size(); ++i)
        if (std::abs (left[(size_t) i]) > 0.1f)
            end = i;
    auto levelAt = [&] (int from, double length)
    {
        const auto n = (std::ptrdiff_t) (length * rate);
        return rms (std::vector<float> (left.begin() + from, left.begin() + from + n));
    };
    const float expected = 0.25f / std::sqrt (2.0f);
    EXPECT_NEAR (levelAt (start + (int) (0.5 * rate), 1.0), expected, 0.1f * expected) << "before the crash\n" << ctl.out();
    ASSERT_GT (end - start, (int) (8 * rate)) << "the take is silent from the crash on\n" << ctl.out();
    EXPECT_GT (levelAt (end - (int) (4 * rate), 3.0), 0.7f * expected) << "after the restart\n" << ctl.out();
    std::remove (wav.c_str());
    std::remove (recording.c_str());
}

TEST (SessionRecovery, AStreamHeldUpWhileTheExtensionRestartsGoesOnWhereTheClockIs)
{
    FragileSession s;
    ASSERT_TRUE (s.ready);
    const auto firstPid = s.session->extensionPid();

    // One second in, the extension dies. Figures read only when the ring's room runs out
    // make the pusher wait for room while the session restarts the extension (its request for
    // the figures waits for the new one): that wait is the restart, not a device falling behind.
    bool killed = false;
    VantorPacedPusher::Options options;
    options.statsInterval = std::chrono::milliseconds (60000);
    options.beforePush = [&] (std::int64_t frame)
    {
        if (! killed && frame >= 48000)
            killed = kill (firstPid, SIGKILL) == 0;
    };
    VantorPacedPusher pusher (*s.session, options);

    const std::int64_t frames = 3 * 48000;
    std::vector<float> tone ((size_t) frames);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * (float) std::sin (2.0 * M_PI * 440.0 * (double) i / 48000.0);
    const float* channels[] = { tone.data(), tone.data() };
    const auto pushed = pusher.push (channels, 2, frames, 48000.0);
    ASSERT_TRUE (pushed.ok()) << pushed.error;
    ASSERT_TRUE (pusher.finish().ok());
    ASSERT_TRUE (killed);
    ASSERT_EQ (pusher.deviceSampleRate(), 48000.0);
    ASSERT_TRUE (waitForReports (s, 1));
    const auto restart = s.recoveryReports().front().recoverySeconds;

    // The restart's time is skipped (frames no extension took count as skipped too), not
    // played late: all but the lead and what went to the dead extension before its end was seen.
    std::cout << "restart " << restart << " s, skipped " << pusher.framesSkipped() << " frames" << std::endl;
    EXPECT_GT (pusher.framesSkipped(), (std::int64_t) (restart * 48000) - 4096);
    EXPECT_LT (pusher.framesSkipped(), (std::int64_t) ((restart + 0.25) * 48000));
    EXPECT_EQ (pusher.framesPushed() + pusher.framesSkipped(), frames);
    EXPECT_NE (s.session->extensionPid(), firstPid);
    EXPECT_EQ (s.recoveryReports().size(), 1u);
}
