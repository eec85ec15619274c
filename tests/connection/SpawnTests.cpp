// Child processes start clean: what a caller with threads, blocked or ignored signals and
// open descriptors has must not leak into the programs it starts.
#include "VantorSpawn.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{
    struct Ran
    {
        std::string output;
        int exitCode = -1;
        pid_t group = -1;
        pid_t pid = -1;
    };

    Ran run (VantorSpawn spawn)
    {
        Ran ran;
        int out[2];
        EXPECT_EQ (pipe2 (out, O_CLOEXEC), 0);
        spawn.standardOutput = out[1];
        const auto started = spawn.start();
        close (out[1]);
        EXPECT_GT (started.pid, 0) << started.error;
        ran.pid = started.pid;
        ran.group = started.pid > 0 ? getpgid (started.pid) : -1;
        char buffer[4096];

        for (ssize_t n; (n = read (out[0], buffer, sizeof buffer)) > 0;)
            ran.output.append (buffer, (size_t) n);

        close (out[0]);
        int status = 0;

        if (started.pid > 0 && waitpid (started.pid, &status, 0) == started.pid && WIFEXITED (status))
            ran.exitCode = WEXITSTATUS (status);

        return ran;
    }

    std::string line (const std::string& text, const std::string& key)
    {
        const auto at = text.find ("\n" + key);
        return at == std::string::npos ? std::string() : text.substr (at + 1, text.find ('\n', at + 1) - at - 1);
    }
}

TEST (Spawn, TheChildHasOnlyItsThreeDescriptorsAndDefaultSignals)
{
    // What the caller has: an open descriptor without close-on-exec, SIGTERM blocked, SIGPIPE ignored.
    const int leaked = open ("/dev/null", O_RDONLY);
    sigset_t term, previous;
    sigemptyset (&term);
    sigaddset (&term, SIGTERM);
    pthread_sigmask (SIG_BLOCK, &term, &previous);
    auto* const oldPipe = signal (SIGPIPE, SIG_IGN);

    VantorSpawn listing;
    listing.arguments = { "ls", "/proc/self/fd" };
    const auto fds = run (listing);

    VantorSpawn status;
    status.arguments = { "/bin/cat", "/proc/self/status" };
    status.ownProcessGroup = true;
    const auto state = run (status);

    signal (SIGPIPE, oldPipe);
    pthread_sigmask (SIG_SETMASK, &previous, nullptr);
    close (leaked);

    // 0, 1, 2 and the listing's own handle on the folder.
    EXPECT_EQ (fds.output, "0\n1\n2\n3\n");
    EXPECT_EQ (fds.exitCode, 0);
    EXPECT_EQ (line (state.output, "SigBlk:"), "SigBlk:\t0000000000000000");
    EXPECT_EQ (line (state.output, "SigIgn:"), "SigIgn:\t0000000000000000");
    EXPECT_EQ (state.group, state.pid) << "a process group of its own";
    EXPECT_NE (fds.group, fds.pid) << "the caller's group unless asked";
}

TEST (Spawn, AProgramThatCannotRunEndsWith127AndNoArgumentsIsRefused)
{
    VantorSpawn missing;
    missing.arguments = { "/no/such/program" };
    EXPECT_EQ (run (missing).exitCode, 127);

    EXPECT_EQ (VantorSpawn {}.start().pid, -1);
    EXPECT_EQ (VantorSpawn {}.start().error, "no program to start");
}
