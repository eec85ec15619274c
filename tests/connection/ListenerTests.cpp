// The listener under load: many peers at once, and no descriptors left to accept with.

#include "ConnectionTestSupport.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace vantor::test;

namespace
{
    /** Keeps every accepted connection, unresumed (no threads), and counts them. */
    struct KeepingListener
    {
        TempDir dir;
        std::mutex lock;
        std::vector<std::shared_ptr<VantorConnection>> kept;
        std::unique_ptr<VantorListener> listener;

        KeepingListener()
        {
            // The handler runs while the test thread may be counting, hence the lock. Returning
            // true accepts the connection, and the shared pointer stored here keeps it alive
            // without resume() being called.
            auto result = VantorListener::listen (dir.socketPath(), [this] (std::shared_ptr<VantorConnection> c)
            {
                std::lock_guard<std::mutex> l (lock);
                kept.push_back (std::move (c));
                return true;
            });
            // A constructor cannot use ASSERT, which returns from the function, so a failure to
            // listen is recorded here and the test goes on.
            EXPECT_NE (result.listener, nullptr) << result.error;
            listener = std::move (result.listener);
        }

        ~KeepingListener()
        {
            // The listener goes first, so that its handler cannot add to kept while the loop below
            // walks it without the lock.
            listener.reset();
            for (auto& c : kept)
                c->invalidate();
        }

        std::size_t count()
        {
            std::lock_guard<std::mutex> l (lock);
            return kept.size();
        }
    };

    sockaddr_un addressOf (const std::string& path)
    {
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        // sun_path is a small fixed array. snprintf keeps within its size and ends the text with a
        // zero, cutting off a path that is too long.
        std::snprintf (addr.sun_path, sizeof (addr.sun_path), "%s", path.c_str());
        return addr;
    }
}

TEST (Listener, FiveHundredPeersConnectingAtOnceAreAllAccepted)
{
    constexpr int peers = 500;
    KeepingListener l;
    const auto addr = addressOf (l.dir.socketPath());

    // Non-blocking connects fail at once, rather than wait, when the backlog is full.
    std::vector<int> sockets;
    int refused = 0;
    for (int i = 0; i < peers; ++i)
    {
        const int s = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE (s, 0);
        if (::connect (s, reinterpret_cast<const sockaddr*> (&addr), sizeof (addr)) != 0)
            ++refused;
        // Kept even when the connect failed, so that every socket is closed at the end.
        sockets.push_back (s);
    }

    EXPECT_EQ (refused, 0);
    // The expected count leaves out refused peers, so this check keeps its meaning if the one
    // above fails: with 3 refused, 497 must still be accepted.
    EXPECT_TRUE (waitWithoutDispatching ([&] { return l.count() == static_cast<std::size_t> (peers - refused); }));
    for (int s : sockets)
        ::close (s);
}

TEST (Listener, RunningOutOfDescriptorsIsLoggedOnceAndTheWaitingPeerIsAcceptedLater)
{
    KeepingListener l;
    LogLines log;
    const auto addr = addressOf (l.dir.socketPath());

    rlimit old {};
    // The old limit is kept so that it can be put back. It applies to the whole process and would
    // affect later tests.
    ASSERT_EQ (::getrlimit (RLIMIT_NOFILE, &old), 0);

    // Use up every descriptor the process may have, leaving the peer's socket made.
    const int peer = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE (peer, 0);
    rlimit tight = old;
    // Caps the number of descriptors to fill: a limit of 1024 stays as it is, while one of a
    // million comes down to 4096. Only the soft limit changes, so it can be raised again without
    // privileges.
    tight.rlim_cur = std::min<rlim_t> (old.rlim_cur, 4096);
    ASSERT_EQ (::setrlimit (RLIMIT_NOFILE, &tight), 0);
    std::vector<int> filler;
    for (;;)
    {
        const int d = ::dup (peer);
        if (d < 0)
            break;
        filler.push_back (d);
    }
    // EMFILE means that this process has reached its own limit, which is the condition wanted, and
    // not that dup failed for another reason. Nothing between the failed dup and this line may
    // change errno.
    ASSERT_EQ (errno, EMFILE);

    // Needs no new descriptor on this side, and the kernel completes the connection in the
    // listener's backlog before anyone accepts it. The peer is therefore connected while the
    // listener is unable to take it.
    ASSERT_EQ (::connect (peer, reinterpret_cast<const sockaddr*> (&addr), sizeof (addr)), 0);
    // The results are only stored for now and checked once the descriptors are free again. An
    // ASSERT here would return with the process still unable to open anything.
    const bool logged = log.waitFor ("Cannot accept connections");

    // A spinning listener would log thousands of lines in this time; one that backs off, one.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (500);
    // The condition looks at nothing but the clock, so this simply lets 500 ms pass; its result
    // does not matter.
    waitWithoutDispatching ([&] { return std::chrono::steady_clock::now() > until; }, 2000);
    std::size_t failures = 0;
    for (const auto& line : log.lines())
        failures += line.find ("Cannot accept connections") != std::string::npos ? 1 : 0;
    // Taken before the fillers are closed, because the listener may accept the peer at any moment
    // after that.
    const auto acceptedWhileFull = l.count();

    for (int d : filler)
        ::close (d);
    ::setrlimit (RLIMIT_NOFILE, &old);

    EXPECT_TRUE (logged);
    EXPECT_EQ (failures, 1u);
    EXPECT_EQ (acceptedWhileFull, 0u);
    // The peer does not connect a second time: the listener has to try again by itself and pick up
    // the connection still in its backlog.
    EXPECT_TRUE (waitWithoutDispatching ([&] { return l.count() == 1; }));
    EXPECT_TRUE (log.waitFor ("Accepting connections again"));
    ::close (peer);
}
