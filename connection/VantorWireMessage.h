#pragma once

#include "VantorFrameReader.h"
#include "VantorValueCodec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/** One message on the connection, in the envelope every frame body carries.

    A frame is a 4-byte big-endian body length followed by a MessagePack body:
      request  [0, id, name, [arguments]]   answered by exactly one reply or failure
      reply    [1, id, [arguments]]
      one-way  [2, name, [arguments]]       one-way requests and notifications
      failure  [3, id, description, kind]   the request was refused or its reply will never come
*/
struct VantorWireMessage
{
    enum class Type : std::int64_t { request = 0, reply = 1, oneWay = 2, failure = 3 };

    /** Why a failure answers a request; the receiver acts on this, the description is for people. */
    enum class FailureKind : std::int64_t
    {
        refused = 0,          // the request did not decode or did not match the interface
        replyNeverSent = 1,   // the receiver let go of the reply without sending it
        replyTooLarge = 2     // the reply was over the sender's frame limit
    };

    Type type = Type::oneWay;
    std::uint64_t id = 0;
    std::string name;
    VantorValueList arguments;
    std::string failure;
    FailureKind failureKind = FailureKind::refused;
};

namespace VantorWire
{
    /** Appends header and body of one message to out. Any thread. */
    void appendFrame (const VantorWireMessage& message, std::vector<char>& out);

    struct Decoded
    {
        std::optional<VantorWireMessage> message;   // set on success
        std::string error;                          // why the body was refused
        std::optional<std::uint64_t> requestId;     // a refused request whose id could still be read
        std::optional<std::uint64_t> answerId;      // a refused reply or failure whose id could still be read
    };

    /** Strictly decodes one frame body: exactly one MessagePack value (see decodeValue), one of
        the four envelopes. When it refuses a body whose first bytes still show a request, reply
        or failure and its id, it says so. Never throws. Any thread.
    */
    Decoded decodeBody (const char* data, std::size_t size);

    /** The envelope type and id at the start of a body, read from its first bytes only (so
        also from a body that is cut short or does not decode as a whole); nothing when they
        cannot be read or the type has no id. Any thread.
    */
    struct EnvelopeStart
    {
        VantorWireMessage::Type type;
        std::uint64_t id;
    };
    std::optional<EnvelopeStart> peekEnvelopeStart (const char* data, std::size_t size) noexcept;
}
