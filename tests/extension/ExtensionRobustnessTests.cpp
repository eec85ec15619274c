#include "ExtensionRig.h"
#include "ScopedNoDisplay.h"

#include "VantorConnection.h"
#include "VantorHostEngineXPC.h"
#include "VantorHostProtocol.h"

#include <juce_core/juce_core.h>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

using namespace vantor::test;

namespace
{
    /** Waits until the process's descriptor count comes back to `count`. */
    bool fileDescriptorsSettle (const ExtensionRig& rig, int count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);

        while (std::chrono::steady_clock::now() < deadline)
        {
            if (rig.openFileDescriptors() <= count)
                return true;

            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }

        return false;
    }

    TEST (ExtensionRobustness, ClientsThatComeGoAndMisbehaveLeaveTheEngineAndItsPlugInIntact)
    {
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        ASSERT_EQ (rig.load (effectVst3).error, std::nullopt);
        ASSERT_TRUE (rig.client->setMasterGain (0.7f).ok());
        const auto parameters = *rig.client->fetchParameters().value;
        const auto fdsBefore = rig.openFileDescriptors();

        // 200 connections opened and closed, some with a request in flight.
        for (int i = 0; i < 200; ++i)
        {
            auto c = VantorConnection::connectTo (rig.process->socketPath());
            ASSERT_NE (c.connection, nullptr) << c.error;
            c.connection->setRemoteObjectInterface (VantorHostProtocol::engineInterface());
            c.connection->setExportedInterface (VantorHostProtocol::clientInterface());
            c.connection->resume();

            if (i % 3 == 0)
                c.connection->sendRequest (VantorHostEngineXPC::Names::fetchParameters, {}, [] (auto) {}, [] (auto&) {});
            if (i % 5 == 0)
                c.connection->sendRequest (VantorHostEngineXPC::Names::setMasterGain, { VantorValue ("loud") }, [] (auto) {}, [] (auto&) {});

            c.connection->invalidate();
        }

        // Raw bytes that are no message at all.
        {
            const int fd = socket (AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::strncpy (address.sun_path, rig.process->socketPath().c_str(), sizeof (address.sun_path) - 1);
            ASSERT_EQ (connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);
            const char junk[] = "\x00\x00\x00\x05hello\xff\xff\xff\xff";
            EXPECT_GT (write (fd, junk, sizeof (junk)), 0);
            close (fd);
        }

        // The scene keeps the connection accepted last, ended or not; one more live connection
        // takes that place, so every descriptor of the 200 must be gone.
        auto another = rig.connectAnother();
        ASSERT_NE (another.client, nullptr);
        EXPECT_TRUE (another.client->setMuted (true).ok());
        EXPECT_TRUE (fileDescriptorsSettle (rig, fdsBefore + 1)) << rig.openFileDescriptors() << " open, " << fdsBefore << " before";
        EXPECT_FLOAT_EQ (rig.client->fetchParameters().value->at (0).asMap().at ("value").asFloat(),
                         parameters.at (0).asMap().at ("value").asFloat());
        EXPECT_EQ (*rig.client->fetchParameters().value, parameters) << "the plug-in is still the one loaded";
        EXPECT_FALSE (rig.lost.load());
        EXPECT_EQ (rig.process->exitStatus(), std::nullopt);
    }

    TEST (ExtensionRobustness, APlugInThatCrashesTheProcessIsReportedAsALostConnectionWithTheSignal)
    {
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        EXPECT_TRUE (rig.client->loadPlugin (VANTOR_TEST_CRASH_VST3).ok());
        ASSERT_TRUE (waitUntil ([&] { return rig.lost.load(); }, 60000))
            << "loads notified: " << rig.notifications->loads().size() << "\n" << rig.log();

        std::lock_guard<std::mutex> guard (rig.lostLock);
        EXPECT_NE (rig.lostText.find ("killed by signal"), std::string::npos) << rig.lostText;
        const auto status = rig.process->exitStatus();
        ASSERT_TRUE (status.has_value());
        EXPECT_TRUE (status->signalled);

        // The crash report is expected here; the rig's own check must not see it.
        rig.process.reset();
    }

    struct EndCase
    {
        const char* what;
        bool duringLoad;
        bool duringStream;
    };

    class ExtensionEnds : public ::testing::TestWithParam<EndCase> {};

    TEST_P (ExtensionEnds, CleanlyOnSigterm)
    {
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        std::unique_ptr<SinePusher> pusher;

        if (GetParam().duringStream)
        {
            ASSERT_EQ (rig.load (effectLv2).error, std::nullopt);
            ASSERT_TRUE (rig.client->setMuted (false).ok());
            pusher = std::make_unique<SinePusher> (rig.client->engine(), 0.5f, 440.0);
            std::this_thread::sleep_for (std::chrono::milliseconds (300)); // let the stream run
        }

        if (GetParam().duringLoad)
        {
            // A module whose entry point takes 8 s: once the request is answered, its scan runs
            // and no load notification can have come yet.
            ASSERT_TRUE (rig.client->loadPlugin (VANTOR_TEST_SLOW_VST3).ok());
            ASSERT_EQ (rig.notifications->count ("load"), 0) << "the load ended before the signal came";
        }

        kill (rig.process->pid(), SIGTERM);
        const auto status = rig.process->waitForExit (30000);
        pusher.reset();
        ASSERT_TRUE (status.has_value()) << "the process did not end";
        EXPECT_FALSE (status->signalled) << status->describe() << "\n" << rig.log();
        EXPECT_EQ (status->code, 0) << rig.log();

        if (GetParam().duringLoad)
        {
            // The loss is told after everything the extension sent before it ended, so a load
            // that completed before the end has had its notification delivered by then.
            // (The connections close before the extension lets go of the load, so whether the
            // process had ended when the loss was told depends on timing; its text does too.)
            ASSERT_TRUE (waitUntil ([&] { return rig.lost.load(); }, 30000)) << "the client never told the loss";
            EXPECT_EQ (rig.notifications->count ("load"), 0) << "the load completed before the extension ended";
        }
    }

    INSTANTIATE_TEST_SUITE_P (Moments, ExtensionEnds,
                              ::testing::Values (EndCase { "idle", false, false }, EndCase { "during a load", true, false },
                                                 EndCase { "while streaming", false, true }),
                              [] (const auto& p) { return std::string (p.index == 0 ? "Idle" : p.index == 1 ? "DuringALoad" : "WhileStreaming"); });

    // A host may let go of its process object before its client. The client's lost-connection
    // handler runs after that, on the connection's thread, and must not reach into the object.
    TEST (ExtensionProcess, AClientThatOutlivesItsProcessObjectStillSaysHowTheExtensionEnded)
    {
        ScopedNoDisplay noDisplay;
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());

        rig.process.reset();   // ends the extension; the client is still connected

        ASSERT_TRUE (waitWithoutDispatching ([&] { return rig.lost.load(); }, 30000)) << "the loss was never told";
        std::lock_guard<std::mutex> guard (rig.lostLock);
        EXPECT_EQ (rig.lostText.rfind ("the extension ", 0), 0u) << rig.lostText;
    }

    TEST (ExtensionProcess, HelpAndBadOptions)
    {
        struct Case
        {
            std::vector<std::string> args;
            int code;
            const char* says;
        };

        for (const auto& c : { Case { { "--help" }, 0, "--embed-window" },
                               Case { { "--bogus" }, 2, "unknown option" },
                               Case { { "--socket" }, 2, "needs a value" },
                               Case { { "--embed-window", "nope" }, 2, "X11 window id" } })
        {
            juce::ChildProcess child;
            juce::StringArray command { VANTOR_EXTENSION_EXECUTABLE };

            for (const auto& a : c.args)
                command.add (a);

            ASSERT_TRUE (child.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));
            const auto output = child.readAllProcessOutput();
            // The output ends a moment before the process does.
            ASSERT_TRUE (child.waitForProcessToFinish (30000));
            EXPECT_EQ ((int) child.getExitCode(), c.code) << c.args[0];
            EXPECT_TRUE (output.contains (c.says)) << output;
        }
    }
}
