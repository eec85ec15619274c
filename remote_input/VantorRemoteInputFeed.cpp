/*  The ring has one producer at a time, so the pushing thread and the audio thread share it
    through one flag: test_and_set with acquire takes the producer's role, clear with release
    hands it back with every slot written. The audio thread only tries; the pushing thread
    yields until the audio thread's copy is over.

    Attaching publishes the new block and then waits while the reader is inside the old one.
    All four operations on current and inUse are sequentially consistent: either the reader's
    second look at current sees the new block (and it leaves the old one alone), or the
    control thread's look at inUse sees the reader in the old block (and it waits).
*/

#include "VantorRemoteInputFeed.h"

#include <algorithm>
#include <thread>
#include <utility>

VantorRemoteInputFeed::VantorRemoteInputFeed (std::shared_ptr<VantorRemoteInputRing> r) : ring (std::move (r)) {}

VantorRemoteInputFeed::~VantorRemoteInputFeed() = default;

void VantorRemoteInputFeed::push (const float* const* channels, int numSamples, double sampleRate) noexcept
{
    while (producing.test_and_set (std::memory_order_acquire))
        std::this_thread::yield();

    ring->push (channels, numSamples, sampleRate);
    producing.clear (std::memory_order_release);
}

void VantorRemoteInputFeed::moveIn (VantorSharedInputBlock& block, int piece) noexcept
{
    if (producing.test_and_set (std::memory_order_acquire))
        return;   // a push is under way: the frames wait in the block for the next read

    // In pieces of a device block: the ring applies its bound at each push, so what the host
    // wrote between two reads waits no longer than pushes of a block each would.
    block.take ([this, piece] (const float* left, const float* right, int frames, double rate)
    {
        for (int done = 0; done < frames; done += piece)
        {
            const float* channels[] = { left + done, right + done };
            ring->push (channels, std::min (piece, frames - done), rate);
        }
    });
    producing.clear (std::memory_order_release);
}

void VantorRemoteInputFeed::read (float* const* destination, int numSamples, double deviceRate) noexcept
{
    auto* block = current.load();
    const bool announced = block != nullptr;
    if (announced)
    {
        inUse.store (block);
        if (current.load() == block)
            moveIn (*block, std::max (numSamples, 1));
        else
            block = nullptr;   // being replaced: the new one is read next time
    }

    ring->read (destination, numSamples);

    if (block != nullptr)
        block->publish (ring->getNumWaiting(), ring->getDroppedSamples(), ring->getPaddedSamples(), numSamples, deviceRate);
    if (announced)
        inUse.store (nullptr);
}

void VantorRemoteInputFeed::clear() noexcept
{
    ring->clear();
    if (auto* block = current.load())
        block->skipWaiting();
}

void VantorRemoteInputFeed::attach (std::shared_ptr<VantorSharedInputBlock> block)
{
    const std::lock_guard l (attachLock);
    auto old = std::exchange (owned, std::move (block));
    current.store (owned.get());

    if (old == nullptr)
        return;
    old->header().retired.store (1, std::memory_order_relaxed);
    while (inUse.load() == old.get())
        std::this_thread::yield();
}

