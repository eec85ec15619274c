#pragma once

#include "VantorConnectionTypes.h"
#include "VantorInterface.h"
#include "VantorValue.h"
#include "VantorWire.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

class VantorConnection;

//==============================================================================
/** The reply callback of one request on the exporting side. Copies share one reply: the first
    send of any copy goes out, later ones are ignored. Any thread, at any time; after the
    connection has ended a send does nothing. When the last copy goes away unsent, the
    requester is told that no reply will come, so nothing waits or leaks on either side.
*/
class VantorReply
{
public:
    VantorReply() = default;
    /** countedBytes: the request counts towards the connection's back-pressure until its reply
        has left; the connection passes it for requests it delivers. */
    VantorReply (std::weak_ptr<VantorConnection> connection, std::uint64_t id, std::string messageName,
                 std::optional<std::size_t> countedBytes = {});

    /** False for one-way messages, which have no reply. */
    explicit operator bool() const noexcept { return state != nullptr; }

    /** Sends the reply's arguments; true only for the first send. */
    bool send (VantorValueList arguments) const;

private:
    struct State;
    std::shared_ptr<State> state;
};

static_assert (VantorConnectionOptions{}.maxFrameBytes == VantorWire::defaultMaxFrameBytes
               && VantorConnectionOptions{}.maxQueuedBytes == 2 * VantorWire::defaultMaxFrameBytes);

//==============================================================================
/** What a connection delivers decoded requests and one-way messages to. */
class VantorExportedObject
{
public:
    virtual ~VantorExportedObject() = default;

    /** Called on the connection's delivery thread, one message at a time. The arguments
        conform to the exported interface's entry for the message; reply is empty for one-way
        messages and may be kept and sent later from any thread.
    */
    virtual void receive (const VantorInterface::Message& message, VantorValueList arguments, VantorReply reply) = 0;
};

//==============================================================================
/** One end of a connection over a Unix domain stream socket.

    Set up (exported interface and object, remote interface, handlers) before resume(), on one
    thread. resume() starts the delivery thread, which receives and decodes frames and
    dispatches them one at a time: requests and one-way messages to the exported object,
    replies to the callbacks their requests gave. Sending works from any thread and never
    blocks: a frame the socket cannot take at once waits in a bounded queue for a writer
    thread. A peer that leaves it unread for stalledPeerTimeout, or lets it grow past
    maxQueuedBytes, is disconnected and logged. Receiving is held back while too many of the
    peer's requests wait for their replies to leave (maxWaitingRequests, maxWaitingRequestBytes),
    and a frame left incomplete for incompleteFrameTimeout ends the connection.

    Strict decoding: frames over the size limit, bodies that do not decode, unknown names and
    arguments of the wrong number or kind are dropped and logged as connection errors; a
    refused request is answered with a failure, whenever its id can be read, so that its
    sender's error handler runs. The connection closes only when the framing is lost, the peer
    goes away or stops reading.

    A resumed connection keeps itself alive until it ends; then it fails every pending request
    with connectionLost, calls the invalidation handler and lets go of its exported object.
*/
class VantorConnection : public std::enable_shared_from_this<VantorConnection>
{
public:
    using ReplyHandler = std::function<void (VantorValueList arguments)>;
    using ErrorHandler = std::function<void (const VantorConnectionError& error)>;

    using Options = VantorConnectionOptions;

    struct ConnectResult
    {
        std::shared_ptr<VantorConnection> connection;   // null on failure
        std::string error;
    };

    /** Takes ownership of a connected stream socket. The connection is not resumed. */
    static std::shared_ptr<VantorConnection> adoptSocket (int fd, Options options = {});

    /** Connects to a listener's socket. The connection is not resumed. Any thread. */
    static ConnectResult connectTo (const std::string& socketPath, Options options = {});

    ~VantorConnection();

    VantorConnection (const VantorConnection&) = delete;
    VantorConnection& operator= (const VantorConnection&) = delete;

    //==============================================================================
    // Set-up, before resume().
    void setExportedInterface (VantorInterface interface);
    void setExportedObject (std::shared_ptr<VantorExportedObject> object);
    void setRemoteObjectInterface (VantorInterface interface);

    /** Called once on the delivery thread when the connection has ended, after the pending
        requests have been failed. */
    void setInvalidationHandler (std::function<void()> handler);

    /** Starts delivery; true when it runs. When its thread cannot be started (out of threads
        or address space) the connection is logged as a connection error and ended, as if the
        peer had gone: the invalidation handler runs on the calling thread. Only the first
        call counts; later ones answer as it did. */
    bool resume();

    //==============================================================================
    /** Sends a request; returns at once. Exactly one of onReply (delivery thread, arguments
        checked against the remote interface) and onError (delivery thread, or the calling
        thread when nothing could be sent) is called. Any thread.
    */
    void sendRequest (const std::string& name, VantorValueList arguments, ReplyHandler onReply, ErrorHandler onError);

    /** Sends a one-way message; returns at once. onError runs on the calling thread when the
        message could not be sent or queued. Any thread. */
    void sendOneWay (const std::string& name, VantorValueList arguments, const ErrorHandler& onError);

    /** Ends the connection. From another thread than the delivery thread it waits until the
        delivery thread has finished. Any thread; later calls do nothing. */
    void invalidate();

    bool isValid() const noexcept { return ! ended.load(); }
    bool isDeliveryThread() const noexcept;

    /** Credentials of the peer process when it connected. */
    uid_t getPeerUid() const noexcept { return peerUid; }
    pid_t getPeerPid() const noexcept { return peerPid; }

    /** For tests: the socket, to write bytes that no well-behaved peer would send. */
    int getSocketForTesting() const noexcept { return fd; }

    /** Requests of the peer whose replies have not left yet, and their body bytes. Any thread. */
    std::size_t getWaitingRequests() const;
    std::size_t getWaitingRequestBytes() const;

    /** How every connection starts its threads; std::thread unless replaced. A seam for tests,
        which make a start throw std::system_error as the system does when it runs out of
        threads or address space. Null restores the default. Any thread. */
    using ThreadStarter = std::function<std::thread (std::function<void()> body)>;
    static void setThreadStarterForTesting (ThreadStarter starter);

private:
    VantorConnection (int fd, Options options);

    struct PendingRequest
    {
        std::string name;
        ReplyHandler onReply;
        ErrorHandler onError;
    };

    enum class SendResult { sent, tooLarge, notConnected, lost, queueFull };

    struct Sent
    {
        SendResult result = SendResult::sent;
        std::size_t bodyBytes = 0;
        std::string error;   // for lost and queueFull
    };

    friend class VantorReply;
    using Releases = std::optional<std::size_t>;   // a reply's request bytes, released once it has left
    bool sendReply (std::uint64_t id, const std::string& messageName, VantorValueList arguments, Releases releases);
    bool sendFailure (std::uint64_t id, const std::string& description, VantorWireMessage::FailureKind kind, Releases releases = {});
    Sent sendFrame (const VantorWireMessage& message, Releases releases = {});
    static std::thread startThread (std::function<void()> body);

    void countWaiting (std::size_t bytes);
    void releaseWaiting (Releases releases);
    bool waitForRoom();   // false once the connection ends
    void stopWaiting();
    VantorConnectionError sendError (const Sent& sent, const std::string& name) const;
    void closeForWriting (std::unique_lock<std::mutex>& queueHeld);
    void writerLoop();
    bool writeOut (const char* data, std::size_t size);

    void deliveryLoop();
    void handleFrame (std::string_view body);
    void handleSkippedFrame (std::string_view bodyStart, std::size_t declaredBytes);
    void handleIncoming (VantorWireMessage message, std::size_t bodyBytes);
    void handleReply (VantorWireMessage message);
    void failPending (std::uint64_t id, VantorConnectionError::Code code, const std::string& why);
    void finish();

    const int fd;
    const Options options;
    uid_t peerUid = static_cast<uid_t> (-1);
    pid_t peerPid = 0;

    VantorInterface exportedInterface, remoteInterface;
    bool hasExportedInterface = false, hasRemoteInterface = false;
    std::shared_ptr<VantorExportedObject> exportedObject;
    std::function<void()> invalidationHandler;

    std::mutex queueLock;   // everything below up to the writer thread; held while a frame is sent directly
    std::condition_variable writerWake;
    struct Outgoing
    {
        std::vector<char> frame;
        Releases releases;
    };
    std::deque<Outgoing> outgoing;            // whole frames, oldest first
    std::size_t frontOffset = 0;              // bytes of the oldest frame already sent
    std::size_t queuedBytes = 0;              // unsent bytes in outgoing and in the writer's hands
    bool writing = false;                     // the writer thread holds a frame it has not finished
    bool writeClosed = false;                 // nothing more is sent (ended, failed or dropped)
    std::thread writerThread;                 // started when something first has to wait
    std::atomic<bool> writerStop { false };

    mutable std::mutex waitLock;   // the three below; taken last, never held while taking another
    std::condition_variable roomFreed;
    std::size_t waitingRequests = 0, waitingRequestBytes = 0;
    bool waitingStopped = false;

    std::mutex stateLock;   // pending, nextId; never held while calling out
    std::unordered_map<std::uint64_t, PendingRequest> pending;
    std::uint64_t nextId = 1;

    std::atomic<bool> ended { false }, resumed { false };
    std::mutex joinLock;
    std::thread deliveryThread;
    bool deliveryStarted = false;   // under joinLock
    std::atomic<std::thread::id> deliveryThreadId {};
};
