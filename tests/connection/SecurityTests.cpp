// Who may reach the socket: its directory and file modes, and the peer-credential check, which
// is tested with forked children that take another user's identity.

#include "ConnectionTestSupport.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

using namespace vantor::test;

namespace
{
    // The refusal test expects this number spelled out in the log line as "uid 65534", so the two
    // must change together. The tests mean something only while it differs from the uid they run
    // under.
    constexpr uid_t otherUser = 65534;

    // Uses lstat so that a symbolic link is judged itself and not by its target. The mask drops
    // the file type but keeps the set-id and sticky bits, so a directory with an extra special bit
    // would not compare equal to 0700.
    mode_t modeOf (const std::string& path)
    {
        // Zeroed because the expectation below does not stop the function: after a failed lstat
        // the result is 0, which matches neither mode the tests ask for.
        struct stat st {};
        EXPECT_EQ (::lstat (path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    // The exit status is the child's one way to report, since an expectation that failed there
    // would be recorded in the child's own copy of the test program.
    enum ChildResult { connectedAndClosedByPeer = 0, couldNotConnect = 1, notClosedByPeer = 2, couldNotChangeUser = 3 };

    // The first identity gets past the file modes and so meets the peer-credential check; the
    // second is meant to be stopped by the modes themselves.
    enum class Identity
    {
        otherUserThroughTheFiles,   // effective uid is another user's, file access still as the owner
        otherUserEntirely
    };

    /** Forks a child that takes another identity, connects and waits for the peer to close. */
    int connectAsAnotherUser (const std::string& socketPath, Identity identity)
    {
        // Prepared before fork: the child only makes system calls.
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        // A path longer than sun_path is cut and still terminated, without an error, so the tests
        // depend on short socket paths.
        std::snprintf (addr.sun_path, sizeof (addr.sun_path), "%s", socketPath.c_str());

        // Each path through the child ends in _exit, so it does not run the destructors or exit
        // handlers it inherited and does not return into the test.
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            if (identity == Identity::otherUserThroughTheFiles)
            {
                // The real uid stays ours, so the file-system uid may return to it: path lookups
                // pass the 0700 directory while SO_PEERCRED reports the other effective uid.
                if (::setresuid (::getuid(), otherUser, ::getuid()) != 0)
                    ::_exit (couldNotChangeUser);
                ::setfsuid (::getuid());
                // setfsuid does not report failure; it returns the previous value. A call with -1
                // changes nothing and so reads back the current one. The order above matters too:
                // setresuid moves the file-system uid along with the effective one, so setfsuid
                // has to come after it.
                if (::geteuid() != otherUser || static_cast<uid_t> (::setfsuid (static_cast<uid_t> (-1))) != ::getuid())
                    ::_exit (couldNotChangeUser);
            }
            else if (::setresuid (otherUser, otherUser, otherUser) != 0)
                ::_exit (couldNotChangeUser);

            const int s = ::socket (AF_UNIX, SOCK_STREAM, 0);
            // Connecting needs search permission on the directories and write permission on the
            // socket file. Once those pass, connect can succeed before the listener has accepted,
            // so a refusal by credentials shows up as a later close and not as a failure here.
            if (s < 0 || ::connect (s, reinterpret_cast<const sockaddr*> (&addr), sizeof (addr)) != 0)
                ::_exit (couldNotConnect);

            pollfd p { s, POLLIN, 0 };
            char c;
            // A read of 0 is end of file, the sign that the peer closed. A timeout after 20
            // seconds, a byte of data or a read error all count as not closed. The timeout also
            // bounds how long the parent waits for this child.
            if (::poll (&p, 1, 20000) == 1 && ::read (s, &c, 1) == 0)
                ::_exit (connectedAndClosedByPeer);
            ::_exit (notClosedByPeer);
        }

        int status = 0;
        ::waitpid (pid, &status, 0);
        // A child killed by a signal gives -1, which equals none of the ChildResult values and
        // therefore fails whatever the test expects.
        return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }
}

TEST (Security, TheSocketDirectoryIsPrivateAndTheSocketOwnerOnlyWhateverTheUmask)
{
    // With a mask of 0 nothing is taken away from the modes asked for, so private modes can't come
    // from the caller's umask by luck. The mask belongs to the whole process, hence the restore
    // straight after construction.
    const auto old = ::umask (0);
    auto engine = std::make_shared<RecordingEngine>();
    ExtensionEnd extension (engine);
    ::umask (old);

    const auto socket = extension.socketPath();
    const auto directory = socket.substr (0, socket.rfind ('/'));
    EXPECT_EQ (modeOf (directory), 0700u);
    EXPECT_EQ (modeOf (socket), 0600u);
    struct stat st {};
    // A fresh lstat is needed because modeOf has already removed the file type bits.
    ASSERT_EQ (::lstat (socket.c_str(), &st), 0);
    EXPECT_TRUE (S_ISSOCK (st.st_mode));
}

TEST (Security, ADirectoryOpenToOthersOrOwnedByAnotherUserIsRefused)
{
    // The row with another owner keeps mode 0700, so ownership alone can be the ground for
    // refusing it.
    struct Case { const char* what; mode_t mode; bool otherOwner; const char* expected; };
    const Case cases[] {
        { "group may enter", 0750, false, "open to other users" },
        { "anyone may write", 0777, false, "open to other users" },
        { "another user's directory", 0700, true, "belongs to another user" },
    };

    for (const auto& c : cases)
    {
        TempDir dir;
        const auto directory = dir.path() + "/run";
        ASSERT_EQ (::mkdir (directory.c_str(), 0700), 0);
        // mkdir is subject to the umask: under 022, a request for 0777 would leave 0755. chmod
        // sets the exact bits of the case.
        ASSERT_EQ (::chmod (directory.c_str(), c.mode), 0);
        if (c.otherOwner)
        {
            if (::geteuid() != 0)
                continue;   // only root can give a directory away
            ASSERT_EQ (::chown (directory.c_str(), otherUser, otherUser), 0);
        }

        auto result = VantorListener::listen (directory + "/extension.sock", [] (auto) { return true; });
        EXPECT_EQ (result.listener, nullptr) << c.what;
        EXPECT_NE (result.error.find (c.expected), std::string::npos) << c.what << ": " << result.error;
    }
}

TEST (Security, AStaleSocketIsReplacedButAnotherFileIsNot)
{
    TempDir dir;
    const auto path = dir.socketPath();
    {
        auto first = VantorListener::listen (path, [] (auto) { return true; });
        ASSERT_NE (first.listener, nullptr) << first.error;
    }
    // A socket file left behind, as by a crashed process.
    const int s = ::socket (AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf (addr.sun_path, sizeof (addr.sun_path), "%s", path.c_str());
    // Succeeds only if nothing is left at the path, so it also shows that the first listener, gone
    // with its block, removed its socket file. Closing the descriptor afterwards does not remove
    // the new file, which leaves a socket nobody listens on.
    ASSERT_EQ (::bind (s, reinterpret_cast<const sockaddr*> (&addr), sizeof (addr)), 0);
    ::close (s);

    auto second = VantorListener::listen (path, [] (auto) { return true; });
    EXPECT_NE (second.listener, nullptr) << second.error;
    // The path must be free again, because opening an existing socket file with open fails.
    second.listener.reset();

    const int file = ::open (path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE (file, 0);
    ::close (file);
    auto third = VantorListener::listen (path, [] (auto) { return true; });
    EXPECT_EQ (third.listener, nullptr);
    EXPECT_NE (third.error.find ("not a socket"), std::string::npos) << third.error;
}

TEST (Security, APeerOfAnotherUserIsRefusedAndLogged)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to take another user's identity";

    auto engine = std::make_shared<RecordingEngine>();
    ExtensionEnd extension (engine);
    // In place before the child connects, so the refusal can't be logged before anyone collects
    // it.
    LogLines log;

    // This result proves that the child got past the directory and socket modes, so the close came
    // from the check on the peer.
    EXPECT_EQ (connectAsAnotherUser (extension.socketPath(), Identity::otherUserThroughTheFiles), connectedAndClosedByPeer);
    EXPECT_TRUE (log.waitFor ("Vantor connection error: Refused a peer of another user (uid 65534"));
    EXPECT_EQ (extension.connectionCount(), 0u);

    // Our own user still gets through afterwards.
    auto client = VantorHostClient::connect (extension.socketPath(), nullptr);
    ASSERT_NE (client.client, nullptr) << client.error;
    EXPECT_TRUE (client.client->boot().ok());
}

TEST (Security, AnotherUserCannotReachTheSocketThroughItsDirectory)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to take another user's identity";

    auto engine = std::make_shared<RecordingEngine>();
    ExtensionEnd extension (engine);
    // Here the file-system uid changes along with the others, so the 0700 directory stops the
    // lookup and the listener sees no connection at all.
    EXPECT_EQ (connectAsAnotherUser (extension.socketPath(), Identity::otherUserEntirely), couldNotConnect);
    EXPECT_EQ (extension.connectionCount(), 0u);
}

TEST (Security, TheDefaultSocketLivesInTheUsersRuntimeDirectory)
{
    const char* old = std::getenv ("XDG_RUNTIME_DIR");
    // Copied before the variable is changed, as the pointer from getenv may no longer be valid
    // after setenv.
    const std::string saved = old != nullptr ? old : "";

    ::setenv ("XDG_RUNTIME_DIR", "/run/user/1234", 1);
    EXPECT_EQ (VantorListener::defaultSocketPath(), "/run/user/1234/vantor-host/extension.sock");

    ::unsetenv ("XDG_RUNTIME_DIR");
    // Without the variable the effective uid becomes part of the directory name, for example
    // /tmp/vantor-host-1000/extension.sock for uid 1000.
    EXPECT_EQ (VantorListener::defaultSocketPath(), "/tmp/vantor-host-" + std::to_string (::geteuid()) + "/extension.sock");

    // If the variable was not set at first, the unsetenv above has already restored that state.
    if (old != nullptr)
        ::setenv ("XDG_RUNTIME_DIR", saved.c_str(), 1);
}
