#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

/** The connection's types that a host application sees: why a message failed, and the limits
    of one connection. Kept apart from VantorConnection.h so that the client library's public
    headers do not carry the wire's internals.
*/

/** Why a message or its reply did not arrive; what an error handler receives. */
struct VantorConnectionError
{
    enum class Code
    {
        connectionLost,   // the connection ended before the reply came
        notConnected,     // the connection had already ended when the message was sent
        refused,          // the peer refused the request (unknown name, wrong arguments)
        replyRefused,     // the reply did not match the interface and was dropped here
        replyNeverSent,   // the peer let go of the reply callback without invoking it
        messageTooLarge,  // the encoded message is over the frame limit; nothing was sent
        replyTooLarge,    // the reply was over a frame limit, the peer's or ours, and was dropped
        timedOut          // a blocking call gave up waiting (the request may still be answered later)
    };

    Code code = Code::connectionLost;
    std::string description;   // readable, for logs and users
};

/** What receives a VantorConnectionError (the same type as VantorConnection::ErrorHandler). */
using VantorErrorHandler = std::function<void (const VantorConnectionError& error)>;

/** Limits of one connection. */
struct VantorConnectionOptions
{
    /** Largest frame body accepted or sent (64 MiB). */
    std::size_t maxFrameBytes = std::size_t (64) << 20;

    /** Most bytes waiting to be sent while the peer does not read; more ends the connection.
        At least one frame of maxFrameBytes always fits. */
    std::size_t maxQueuedBytes = std::size_t (128) << 20;

    /** How long the peer may leave waiting bytes unread before the connection is ended. */
    std::chrono::milliseconds stalledPeerTimeout { 10000 };

    /** Back-pressure: the delivery thread reads no further message while this many of the
        peer's requests, or requests of this many body bytes in all, wait for their replies to
        leave (for the work that answers them, or in the queue for the socket); it resumes as
        they drain. One request is always taken, however large. */
    std::size_t maxWaitingRequests = 64;
    std::size_t maxWaitingRequestBytes = 8u << 20;

    /** A frame whose first bytes have arrived must be complete within this, counted while the
        connection reads (not while back-pressure holds it); else the connection is ended. A
        peer that sends nothing keeps its connection. */
    std::chrono::milliseconds incompleteFrameTimeout { 10000 };
};
