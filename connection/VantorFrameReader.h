#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace VantorWire
{
    /** Every frame starts with its body's length, 4 bytes big-endian. */
    constexpr std::size_t headerBytes = 4;

    /** Default largest body a connection accepts; plug-in states are the largest payloads. */
    constexpr std::size_t defaultMaxFrameBytes = 64u << 20;

    /** A declared length beyond this is not a frame of ours: the stream has lost its framing. */
    constexpr std::size_t framingLostBytes = 1u << 30;

    /** How much one receive asks the socket for. */
    constexpr std::size_t receiveChunkBytes = 64u << 10;

    /** Above this, a buffer that one large frame grew is given back once the frame is gone. */
    constexpr std::size_t retainedBufferBytes = 1u << 20;

    /** How much of a skipped frame's body is kept to read the envelope's type and id. */
    constexpr std::size_t skippedBodyStartBytes = 16;
}

/** Splits a byte stream into frame bodies. Used by one thread at a time (a connection's
    delivery thread); not thread-safe.

    The buffer grows only as bytes arrive, never to what a header merely declares, so what one
    peer can make it hold is bounded by the frame limit plus one receive. Frames longer than the
    limit are skipped without losing the framing; a declared length beyond
    VantorWire::framingLostBytes means the stream is not ours any more.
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
        std::string_view body;          // frame: the body; oversizedFrameSkipped: its first bytes
                                        // (up to skippedBodyStartBytes). Valid until the next call.
        std::size_t declaredBytes = 0;  // for oversizedFrameSkipped and framingLost
    };

    /** The next complete event in the input so far. After framingLost it keeps answering that. */
    Next next();

    /** True when part of a frame has arrived but not all of it. */
    bool isInsideFrame() const noexcept;

    /** Bytes of memory the reader holds now. */
    std::size_t heldBytes() const noexcept { return buffer.capacity(); }

private:
    void skipBuffered();

    std::size_t maxFrameBytes;
    std::vector<char> buffer;
    std::size_t readPos = 0, writePos = 0;
    std::size_t bytesToSkip = 0;
    bool lost = false;
};
