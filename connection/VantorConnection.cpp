// Threads: the delivery thread alone reads the socket and touches the frame reader; any thread
// may write, one frame at a time under writeLock, so frames never interleave. The socket is
// shut down (not closed) to end the connection, so its descriptor stays valid for writers
// that race with the end; it is closed in the destructor.
//
// The delivery thread holds a strong reference while it runs: a resumed connection lives until
// it ends even if nobody else keeps it. On the way out it drops the exported object, which
// breaks the usual cycle (exported object -> proxy -> connection).

#include "VantorConnection.h"
#include "VantorConnectionLog.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

//==============================================================================
struct VantorReply::State
{
    std::weak_ptr<VantorConnection> connection;
    std::uint64_t id = 0;
    std::string messageName;
    std::atomic<bool> sent { false };

    ~State()
    {
        if (! sent.load())
            if (auto c = connection.lock())
                c->sendFailure (id, "The reply of " + messageName + " was never sent");
    }
};

VantorReply::VantorReply (std::weak_ptr<VantorConnection> connection, std::uint64_t id, std::string messageName)
    : state (std::make_shared<State>())
{
    state->connection = std::move (connection);
    state->id = id;
    state->messageName = std::move (messageName);
}

bool VantorReply::send (VantorValueList arguments) const
{
    if (state == nullptr || state->sent.exchange (true))
        return false;

    if (auto c = state->connection.lock())
        c->sendReply (state->id, std::move (arguments));
    return true;
}

//==============================================================================
namespace
{
    std::string systemError (const char* what)
    {
        return std::string (what) + ": " + std::strerror (errno);
    }
}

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
    if (socketPath.empty() || socketPath.size() >= sizeof (addr.sun_path))
        return { nullptr, "Socket path is empty or too long: " + socketPath };
    std::memcpy (addr.sun_path, socketPath.c_str(), socketPath.size() + 1);

    const int s = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return { nullptr, systemError ("socket") };

    if (::connect (s, reinterpret_cast<const sockaddr*> (&addr), sizeof (addr)) != 0)
    {
        auto error = "Cannot connect to " + socketPath + ": " + std::strerror (errno);
        ::close (s);
        return { nullptr, error };
    }
    return { adoptSocket (s, o), {} };
}

VantorConnection::~VantorConnection()
{
    ::shutdown (fd, SHUT_RDWR);
    if (deliveryThread.joinable())
    {
        if (deliveryThread.get_id() == std::this_thread::get_id())
            deliveryThread.detach();   // the delivery thread dropped the last reference
        else
            deliveryThread.join();
    }
    ::close (fd);
}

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

void VantorConnection::resume()
{
    if (resumed.exchange (true))
        return;

    std::lock_guard<std::mutex> l (joinLock);
    deliveryThread = std::thread ([self = shared_from_this()]() mutable
    {
        self->deliveryThreadId.store (std::this_thread::get_id());
        self->deliveryLoop();
        self->finish();
        self.reset();   // may destroy the connection here; nothing below touches it
    });
}

bool VantorConnection::isDeliveryThread() const noexcept
{
    return deliveryThreadId.load() == std::this_thread::get_id();
}

void VantorConnection::invalidate()
{
    ::shutdown (fd, SHUT_RDWR);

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
bool VantorConnection::writeFrame (const VantorWireMessage& message, std::string& error)
{
    thread_local std::vector<char> frame;
    frame.clear();
    VantorWire::appendFrame (message, frame);

    if (frame.size() - VantorWire::headerBytes > options.maxFrameBytes)
    {
        error = "The message " + message.name + " is too large to send (" + std::to_string (frame.size()) + " bytes)";
        if (frame.capacity() > (1u << 20))
            std::vector<char>().swap (frame);
        return false;
    }

    std::lock_guard<std::mutex> l (writeLock);
    const char* p = frame.data();
    std::size_t left = frame.size();
    while (left > 0)
    {
        const auto n = ::send (fd, p, left, MSG_NOSIGNAL);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            error = "The connection to the peer was lost (" + std::string (std::strerror (errno)) + ")";
            ::shutdown (fd, SHUT_RDWR);   // a partial frame has broken the stream
            return false;
        }
        p += n;
        left -= static_cast<std::size_t> (n);
    }
    if (frame.capacity() > (1u << 20))
        std::vector<char>().swap (frame);
    return true;
}

void VantorConnection::sendRequest (const std::string& name, VantorValueList arguments, ReplyHandler onReply, ErrorHandler onError)
{
    VantorWireMessage m;
    m.type = VantorWireMessage::Type::request;
    m.name = name;
    m.arguments = std::move (arguments);

    {
        std::unique_lock<std::mutex> l (stateLock);
        if (ended.load())
        {
            l.unlock();
            if (onError)
                onError ({ VantorConnectionError::Code::notConnected, "The connection is not open; " + name + " was not sent" });
            return;
        }
        m.id = nextId++;
        pending.emplace (m.id, PendingRequest { name, std::move (onReply), std::move (onError) });
    }

    std::string error;
    if (writeFrame (m, error))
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
    const bool tooLarge = error.find ("too large") != std::string::npos;
    if (failed.onError)
        failed.onError ({ tooLarge ? VantorConnectionError::Code::messageTooLarge : VantorConnectionError::Code::connectionLost, error });
}

void VantorConnection::sendOneWay (const std::string& name, VantorValueList arguments, const ErrorHandler& onError)
{
    if (ended.load())
    {
        if (onError)
            onError ({ VantorConnectionError::Code::notConnected, "The connection is not open; " + name + " was not sent" });
        return;
    }

    VantorWireMessage m;
    m.type = VantorWireMessage::Type::oneWay;
    m.name = name;
    m.arguments = std::move (arguments);

    std::string error;
    if (! writeFrame (m, error) && onError)
    {
        const bool tooLarge = error.find ("too large") != std::string::npos;
        onError ({ tooLarge ? VantorConnectionError::Code::messageTooLarge : VantorConnectionError::Code::connectionLost, error });
    }
}

bool VantorConnection::sendReply (std::uint64_t id, VantorValueList arguments)
{
    VantorWireMessage m;
    m.type = VantorWireMessage::Type::reply;
    m.id = id;
    m.arguments = std::move (arguments);

    std::string error;
    if (writeFrame (m, error))
        return true;

    if (! ended.load())
        VantorConnectionLog::connectionError ("Cannot send a reply: " + error);
    return false;
}

bool VantorConnection::sendFailure (std::uint64_t id, const std::string& description)
{
    if (ended.load())
        return false;

    VantorWireMessage m;
    m.type = VantorWireMessage::Type::failure;
    m.id = id;
    m.failure = description;
    std::string error;
    return writeFrame (m, error);
}

//==============================================================================
void VantorConnection::deliveryLoop()
{
    VantorFrameReader reader (options.maxFrameBytes);
    constexpr std::size_t chunk = 64 * 1024;

    for (;;)
    {
        auto* space = reader.prepare (chunk);
        const auto n = ::recv (fd, space, chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            if (reader.isInsideFrame() && ! ended.load())
                VantorConnectionLog::connectionError ("The peer closed the connection inside a frame");
            return;
        }
        reader.commit (static_cast<std::size_t> (n));

        for (;;)
        {
            auto next = reader.next();
            if (next.event == VantorFrameReader::Event::needMoreInput)
                break;

            if (next.event == VantorFrameReader::Event::oversizedFrameSkipped)
            {
                VantorConnectionLog::connectionError ("Dropped a frame of " + std::to_string (next.declaredBytes)
                                                      + " bytes, over the limit of " + std::to_string (options.maxFrameBytes));
                continue;
            }

            if (next.event == VantorFrameReader::Event::framingLost)
            {
                VantorConnectionLog::connectionError ("Lost the framing (a frame claims " + std::to_string (next.declaredBytes)
                                                      + " bytes); closing the connection");
                return;
            }

            handleFrame (next.body);
        }
    }
}

void VantorConnection::handleFrame (std::string_view body)
{
    auto decoded = VantorWire::decodeBody (body.data(), body.size());
    if (! decoded.message)
    {
        VantorConnectionLog::connectionError ("Dropped a frame that does not decode: " + decoded.error);
        if (decoded.requestId)
            sendFailure (*decoded.requestId, "The request was refused: " + decoded.error);
        return;
    }

    auto& m = *decoded.message;
    switch (m.type)
    {
        case VantorWireMessage::Type::request:
        case VantorWireMessage::Type::oneWay:
            handleIncoming (std::move (m));
            break;
        case VantorWireMessage::Type::reply:
        case VantorWireMessage::Type::failure:
            handleReply (std::move (m));
            break;
    }
}

void VantorConnection::handleIncoming (VantorWireMessage m)
{
    const bool isRequest = m.type == VantorWireMessage::Type::request;

    auto refuse = [&] (const std::string& why)
    {
        VantorConnectionLog::connectionError ("Dropped " + std::string (isRequest ? "request " : "message ") + m.name + " - " + why);
        if (isRequest)
            sendFailure (m.id, "The request " + m.name + " was refused - " + why);
    };

    const auto* signature = hasExportedInterface ? exportedInterface.findMessage (m.name) : nullptr;
    if (signature == nullptr)
        return refuse ("unknown message");
    if (signature->hasReply != isRequest)
        return refuse (signature->hasReply ? "it needs a reply but came as one-way" : "it is one-way but came as a request");
    if (auto why = exportedInterface.check (*signature, m.arguments, false))
        return refuse (*why);

    auto object = exportedObject;
    if (object == nullptr)
        return refuse ("nothing is exported on this connection");

    VantorReply reply;
    if (isRequest)
        reply = VantorReply (weak_from_this(), m.id, m.name);

    object->receive (*signature, std::move (m.arguments), std::move (reply));
}

void VantorConnection::handleReply (VantorWireMessage m)
{
    PendingRequest request;
    {
        std::lock_guard<std::mutex> l (stateLock);
        auto it = pending.find (m.id);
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
        const bool neverSent = m.failure.find ("never sent") != std::string::npos;
        if (request.onError)
            request.onError ({ neverSent ? VantorConnectionError::Code::replyNeverSent : VantorConnectionError::Code::refused, m.failure });
        return;
    }

    if (hasRemoteInterface)
    {
        const auto* signature = remoteInterface.findMessage (request.name);
        std::optional<std::string> why;
        if (signature == nullptr || ! signature->hasReply)
            why = "the remote interface has no reply for " + request.name;
        else
            why = remoteInterface.check (*signature, m.arguments, true);

        if (why)
        {
            const auto description = "Refused the reply of " + request.name + " - " + *why;
            VantorConnectionLog::connectionError (description);
            if (request.onError)
                request.onError ({ VantorConnectionError::Code::replyRefused, description });
            return;
        }
    }

    if (request.onReply)
        request.onReply (std::move (m.arguments));
}

void VantorConnection::finish()
{
    std::unordered_map<std::uint64_t, PendingRequest> failed;
    {
        std::lock_guard<std::mutex> l (stateLock);
        ended.store (true);
        failed.swap (pending);
    }
    ::shutdown (fd, SHUT_RDWR);

    for (auto& [id, request] : failed)
        if (request.onError)
            request.onError ({ VantorConnectionError::Code::connectionLost,
                               "The connection was lost before the reply of " + request.name + " arrived" });
    failed.clear();

    auto handler = std::move (invalidationHandler);
    invalidationHandler = nullptr;
    if (handler)
        handler();

    // Drop the exported object outside any lock; it may hold proxies of this connection.
    auto object = std::move (exportedObject);
    exportedObject = nullptr;
    object.reset();
}
