/*
 * Starts the extension as a child process, waits for its socket to appear, connects clients to it
 * and ends it. launch() settles the socket path and the executable, spawns the child, then polls
 * for the socket and for an early exit in turn. How the child ended is kept in one Ending, shared
 * between the process object and the lost handlers that connect() installs, so the child is reaped
 * once and all of them see the same status. Destruction terminates the child first and then
 * removes a directory that launch() made.
 */
#include "VantorExtensionProcess.h"

#include "VantorListener.h"
#include "VantorSpawn.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{
    using Clock = std::chrono::steady_clock;

    bool isExecutable (const std::string& path)
    {
        return ! path.empty() && access (path.c_str(), X_OK) == 0;
    }

    // The first match wins. A path from the caller or the environment is returned without a test,
    // so a wrong one surfaces as a failed launch instead of silently falling through to another
    // copy; the installed and neighbouring places are tested first.
    std::string findExecutable (const std::string& given)
    {
        if (! given.empty())
            return given;

        if (const char* chosen = std::getenv (VantorExtensionProcess::executableVariable); chosen != nullptr && *chosen != '\0')
            return chosen;

#ifdef VANTOR_INSTALLED_EXTENSION
        if (isExecutable (VANTOR_INSTALLED_EXTENSION))
            return VANTOR_INSTALLED_EXTENSION;
#endif

        char self[PATH_MAX] = {};
        const auto n = readlink ("/proc/self/exe", self, sizeof (self) - 1);

        if (n > 0)
        {
            // readlink adds no terminating null, so the length comes from n. For /opt/app/bin/host
            // the next line leaves /opt/app/bin/, slash included, to which the candidates are
            // appended.
            std::string dir (self, static_cast<std::size_t> (n));
            dir = dir.substr (0, dir.rfind ('/') + 1);

            // Beside the program (a build tree), then where an installed program's prefix
            // keeps it (bin/ beside libexec/).
            for (const auto& candidate : { dir + "vantor-host-extension", dir + "../libexec/vantor-host/vantor-host-extension" })
                if (isExecutable (candidate))
                    return candidate;
        }

        return "vantor-host-extension"; // looked up on PATH
    }

    /** A new private directory for the socket (mode 0700 from mkdtemp). */
    std::string makeSocketDirectory (std::string& error)
    {
        const char* runtime = std::getenv ("XDG_RUNTIME_DIR");
        std::string pattern = std::string (runtime != nullptr && *runtime != '\0' ? runtime : "/tmp") + "/vantor-host-XXXXXX";

        // mkdtemp replaces the six X characters inside pattern itself, so after success pattern
        // holds the real directory name. An unset or empty XDG_RUNTIME_DIR puts it under /tmp.
        if (mkdtemp (pattern.data()) == nullptr)
        {
            error = "cannot create a socket directory: " + std::string (std::strerror (errno));
            return {};
        }

        return pattern;
    }

    /** True once a connect to the socket would be accepted; a probe is not made, since every
        accepted connection boots and drives the engine. */
    bool socketListening (const std::string& path)
    {
        // Tests only that a socket file exists at the path. bind creates that file before listen
        // is called, which is why connect() retries.
        struct stat st {};
        return stat (path.c_str(), &st) == 0 && S_ISSOCK (st.st_mode);
    }

    // waitpid is called without WUNTRACED, so a status that is not a signal is a normal exit. On
    // Linux a raw value of 11 gives signal 11, and 256 gives exit code 1.
    VantorExitStatus fromWaitStatus (int raw)
    {
        VantorExitStatus s;

        if (WIFSIGNALED (raw))
        {
            s.signalled = true;
            s.signal = WTERMSIG (raw);
        }
        else
        {
            s.code = WEXITSTATUS (raw);
        }

        return s;
    }
}

std::string VantorExitStatus::describe() const
{
    if (signalled)
        return "killed by signal " + std::to_string (signal) + " (" + strsignal (signal) + ")";

    return "exited with code " + std::to_string (code);
}

//==============================================================================
VantorExtensionProcess::LaunchResult VantorExtensionProcess::launch (Options options)
{
    std::string error, ownDirectory;
    auto socketPath = options.socketPath;

    if (socketPath.empty())
    {
        ownDirectory = makeSocketDirectory (error);

        if (ownDirectory.empty())
            return { nullptr, error };

        socketPath = ownDirectory + "/extension.sock";
    }

    const auto executable = findExecutable (options.executable);
    VantorSpawn spawn;
    spawn.arguments = { executable, "--socket", socketPath };
    spawn.arguments.insert (spawn.arguments.end(), options.arguments.begin(), options.arguments.end());
    // The extension ends with the application that started it (a host that crashes must not
    // leave a process holding the audio device), in a group of its own: a terminal's Ctrl-C
    // reaches the host application alone, which then ends the extension itself.
    spawn.ownProcessGroup = true;
    spawn.endsWithCaller = true;
    // The result is -1 without a log path and also when the log cannot be opened; in both cases
    // the launch goes on without redirecting the output.
    const int logFd = options.logPath.empty() ? -1 : open (options.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

    if (logFd >= 0)
        spawn.standardOutput = spawn.standardError = logFd;

    const auto started = spawn.start();
    const pid_t pid = started.pid;

    if (logFd >= 0)
        close (logFd);

    if (pid < 0)
    {
        // No process object owns the directory yet, so it is removed by hand; nothing was started
        // that could have put a socket in it.
        if (! ownDirectory.empty())
            rmdir (ownDirectory.c_str());

        return { nullptr, started.error };
    }

    // From here the object owns the child and the directory: each failure return below destroys
    // it, which ends the child and cleans up.
    std::unique_ptr<VantorExtensionProcess> process (new VantorExtensionProcess (pid, socketPath, ownDirectory));
    const auto deadline = Clock::now() + std::chrono::milliseconds (options.startTimeoutMs);

    while (! socketListening (socketPath))
    {
        // Checked in every round so that a child that dies at startup is reported within
        // milliseconds instead of after the full startTimeoutMs.
        if (auto ended = process->exitStatus())
        {
            // Exit code 127 is taken to mean that the executable could not be run, as shells use
            // it; an extension that returned 127 itself would get the same message.
            if (! ended->signalled && ended->code == 127)
                return { nullptr, "cannot start " + executable + " (not found or not executable)" };

            return { nullptr, executable + (ended->signalled ? " was " : " ") + ended->describe() + " before it listened on " + socketPath };
        }

        if (Clock::now() > deadline)
            return { nullptr, executable + " did not listen on " + socketPath + " within "
                                  + std::to_string (options.startTimeoutMs) + " ms" };

        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    return { std::move (process), {} };
}

struct VantorExtensionProcess::Ending
{
    explicit Ending (pid_t p) : pid (p) {}

    std::optional<VantorExitStatus> poll()
    {
        // The lock lets the owner and a lost handler on the delivery thread ask at the same time.
        // waitpid yields a child's status only once, so the first success is stored and later
        // calls return it without asking the system again.
        std::lock_guard<std::mutex> guard (lock);

        if (! status.has_value())
        {
            int raw = 0;

            if (waitpid (pid, &raw, WNOHANG) == pid)
                status = fromWaitStatus (raw);
        }

        return status;
    }

    // Polls before it looks at the deadline, so a timeout of 0 still makes one check.
    std::optional<VantorExitStatus> waitFor (int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        for (;;)
        {
            if (auto s = poll())
                return s;

            if (Clock::now() >= deadline)
                return std::nullopt;

            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
    }

    const pid_t pid;
    std::mutex lock;
    std::optional<VantorExitStatus> status;
};

VantorExtensionProcess::VantorExtensionProcess (pid_t pid, std::string socketPath, std::string dir)
    : childPid (pid), path (std::move (socketPath)), ownDirectory (std::move (dir)), ending (std::make_shared<Ending> (pid))
{
}

VantorExtensionProcess::~VantorExtensionProcess()
{
    // May block for up to about 15 seconds: 5 after SIGTERM, then 10 more after SIGKILL.
    terminate (5000);

    if (! ownDirectory.empty())
    {
        // The socket file goes first, because rmdir removes only an empty directory. A socket path
        // chosen by the caller is left alone.
        unlink (path.c_str());
        rmdir (ownDirectory.c_str());
    }
}

VantorHostClient::ConnectResult VantorExtensionProcess::connect (std::shared_ptr<VantorHostClientXPC> notifications,
                                                                  std::function<void (const std::string&)> onLost,
                                                                  VantorHostClient::Options options)
{
    if (onLost)
    {
        // Captures the shared Ending rather than this, because the handler can outlive the process
        // object. It replaces an onConnectionLost already set in options; without onLost that one
        // stays.
        options.onConnectionLost = [process = ending, onLost = std::move (onLost)]
        {
            // The socket closes a moment before the process is reaped.
            if (auto ended = process->waitFor (2000))
                onLost ((ended->signalled ? "the extension was " : "the extension ") + ended->describe());
            else
                onLost ("the connection to the extension was lost; the process still runs");
        };
    }

    // Between bind and listen a connect is refused; that window is short.
    const auto deadline = Clock::now() + std::chrono::seconds (10);

    for (;;)
    {
        // Options and notifications are passed as copies, so that each retry still has them. At
        // least one attempt is made, and the last attempt's error is returned when the time is up
        // or the child has ended.
        auto result = VantorHostClient::connect (path, notifications, options);

        if (result.client != nullptr || Clock::now() > deadline || exitStatus().has_value())
            return result;

        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
}

std::optional<VantorExitStatus> VantorExtensionProcess::exitStatus()
{
    return ending->poll();
}

std::optional<VantorExitStatus> VantorExtensionProcess::waitForExit (int timeoutMs)
{
    return ending->waitFor (timeoutMs);
}

std::optional<VantorExitStatus> VantorExtensionProcess::terminate (int timeoutMs)
{
    // A child that was already reaped must not be signalled: its pid may since belong to another
    // process.
    if (auto s = exitStatus())
        return s;

    kill (childPid, SIGTERM);

    if (auto s = waitForExit (timeoutMs))
        return s;

    // SIGKILL cannot be caught or ignored, but the child still has to be reaped, hence a second
    // wait. An empty result means that no status was obtained in that time either.
    kill (childPid, SIGKILL);
    return waitForExit (10000);
}
