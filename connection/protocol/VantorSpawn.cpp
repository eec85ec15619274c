/*
 * Builds the child's argument and environment arrays, forks, and lets the child arrange its
 * process group, descriptors and signals before exec. The arrays are made in the parent because
 * another thread may hold the allocator's lock at the fork. A failed fork comes back as an error
 * in the Result.
 */
#include "VantorSpawn.h"

#include <sys/prctl.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace
{
    std::string nameOf (const std::string& entry) { return entry.substr (0, entry.find ('=')); }
}

std::vector<std::string> VantorSpawn::environmentWith (const std::vector<std::string>& changes)
{
    std::vector<std::string> result;

    for (char** e = environ; *e != nullptr; ++e)
        result.emplace_back (*e);

    for (const auto& change : changes)
    {
        const auto name = nameOf (change);
        // Drops every entry of that name first: "A=1" then "A=2" leaves only "A=2", and a bare "A"
        // after them leaves none.
        std::erase_if (result, [&] (const std::string& entry) { return nameOf (entry) == name; });

        if (change.find ('=') != std::string::npos)
            result.push_back (change);
    }

    return result;
}

VantorSpawn::Result VantorSpawn::start() const
{
    if (arguments.empty() || arguments.front().empty())
        return { -1, "no program to start" };

    std::vector<std::string> copies (arguments);
    std::vector<char*> argv;

    for (auto& a : copies)
        argv.push_back (a.data());

    argv.push_back (nullptr);
    // Made before the fork, as the arguments are; without changes the child sees ours as it is then.
    std::vector<std::string> variables;
    std::vector<char*> envp;

    if (! environment.empty())
    {
        variables = environmentWith (environment);

        for (auto& v : variables)
            envp.push_back (v.data());

        envp.push_back (nullptr);
    }

    // Null stands for no changes. If the changes removed every variable, envp still holds its
    // terminator, so the child gets an empty environment.
    char* const* const childEnvironment = envp.empty() ? nullptr : envp.data();
    const bool searchPath = copies.front().find ('/') == std::string::npos;
    const bool needsNull = standardInput == nowhere || standardOutput == nowhere || standardError == nowhere;
    const int devNull = needsNull ? open ("/dev/null", O_RDWR | O_CLOEXEC) : -1;
    const int given[3] = { standardInput, standardOutput, standardError };
    const pid_t parent = getpid();
    const pid_t pid = fork();

    if (pid == 0)
    {
        if (ownProcessGroup)
            setpgid (0, 0);

        if (endsWithCaller)
        {
            prctl (PR_SET_PDEATHSIG, SIGTERM);

            // The caller may have ended before prctl took effect, and then no signal would come; a
            // changed parent shows it.
            if (getppid() != parent)
                _exit (127);
        }

        for (int fd = 0; fd < 3; ++fd)
        {
            const int from = given[fd] == nowhere ? devNull : given[fd];

            // dup2 onto the same number does nothing and would leave a close-on-exec flag set, so
            // the flag is cleared instead.
            if (from == fd)
                fcntl (fd, F_SETFD, 0);   // kept across exec
            else if (from >= 0)
                dup2 (from, fd);
        }

        closefrom (3);

        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigemptyset (&standard.sa_mask);

        for (int s = 1; s < NSIG; ++s)
            sigaction (s, &standard, nullptr);

        sigset_t none;
        sigemptyset (&none);
        // Unblocked only after the reset, so a signal held back until now meets the default
        // action, not a handler copied from the caller.
        sigprocmask (SIG_SETMASK, &none, nullptr);

        if (childEnvironment == nullptr)
            searchPath ? execvp (argv[0], argv.data()) : execv (argv[0], argv.data());
        else
            searchPath ? execvpe (argv[0], argv.data(), childEnvironment) : execve (argv[0], argv.data(), childEnvironment);

        // Reached only when exec failed. Unlike exit, _exit neither runs the caller's exit
        // handlers nor flushes its copied stdio buffers.
        _exit (127);
    }

    // Kept now, as the calls below may overwrite errno.
    const int forkError = pid < 0 ? errno : 0;

    // Also here, so that no signal to our group can reach it before the child has run.
    if (pid > 0 && ownProcessGroup)
        setpgid (pid, pid);

    if (devNull >= 0)
        close (devNull);

    if (pid < 0)
        return { -1, "cannot start " + copies.front() + ": " + std::strerror (forkError) };

    return { pid, {} };
}
