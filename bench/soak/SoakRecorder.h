#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantor::soak
{
    /** A JACK client of the soak's own that records two output ports of another client.

        Its process callback copies each block into a fixed lock-free ring (one producer, the
        JACK thread; one consumer, the soak's checker thread) with the block's recording
        position and JACK frame time; it takes no lock and allocates nothing. When the ring is
        full the block is counted as an overflow and lost. It counts the server's xruns.
    */
    class SoakRecorder
    {
    public:
        /** Capacity in frames, rounded up to a power of two. */
        explicit SoakRecorder (int capacityFrames);
        ~SoakRecorder();

        SoakRecorder (const SoakRecorder&) = delete;
        SoakRecorder& operator= (const SoakRecorder&) = delete;

        /** Opens the client on the default server and activates it; an error text or empty. */
        std::string open();

        /** Connects the two given source ports to our two inputs; an error text or empty. */
        std::string connect (const std::string& left, const std::string& right);

        /** Names of the clients on the server that have audio output ports. */
        std::vector<std::string> clientsWithOutputs() const;

        double sampleRate() const noexcept;
        int blockSize() const noexcept;

        /** Any thread: JACK's current frame time (the clock of positions and pushes). */
        std::int64_t now() const noexcept;

        /** Any thread: frames recorded so far (the position of the next block). */
        std::int64_t position() const noexcept { return recorded.load (std::memory_order_acquire); }
        std::int64_t xruns() const noexcept    { return xrunCount.load (std::memory_order_relaxed); }
        std::int64_t overflows() const noexcept { return overflowCount.load (std::memory_order_relaxed); }

        /** Any thread: the recording positions at which the first maxXrunsKept xruns came. */
        std::vector<std::int64_t> xrunPositions() const;
        static constexpr int maxXrunsKept = 4096;

        struct Block
        {
            std::int64_t position = 0, time = 0;
            int frames = 0;
        };

        /** Checker thread only: takes the oldest block into left and right (room for
            maxBlockFrames each). False when none is waiting. */
        bool pop (Block& block, float* left, float* right);

        static constexpr int maxBlockFrames = 8192;

    private:
        static int process (jack_nframes_t, void*);
        static int xrun (void*);
        void record (jack_nframes_t) noexcept;

        jack_client_t* client = nullptr;
        jack_port_t* ports[2] {};

        const std::int64_t capacity;   // frames, a power of two
        std::unique_ptr<float[]> samples[2];
        static constexpr std::int64_t blockSlots = 1 << 14;
        std::unique_ptr<Block[]> blocks;

        // Producer stores the write counts with release after the copies; the consumer stores
        // the read counts with release after its copies, so the producer never reuses a slot
        // that is still being read.
        std::atomic<std::int64_t> sampleWrite { 0 }, sampleRead { 0 }, blockWrite { 0 }, blockRead { 0 };
        std::atomic<std::int64_t> recorded { 0 }, xrunCount { 0 }, overflowCount { 0 };
        std::unique_ptr<std::atomic<std::int64_t>[]> xrunAt { new std::atomic<std::int64_t>[maxXrunsKept] };
    };
}
