#pragma once

#include "VantorRemoteInputRing.h"
#include "VantorSharedInput.h"

#include <atomic>
#include <memory>
#include <mutex>

/** Where pushed audio enters the remote input ring. Two ways in: pushes that arrive over the
    connection (the pushing thread), and a block shared with the host application that the
    audio thread empties into the ring at the start of each read, so that a stream through the
    block wakes nothing in the extension. The ring keeps its one producer: whichever side holds
    the feed's flag; the audio thread never waits for it and leaves the block for its next read.

    Threads: push() the pushing thread (one at a time); read() the ring's one reader (the audio
    thread); attach() and clear() the control thread.
*/
class VantorRemoteInputFeed
{
public:
    explicit VantorRemoteInputFeed (std::shared_ptr<VantorRemoteInputRing> ring);
    ~VantorRemoteInputFeed();

    VantorRemoteInputFeed (const VantorRemoteInputFeed&) = delete;
    VantorRemoteInputFeed& operator= (const VantorRemoteInputFeed&) = delete;

    /** Pushing thread. Waits only while the audio thread moves a block's frames in (a copy of
        at most a few thousand samples). */
    void push (const float* const* channels, int numSamples, double sampleRate) noexcept;

    /** The ring's reader (audio thread). Wait- and lock-free, no allocation: moves what the
        shared block holds into the ring (in pushes of numSamples frames) unless a push is
        under way, reads numSamples, and writes the figures back into the block. deviceRate is
        the rate the device runs at. */
    void read (float* const* destination, int numSamples, double deviceRate) noexcept;

    /** Control thread, while no read runs: drops what waits in the ring and the block. */
    void clear() noexcept;

    /** Any thread but the reader's. The block the host application writes from now on (null:
        none); a block it replaces is marked retired for its writer and released once no read
        is inside it. */
    void attach (std::shared_ptr<VantorSharedInputBlock> block);

    const std::shared_ptr<VantorRemoteInputRing>& getRing() const noexcept { return ring; }

private:
    void moveIn (VantorSharedInputBlock&, int piece) noexcept;

    std::shared_ptr<VantorRemoteInputRing> ring;
    std::atomic_flag producing = ATOMIC_FLAG_INIT;

    // A one-reader hazard pointer: the reader announces the block it is in, the control
    // thread waits until it has left a block before releasing it.
    std::atomic<VantorSharedInputBlock*> current { nullptr };
    std::atomic<VantorSharedInputBlock*> inUse { nullptr };
    std::mutex attachLock;
    std::shared_ptr<VantorSharedInputBlock> owned;   // under attachLock

    static_assert (std::atomic<VantorSharedInputBlock*>::is_always_lock_free);
};
