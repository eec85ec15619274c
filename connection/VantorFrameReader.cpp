/*
 * Cuts a byte stream into length-prefixed frame bodies within one reusable buffer. Input lands at
 * writePos through prepare and commit, and next() consumes it from readPos, returning views into
 * the buffer instead of copies. Call next() until it asks for more input, and finish with a view
 * before preparing again, since prepare may move or reallocate the bytes. Oversized bodies are
 * discarded through bytesToSkip as they arrive.
 */
#include "VantorFrameReader.h"

#include <algorithm>
#include <cstring>

VantorFrameReader::VantorFrameReader (std::size_t maxBytes) : maxFrameBytes (maxBytes) {}

char* VantorFrameReader::prepare (std::size_t minBytes)
{
    const auto held = writePos - readPos;
    if (held == 0)
        readPos = writePos = 0;

    // Give back what a large frame took once it has gone.
    if (buffer.size() > VantorWire::retainedBufferBytes && held + minBytes <= VantorWire::retainedBufferBytes)
    {
        // Only the unread bytes move over; the new size always has room for them plus minBytes.
        std::vector<char> smaller (std::max (VantorWire::receiveChunkBytes, held + minBytes));
        std::memcpy (smaller.data(), buffer.data() + readPos, held);
        buffer.swap (smaller);
        readPos = 0;
        writePos = held;
    }

    // Reclaim the consumed space at the front before growing; memmove because the two ranges may
    // overlap.
    if (buffer.size() - writePos < minBytes && readPos > 0)
    {
        std::memmove (buffer.data(), buffer.data() + readPos, held);
        readPos = 0;
        writePos = held;
    }

    if (buffer.size() - writePos < minBytes)
    {
        // Double for amortised growth, but never past one whole frame and one receive.
        const auto needed = writePos + minBytes;
        // With a capacity of 64 KiB and 100 KiB needed, this reserves 128 KiB, while resize below
        // exposes only the 100 KiB.
        const auto ceiling = VantorWire::headerBytes + maxFrameBytes + VantorWire::receiveChunkBytes;
        if (needed > buffer.capacity())
            buffer.reserve (std::max (needed, std::min (2 * buffer.capacity(), ceiling)));
        buffer.resize (needed);
    }
    return buffer.data() + writePos;
}

void VantorFrameReader::commit (std::size_t bytesWritten)
{
    writePos += bytesWritten;
    // Dropping skipped bytes at once lets the next prepare reuse their space, so an oversized body
    // never accumulates.
    skipBuffered();
}

void VantorFrameReader::append (const char* data, std::size_t size)
{
    if (size == 0)
        return;   // an empty reader has no buffer to copy into yet
    std::memcpy (prepare (size), data, size);
    commit (size);
}

void VantorFrameReader::skipBuffered()
{
    const auto n = std::min (bytesToSkip, writePos - readPos);
    readPos += n;
    bytesToSkip -= n;
}

VantorFrameReader::Next VantorFrameReader::next()
{
    if (lost)
        return { Event::framingLost, {}, 0 };

    skipBuffered();
    const auto available = writePos - readPos;
    if (bytesToSkip > 0 || available < VantorWire::headerBytes)
        return {};

    const auto* h = reinterpret_cast<const unsigned char*> (buffer.data() + readPos);
    // Unsigned bytes keep values from 0x80 up from sign-extending; 00 00 01 02 gives 258.
    const std::size_t declared = (std::size_t (h[0]) << 24) | (std::size_t (h[1]) << 16)
                                 | (std::size_t (h[2]) << 8) | std::size_t (h[3]);

    if (declared > VantorWire::framingLostBytes)
    {
        lost = true;
        return { Event::framingLost, {}, declared };
    }

    if (declared > maxFrameBytes)
    {
        // Wait for the start of the body, so that the receiver can still tell whom to answer.
        const auto start = std::min (declared, VantorWire::skippedBodyStartBytes);
        if (available < VantorWire::headerBytes + start)
            return {};

        std::string_view bodyStart (buffer.data() + readPos + VantorWire::headerBytes, start);
        readPos += VantorWire::headerBytes + start;
        // With a limit of 100 and 150 declared, 20 bytes must be present; 16 body bytes are
        // returned and 134 remain to skip. Skipping only moves offsets, so bodyStart stays intact.
        bytesToSkip = declared - start;
        skipBuffered();
        return { Event::oversizedFrameSkipped, bodyStart, declared };
    }

    if (available < VantorWire::headerBytes + declared)
        return {};   // the buffer grows as the rest arrives, not before

    std::string_view body (buffer.data() + readPos + VantorWire::headerBytes, declared);
    readPos += VantorWire::headerBytes + declared;
    return { Event::frame, body, 0 };
}

bool VantorFrameReader::isInsideFrame() const noexcept
{
    // A complete frame that next() has not taken yet counts too, so ask only after next() has
    // returned needMoreInput.
    return bytesToSkip > 0 || writePos != readPos;
}
