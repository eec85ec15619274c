// Child processes start clean: what a caller with threads, blocked or ignored signals and
// open descriptors has must not leak into the programs it starts.
#include "VantorSpawn.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
    // The -1 defaults mean that no value was obtained. A real exit status lies between 0 and 255,
    // so a child that was killed can't pass for one that exited.
    struct Ran
    {
        std::string output;
        int exitCode = -1;
        pid_t group = -1;
        pid_t pid = -1;
    };

    // Takes its own copy, so pointing standard output at the pipe leaves the caller's object
    // unchanged. It reads until end of file and only then collects the exit status.
    Ran run (VantorSpawn spawn)
    {
        Ran ran;
        int out[2];
        // Close-on-exec keeps the pipe's original descriptors out of the program started, which
        // would otherwise hold more than its standard three.
        EXPECT_EQ (pipe2 (out, O_CLOEXEC), 0);
        spawn.standardOutput = out[1];
        const auto started = spawn.start();
        // Our copy of the write end has to go before the loop below: while it is open, read would
        // wait for more and not report end of file.
        close (out[1]);
        EXPECT_GT (started.pid, 0) << started.error;
        ran.pid = started.pid;
        // Asked before waitpid, because the pid no longer names the child once it has been reaped.
        ran.group = started.pid > 0 ? getpgid (started.pid) : -1;
        char buffer[4096];

        // Reading comes before waiting. A child that fills the pipe blocks until someone reads,
        // and waiting for it first would then hang both.
        for (ssize_t n; (n = read (out[0], buffer, sizeof buffer)) > 0;)
            ran.output.append (buffer, (size_t) n);

        close (out[0]);
        int status = 0;

        if (started.pid > 0 && waitpid (started.pid, &status, 0) == started.pid && WIFEXITED (status))
            ran.exitCode = WEXITSTATUS (status);

        return ran;
    }

    // Finds the key only after a newline, so a match on the very first line needs a newline put in
    // front of the text. With "\nA=1\nB=2" and the key "B=", the match is at 4 and the result is
    // "B=2". A missing key gives an empty string.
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
    // Blocked signals and ignored signals both survive fork and exec, so without clearing by the
    // spawner they would show up in the child.
    pthread_sigmask (SIG_BLOCK, &term, &previous);
    auto* const oldPipe = signal (SIGPIPE, SIG_IGN);

    VantorSpawn listing;
    listing.arguments = { "ls", "/proc/self/fd" };
    const auto fds = run (listing);

    VantorSpawn status;
    // /proc/self is the process that reads it, so cat prints the signal state it was itself
    // started with.
    status.arguments = { "/bin/cat", "/proc/self/status" };
    status.ownProcessGroup = true;
    const auto state = run (status);

    // Signal handling and mask are put back so that later tests in this process do not run with
    // the altered settings.
    signal (SIGPIPE, oldPipe);
    pthread_sigmask (SIG_SETMASK, &previous, nullptr);
    close (leaked);

    // 0, 1, 2 and the listing's own handle on the folder.
    EXPECT_EQ (fds.output, "0\n1\n2\n3\n");
    EXPECT_EQ (fds.exitCode, 0);
    // The masks are hexadecimal with signal n at bit n - 1. A leaked SIGTERM, 15, would show as
    // 0000000000004000 here, and an ignored SIGPIPE, 13, as 0000000000001000 in the next line.
    EXPECT_EQ (line (state.output, "SigBlk:"), "SigBlk:\t0000000000000000");
    EXPECT_EQ (line (state.output, "SigIgn:"), "SigIgn:\t0000000000000000");
    // The leader of a process group has a pid equal to the group's id.
    EXPECT_EQ (state.group, state.pid) << "a process group of its own";
    EXPECT_NE (fds.group, fds.pid) << "the caller's group unless asked";
}

TEST (Spawn, AProgramThatCannotRunEndsWith127AndNoArgumentsIsRefused)
{
    VantorSpawn missing;
    missing.arguments = { "/no/such/program" };
    // Starting still yields a pid, which run expects, so the missing program is noticed only
    // through the exit status.
    EXPECT_EQ (run (missing).exitCode, 127);

    EXPECT_EQ (VantorSpawn {}.start().pid, -1);
    EXPECT_EQ (VantorSpawn {}.start().error, "no program to start");
}

TEST (Spawn, TheChildSeesTheCallersEnvironmentWithTheChangesMade)
{
    setenv ("VANTOR_SPAWN_KEPT", "kept", 1);
    setenv ("VANTOR_SPAWN_REPLACED", "old", 1);
    setenv ("VANTOR_SPAWN_REMOVED", "gone", 1);
    // An entry with "=" sets or replaces a variable, and a bare name removes it. The name ends at
    // the first "=", so the value of the added one is "a=b". When a name is given twice, the later
    // entry wins.
    const std::vector<std::string> changes { "VANTOR_SPAWN_REPLACED=new", "VANTOR_SPAWN_REMOVED", "VANTOR_SPAWN_ADDED=a=b",
                                             "VANTOR_SPAWN_TWICE=first", "VANTOR_SPAWN_TWICE=second" };

    // Both ways a program is named: found on PATH, and given as a path.
    for (const std::string program : { "env", "/usr/bin/env" })
    {
        SCOPED_TRACE (program);
        VantorSpawn spawn;
        spawn.arguments = { program };
        spawn.environment = changes;
        const auto ran = run (spawn);
        EXPECT_EQ (ran.exitCode, 0);
        // The leading newline lets line() find a variable that env prints first.
        const auto text = "\n" + ran.output;

        // The empty expectation for the removed name relies on line() returning an empty string
        // when nothing matches.
        struct { const char* name; const char* expected; } cases[] = {
            { "VANTOR_SPAWN_KEPT", "VANTOR_SPAWN_KEPT=kept" },
            { "VANTOR_SPAWN_REPLACED", "VANTOR_SPAWN_REPLACED=new" },
            { "VANTOR_SPAWN_REMOVED", "" },
            { "VANTOR_SPAWN_ADDED", "VANTOR_SPAWN_ADDED=a=b" },
            { "VANTOR_SPAWN_TWICE", "VANTOR_SPAWN_TWICE=second" },
        };

        for (const auto& c : cases)
            EXPECT_EQ (line (text, std::string (c.name) + "="), c.expected) << c.name;

        // line() returns just the first match, so a second entry with the same name would go
        // unnoticed without this check.
        EXPECT_EQ (text.find ("VANTOR_SPAWN_TWICE=first"), std::string::npos) << "a name appears once";
        EXPECT_NE (text.find ("\nPATH="), std::string::npos) << "the rest is the caller's";
    }

    // Without changes the child sees the environment as it is when it starts.
    VantorSpawn plain;
    plain.arguments = { "env" };
    // The old value is still there, which shows that the removal above was applied to the child's
    // environment and not to ours.
    EXPECT_EQ (line ("\n" + run (plain).output, "VANTOR_SPAWN_REMOVED="), "VANTOR_SPAWN_REMOVED=gone");

    for (const char* name : { "VANTOR_SPAWN_KEPT", "VANTOR_SPAWN_REPLACED", "VANTOR_SPAWN_REMOVED" })
        unsetenv (name);
}

TEST (Spawn, EachStandardDescriptorGoesWhereItIsGiven)
{
    // Standard input from a pipe whose other end is written and closed here; standard error
    // to a descriptor of its own, or nowhere.
    struct Case
    {
        const char* what;
        bool inputFromPipe;
        bool errorToPipe;
        std::string expectedOutput, expectedError;
    };

    const Case cases[] = {
        { "input from a pipe, error to a pipe", true, true, "typed\n", "to error\n" },
        { "input and error nowhere", false, false, "", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Both pipes are made in either case, even where the child is given nowhere, so that the
        // same closes fit both.
        int in[2], err[2];
        ASSERT_EQ (pipe2 (in, O_CLOEXEC), 0);
        ASSERT_EQ (pipe2 (err, O_CLOEXEC), 0);

        VantorSpawn spawn;
        // cat copies its input until end of file and only then does echo write, so the two streams
        // are told apart by their text.
        spawn.arguments = { "/bin/sh", "-c", "cat; echo to error >&2" };
        spawn.standardInput = c.inputFromPipe ? in[0] : VantorSpawn::nowhere;
        spawn.standardError = c.errorToPipe ? err[1] : VantorSpawn::nowhere;
        // Written before the child runs (the pipe holds it); closing our end is its end of file.
        ASSERT_EQ (write (in[1], "typed\n", 6), 6);
        close (in[1]);
        const auto ran = run (spawn);
        close (in[0]);
        // Closed before the read loop, which would otherwise wait forever on our own write end.
        // The child's few bytes stay in the pipe until then, though nobody reads them while it
        // runs.
        close (err[1]);

        std::string error;
        char buffer[256];
        for (ssize_t n; (n = read (err[0], buffer, sizeof buffer)) > 0;)
            error.append (buffer, (size_t) n);
        close (err[0]);

        EXPECT_EQ (ran.output, c.expectedOutput);
        // With error sent nowhere, no writer is left on this pipe, so the loop meets end of file
        // at once and the text stays empty.
        EXPECT_EQ (error, c.expectedError);
        EXPECT_EQ (ran.exitCode, 0);
    }
}
