// Threads: the delivery thread alone reads the socket and touches the frame reader. Any thread
// may send: a frame is encoded on the calling thread, then, under queueLock, written straight
// to the socket without blocking when nothing is queued; what the socket does not take waits
// in `outgoing` for the writer thread, which alone blocks (in poll) on the socket. Frames
// therefore never interleave and keep the order in which their senders took queueLock.
//
// The socket is shut down (not closed) to end the connection, so its descriptor stays valid
// for senders that race with the end; it is closed in the destructor. Shutting it down also
// wakes the writer thread, which the end joins.
//
// The delivery thread holds a strong reference while it runs: a resumed connection lives until
// it ends even if nobody else keeps it. On the way out it drops the exported object, which
// breaks the usual cycle (exported object -> proxy -> connection). The writer thread holds no
// reference; whoever ends or destroys the connection joins it.
//
// Lock order: joinLock, then stateLock or queueLock; stateLock and queueLock are never held
// together, and none of them while calling out.

#include "VantorConnection.h"
#include "VantorConnectionLog.h"

#include <cerrno>
#include <pthread.h>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

using Code = VantorConnectionError::Code;
using FailureKind = VantorWireMessage::FailureKind;

//==============================================================================
struct VantorReply::State
{
    std::weak_ptr<VantorConnection> connection;
    std::uint64_t id = 0;
    std::string messageName;
    std::optional<std::size_t> countedBytes;
    std::atomic<bool> sent { false };

    // Runs when the last copy of the reply goes. A requester would otherwise wait until the
    // connection ends, and its request would go on counting against the waiting limits; the
    // failure sent here settles both.
    ~State()
    {
        if (! sent.load())
            if (auto c = connection.lock())
                c->sendFailure (id, "The reply of " + messageName + " was never sent", FailureKind::replyNeverSent, countedBytes);
    }
};

// Copies of a reply share one State, so they also share its single chance to answer. The
// connection is held weakly: an object that keeps a reply for long does not keep the connection
// alive.
VantorReply::VantorReply (std::weak_ptr<VantorConnection> connection, std::uint64_t id, std::string messageName,
                          std::optional<std::size_t> countedBytes)
    : state (std::make_shared<State>())
{
    state->connection = std::move (connection);
    state->id = id;
    state->messageName = std::move (messageName);
    state->countedBytes = countedBytes;
}

bool VantorReply::send (VantorValueList arguments) const
{
    // The exchange lets exactly one caller through, even when copies are used on several threads.
    // A default-made reply, as one-way messages get, has no state and returns false.
    if (state == nullptr || state->sent.exchange (true))
        return false;

    if (auto c = state->connection.lock())
        c->sendReply (state->id, state->messageName, std::move (arguments), state->countedBytes);
    // True means that this call used up the reply, not that it reached the peer: the connection
    // may be gone or sendReply may have failed.
    return true;
}

//==============================================================================
namespace
{
    // Reads errno, so call it straight after the failed call, before anything else can change it.
    std::string systemError (const char* what)
    {
        return std::string (what) + ": " + std::strerror (errno);
    }

    std::string notOpen (const std::string& name)
    {
        return "The connection is not open; " + name + " was not sent";
    }

    std::mutex starterLock;
    VantorConnection::ThreadStarter starter;
}

void VantorConnection::setThreadStarterForTesting (ThreadStarter s)
{
    std::lock_guard<std::mutex> l (starterLock);
    starter = std::move (s);
}

// The starter is copied under the lock and called outside it, so a slow or throwing starter holds
// up nobody. Either way of starting may throw std::system_error, which resume() and sendFrame()
// catch.
std::thread VantorConnection::startThread (std::function<void()> body)
{
    ThreadStarter s;
    {
        std::lock_guard<std::mutex> l (starterLock);
        s = starter;
    }
    return s ? s (std::move (body)) : std::thread (std::move (body));
}

// Takes over the descriptor, which the destructor closes. The kernel supplies the peer's
// credentials; if it cannot, peerUid and peerPid keep their initial values.
VantorConnection::VantorConnection (int socket, Options o) : fd (socket), options (o)
{
    ucred cred {};
    socklen_t len = sizeof (cred);
    if (::getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
    {
        peerUid = cred.uid;
        peerPid = cred.pid;
    }
}

std::shared_ptr<VantorConnection> VantorConnection::adoptSocket (int socket, Options o)
{
    return std::shared_ptr<VantorConnection> (new VantorConnection (socket, o));
}

VantorConnection::ConnectResult VantorConnection::connectTo (const std::string& socketPath, Options o)
{
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero: sun_path holds 108 bytes on Linux, so 107
    // characters pass and 108 are refused. The copy below includes the terminator.
    if (socketPath.empty() || socketPath.size() >= sizeof (addr.sun_path))
        return { nullptr, "Socket path is empty or too long: " + socketPath };
    std::memcpy (addr.sun_path, socketPath.c_str(), socketPath.size() + 1);

    const int s = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return { nullptr, systemError ("socket") };

    if (::connect (s, reinterpret_cast<const sockaddr*> (&addr), sizeof (addr)) != 0)
    {
        // Built before close(), which may overwrite errno.
        auto error = "Cannot connect to " + socketPath + ": " + std::strerror (errno);
        ::close (s);
        return { nullptr, error };
    }
    return { adoptSocket (s, o), {} };
}

// Both threads use the descriptor and the members, so they are woken and joined before the
// descriptor is closed. A std::thread still joinable when destroyed would terminate the process.
VantorConnection::~VantorConnection()
{
    ::shutdown (fd, SHUT_RDWR);
    stopWaiting();
    {
        std::unique_lock<std::mutex> l (queueLock);
        closeForWriting (l);
    }
    if (writerThread.joinable())
        writerThread.join();

    if (deliveryThread.joinable())
    {
        // A thread cannot join itself. This happens when the delivery thread's own reference was
        // the last; after resetting it that thread touches nothing of the connection, so it can be
        // let go.
        if (deliveryThread.get_id() == std::this_thread::get_id())
            deliveryThread.detach();   // the delivery thread dropped the last reference
        else
            deliveryThread.join();
    }
    ::close (fd);
}

// The setters take no lock while the delivery thread reads what they set, so call them before
// resume(). Starting the thread makes the earlier writes visible to it.
void VantorConnection::setExportedInterface (VantorInterface i)
{
    exportedInterface = std::move (i);
    hasExportedInterface = true;
}

void VantorConnection::setExportedObject (std::shared_ptr<VantorExportedObject> o) { exportedObject = std::move (o); }

void VantorConnection::setRemoteObjectInterface (VantorInterface i)
{
    remoteInterface = std::move (i);
    hasRemoteInterface = true;
}

void VantorConnection::setInvalidationHandler (std::function<void()> h) { invalidationHandler = std::move (h); }

// Needs the connection to be owned by a shared_ptr, since the thread captures shared_from_this().
// A further call starts nothing and repeats the first outcome; after an invalidate() that came
// first it returns false.
bool VantorConnection::resume()
{
    std::string failure;
    {
        // Under joinLock, so that invalidate() sees either no delivery thread and no flag, or both.
        std::lock_guard<std::mutex> l (joinLock);
        if (resumed.exchange (true))
            return deliveryStarted;

        try
        {
            deliveryThread = startThread ([self = shared_from_this()]() mutable
            {
                // Named, so that a profile tells the threads apart (15 characters at most).
                pthread_setname_np (pthread_self(), "vantor-deliver");
                // Stored by the thread itself before it delivers anything, so that
                // isDeliveryThread() is already right inside the first handler it calls.
                self->deliveryThreadId.store (std::this_thread::get_id());
                self->deliveryLoop();
                self->finish();
                self.reset();   // may destroy the connection here; nothing below touches it
            });
            deliveryStarted = true;
            return true;
        }
        catch (const std::system_error& e)
        {
            failure = e.what();
        }
    }

    // Outside joinLock: the invalidation handler may call invalidate().
    VantorConnectionLog::connectionError ("Cannot start a connection's delivery thread (" + failure + "); refusing the connection");
    ::shutdown (fd, SHUT_RDWR);
    // No delivery thread will ever run finish(), so it runs here: waiting requests fail, the
    // invalidation handler is called and the exported object is dropped, all on the caller's
    // thread.
    finish();
    return false;
}

std::size_t VantorConnection::getWaitingRequests() const
{
    std::lock_guard<std::mutex> l (waitLock);
    return waitingRequests;
}

std::size_t VantorConnection::getWaitingRequestBytes() const
{
    std::lock_guard<std::mutex> l (waitLock);
    return waitingRequestBytes;
}

void VantorConnection::countWaiting (std::size_t bytes)
{
    std::lock_guard<std::mutex> l (waitLock);
    ++waitingRequests;
    waitingRequestBytes += bytes;
}

// Gives back one counted request and its bytes; without a value there is nothing to give back. The
// minimums keep the unsigned counters from wrapping below zero.
void VantorConnection::releaseWaiting (Releases releases)
{
    if (! releases)
        return;
    {
        std::lock_guard<std::mutex> l (waitLock);
        waitingRequests -= std::min<std::size_t> (waitingRequests, 1);
        waitingRequestBytes -= std::min (waitingRequestBytes, *releases);
    }
    roomFreed.notify_all();
}

// Blocks the delivery thread until both counts are under their limits, the exact opposite of the
// pause test in deliveryLoop(). False means that the connection is ending and no more messages
// should be handled.
bool VantorConnection::waitForRoom()
{
    std::unique_lock<std::mutex> l (waitLock);
    roomFreed.wait (l, [this]
    {
        return waitingStopped || (waitingRequests < options.maxWaitingRequests && waitingRequestBytes < options.maxWaitingRequestBytes);
    });
    return ! waitingStopped;
}

// The flag is never cleared. Setting it under waitLock means a waiter cannot test the old value
// and then miss the wake-up.
void VantorConnection::stopWaiting()
{
    {
        std::lock_guard<std::mutex> l (waitLock);
        waitingStopped = true;
    }
    roomFreed.notify_all();
}

bool VantorConnection::isDeliveryThread() const noexcept
{
    return deliveryThreadId.load() == std::this_thread::get_id();
}

// The shutdown makes the delivery thread's recv() or poll() return, and stopWaiting() frees it
// from back-pressure. On another thread the call then waits for a running delivery thread,
// including its finish() and the handlers called there.
void VantorConnection::invalidate()
{
    ::shutdown (fd, SHUT_RDWR);
    stopWaiting();

    // Called from a handler on the delivery thread, which cannot wait for itself. The loop finds
    // the socket shut once the handler returns, and finish() follows.
    if (isDeliveryThread())
        return;

    std::lock_guard<std::mutex> l (joinLock);
    if (! resumed.load())
    {
        // Never delivered anything: end it here instead of on a delivery thread.
        resumed.store (true);
        finish();
        return;
    }
    if (deliveryThread.joinable())
        deliveryThread.join();
}

//==============================================================================
void VantorConnection::closeForWriting (std::unique_lock<std::mutex>&)
{
    writeClosed = true;
    // Atomic because writeOut() tests it without holding queueLock.
    writerStop.store (true);
    outgoing.clear();
    queuedBytes = 0;
    writerWake.notify_all();
    stopWaiting();   // no reply leaves any more: the delivery thread must not wait for one
}

// Encodes, sends what the socket takes at once and queues the rest. SendResult::sent means written
// or queued, not received: a queued frame can still be lost when the connection ends. The
// connection stays usable after tooLarge, as no byte has left by then.
VantorConnection::Sent VantorConnection::sendFrame (const VantorWireMessage& message, Releases releases)
{
    // Whatever happens to the frame, a counted request stops counting unless the frame waits.
    struct ReleaseUnlessQueued
    {
        VantorConnection& c;
        Releases releases;
        // Declared before the queueLock guard, so it is destroyed after it, and releaseWaiting()
        // runs with queueLock free.
        ~ReleaseUnlessQueued() { c.releaseWaiting (releases); }
    } release { *this, releases };

    // One buffer per sending thread spares an allocation for each frame. clear() would keep the
    // capacity of one huge frame for the thread's life; swapping with an empty vector gives it
    // back.
    thread_local std::vector<char> frame;
    auto releaseLarge = []
    {
        if (frame.capacity() > VantorWire::retainedBufferBytes)
            std::vector<char>().swap (frame);
    };

    frame.clear();
    VantorWire::appendFrame (message, frame);

    Sent s;
    s.bodyBytes = frame.size() - VantorWire::headerBytes;
    if (s.bodyBytes > options.maxFrameBytes)
    {
        releaseLarge();
        s.result = SendResult::tooLarge;
        return s;
    }

    std::unique_lock<std::mutex> l (queueLock);
    if (writeClosed)
    {
        releaseLarge();
        s.result = SendResult::notConnected;
        return s;
    }

    // Ends the connection from inside a send. The queue is closed while the lock is still held, so
    // no other sender can add a frame after a broken one; the log is written only after unlocking.
    auto giveUp = [&] (SendResult result, std::string error)
    {
        ::shutdown (fd, SHUT_RDWR);   // a partial frame may have broken the stream
        closeForWriting (l);
        l.unlock();
        releaseLarge();
        s.result = result;
        s.error = std::move (error);
        if (result == SendResult::queueFull)
            VantorConnectionLog::connectionError (s.error + "; closing the connection");
        return s;
    };

    // Nothing waits before this frame: give the socket what it takes now, without blocking.
    std::size_t done = 0;
    // Both tests are needed: the writer takes a frame off the queue before writing it, so an empty
    // queue may still have a half-written frame ahead of this one.
    if (outgoing.empty() && ! writing)
    {
        while (done < frame.size())
        {
            // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that
            // would kill the process.
            const auto n = ::send (fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                done += static_cast<std::size_t> (n);
            else if (n < 0 && errno == EINTR)
                continue;
            else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            else
                return giveUp (SendResult::lost, "The connection to the peer was lost (" + std::string (std::strerror (errno)) + ")");
        }
        if (done == frame.size())
        {
            l.unlock();
            releaseLarge();
            return s;
        }
    }

    const auto unsent = frame.size() - done;
    // The larger of the two, so that one frame of the greatest allowed size can always wait in an
    // empty queue, even when maxQueuedBytes is smaller.
    const auto limit = std::max (options.maxQueuedBytes, VantorWire::headerBytes + options.maxFrameBytes);
    if (queuedBytes + unsent > limit)
        return giveUp (SendResult::queueFull, "The peer is not reading: " + std::to_string (queuedBytes + unsent)
                                                  + " bytes would wait to be sent, over the limit of " + std::to_string (limit));

    // Started at the first frame that has to wait, so a connection whose peer keeps up has no
    // writer thread. queueLock keeps two senders from starting two.
    if (! writerThread.joinable())
    {
        try
        {
            writerThread = startThread ([this]
            {
                pthread_setname_np (pthread_self(), "vantor-writer");
                writerLoop();
            });
        }
        catch (const std::system_error& e)
        {
            return giveUp (SendResult::lost, std::string ("Cannot start the connection's writer thread: ") + e.what());
        }
    }

    // If the socket took 30 of 100 bytes, frontOffset becomes 30 and 70 bytes count as queued.
    // With frames already waiting nothing was sent directly, so the front frame's offset must be
    // left alone.
    if (outgoing.empty())
        frontOffset = done;
    // Emptying the guard's value moves the release to the writer: the request goes on counting
    // until its reply has been written out, so a peer that does not read its replies is also held
    // back.
    outgoing.push_back ({ std::move (frame), std::exchange (release.releases, std::nullopt) });
    frame = {};
    queuedBytes += unsent;
    writerWake.notify_one();
    return s;
}

void VantorConnection::writerLoop()
{
    std::unique_lock<std::mutex> l (queueLock);
    for (;;)
    {
        writerWake.wait (l, [this] { return writerStop.load() || ! outgoing.empty(); });
        if (writerStop.load())
            return;

        auto entry = std::move (outgoing.front());
        outgoing.pop_front();
        // Only a frame queued behind nothing can be partly sent, so the offset goes back to 0 for
        // the frames after it.
        const auto offset = std::exchange (frontOffset, 0);
        // Tells senders that the socket is taken while the lock is off. Without it a direct send
        // could land in the middle of this frame.
        writing = true;

        const auto unsent = entry.frame.size() - offset;
        l.unlock();
        const bool ok = writeOut (entry.frame.data() + offset, unsent);
        entry.frame = {};
        if (ok)
            releaseWaiting (entry.releases);
        l.lock();

        writing = false;
        // closeForWriting() has already set queuedBytes to 0; subtracting after that would wrap it
        // round.
        if (! writeClosed)
            queuedBytes -= unsent;
        if (! ok)
        {
            closeForWriting (l);
            return;
        }
    }
}

// Runs on the writer thread without queueLock, so senders can go on queueing while it blocks.
// False means that the rest of the frame will not leave and the writer must end.
bool VantorConnection::writeOut (const char* data, std::size_t size)
{
    using Clock = std::chrono::steady_clock;
    auto lastProgress = Clock::now();

    while (size > 0)
    {
        if (writerStop.load())
            return false;

        const auto n = ::send (fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            data += n;
            size -= static_cast<std::size_t> (n);
            // The timeout measures time without progress, not the length of the whole write: a
            // slow peer that keeps taking bytes is never cut off.
            lastProgress = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        {
            ::shutdown (fd, SHUT_RDWR);   // the peer has gone; the delivery thread sees the end
            return false;
        }

        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - lastProgress);
        if (waited >= options.stalledPeerTimeout)
        {
            if (! writerStop.load())
                VantorConnectionLog::connectionError ("The peer stopped reading: nothing was taken for "
                                                      + std::to_string (waited.count()) + " ms with "
                                                      + std::to_string (size) + " bytes of a frame unsent; closing the connection");
            ::shutdown (fd, SHUT_RDWR);
            return false;
        }

        // Sleeps only for what is left: with a timeout of 5000 ms and 2000 ms waited, poll() gets
        // 3000. At least 1 ms keeps the loop from spinning.
        pollfd p { fd, POLLOUT, 0 };
        ::poll (&p, 1, static_cast<int> (std::max<std::int64_t> (1, (options.stalledPeerTimeout - waited).count())));
    }
    return true;
}

// Callers use it only after a failed send. Lost and full-queue results share one code, and their
// text comes from what sendFrame() recorded.
VantorConnectionError VantorConnection::sendError (const Sent& sent, const std::string& name) const
{
    switch (sent.result)
    {
        case SendResult::tooLarge:
            return { Code::messageTooLarge, "The message " + name + " is too large to send (" + std::to_string (sent.bodyBytes)
                                                + " bytes, over the limit of " + std::to_string (options.maxFrameBytes) + ")" };
        case SendResult::notConnected:
            return { Code::notConnected, notOpen (name) };
        case SendResult::sent:
        case SendResult::lost:
        case SendResult::queueFull:
            break;
    }
    return { Code::connectionLost, sent.error + "; " + name + " was not sent" };
}

// Each accepted request ends in one outcome: a reply, a failure from the peer, a failed send or
// finish(). The handler may therefore run on the calling thread before this returns, or later on
// the thread that delivers or ends the connection.
void VantorConnection::sendRequest (const std::string& name, VantorValueList arguments, ReplyHandler onReply, ErrorHandler onError)
{
    VantorWireMessage m;
    m.type = VantorWireMessage::Type::request;
    m.name = name;
    m.arguments = std::move (arguments);

    {
        std::unique_lock<std::mutex> l (stateLock);
        // finish() sets ended and takes the pending requests under this same lock. A request thus
        // either sees the end here or is in the table when finish() empties it.
        if (ended.load())
        {
            l.unlock();
            if (onError)
                onError ({ Code::notConnected, notOpen (name) });
            return;
        }
        m.id = nextId++;
        // Entered before sending, because the reply can reach the delivery thread before
        // sendFrame() returns.
        pending.emplace (m.id, PendingRequest { name, std::move (onReply), std::move (onError) });
    }

    const auto sent = sendFrame (m);
    if (sent.result == SendResult::sent)
        return;

    // Only we can remove it now unless the delivery thread already failed it on the way out.
    PendingRequest failed;
    {
        std::lock_guard<std::mutex> l (stateLock);
        auto it = pending.find (m.id);
        if (it == pending.end())
            return;
        failed = std::move (it->second);
        pending.erase (it);
    }
    if (failed.onError)
        failed.onError (sendError (sent, name));
}

// Nothing is kept for a one-way message, so onError can run only during this call. A frame that
// was queued and then lost with the connection is not reported.
void VantorConnection::sendOneWay (const std::string& name, VantorValueList arguments, const ErrorHandler& onError)
{
    if (ended.load())
    {
        if (onError)
            onError ({ Code::notConnected, notOpen (name) });
        return;
    }

    VantorWireMessage m;
    m.type = VantorWireMessage::Type::oneWay;
    m.name = name;
    m.arguments = std::move (arguments);

    const auto sent = sendFrame (m);
    if (sent.result != SendResult::sent && onError)
        onError (sendError (sent, name));
}

bool VantorConnection::sendReply (std::uint64_t id, const std::string& messageName, VantorValueList arguments, Releases releases)
{
    VantorWireMessage m;
    m.type = VantorWireMessage::Type::reply;
    m.id = id;
    m.arguments = std::move (arguments);

    const auto sent = sendFrame (m, releases);
    if (sent.result == SendResult::sent)
        return true;

    if (sent.result == SendResult::tooLarge)
    {
        const auto why = "The reply of " + messageName + " is too large to send (" + std::to_string (sent.bodyBytes)
                         + " bytes, over the limit of " + std::to_string (options.maxFrameBytes) + ")";
        VantorConnectionLog::connectionError (why + "; the requester gets a failure instead");
        // No releases are passed on: the failed sendFrame() above has already given back the
        // request's count, and doing it twice would free another request's place.
        sendFailure (id, why, FailureKind::replyTooLarge);
    }
    else if (! ended.load() && sent.result != SendResult::notConnected)
    {
        VantorConnectionLog::connectionError ("Cannot send the reply of " + messageName + ": " + sent.error);
    }
    return false;
}

bool VantorConnection::sendFailure (std::uint64_t id, const std::string& description, FailureKind kind, Releases releases)
{
    if (ended.load())
    {
        // sendFrame() is not reached on this path, so the count has to be given back here.
        releaseWaiting (releases);
        return false;
    }

    VantorWireMessage m;
    m.type = VantorWireMessage::Type::failure;
    m.id = id;
    m.failure = description;
    m.failureKind = kind;
    return sendFrame (m, releases).result == SendResult::sent;
}

//==============================================================================
void VantorConnection::deliveryLoop()
{
    using Clock = std::chrono::steady_clock;
    VantorFrameReader reader (options.maxFrameBytes);
    constexpr auto chunk = VantorWire::receiveChunkBytes;
    std::optional<Clock::time_point> frameDeadline;   // while part of a frame has arrived
    // A read that got less than it asked for has most likely emptied the socket: the next wait
    // goes straight to poll, sparing a read that would only say so (one system call a message).
    bool probablyDrained = false;

    const auto frameLeftIncomplete = [&]
    {
        if (! ended.load())
            VantorConnectionLog::connectionError ("The peer left a frame incomplete for "
                                                  + std::to_string (options.incompleteFrameTimeout.count())
                                                  + " ms; closing the connection");
    };

    for (;;)
    {
        int waitMs = -1;
        if (reader.isInsideFrame())
        {
            if (! frameDeadline)
                frameDeadline = Clock::now() + options.incompleteFrameTimeout;

            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (*frameDeadline - Clock::now()).count();
            if (left <= 0)
                return frameLeftIncomplete();
            waitMs = static_cast<int> (std::min<std::int64_t> (left + 1, 1 << 30));
        }
        else
        {
            frameDeadline.reset();
        }

        auto* space = reader.prepare (chunk);
        const auto n = probablyDrained ? -1 : ::recv (fd, space, chunk, MSG_DONTWAIT);
        if (probablyDrained || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
        {
            probablyDrained = false;
            // Nothing waits: sleep in poll, not in recv. A thread asleep in recv is woken each
            // time the peer takes in what this side sent (the kernel signals room to write to
            // every sleeper on the socket), about once per message; poll sleeps until data.
            pollfd p { fd, POLLIN, 0 };
            if (::poll (&p, 1, waitMs) == 0 && frameDeadline && Clock::now() >= *frameDeadline)
                return frameLeftIncomplete();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            if (reader.isInsideFrame() && ! ended.load())
                VantorConnectionLog::connectionError ("The peer closed the connection inside a frame");
            return;
        }
        reader.commit (static_cast<std::size_t> (n));
        probablyDrained = static_cast<std::size_t> (n) < chunk;

        for (;;)
        {
            // Back-pressure: no further message while too many requests wait for their replies.
            bool paused = false;
            {
                std::unique_lock<std::mutex> l (waitLock);
                paused = waitingRequests >= options.maxWaitingRequests || waitingRequestBytes >= options.maxWaitingRequestBytes;
            }
            if (paused)
            {
                if (! waitForRoom())
                    return;
                frameDeadline.reset();   // the time it held the peer back is not the peer's
            }

            auto next = reader.next();
            if (next.event == VantorFrameReader::Event::needMoreInput)
                break;

            if (next.event == VantorFrameReader::Event::oversizedFrameSkipped)
            {
                handleSkippedFrame (next.body, next.declaredBytes);
                continue;
            }

            if (next.event == VantorFrameReader::Event::framingLost)
            {
                VantorConnectionLog::connectionError ("Lost the framing (a frame claims " + std::to_string (next.declaredBytes)
                                                      + " bytes); closing the connection");
                return;
            }

            frameDeadline.reset();   // a whole frame came; the next one has its own time
            handleFrame (next.body);
        }
    }
}

void VantorConnection::handleSkippedFrame (std::string_view bodyStart, std::size_t declaredBytes)
{
    const auto why = "its frame of " + std::to_string (declaredBytes) + " bytes is over the limit of " + std::to_string (options.maxFrameBytes);
    VantorConnectionLog::connectionError ("Dropped a frame of " + std::to_string (declaredBytes)
                                          + " bytes, over the limit of " + std::to_string (options.maxFrameBytes));

    // The body was not kept whole, but its start may tell which request it belongs to. The side
    // that waits for an answer then learns of the loss instead of waiting until the connection
    // ends.
    const auto start = VantorWire::peekEnvelopeStart (bodyStart.data(), bodyStart.size());
    if (! start)
        return;
    if (start->type == VantorWireMessage::Type::request)
        sendFailure (start->id, "The request was refused - " + why, FailureKind::refused);
    else
        failPending (start->id, Code::replyTooLarge, "was dropped - " + why);
}

void VantorConnection::handleFrame (std::string_view body)
{
    auto decoded = VantorWire::decodeBody (body.data(), body.size());
    // The frame's length was sound, so the stream is still in step and the connection goes on. If
    // an id could be read, the peer's request is refused or our own waiting request fails;
    // otherwise the log is all.
    if (! decoded.message)
    {
        VantorConnectionLog::connectionError ("Dropped a frame that does not decode: " + decoded.error);
        if (decoded.requestId)
            sendFailure (*decoded.requestId, "The request was refused: " + decoded.error, FailureKind::refused);
        else if (decoded.answerId)
            failPending (*decoded.answerId, Code::replyRefused, "was refused - " + decoded.error);
        return;
    }

    auto& m = *decoded.message;
    switch (m.type)
    {
        case VantorWireMessage::Type::request:
        case VantorWireMessage::Type::oneWay:
            handleIncoming (std::move (m), body.size());
            break;
        case VantorWireMessage::Type::reply:
        case VantorWireMessage::Type::failure:
            handleReply (std::move (m));
            break;
    }
}

void VantorConnection::handleIncoming (VantorWireMessage m, std::size_t bodyBytes)
{
    const bool isRequest = m.type == VantorWireMessage::Type::request;

    // Every refusal comes before countWaiting(), so the failure sent here has no count to release.
    auto refuse = [&] (const std::string& why)
    {
        const auto name = VantorConnectionLog::peerText (m.name);
        VantorConnectionLog::connectionError ("Dropped " + std::string (isRequest ? "request " : "message ") + name + " - " + why);
        if (isRequest)
            sendFailure (m.id, "The request " + name + " was refused - " + why, FailureKind::refused);
    };

    const auto* signature = hasExportedInterface ? exportedInterface.findMessage (m.name) : nullptr;
    if (signature == nullptr)
        return refuse ("unknown message");
    if (signature->hasReply != isRequest)
        return refuse (signature->hasReply ? "it needs a reply but came as one-way" : "it is one-way but came as a request");
    if (auto why = exportedInterface.check (*signature, m.arguments, VantorInterface::ArgumentsOf::message))
        return refuse (*why);

    // This copy keeps the object alive for the whole of receive().
    auto object = exportedObject;
    if (object == nullptr)
        return refuse ("nothing is exported on this connection");

    VantorReply reply;
    if (isRequest)
    {
        // Counted before the object sees the request, since it may reply inside receive() and the
        // release must find something to take back.
        countWaiting (bodyBytes);
        reply = VantorReply (weak_from_this(), m.id, m.name, bodyBytes);
    }

    object->receive (*signature, std::move (m.arguments), std::move (reply));
}

void VantorConnection::failPending (std::uint64_t id, Code code, const std::string& why)
{
    PendingRequest request;
    {
        std::lock_guard<std::mutex> l (stateLock);
        auto it = pending.find (id);
        if (it == pending.end())
            return;
        // Taken out under the lock and called outside it, so that onError may send a new request,
        // which needs stateLock.
        request = std::move (it->second);
        pending.erase (it);
    }

    const auto description = "The reply of " + request.name + " " + why;
    VantorConnectionLog::connectionError (description);
    if (request.onError)
        request.onError ({ code, description });
}

void VantorConnection::handleReply (VantorWireMessage m)
{
    PendingRequest request;
    {
        std::lock_guard<std::mutex> l (stateLock);
        auto it = pending.find (m.id);
        // A second reply to the same request also ends here, as the first one removed the entry.
        if (it == pending.end())
        {
            VantorConnectionLog::connectionError ("Dropped a reply for unknown request " + std::to_string (m.id));
            return;
        }
        request = std::move (it->second);
        pending.erase (it);
    }

    if (m.type == VantorWireMessage::Type::failure)
    {
        const auto code = m.failureKind == FailureKind::replyNeverSent ? Code::replyNeverSent
                        : m.failureKind == FailureKind::replyTooLarge  ? Code::replyTooLarge
                                                                       : Code::refused;
        if (request.onError)
            request.onError ({ code, VantorConnectionLog::peerText (m.failure) });
        return;
    }

    if (hasRemoteInterface)
    {
        // Looked up by the name kept with the request, because a reply frame carries only the id.
        const auto* signature = remoteInterface.findMessage (request.name);
        std::optional<std::string> why;
        if (signature == nullptr || ! signature->hasReply)
            why = "the remote interface has no reply for " + request.name;
        else
            why = remoteInterface.check (*signature, m.arguments, VantorInterface::ArgumentsOf::reply);

        if (why)
        {
            const auto description = "Refused the reply of " + request.name + " - " + *why;
            VantorConnectionLog::connectionError (description);
            if (request.onError)
                request.onError ({ Code::replyRefused, description });
            return;
        }
    }

    if (request.onReply)
        request.onReply (std::move (m.arguments));
}

// Ends the connection in a fixed order: no new requests, no more writing, writer joined, pending
// requests failed, invalidation handler called, exported object dropped. Handlers thus find the
// connection already closed.
void VantorConnection::finish()
{
    std::unordered_map<std::uint64_t, PendingRequest> failed;
    {
        std::lock_guard<std::mutex> l (stateLock);
        ended.store (true);
        failed.swap (pending);
    }
    ::shutdown (fd, SHUT_RDWR);

    std::thread writer;
    {
        std::unique_lock<std::mutex> l (queueLock);
        closeForWriting (l);
        // Moved out under queueLock, where sendFrame() may start it, but joined without the lock,
        // which the writer needs to leave its loop. With writing closed no new writer can start.
        writer = std::move (writerThread);
    }
    if (writer.joinable())
        writer.join();

    for (auto& [id, request] : failed)
        if (request.onError)
            request.onError ({ Code::connectionLost, "The connection was lost before the reply of " + request.name + " arrived" });
    failed.clear();

    // Moved out first, so that it runs once at most and whatever it captured is released when this
    // function returns.
    auto handler = std::move (invalidationHandler);
    invalidationHandler = nullptr;
    if (handler)
        handler();

    // Drop the exported object outside any lock; it may hold proxies of this connection.
    auto object = std::move (exportedObject);
    exportedObject = nullptr;
    object.reset();
}
