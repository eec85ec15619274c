#include "CtlProcess.h"
#include "ExtensionRig.h"
#include "FragilePlugin.h"

#include "VantorHostSession.h"
#include "VantorRemoteAudioFrame.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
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
        explicit FragileSession (std::chrono::milliseconds pingTimeout = std::chrono::milliseconds (5000))
        {
            if (! jack.isRunning())
                return;

            logPath = juce::File::createTempFile (".log").getFullPathName().toStdString();
            VantorHostSession::Options options;
            options.launch.executable = VANTOR_EXTENSION_EXECUTABLE;
            options.launch.logPath = logPath;
            options.notifications = notifications;
            options.pingTimeout = pingTimeout;
            options.stateInterval = std::chrono::milliseconds (1000);
            options.client.blockingTimeout = std::chrono::milliseconds (60000);
            options.onRecovery = [this] (const VantorRecoveryReport& r)
            {
                const std::lock_guard l (reportLock);
                reports.push_back (r);
            };

            auto started = VantorHostSession::start (std::move (options));
            EXPECT_NE (started.session, nullptr) << started.error;
            session = std::move (started.session);
            if (session == nullptr)
                return;

            EXPECT_TRUE (session->boot().ok());
            EXPECT_TRUE (session->loadPlugin (fragileVst3).ok());
            EXPECT_TRUE (notifications->waitFor ([] (const auto& n) { return n.count ("load") == 1; }));
            EXPECT_EQ (notifications->loads().back().error, std::nullopt);
            EXPECT_TRUE (session->setMuted (false).ok());
            ready = true;
        }

        ~FragileSession()
        {
            stopPushing();
            session.reset();
            if (! logPath.empty())
            {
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

        void startPushing (float amplitude)
        {
            pusher = std::thread ([this, amplitude]
            {
                std::vector<float> left (480), right (480);
                double phase = 0;
                auto next = std::chrono::steady_clock::now();
                while (pushing.load())
                {
                    for (size_t i = 0; i < left.size(); ++i, phase += 2.0 * M_PI * 440.0 / 48000.0)
                        left[i] = right[i] = amplitude * (float) std::sin (phase);
                    if (spike.exchange (false))
                        left[0] = 1.0f;
                    session->pushAudioInput (VantorRemoteAudioFrame::encode (left.data(), right.data(), 480), 48000.0);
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
            JackProbe probe (0, 1);
            if (! waitUntil ([&] { return probe.connectRecorderFrom (0, "vantor-host:out_1"); }, 30000))
                return -1.0f;
            // A quarter of a second to settle, then half a second measured.
            probe.startRecording();
            if (! probe.waitForSamples (36000))
                return -1.0f;
            return rms (probe.recording (0, 12000, 24000));
        }

        std::vector<VantorRecoveryReport> recoveryReports()
        {
            const std::lock_guard l (reportLock);
            return reports;
        }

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
        bool ready = false;
        std::mutex reportLock;
        std::vector<VantorRecoveryReport> reports;
        std::atomic<bool> pushing { true }, spike { false };
        std::thread pusher;
    };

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

    ASSERT_TRUE (s.session->subscribeToParameterChanges().ok());

    s.startPushing (0.5f);
    const float expected = 0.5f * 0.3f / std::sqrt (2.0f);
    EXPECT_NEAR (s.outputLevel(), expected, expected * 0.1f);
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
    EXPECT_TRUE (parameters.value->empty());
}

TEST (SessionRecovery, AHungMainThreadIsKilledWithinTheTimeOutButASlowStateCallIsNot)
{
    FragileSession s (std::chrono::milliseconds (4000));
    ASSERT_TRUE (s.ready);
    ASSERT_TRUE (s.session->applyPluginState (fragileState (0.6f, none)).ok());

    // Two seconds in the state call is slow, not hung.
    const auto slowStarted = std::chrono::steady_clock::now();
    const auto slowApplied = s.session->applyPluginState (fragileState (0.7f, slow));
    EXPECT_TRUE (slowApplied.ok() && *slowApplied.value);
    EXPECT_GE (std::chrono::steady_clock::now() - slowStarted, std::chrono::milliseconds (1900));
    EXPECT_FALSE (waitWithoutDispatching ([&] { return ! s.recoveryReports().empty(); }, 6000));
    EXPECT_NEAR (s.parameter ("Gain"), 0.7, 1e-4);

    // A state call that never returns blocks the extension's main thread.
    const auto hangingState = fragileState (0.9f, hang);
    const auto hangStarted = std::chrono::steady_clock::now();
    std::thread hanging ([&] { s.session->applyPluginState (hangingState); });
    const bool recovered = waitForReports (s, 1);
    hanging.join();
    ASSERT_TRUE (recovered);
    const auto detectedAfter = std::chrono::duration<double> (std::chrono::steady_clock::now() - hangStarted).count();
    const auto report = s.recoveryReports().front();
    EXPECT_TRUE (report.hung);
    EXPECT_LT (detectedAfter - report.recoverySeconds, 4.0 + 1.0 + 2.0) << "time-out, ping interval and slack";
    EXPECT_NE (report.describe().find ("and was killed"), std::string::npos) << report.describe();
    EXPECT_TRUE (report.pluginRestored);

    // The state from before the hang is back.
    EXPECT_NEAR (s.parameter ("Gain"), 0.7, 1e-4);
}

TEST (SessionRecovery, VantorctlRunRestartsTheExtensionAndReportsEachRecovery)
{
    ScopedJackServer jack { ScopedJackServer::Options { .synchronous = false } };
    ASSERT_TRUE (jack.isRunning());

    const auto stateFile = juce::File::createTempFile (".state");
    const auto bytes = fragileState (0.4f, crash);
    ASSERT_TRUE (stateFile.replaceWithData (bytes.data(), bytes.size()));
    const auto script = juce::File::createTempFile (".txt");
    ASSERT_TRUE (script.replaceWithText ("load " + fragileVst3 + "\nstate apply " + stateFile.getFullPathName().toStdString()
                                         + "\nsleep 30\nparameters\n"));

    // The script outlives three crashes: after the third the plug-in is given up, and the
    // script goes on with the extension running without it.
    Ctl ctl ({ "--json", "--extension", VANTOR_EXTENSION_EXECUTABLE, "--extension-log", "/dev/null",
               "run", script.getFullPathName().toStdString() });
    ASSERT_TRUE (waitWithoutDispatching ([&]
    {
        int recoveries = 0;
        std::istringstream lines (ctl.out());
        for (std::string line; std::getline (lines, line);)
            recoveries += line.find ("\"sessionRecovered\"") != std::string::npos ? 1 : 0;
        return recoveries == 3;
    }, 120000)) << ctl.out();
    ctl.interrupt();
    EXPECT_EQ (ctl.wait(), 130);

    std::vector<json> recoveries;
    for (const auto& line : ctl.jsonLines())
        if (line.value ("notification", "") == "sessionRecovered")
            recoveries.push_back (line);
    ASSERT_EQ (recoveries.size(), 3u) << ctl.out();
    EXPECT_EQ (recoveries[0]["signal"], SIGSEGV);
    EXPECT_EQ (recoveries[0]["pluginRestored"], true);
    EXPECT_EQ (recoveries[2]["pluginFailing"], true);
    EXPECT_EQ (recoveries[2]["plugin"], fragileVst3);
    stateFile.deleteFile();
    script.deleteFile();
}
