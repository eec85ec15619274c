#pragma once

#include "VantorConnection.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

/** Listens on a Unix domain socket and hands every accepted connection of the same user to a
    handler, unresumed, for it to set up.

    The socket lives in a directory of mode 0700 owned by this user (created when missing,
    refused when it is anyone else's or open to others) and gets mode 0600. A peer whose
    effective user differs from ours (SO_PEERCRED) is closed at once and logged as a
    connection error. When accepting fails for lack of descriptors or memory, the listener
    logs it once, waits with a growing back-off and keeps the waiting peers queued. Not copyable; destroying it stops accepting and removes the socket file
    but leaves accepted connections running.
*/
class VantorListener
{
public:
    /** Called on the accept thread with a new connection. Answer true to keep it (the handler
        resumes it); false ends it. */
    using Handler = std::function<bool (std::shared_ptr<VantorConnection> connection)>;

    struct Result
    {
        std::unique_ptr<VantorListener> listener;   // null on failure
        std::string error;
    };

    /** Starts listening. Any thread. */
    static Result listen (const std::string& socketPath, Handler handler, VantorConnection::Options options = {});

    /** $XDG_RUNTIME_DIR/vantor-host/extension.sock, or /tmp/vantor-host-<uid>/extension.sock
        when XDG_RUNTIME_DIR is not set. */
    static std::string defaultSocketPath();

    /** Creates the directory with mode 0700 if missing; refuses one that is not a directory,
        not ours, or open to group or others. Returns an error text, empty on success. */
    static std::string prepareSocketDirectory (const std::string& directory);

    ~VantorListener();

    VantorListener (const VantorListener&) = delete;
    VantorListener& operator= (const VantorListener&) = delete;

    const std::string& getSocketPath() const noexcept { return socketPath; }

private:
    VantorListener (std::string path, int listenFd, int wakeFd, Handler, VantorConnection::Options);
    enum class AcceptOutcome { accepted, nothing, outOfResources };

    void acceptLoop();
    AcceptOutcome acceptOne();

    const std::string socketPath;
    const int listenFd, wakeFd;
    Handler handler;
    VantorConnection::Options options;
    std::thread acceptThread;
};
