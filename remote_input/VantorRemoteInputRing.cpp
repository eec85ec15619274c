/*  Memory ordering of the ring.

    The writer copies a block into the slots first and then publishes writePosition with
    release; the reader loads writePosition with acquire before it copies, so every slot
    below the position it saw is complete in both channels.

    readPosition is moved by both sides: the reader after a read, the writer when it drops
    samples. Both move it with a compare-and-swap that only ever raises it (acq_rel): the
    reader's release orders its copies before the writer may reuse those slots, and a drop
    that meets a read can neither be undone nor send the reader back to samples it played.
*/

#include "VantorRemoteInputRing.h"

#include <algorithm>
#include <cstring>

VantorRemoteInputRing::VantorRemoteInputRing (int requestedCapacity)
    : capacity (std::max (requestedCapacity, 1))
{
    for (auto& store : stores)
        store.assign (static_cast<std::size_t> (capacity), 0.0f);
}

void VantorRemoteInputRing::push (const float* const* channels, int numSamples, double newSampleRate) noexcept
{
    if (channels == nullptr || numSamples <= 0)
        return;

    if (newSampleRate > 0.0)
        sampleRate.store (newSampleRate, std::memory_order_relaxed);

    const int n = std::min (numSamples, capacity);
    const int skip = numSamples - n;

    // Only this thread stores writePosition.
    const auto w = writePosition.load (std::memory_order_relaxed);
    const auto r = readPosition.load (std::memory_order_acquire);

    // The delay bound is applied before the append, then room is made for the block.
    const auto keepFrom = std::max (w - maxWaitingSamples, w + n - capacity);

    auto dropped = static_cast<std::int64_t> (skip);
    if (r < keepFrom)
        dropped += advanceReadPositionTo (keepFrom);
    if (dropped > 0)
        droppedSamples.fetch_add (dropped, std::memory_order_relaxed);

    for (int ch = 0; ch < numChannels; ++ch)
        writeChannel (stores[ch], channels[ch] != nullptr ? channels[ch] + skip : nullptr, w, n);

    // Release: the slots written above are visible to a reader that sees the new position.
    writePosition.store (w + n, std::memory_order_release);
}

void VantorRemoteInputRing::read (float* const* destination, int numSamples) noexcept
{
    if (destination == nullptr || numSamples <= 0)
        return;

    const auto r = readPosition.load (std::memory_order_acquire);
    // Acquire: pairs with the release in push, so the slots below w are complete.
    const auto w = writePosition.load (std::memory_order_acquire);
    const auto k = static_cast<int> (std::clamp<std::int64_t> (w - r, 0, numSamples));

    for (int ch = 0; ch < numChannels; ++ch)
    {
        if (auto* dest = destination[ch])
        {
            readChannel (stores[ch], dest, r, k);
            std::fill (dest + k, dest + numSamples, 0.0f);
        }
    }

    if (k > 0)
        advanceReadPositionTo (r + k);

    reads.fetch_add (1, std::memory_order_relaxed);
    if (k < numSamples)
        paddedSamples.fetch_add (numSamples - k, std::memory_order_relaxed);
}

void VantorRemoteInputRing::clear() noexcept
{
    advanceReadPositionTo (writePosition.load (std::memory_order_acquire));
}

double VantorRemoteInputRing::getSampleRate (double fallback) const noexcept
{
    const auto rate = sampleRate.load (std::memory_order_relaxed);
    return rate > 0.0 ? rate : fallback;
}

std::int64_t VantorRemoteInputRing::getNumWaiting() const noexcept
{
    // Read first: the write position can only have grown since.
    const auto r = readPosition.load (std::memory_order_acquire);
    const auto w = writePosition.load (std::memory_order_acquire);
    return std::max<std::int64_t> (w - r, 0);
}

std::int64_t VantorRemoteInputRing::advanceReadPositionTo (std::int64_t target) noexcept
{
    auto current = readPosition.load (std::memory_order_relaxed);

    // Bounded: the other side moves the position at most once per push or read.
    while (current < target)
        if (readPosition.compare_exchange_weak (current, target, std::memory_order_acq_rel, std::memory_order_relaxed))
            return target - current;

    return 0;
}

void VantorRemoteInputRing::writeChannel (std::vector<float>& store, const float* source,
                                          std::int64_t start, int count) noexcept
{
    const auto slot = static_cast<int> (start % capacity);
    const int first = std::min (count, capacity - slot);
    float* const data = store.data();

    if (source != nullptr)
    {
        std::memcpy (data + slot, source, static_cast<std::size_t> (first) * sizeof (float));
        std::memcpy (data, source + first, static_cast<std::size_t> (count - first) * sizeof (float));
    }
    else
    {
        std::fill (data + slot, data + slot + first, 0.0f);
        std::fill (data, data + (count - first), 0.0f);
    }
}

void VantorRemoteInputRing::readChannel (const std::vector<float>& store, float* destination,
                                         std::int64_t start, int count) const noexcept
{
    const auto slot = static_cast<int> (start % capacity);
    const int first = std::min (count, capacity - slot);
    const float* const data = store.data();

    std::memcpy (destination, data + slot, static_cast<std::size_t> (first) * sizeof (float));
    std::memcpy (destination + first, data, static_cast<std::size_t> (count - first) * sizeof (float));
}
