/*
 * Opens a Unix domain socket, accepts connections on a thread of its own and passes those of the
 * same effective user to the handler. listen checks the directory, binds the socket and starts the
 * thread; there acceptLoop waits in poll and calls acceptOne, whose outcome decides whether the
 * next attempt is delayed. An eventfd is the stop signal, written by the destructor. Setup
 * failures come back as text in the result, later ones go to the connection log.
 */
#include "VantorListener.h"
#include "VantorConnectionLog.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
    // Reads errno, so call it before close, unlink or logging can overwrite the value.
    std::string errnoText (const std::string& what)
    {
        return what + ": " + std::strerror (errno);
    }

    // For example, /run/x/a.sock gives /run/x, /a.sock gives / and a.sock gives the current
    // directory.
    std::string parentOf (const std::string& path)
    {
        const auto slash = path.find_last_of ('/');
        if (slash == std::string::npos)
            return ".";
        return slash == 0 ? "/" : path.substr (0, slash);
    }
}

std::string VantorListener::defaultSocketPath()
{
    // An empty variable counts as unset; otherwise the path would begin at the root directory.
    if (const char* runtime = std::getenv ("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != 0)
        return std::string (runtime) + "/vantor-host/extension.sock";
    return "/tmp/vantor-host-" + std::to_string (::geteuid()) + "/extension.sock";
}

std::string VantorListener::prepareSocketDirectory (const std::string& directory)
{
    // Creates the last path component only, so its parent must exist. An existing entry is no
    // error yet: the checks below decide whether it will do.
    if (::mkdir (directory.c_str(), 0700) != 0 && errno != EEXIST)
        return errnoText ("Cannot create the socket directory " + directory);

    struct stat st {};
    // lstat does not follow a symbolic link, so a link in place of the directory fails the S_ISDIR
    // test even if it points to a proper one.
    if (::lstat (directory.c_str(), &st) != 0)
        return errnoText ("Cannot inspect the socket directory " + directory);
    if (! S_ISDIR (st.st_mode))
        return "The socket directory " + directory + " is not a directory";
    if (st.st_uid != ::geteuid())
        return "The socket directory " + directory + " belongs to another user";
    // Any group or other bit is enough to refuse: mode 0750 leaves 050 after the mask.
    if ((st.st_mode & 077) != 0)
        return "The socket directory " + directory + " is open to other users (mode must be 0700)";
    return {};
}

VantorListener::Result VantorListener::listen (const std::string& path, Handler handler, VantorConnection::Options options)
{
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // Equal length is refused too, because the copy below needs one more byte for the terminating
    // null.
    if (path.empty() || path.size() >= sizeof (addr.sun_path))
        return { nullptr, "Socket path is empty or too long: " + path };
    std::memcpy (addr.sun_path, path.c_str(), path.size() + 1);

    if (auto e = prepareSocketDirectory (parentOf (path)); ! e.empty())
        return { nullptr, e };

    // Only this user can write in the directory, so a socket found there is a stale one of ours.
    struct stat st {};
    if (::lstat (path.c_str(), &st) == 0)
    {
        if (! S_ISSOCK (st.st_mode))
            return { nullptr, path + " exists and is not a socket" };
        ::unlink (path.c_str());
    }

    // Non-blocking, so that a retry after a back-off never waits in accept.
    const int s = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return { nullptr, errnoText ("socket") };

    // bind creates the file with a mode that depends on the umask. chmod comes before listen, so
    // nobody can connect until the mode is 0600.
    if (::bind (s, reinterpret_cast<const sockaddr*> (&addr), sizeof (addr)) != 0
        || ::chmod (path.c_str(), 0600) != 0
        || ::listen (s, SOMAXCONN) != 0)   // the kernel caps it at net.core.somaxconn
    {
        // The text is built first, since close and unlink may change errno.
        auto e = errnoText ("Cannot listen on " + path);
        ::close (s);
        ::unlink (path.c_str());
        return { nullptr, e };
    }

    const int wake = ::eventfd (0, EFD_CLOEXEC);
    if (wake < 0)
    {
        auto e = errnoText ("eventfd");
        ::close (s);
        ::unlink (path.c_str());
        return { nullptr, e };
    }

    std::unique_ptr<VantorListener> l (new VantorListener (path, s, wake, std::move (handler), options));
    // The raw pointer stays valid when the unique_ptr is moved to the caller, because the object
    // itself does not move, and the destructor joins the thread before the members go.
    l->acceptThread = std::thread ([raw = l.get()]
    {
        pthread_setname_np (pthread_self(), "vantor-accept");
        raw->acceptLoop();
    });
    return { std::move (l), {} };
}

VantorListener::VantorListener (std::string path, int lfd, int wfd, Handler h, VantorConnection::Options o)
    : socketPath (std::move (path)), listenFd (lfd), wakeFd (wfd), handler (std::move (h)), options (o)
{
}

VantorListener::~VantorListener()
{
    // An eventfd takes writes of eight bytes; a nonzero count makes it readable and so ends the
    // poll in acceptLoop.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write (wakeFd, &one, sizeof (one));
    // Joining waits for a handler call in progress, so the listener must not be destroyed from
    // inside its handler. The descriptors are closed only afterwards, while no thread polls them
    // any more.
    if (acceptThread.joinable())
        acceptThread.join();
    ::close (listenFd);
    ::close (wakeFd);
    ::unlink (socketPath.c_str());
}

void VantorListener::acceptLoop()
{
    // While accept fails for lack of resources the waiting peer stays queued and the socket
    // stays readable: wait a while before trying again rather than spin, and log once.
    constexpr int firstBackOffMs = 10, longestBackOffMs = 1000;
    // Zero means no back-off is under way.
    int backOffMs = 0;

    for (;;)
    {
        pollfd fds[2] = { { listenFd, POLLIN, 0 }, { wakeFd, POLLIN, 0 } };
        const bool backingOff = backOffMs > 0;
        // During a back-off only the wake descriptor is polled, with the delay as timeout, since
        // the readable listening socket would end the wait at once. Destruction can still
        // interrupt the delay.
        if (::poll (backingOff ? fds + 1 : fds, backingOff ? 1 : 2, backingOff ? backOffMs : -1) < 0)
        {
            if (errno == EINTR)
                continue;
            VantorConnectionLog::connectionError (errnoText ("poll on the listening socket"));
            return;
        }
        // Stopping is tested before accepting, so waiting peers do not delay it.
        if ((fds[1].revents & POLLIN) != 0)
            return;
        if (! backingOff && (fds[0].revents & POLLIN) == 0)
            continue;

        const auto outcome = acceptOne();
        if (outcome == AcceptOutcome::outOfResources)
        {
            if (backOffMs == 0)
                VantorConnectionLog::connectionError (errnoText ("Cannot accept connections") + "; retrying until resources are free");
            // The delays run 10, 20, 40 and so on to 640, then stay at 1000 ms.
            backOffMs = backOffMs == 0 ? firstBackOffMs : std::min (2 * backOffMs, longestBackOffMs);
        }
        else if (outcome == AcceptOutcome::accepted && backOffMs > 0)
        {
            VantorConnectionLog::connectionError ("Accepting connections again");
            backOffMs = 0;
        }
        else if (outcome == AcceptOutcome::nothing)
        {
            // The accept did not fail for lack of resources, so the loop returns to waiting on the
            // socket itself.
            backOffMs = 0;
        }
    }
}

VantorListener::AcceptOutcome VantorListener::acceptOne()
{
    const int c = ::accept4 (listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
    {
        // Returns without any further call, because acceptLoop still reads errno for its log text.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            return AcceptOutcome::outOfResources;
        // These three are passing conditions, such as a peer that left the queue before it was
        // accepted, and are not logged.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
            VantorConnectionLog::connectionError (errnoText ("accept"));
        return AcceptOutcome::nothing;
    }


    ucred cred {};
    socklen_t len = sizeof (cred);
    if (::getsockopt (c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    {
        VantorConnectionLog::connectionError (errnoText ("Refused a peer whose credentials cannot be read"));
        ::close (c);
        // A refused peer counts as accepted too: a descriptor was available, which is what ends
        // the back-off.
        return AcceptOutcome::accepted;
    }
    if (cred.uid != ::geteuid())
    {
        VantorConnectionLog::connectionError ("Refused a peer of another user (uid " + std::to_string (cred.uid)
                                              + ", pid " + std::to_string (cred.pid) + ")");
        ::close (c);
        return AcceptOutcome::accepted;
    }

    auto connection = VantorConnection::adoptSocket (c, options);
    // An empty handler keeps nothing, so the connection is ended just as when the handler answers
    // false.
    if (! handler || ! handler (connection))
        connection->invalidate();
    return AcceptOutcome::accepted;
}
