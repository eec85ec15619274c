#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

/** Carries pushed stereo audio from the thread that receives it to the audio thread that
    plays it: a fixed-size ring of 32-bit float samples, two planar channels.

    Exactly one producer (push) and one consumer (read) may run at the same time; a push and
    a read may overlap. clear() belongs to the control thread and only while nobody reads.
    Neither side blocks, locks or allocates after construction.

    The delay is bounded: when a push arrives and more than maxWaitingSamples are waiting,
    the oldest are dropped first. A read that finds too few samples is completed with
    silence. The read position only ever moves forward, so a reader never sees a sample
    twice or out of order, even when the writer drops samples under it.

    A reader that stalls in the middle of a read while the writer pushes more than
    capacity - maxWaitingSamples further samples can be overtaken and copy half-rewritten
    slots; the capacity of 192000 used by the device type puts that seconds away.
*/
class VantorRemoteInputRing
{
public:
    static constexpr int numChannels = 2;
    static constexpr int maxWaitingSamples = 2048;

    /** Stores the larger of capacity and 1 samples per channel, zeroed. */
    explicit VantorRemoteInputRing (int capacity);

    VantorRemoteInputRing (const VantorRemoteInputRing&) = delete;
    VantorRemoteInputRing& operator= (const VantorRemoteInputRing&) = delete;

    /** Producer thread only. Wait-free. Appends one planar block: channels points at two
        channel pointers, left then right; a null channel pointer stores silence. A rate
        above 0 becomes the ring's sample rate. A null array or a count of 0 or less changes
        nothing. Of a block longer than the ring only its last capacity samples are kept. */
    void push (const float* const* channels, int numSamples, double sampleRate) noexcept;

    /** Consumer thread only (the audio thread). Lock-free, no allocation. Fills numSamples
        samples of both destination channels: the oldest waiting samples, then zeros. */
    void read (float* const* destination, int numSamples) noexcept;

    /** Control thread, while no read can run. Drops everything that is waiting; the sample
        rate stays. */
    void clear() noexcept;

    /** Any thread. The rate of the pushed audio, or fallback before any push brought one. */
    double getSampleRate (double fallback) const noexcept;

    /** Any thread; for diagnostics and tests (a snapshot that may be stale at once). */
    int getCapacity() const noexcept                 { return capacity; }
    std::int64_t getWritePosition() const noexcept   { return writePosition.load (std::memory_order_acquire); }
    std::int64_t getReadPosition() const noexcept    { return readPosition.load (std::memory_order_acquire); }
    std::int64_t getNumWaiting() const noexcept;

    /** Any thread; running totals since construction: samples the delay bound (or a block
        longer than the ring) dropped, samples of silence a read put in for missing input, and
        reads. */
    std::int64_t getDroppedSamples() const noexcept  { return droppedSamples.load (std::memory_order_relaxed); }
    std::int64_t getPaddedSamples() const noexcept   { return paddedSamples.load (std::memory_order_relaxed); }
    std::int64_t getNumReads() const noexcept        { return reads.load (std::memory_order_relaxed); }

private:
    /** Moves the read position to target unless it is already at or past it; how far this
        call moved it. */
    std::int64_t advanceReadPositionTo (std::int64_t target) noexcept;

    void writeChannel (std::vector<float>& store, const float* source, std::int64_t start, int count) noexcept;
    void readChannel (const std::vector<float>& store, float* destination, std::int64_t start, int count) const noexcept;

    const int capacity;
    std::vector<float> stores[numChannels];

    // Counts of samples ever appended and ever consumed or dropped; slots are these modulo
    // capacity. readPosition never passes writePosition and never moves back.
    std::atomic<std::int64_t> writePosition { 0 };
    std::atomic<std::int64_t> readPosition { 0 };
    std::atomic<double> sampleRate { 0.0 };
    std::atomic<std::int64_t> droppedSamples { 0 }, paddedSamples { 0 }, reads { 0 };

    static_assert (std::atomic<std::int64_t>::is_always_lock_free);
    static_assert (std::atomic<double>::is_always_lock_free);
};
