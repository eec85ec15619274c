#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

/** Pushed audio through memory shared between the host application and the extension, so
    that a stream costs the extension no wake-up per push: the host application writes frames
    into the block, the extension's audio thread takes them out at the start of each cycle and
    writes back the figures a pacing sender needs.

    The extension makes the block (a sealed memfd: it can neither shrink nor grow, so no side
    can make the other fault on it) and the host application maps the same descriptor through
    the extension's /proc entry, found by the connection's peer credentials and checked by a
    random token. Exactly one writer (the host application) and one reader (the audio thread).

    Neither side trusts what the other wrote: each keeps its own position and capacity and only
    reads the other's position, clamped. A hostile writer can give the extension wrong audio,
    never a read out of bounds.
*/
class VantorSharedInputBlock
{
public:
    static constexpr std::uint32_t magic = 0x56534931;   // "VSI1"
    static constexpr std::uint32_t version = 1;
    static constexpr int numChannels = 2;
    /** Frames per channel: about a third of a second at 48 kHz, far more than the remote
        input keeps waiting, so that only a stopped device lets it fill. */
    static constexpr std::uint32_t defaultCapacity = 16384;
    static constexpr std::uint32_t maxCapacity = 1u << 20;

    /** The block's first page. Atomics are lock-free and therefore address-free, so both
        processes may use them at their own mapping's address. */
    struct Header
    {
        // Set by the extension before the block is handed over; never changed.
        std::uint32_t magic;
        std::uint32_t version;
        std::uint32_t capacity;
        std::uint32_t reserved;
        std::uint64_t token[2];

        // Written by the host application only.
        alignas (64) std::atomic<std::uint64_t> writePosition;    // frames ever written
        std::atomic<double> sampleRate;                          // of the written audio

        // Written by the extension's audio thread only: its figures as of its last cycle.
        alignas (64) std::atomic<std::uint64_t> readPosition;     // frames ever taken
        std::atomic<std::int64_t> waiting;                       // in the remote input after the cycle's read
        std::atomic<std::int64_t> dropped;                       // the remote input's totals
        std::atomic<std::int64_t> padded;
        std::atomic<std::int64_t> blockFrames;                   // the device block, 0 before the first cycle
        std::atomic<double> deviceRate;
        std::atomic<std::int64_t> cycles;
        std::atomic<std::int64_t> faults;                        // writer positions out of range, skipped

        // Written by the extension's other threads: set once another block replaced this one.
        std::atomic<std::uint32_t> retired;
    };

    static_assert (std::atomic<std::uint64_t>::is_always_lock_free);
    static_assert (std::atomic<std::int64_t>::is_always_lock_free);
    static_assert (std::atomic<double>::is_always_lock_free);
    static_assert (std::atomic<std::uint32_t>::is_always_lock_free);

    static constexpr std::size_t headerBytes = 4096;
    static_assert (sizeof (Header) <= headerBytes);

    /** The size of a block holding capacity frames per channel. */
    static std::size_t bytesFor (std::uint32_t capacity) noexcept;

    /** The extension: a new block of capacity frames (1 to maxCapacity), zeroed, with a fresh
        token. Null with the reason in error on failure. */
    static std::unique_ptr<VantorSharedInputBlock> create (std::uint32_t capacity, std::string& error);

    /** The host application: maps descriptor fd of process pid, which must be a sealed block
        of this capacity carrying this token. Null with the reason in error otherwise. */
    static std::unique_ptr<VantorSharedInputBlock> openFromProcess (pid_t pid, int fd, std::uint32_t capacity,
                                                                    const std::uint64_t (&token)[2], std::string& error);

    ~VantorSharedInputBlock();
    VantorSharedInputBlock (const VantorSharedInputBlock&) = delete;
    VantorSharedInputBlock& operator= (const VantorSharedInputBlock&) = delete;

    Header& header() noexcept                 { return *static_cast<Header*> (mapping); }
    const Header& header() const noexcept     { return *static_cast<const Header*> (mapping); }
    /** A channel's capacity samples (never the header's idea of the capacity). */
    float* channel (int c) noexcept           { return reinterpret_cast<float*> (static_cast<char*> (mapping) + headerBytes) + (std::size_t) c * cap; }
    std::uint32_t capacity() const noexcept   { return cap; }
    int descriptor() const noexcept           { return fd; }
    const std::uint64_t (&token() const noexcept)[2] { return tokenCopy; }

    //==============================================================================
    /** Host application, one writing thread. Appends up to numFrames planar frames (a null
        channel writes silence); what does not fit behind the reader is left out. Returns how
        many frames were written. Wait-free. */
    std::uint32_t write (const float* const* channels, std::uint32_t numFrames, double sampleRate) noexcept;

    /** Host application: frames written and not yet taken by the reader (0 to capacity). */
    std::uint64_t unread() const noexcept;

    //==============================================================================
    /** Extension, the audio thread only. Hands what the host wrote since the last call to
        sink (const float* left, const float* right, int frames, double sampleRate), in at
        most two pieces, and marks it taken. A writer position behind the reader or more than
        a capacity ahead is counted as a fault and skipped to. Wait-free, no allocation. */
    template <typename Sink>
    void take (Sink&& sink) noexcept;

    /** Extension, the audio thread only: the figures after a cycle. */
    void publish (std::int64_t waiting, std::int64_t dropped, std::int64_t padded, int blockFrames, double deviceRate) noexcept;

    /** Extension, while the audio thread does not run: drops what waits. */
    void skipWaiting() noexcept;

private:
    VantorSharedInputBlock (int fd, void* mapping, std::size_t bytes, std::uint32_t capacity, const std::uint64_t (&token)[2]);

    /** A rate the header may carry: finite and within what audio devices run at; else 0. */
    static double plausibleRate (double rate) noexcept
    {
        return rate >= 1000.0 && rate <= 768000.0 ? rate : 0.0;   // NaN fails both
    }

    int fd = -1;
    void* mapping = nullptr;
    std::size_t bytes = 0;
    std::uint32_t cap = 0;
    std::uint64_t tokenCopy[2] {};

    // Each side's own position; the header's copies are only for the other side to read.
    std::uint64_t ownPosition = 0;
};

//==============================================================================
template <typename Sink>
void VantorSharedInputBlock::take (Sink&& sink) noexcept
{
    auto& h = header();
    // Acquire: the samples below the position the writer published are complete.
    const auto written = h.writePosition.load (std::memory_order_acquire);
    const auto available = written - ownPosition;   // wraps when the writer went backwards

    if (available == 0)
        return;

    if (available > cap)
    {
        h.faults.fetch_add (1, std::memory_order_relaxed);
        ownPosition = written;
        h.readPosition.store (ownPosition, std::memory_order_release);
        return;
    }

    const auto rate = plausibleRate (h.sampleRate.load (std::memory_order_relaxed));
    const auto start = (std::uint32_t) (ownPosition % cap);
    const auto first = (std::uint32_t) std::min<std::uint64_t> (available, cap - start);
    sink (channel (0) + start, channel (1) + start, (int) first, rate);
    if (first < available)
        sink (channel (0), channel (1), (int) (available - first), rate);

    ownPosition = written;
    // Release: the slots just copied may be written again once the writer sees this.
    h.readPosition.store (ownPosition, std::memory_order_release);
}
