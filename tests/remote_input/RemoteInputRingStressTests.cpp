// One writer thread and one reader thread on one ring for a few seconds (built under
// ThreadSanitizer too). Every sample carries its sequence number in its bit pattern, on the
// left as a positive and on the right as a negative float, so the reader can tell that each
// sample it got was written, that they come in order, and that both channels of a sample
// belong together.
#include "VantorRemoteInputRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace
{
    constexpr int capacity = 16384;
    constexpr int maxPush = 700;
    constexpr int maxRead = 600;
    // Pushes allowed per completed read: lets the writer run ahead far enough to trigger
    // the 2048-sample cut, but never so far that it laps a read in progress (capacity).
    constexpr int pushesPerRead = 8;
    static_assert (VantorRemoteInputRing::maxWaitingSamples + (pushesPerRead + 3) * maxPush < capacity);

    float leftFor (std::uint32_t sequence)  { return std::bit_cast<float> (sequence + 1); }
    float rightFor (std::uint32_t sequence) { return std::bit_cast<float> ((sequence + 1) | 0x80000000u); }
}

TEST (RemoteInputRingStress, AReaderGetsOnlyWrittenSamplesInOrderWithBothChannelsTogether)
{
    VantorRemoteInputRing ring (capacity);

    std::atomic<bool> stop { false };
    std::atomic<std::uint32_t> published { 0 };   // samples pushed or being pushed
    std::atomic<long long> readsDone { 0 };

    long long samplesRead = 0, paddedReads = 0, gaps = 0, failures = 0;
    std::string firstFailure;

    std::thread writer ([&]
    {
        std::mt19937 random (1);
        std::uniform_int_distribution<int> sizes (1, maxPush);
        std::vector<float> l (maxPush), r (maxPush);
        std::uint32_t next = 0;
        long long seenReads = 0;
        int pushesSinceRead = 0;

        while (! stop.load())
        {
            const auto reads = readsDone.load();

            if (reads != seenReads)
            {
                seenReads = reads;
                pushesSinceRead = 0;
            }
            else if (pushesSinceRead >= pushesPerRead)
            {
                std::this_thread::yield();
                continue;
            }

            const int n = sizes (random);

            for (int i = 0; i < n; ++i)
            {
                l[(size_t) i] = leftFor (next + (std::uint32_t) i);
                r[(size_t) i] = rightFor (next + (std::uint32_t) i);
            }

            // Announced before the push: a reader that sees these samples in the ring
            // (through its release) then also sees the count.
            next += (std::uint32_t) n;
            published.store (next);
            const float* channels[2] = { l.data(), r.data() };
            ring.push (channels, n, 48000.0);
            ++pushesSinceRead;
        }
    });

    std::thread reader ([&]
    {
        std::mt19937 random (2);
        std::uniform_int_distribution<int> sizes (1, maxRead);
        std::vector<float> l (maxRead), r (maxRead);
        long long last = -1;

        auto fail = [&] (const std::string& what)
        {
            if (failures++ == 0)
                firstFailure = what;
        };

        while (! stop.load())
        {
            const int n = sizes (random);
            float* channels[2] = { l.data(), r.data() };
            ring.read (channels, n);
            const auto writtenSoFar = published.load();

            bool inPadding = false;

            for (int i = 0; i < n; ++i)
            {
                const auto lb = std::bit_cast<std::uint32_t> (l[(size_t) i]);
                const auto rb = std::bit_cast<std::uint32_t> (r[(size_t) i]);

                if (lb == 0)
                {
                    inPadding = true;

                    if (rb != 0)
                        fail ("right channel not silent beside a silent left");

                    continue;
                }

                if (inPadding)
                    fail ("a sample after the silence that ends a read");

                const long long sequence = (long long) lb - 1;

                if (rb != (lb | 0x80000000u))
                    fail ("channels torn apart at sequence " + std::to_string (sequence));

                if (sequence <= last)
                    fail ("sequence " + std::to_string (sequence) + " after " + std::to_string (last));

                if (sequence >= (long long) writtenSoFar)
                    fail ("sequence " + std::to_string (sequence) + " was never written");

                if (sequence > last + 1)
                    ++gaps;

                last = sequence;
                ++samplesRead;
            }

            if (inPadding)
                ++paddedReads;

            readsDone.fetch_add (1);
        }
    });

    std::this_thread::sleep_for (std::chrono::seconds (3)); // the test's duration, not a wait for a condition
    stop = true;
    writer.join();
    reader.join();

    EXPECT_EQ (failures, 0) << firstFailure;
    EXPECT_GT (samplesRead, 10000);
    std::printf ("read %lld samples; %lld reads ran short, %lld drops by the delay bound\n",
                 samplesRead, paddedReads, gaps);
}
