/*
 * Supplies the fixtures for testing a socket connection: an end that accepts connections the way
 * the extension does, and a raw end that sends hand-built bytes. Library threads call back into
 * the log recorder and the accepting end, so each guards its lists with one mutex and hands out
 * copies. Tests wait by polling those lists, with the mutex taken inside the polled condition and
 * not around the wait. The raw end does blocking socket calls on the caller's thread, turning
 * bytes into messages through a frame reader that keeps leftovers between calls.
 */
#include "ConnectionTestSupport.h"
#include "VantorExtensionEnd.h"

#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <cstdio>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// VantorValue. Arrays and maps recurse and put a comma after each element, so an array of 1 and 2
// prints as [1,2,].
void PrintTo (const VantorValue& v, std::ostream* os)
{
    using K = VantorValue::Kind;
    switch (v.kind())
    {
        case K::nil:     *os << "nil"; break;
        case K::boolean: *os << (v.asBool() ? "true" : "false"); break;
        case K::integer: *os << v.asInteger(); break;
        // The suffix tells a float32 from a float64 of equal value, 0.5f against 0.5, which
        // matters where a test is about the kind.
        case K::float32: *os << v.asFloat() << "f"; break;
        case K::float64: *os << v.asDouble(); break;
        case K::string:  *os << '"' << v.asString() << '"'; break;
        case K::bytes:   *os << "bytes[" << v.asBytes().size() << "]"; break;
        case K::array:
            *os << "[";
            for (const auto& e : v.asArray()) { PrintTo (e, os); *os << ","; }
            *os << "]";
            break;
        case K::map:
            *os << "{";
            for (const auto& [k, e] : v.asMap()) { *os << k << ":"; PrintTo (e, os); *os << ","; }
            *os << "}";
            break;
    }
}

namespace vantor::test
{
    namespace
    {
        // Size of one read, not a limit on messages: a longer frame is put together by the reader
        // over several rounds.
        constexpr std::size_t peerReadBytes = 4096;
    }

    TempDir::TempDir()
    {
        // A writable array, because mkdtemp replaces the X characters in place and returns a
        // pointer into it.
        char templ[] = "/tmp/vantor-conn-XXXXXX";
        const char* d = ::mkdtemp (templ);
        EXPECT_NE (d, nullptr);
        dir = d != nullptr ? d : "/tmp";
    }

    TempDir::~TempDir()
    {
        // With an error code, a failed removal is ignored instead of throwing out of the
        // destructor, which would end the test process.
        std::error_code ec;
        std::filesystem::remove_all (dir, ec);
    }

    //==============================================================================
    LogLines::LogLines()
    {
        // The observer holds a bare pointer to this object, so the destructor has to take it out
        // again.
        VantorConnectionLog::setObserver ([this] (const std::string& line)
        {
            std::lock_guard<std::mutex> l (lock);
            all.push_back (line);
        });
    }

    LogLines::~LogLines() { VantorConnectionLog::setObserver (nullptr); }

    std::vector<std::string> LogLines::lines() const
    {
        std::lock_guard<std::mutex> l (lock);
        return all;
    }

    std::size_t LogLines::count() const
    {
        std::lock_guard<std::mutex> l (lock);
        return all.size();
    }

    bool LogLines::contains (const std::string& text) const
    {
        // Searches a copy, so the mutex is free during the search and new lines can still be
        // added.
        for (const auto& line : lines())
            if (line.find (text) != std::string::npos)
                return true;
        return false;
    }

    bool LogLines::waitFor (const std::string& text) const
    {
        // Each poll searches the log from its start, so a line written before this call counts
        // too.
        return waitWithoutDispatching ([&] { return contains (text); });
    }


    //==============================================================================
    ExtensionEnd::ExtensionEnd (std::shared_ptr<VantorHostEngineXPC> e, VantorConnectionOptions options)
        : engine (std::move (e))
    {
        auto result = VantorListener::listen (dir.socketPath(), [this] (std::shared_ptr<VantorConnection> c)
        {
            // The extension's own set-up, so that these tests run what the process runs.
            auto proxy = VantorExtensionEnd::setUp (c, engine, [this] (const VantorConnectionError& error)
            {
                std::lock_guard<std::mutex> l (lock);
                errors.push_back (error);
            });

            // Taken only after setUp, since the error callback above locks the same non-recursive
            // mutex and would deadlock if it ran during setUp. Both lists grow under one lock, so
            // index n means the same connection in each.
            std::lock_guard<std::mutex> l (lock);
            connections.push_back (c);
            proxies.push_back (proxy);
            return true;
        }, options);

        EXPECT_NE (result.listener, nullptr) << result.error;
        listener = std::move (result.listener);
    }

    ExtensionEnd::~ExtensionEnd()
    {
        // Goes before the list is copied, because a connection accepted after the copy would never
        // be invalidated.
        listener.reset();
        std::vector<std::shared_ptr<VantorConnection>> toEnd;
        {
            std::lock_guard<std::mutex> l (lock);
            toEnd = connections;
            proxies.clear();
        }
        // Runs without the lock: an error callback fired while a connection ends takes that lock
        // itself.
        for (auto& c : toEnd)
            c->invalidate();
    }

    std::shared_ptr<VantorHostClientXPC> ExtensionEnd::clientProxy (std::size_t n)
    {
        // The index starts at zero, so clientProxy(0) waits for a count of 1. If the wait runs
        // out, the range check below gives null.
        waitWithoutDispatching ([&] { return connectionCount() > n; });
        std::lock_guard<std::mutex> l (lock);
        return n < proxies.size() ? proxies[n] : nullptr;
    }

    std::shared_ptr<VantorConnection> ExtensionEnd::connection (std::size_t n)
    {
        waitWithoutDispatching ([&] { return connectionCount() > n; });
        std::lock_guard<std::mutex> l (lock);
        return n < connections.size() ? connections[n] : nullptr;
    }

    std::size_t ExtensionEnd::connectionCount() const
    {
        std::lock_guard<std::mutex> l (lock);
        return connections.size();
    }

    std::vector<VantorConnectionError> ExtensionEnd::proxyErrors() const
    {
        std::lock_guard<std::mutex> l (lock);
        return errors;
    }

    //==============================================================================
    RawPeer::RawPeer (const std::string& socketPath)
    {
        fd = connectRaw (socketPath);
        EXPECT_GE (fd, 0) << "cannot connect to " << socketPath;
    }

    RawPeer::RawPeer (int connectedSocket) : fd (connectedSocket) {}

    RawPeer::~RawPeer()
    {
        if (fd >= 0)
            ::close (fd);
    }

    void RawPeer::write (const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size())
        {
            // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed
            // peer show up as an error and not as a SIGPIPE that kills the test process.
            const auto n = ::send (fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            // Returns from this function only; the caller carries on with a recorded failure.
            ASSERT_GT (n, 0) << "peer write failed";
            done += static_cast<std::size_t> (n);
        }
    }

    void RawPeer::writeFrame (const std::string& body)
    {
        // The length is right but the body goes out unchecked, so a test can send a malformed body
        // inside a sound frame.
        write (header (static_cast<std::uint32_t> (body.size())) + body);
    }

    void RawPeer::writeMessage (const VantorWireMessage& m)
    {
        std::vector<char> frame;
        VantorWire::appendFrame (m, frame);
        write (std::string (frame.begin(), frame.end()));
    }

    std::optional<VantorWireMessage> RawPeer::readMessage (std::chrono::milliseconds timeout)
    {
        // One deadline for the whole call, so a peer sending a byte at a time cannot stretch the
        // time-out.
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            // Asked before polling, because an earlier read may have brought in several frames and
            // poll would not report bytes already taken from the socket.
            auto next = reader.next();
            if (next.event == VantorFrameReader::Event::frame)
                return VantorWire::decodeBody (next.body.data(), next.body.size()).message;

            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p { fd, POLLIN, 0 };
            if (::poll (&p, 1, static_cast<int> (left.count())) <= 0)
                return std::nullopt;
            char buf[peerReadBytes];
            const auto n = ::recv (fd, buf, sizeof (buf), 0);
            if (n <= 0)
                return std::nullopt;
            // An incomplete frame stays in the reader, even across calls, until its remaining
            // bytes come.
            reader.append (buf, static_cast<std::size_t> (n));
        }
    }

    bool RawPeer::waitForClose (std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p { fd, POLLIN, 0 };
            if (::poll (&p, 1, static_cast<int> (left.count())) <= 0)
                return false;
            // Bytes read here are thrown away and never reach the frame reader, so read the
            // messages you need first.
            char buf[peerReadBytes];
            const auto n = ::recv (fd, buf, sizeof (buf), 0);
            // A receive error, such as a reset, counts as closed just like the end of the stream.
            if (n <= 0)
                return true;
        }
    }

    int connectRaw (const std::string& socketPath)
    {
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::snprintf (addr.sun_path, sizeof (addr.sun_path), "%s", socketPath.c_str());
        // Close-on-exec keeps a child program from inheriting the socket and holding the
        // connection open after this end is closed.
        const int s = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return -1;
        if (::connect (s, reinterpret_cast<const sockaddr*> (&addr), sizeof (addr)) != 0)
        {
            ::close (s);
            return -1;
        }
        return s;
    }

    std::string packed (const VantorValue& v)
    {
        // Has no length header; pass the result to writeFrame to get one.
        std::vector<char> out;
        VantorWire::appendValue (v, out);
        return { out.begin(), out.end() };
    }

    std::string header (std::uint32_t length)
    {
        // Big-endian, with each cast keeping the low eight bits: a length of 1024 gives the bytes
        // 0, 0, 4, 0.
        const char h[4] = { static_cast<char> (length >> 24), static_cast<char> (length >> 16),
                            static_cast<char> (length >> 8), static_cast<char> (length) };
        // The explicit size keeps zero bytes, which would otherwise end the string early.
        return { h, 4 };
    }
}
