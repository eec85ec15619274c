#pragma once

#include "VantorHostClient.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/** How a process ended. */
struct VantorExitStatus
{
    bool signalled = false;
    int code = 0;     // exit code when not signalled
    int signal = 0;   // signal number when signalled

    /** "exited with code 0", "killed by signal 11 (Segmentation fault)". */
    std::string describe() const;
};

/** A vantor-host-extension process started for a host application on a fresh socket, and
    the way to connect to it. Destroying it ends the process (SIGTERM, then SIGKILL after a
    grace period) unless it has ended already. The process also ends when the thread that
    launched it ends (so a crashed host leaves nothing behind): launch from a thread that lives
    as long as the extension should, such as the main thread. It runs in a process group of
    its own, so that a terminal's Ctrl-C reaches the application alone. Must outlive the
    clients it connects. Any one thread.
*/
class VantorExtensionProcess
{
public:
    struct Options
    {
        /** The executable. Empty looks, in this order, at the environment variable
            VANTOR_HOST_EXTENSION, the extension installed with the client library
            (PREFIX/libexec/vantor-host/vantor-host-extension), vantor-host-extension beside
            the running program, ../libexec/vantor-host/ from the program's folder, then PATH. */
        std::string executable;
        /** Empty gives a fresh socket in a new private directory. */
        std::string socketPath;
        /** More arguments, e.g. { "--embed-window", "0x200002" }. */
        std::vector<std::string> arguments;
        /** Where the process's standard output and error go (appended); empty keeps ours. */
        std::string logPath;
        /** How long to wait until the process listens. */
        int startTimeoutMs = 30000;
    };

    struct LaunchResult
    {
        std::unique_ptr<VantorExtensionProcess> process;   // null on failure
        std::string error;
    };

    /** The environment variable that names the extension to start when Options::executable
        is empty; it overrides every other place. */
    static constexpr const char* executableVariable = "VANTOR_HOST_EXTENSION";

    /** Starts the process and waits until its socket accepts connections. */
    static LaunchResult launch (Options options);

    ~VantorExtensionProcess();

    VantorExtensionProcess (const VantorExtensionProcess&) = delete;
    VantorExtensionProcess& operator= (const VantorExtensionProcess&) = delete;

    pid_t pid() const noexcept { return childPid; }
    const std::string& socketPath() const noexcept { return path; }

    /** Connects a client. When the connection is lost, onLost runs once (on the connection's
        delivery thread) with what became of the process: "the extension was killed by signal
        11 (Segmentation fault)", or that it still runs. Not called after the client
        disconnects on its own. */
    VantorHostClient::ConnectResult connect (std::shared_ptr<VantorHostClientXPC> notifications,
                                             std::function<void (const std::string& what)> onLost = {},
                                             VantorHostClient::Options options = {});

    /** The exit status once the process has ended; none while it runs. Does not block. */
    std::optional<VantorExitStatus> exitStatus();

    /** Waits up to timeoutMs for the process to end. */
    std::optional<VantorExitStatus> waitForExit (int timeoutMs);

    /** SIGTERM, then waits up to timeoutMs; SIGKILL after that. Returns how it ended. */
    std::optional<VantorExitStatus> terminate (int timeoutMs = 10000);

private:
    /** The child and how it ended: shared with a connection's lost handler, which can run
        after this object is gone. */
    struct Ending;

    VantorExtensionProcess (pid_t pid, std::string socketPath, std::string ownDirectory);

    pid_t childPid;
    std::string path;
    std::string ownDirectory;   // removed at destruction when we made it
    std::shared_ptr<Ending> ending;
};
