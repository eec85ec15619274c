// SIGTERM while plug-in scans run: the process must end through its normal teardown without a
// sanitizer report, whatever stage the loads in flight are in.
#include "LoadingRig.h"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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
        EXPECT_EQ (pipe (fds), 0);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, fds[1], 1);
        posix_spawn_file_actions_addclose (&actions, fds[0]);

        std::string program = VANTOR_EXIT_DURING_LOAD_PROCESS;
        char* argv[] = { program.data(), const_cast<char*> (bundle.c_str()), nullptr };
        pid_t pid = -1;
        const int spawned = posix_spawn (&pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy (&actions);
        close (fds[1]);
        EXPECT_EQ (spawned, 0);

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

        if (spawned == 0 && waitpid (pid, &status, 0) == pid)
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
