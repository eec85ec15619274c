#pragma once

#include "VantorValue.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/** One message on the connection, in the envelope every frame body carries.

    A frame is a 4-byte big-endian body length followed by a MessagePack body:
      request  [0, id, name, [arguments]]   answered by exactly one reply or failure
      reply    [1, id, [arguments]]
      one-way  [2, name, [arguments]]       one-way requests and notifications
      failure  [3, id, description]         the request was refused or its reply will never come
*/
struct VantorWireMessage
{
    enum class Type : std::int64_t { request = 0, reply = 1, oneWay = 2, failure = 3 };

    Type type = Type::oneWay;
    std::uint64_t id = 0;
    std::string name;
    VantorValueList arguments;
    std::string failure;
};

namespace VantorWire
{
    constexpr std::size_t headerBytes = 4;

    /** Default largest body a connection accepts; plug-in states are the largest payloads. */
    constexpr std::size_t defaultMaxFrameBytes = 64u << 20;

    /** A declared length beyond this is not a frame of ours: the stream has lost its framing. */
    constexpr std::size_t framingLostBytes = 1u << 30;

    /** Deepest nesting of arrays and maps a body may have, the envelope included. */
    constexpr int maxDepth = 32;

    /** Appends header and body of one message to out. Any thread. */
    void appendFrame (const VantorWireMessage& message, std::vector<char>& out);

    /** Appends the MessagePack encoding of one value (no header). Any thread. */
    void appendValue (const VantorValue& value, std::vector<char>& out);

    struct Decoded
    {
        std::optional<VantorWireMessage> message;   // set on success
        std::string error;                          // why the body was refused
        std::optional<std::uint64_t> requestId;     // a refused request whose id could still be read
    };

    /** Strictly decodes one frame body: exactly one MessagePack value, one of the four envelopes,
        only the value kinds of VantorValue (no extension types, no integers beyond 64-bit signed,
        string keys only, no repeated keys). Never throws. Any thread.
    */
    Decoded decodeBody (const char* data, std::size_t size);

    /** Decodes a single MessagePack value with the same strictness; for tests and the fuzzer. */
    std::optional<VantorValue> decodeValue (const char* data, std::size_t size, std::string& error);
}

/** Splits a byte stream into frame bodies. Used by one thread at a time (a connection's
    delivery thread); not thread-safe.

    Frames longer than the limit are skipped without losing the framing; a declared length
    beyond VantorWire::framingLostBytes means the stream is not ours any more.
*/
class VantorFrameReader
{
public:
    explicit VantorFrameReader (std::size_t maxFrameBytes = VantorWire::defaultMaxFrameBytes);

    /** Room for at least minBytes more input; write into it, then call commit. */
    char* prepare (std::size_t minBytes);
    void commit (std::size_t bytesWritten);

    /** Copies input in; same as prepare + memcpy + commit. */
    void append (const char* data, std::size_t size);

    enum class Event { needMoreInput, frame, oversizedFrameSkipped, framingLost };

    struct Next
    {
        Event event = Event::needMoreInput;
        std::string_view body;          // for frame: valid until the next call on this reader
        std::size_t declaredBytes = 0;  // for oversizedFrameSkipped and framingLost
    };

    /** The next complete event in the input so far. After framingLost it keeps answering that. */
    Next next();

    /** True when part of a frame has arrived but not all of it. */
    bool isInsideFrame() const noexcept;

private:
    void skipBuffered();

    std::size_t maxFrameBytes;
    std::vector<char> buffer;
    std::size_t readPos = 0, writePos = 0;
    std::size_t bytesToSkip = 0;
    bool lost = false;
};
