// SIGTERM while plug-in scans run: the process must end through its normal teardown without a
// sanitizer report, whatever stage the loads in flight are in.
#include "LoadingRig.h"
#include "VantorSpawn.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vantor::test;

namespace
{
    struct Ending
    {
        bool exited = false;
        int status = -1;
        std::string output;
    };

    /** Starts the loading process on bundle, sends it SIGTERM delayMs after it reports its
        first load, and collects its standard output and exit. */
    Ending terminateDuringLoads (const std::string& bundle, int delayMs)
    {
        int fds[2];
        EXPECT_EQ (pipe2 (fds, O_CLOEXEC), 0);
        VantorSpawn spawn;
        spawn.arguments = { VANTOR_EXIT_DURING_LOAD_PROCESS, bundle };
        spawn.standardOutput = fds[1];
        const auto started = spawn.start();
        const pid_t pid = started.pid;
        close (fds[1]);
        EXPECT_GT (pid, 0) << started.error;

        Ending ending;
        char buffer[256];
        bool signalled = false;

        for (ssize_t n; (n = read (fds[0], buffer, sizeof (buffer))) > 0;)
        {
            ending.output.append (buffer, (size_t) n);

            if (! signalled && ending.output.find ("loading\n") != std::string::npos)
            {
                if (delayMs > 0)
                    usleep ((useconds_t) delayMs * 1000);

                kill (pid, SIGTERM);
                signalled = true;
            }
        }

        close (fds[0]);
        int status = 0;

        if (pid > 0 && waitpid (pid, &status, 0) == pid)
        {
            ending.exited = WIFEXITED (status);
            ending.status = ending.exited ? WEXITSTATUS (status) : WTERMSIG (status);
        }

        return ending;
    }
}

TEST (ExitDuringLoad, SigtermWhileScansRunEndsThroughACleanTeardown)
{
    // No device: the loads alone are under test, and the process starts faster.
    ScopedNoJackServer noJack;

    for (const auto& format : { std::string ("VST3"), std::string ("LV2") })
    {
        for (int delayMs : { 0, 1, 3, 10, 30 })
        {
            SCOPED_TRACE (format + ", SIGTERM " + std::to_string (delayMs) + " ms after the first load");
            const auto ending = terminateDuringLoads (effectBundle (format).path, delayMs);
            EXPECT_TRUE (ending.exited) << "ended by signal " << ending.status;
            EXPECT_EQ (ending.status, 0);
            EXPECT_NE (ending.output.find ("clean exit"), std::string::npos) << ending.output;
        }
    }
}
