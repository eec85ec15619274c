// The block shared with the host application, both ends in this process: the extension's end
// made with create(), the host's opened through /proc/self as a host opens the extension's.
// Built under ThreadSanitizer too.
#include "VantorRemoteInputFeed.h"
#include "VantorSharedInput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
    constexpr std::uint32_t smallCapacity = 64;

    struct Ends
    {
        explicit Ends (std::uint32_t capacity = smallCapacity)
        {
            extension = VantorSharedInputBlock::create (capacity, error);
            if (extension != nullptr)
                host = VantorSharedInputBlock::openFromProcess (getpid(), extension->descriptor(), capacity, extension->token(), error);
        }

        std::string error;
        std::unique_ptr<VantorSharedInputBlock> extension, host;
    };

    /** Frames first..first+n-1 as their own numbers, left positive and right negative. */
    std::uint32_t writeNumbered (VantorSharedInputBlock& host, float first, std::uint32_t n, double rate = 48000.0)
    {
        std::vector<float> l (n), r (n);
        for (std::uint32_t i = 0; i < n; ++i)
        {
            l[i] = first + (float) i;
            r[i] = -l[i];
        }
        const float* channels[] = { l.data(), r.data() };
        return host.write (channels, n, rate);
    }

    struct Taken
    {
        std::vector<float> left, right;
        std::vector<double> rates;
        int pieces = 0;
    };

    Taken takeAll (VantorSharedInputBlock& extension)
    {
        Taken t;
        extension.take ([&] (const float* l, const float* r, int n, double rate)
        {
            t.left.insert (t.left.end(), l, l + n);
            t.right.insert (t.right.end(), r, r + n);
            t.rates.push_back (rate);
            ++t.pieces;
        });
        return t;
    }
}

TEST (SharedInput, FramesWrittenByTheHostAreTakenInOrderAcrossTheWrapWithTheirRate)
{
    Ends ends;
    ASSERT_NE (ends.host, nullptr) << ends.error;

    ASSERT_EQ (writeNumbered (*ends.host, 1, 50), 50u);
    EXPECT_EQ (takeAll (*ends.extension).left.size(), 50u);

    // 50 to 90 wraps the 64-frame store: two pieces, in order.
    ASSERT_EQ (writeNumbered (*ends.host, 51, 40, 44100.0), 40u);
    EXPECT_EQ (ends.host->unread(), 40u);
    const auto t = takeAll (*ends.extension);
    ASSERT_EQ (t.left.size(), 40u);
    EXPECT_EQ (t.pieces, 2);
    for (size_t i = 0; i < t.left.size(); ++i)
    {
        EXPECT_EQ (t.left[i], 51.0f + (float) i);
        EXPECT_EQ (t.right[i], -t.left[i]);
    }
    EXPECT_EQ (t.rates.front(), 44100.0);
    EXPECT_EQ (ends.host->unread(), 0u);
    EXPECT_EQ (ends.extension->header().faults.load(), 0);
}

TEST (SharedInput, TheHostWritesNoMoreThanTheReaderLeftRoomFor)
{
    Ends ends;
    ASSERT_NE (ends.host, nullptr) << ends.error;

    EXPECT_EQ (writeNumbered (*ends.host, 1, 100), smallCapacity);
    EXPECT_EQ (writeNumbered (*ends.host, 101, 10), 0u);
    EXPECT_EQ (ends.host->unread(), smallCapacity);

    const auto t = takeAll (*ends.extension);
    ASSERT_EQ (t.left.size(), smallCapacity);
    EXPECT_EQ (t.left.back(), (float) smallCapacity);   // the first 64 frames, not the last
}

TEST (SharedInput, AReaderPositionOutOfRangeGivesTheHostNoRoomRatherThanAnOverrun)
{
    Ends ends;
    ASSERT_NE (ends.host, nullptr) << ends.error;

    for (const std::uint64_t position : { std::uint64_t { 5 }, std::uint64_t { 1 } << 40 })
    {
        ends.extension->header().readPosition.store (position);
        EXPECT_EQ (writeNumbered (*ends.host, 1, 8), 0u) << "reader at " << position;
        EXPECT_LE (ends.host->unread(), smallCapacity);
    }
}

TEST (SharedInput, AWriterPositionOutOfRangeIsCountedAndSkippedAndTheStreamGoesOnAfterIt)
{
    struct Case { const char* what; std::int64_t moveBy; };
    const Case cases[] = {
        { "behind the reader", -1 },
        { "a frame more than a capacity ahead", (std::int64_t) smallCapacity + 1 },
        { "far ahead", std::int64_t { 1 } << 50 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Ends ends;
        ASSERT_NE (ends.host, nullptr) << ends.error;
        writeNumbered (*ends.host, 1, 10);
        takeAll (*ends.extension);

        auto& written = ends.extension->header().writePosition;
        written.store (written.load() + (std::uint64_t) c.moveBy);
        EXPECT_TRUE (takeAll (*ends.extension).left.empty());
        EXPECT_EQ (ends.extension->header().faults.load(), 1);

        // A host that writes on from the reader's new position is heard again.
        auto again = VantorSharedInputBlock::openFromProcess (getpid(), ends.extension->descriptor(), smallCapacity,
                                                              ends.extension->token(), ends.error);
        ASSERT_NE (again, nullptr) << ends.error;
        ASSERT_EQ (writeNumbered (*again, 500, 5), 5u);
        const auto t = takeAll (*ends.extension);
        ASSERT_EQ (t.left.size(), 5u);
        EXPECT_EQ (t.left[0], 500.0f);
    }
}

TEST (SharedInput, ARateThatNoDeviceRunsAtIsHandedOnAsNone)
{
    for (const double rate : { std::nan (""), std::numeric_limits<double>::infinity(), -48000.0, 10.0, 1e9 })
    {
        Ends ends;
        ASSERT_NE (ends.host, nullptr) << ends.error;
        ends.host->header().sampleRate.store (rate);
        writeNumbered (*ends.host, 1, 4, 0.0);
        const auto t = takeAll (*ends.extension);
        ASSERT_EQ (t.rates.size(), 1u);
        EXPECT_EQ (t.rates[0], 0.0) << "rate " << rate;
    }
}

TEST (SharedInput, OpeningIsRefusedUnlessItIsTheSealedBlockOfThatSizeAndToken)
{
    std::string error;
    auto block = VantorSharedInputBlock::create (smallCapacity, error);
    ASSERT_NE (block, nullptr) << error;
    const auto& token = block->token();
    const std::uint64_t otherToken[2] = { token[0] ^ 1, token[1] };

    // A memfd of the right size without seals: the host could not rely on its size.
    const int unsealed = memfd_create ("unsealed", MFD_CLOEXEC);
    ASSERT_GE (unsealed, 0);
    ASSERT_EQ (ftruncate (unsealed, (off_t) VantorSharedInputBlock::bytesFor (smallCapacity)), 0);

    struct Case { const char* what; pid_t pid; int fd; std::uint32_t capacity; const std::uint64_t (&token)[2]; };
    const Case cases[] = {
        { "another token", getpid(), block->descriptor(), smallCapacity, otherToken },
        { "another capacity", getpid(), block->descriptor(), smallCapacity * 2, token },
        { "an unsealed memfd", getpid(), unsealed, smallCapacity, token },
        { "a descriptor that is not open", getpid(), 100000, smallCapacity, token },
        { "no process", 0, block->descriptor(), smallCapacity, token },
        { "a capacity of 0", getpid(), block->descriptor(), 0, token },
        { "a capacity over the limit", getpid(), block->descriptor(), VantorSharedInputBlock::maxCapacity + 1, token },
    };

    for (const auto& c : cases)
    {
        std::string why;
        EXPECT_EQ (VantorSharedInputBlock::openFromProcess (c.pid, c.fd, c.capacity, c.token, why), nullptr) << c.what;
        EXPECT_FALSE (why.empty()) << c.what;
    }
    close (unsealed);

    // Its seals keep it from shrinking under the process that maps it.
    EXPECT_NE (ftruncate (block->descriptor(), 0), 0);
}

TEST (SharedInputFeed, WhatTheHostWroteBetweenTwoReadsIsBoundAsPushesOfABlockEachWouldBe)
{
    auto ring = std::make_shared<VantorRemoteInputRing> (192000);
    VantorRemoteInputFeed feed (ring);
    std::string error;
    std::shared_ptr<VantorSharedInputBlock> block = VantorSharedInputBlock::create (8192, error);
    ASSERT_NE (block, nullptr) << error;
    feed.attach (block);
    auto host = VantorSharedInputBlock::openFromProcess (getpid(), block->descriptor(), 8192, block->token(), error);
    ASSERT_NE (host, nullptr) << error;

    // A device held up while 3,072 frames came: the read keeps the newest 2,048 + 256 of them
    // and plays the oldest 256 of those, as 256-frame pushes would have left it.
    ASSERT_EQ (writeNumbered (*host, 1, 3072), 3072u);
    std::vector<float> l (256), r (256);
    float* channels[] = { l.data(), r.data() };
    feed.read (channels, 256, 48000.0);

    EXPECT_EQ (l.front(), 3072.0f - 2048 - 256 + 1);
    EXPECT_EQ (l.back(), 3072.0f - 2048);
    EXPECT_EQ (ring->getNumWaiting(), VantorRemoteInputRing::maxWaitingSamples);
    EXPECT_EQ (block->header().waiting.load(), VantorRemoteInputRing::maxWaitingSamples);
    EXPECT_EQ (block->header().dropped.load(), 3072 - 2048 - 256);
    EXPECT_EQ (block->header().blockFrames.load(), 256);
}

//==============================================================================
// The feed: the host writes numbered frames into a block (positive), the connection pushes
// its own (negative numbers) and the audio thread reads; each source's frames must come out
// in order, both channels together, while blocks are replaced under the reader.
TEST (SharedInputFeed, FramesFromTheBlockAndFromPushesBothArriveInOrderWhileBlocksAreReplaced)
{
    constexpr std::uint32_t capacity = 4096;
    auto ring = std::make_shared<VantorRemoteInputRing> (192000);
    VantorRemoteInputFeed feed (ring);

    std::string error;
    std::shared_ptr<VantorSharedInputBlock> first = VantorSharedInputBlock::create (capacity, error);
    ASSERT_NE (first, nullptr) << error;
    feed.attach (first);
    auto host = VantorSharedInputBlock::openFromProcess (getpid(), first->descriptor(), capacity, first->token(), error);
    ASSERT_NE (host, nullptr) << error;

    std::atomic<bool> stop { false };
    std::atomic<int> readsDone { 0 };

    std::thread writer ([&]
    {
        float next = 1;
        std::vector<float> l (128), r (128);
        while (! stop.load())
        {
            for (size_t i = 0; i < l.size(); ++i)
                r[i] = -(l[i] = next + (float) i);
            const float* channels[] = { l.data(), r.data() };
            next += (float) host->write (channels, (std::uint32_t) l.size(), 48000.0);
            std::this_thread::yield();
        }
    });

    std::thread pusher ([&]
    {
        float next = -1;
        std::vector<float> l (64), r (64);
        while (! stop.load())
        {
            for (size_t i = 0; i < l.size(); ++i)
                r[i] = -(l[i] = next - (float) i);
            const float* channels[] = { l.data(), r.data() };
            feed.push (channels, (int) l.size(), 48000.0);
            next -= (float) l.size();
            std::this_thread::sleep_for (std::chrono::microseconds (300));
        }
    });

    long long fromBlock = 0, fromPushes = 0, disorder = 0, torn = 0;
    std::thread reader ([&]
    {
        float lastBlock = 0, lastPush = 0;
        std::vector<float> l (256), r (256);
        float* channels[] = { l.data(), r.data() };
        for (int i = 0; i < 4000; ++i)
        {
            feed.read (channels, 256, 48000.0);
            for (size_t k = 0; k < l.size(); ++k)
            {
                if (l[k] == 0.0f)
                    continue;
                torn += r[k] != -l[k];
                if (l[k] > 0)
                {
                    disorder += l[k] <= lastBlock;
                    lastBlock = l[k];
                    ++fromBlock;
                }
                else
                {
                    disorder += l[k] >= lastPush;
                    lastPush = l[k];
                    ++fromPushes;
                }
            }
            readsDone = i + 1;
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });

    // Halfway, the block is replaced by one that nobody writes: the old one is retired.
    while (readsDone.load() < 2000)
        std::this_thread::yield();
    std::shared_ptr<VantorSharedInputBlock> second = VantorSharedInputBlock::create (capacity, error);
    ASSERT_NE (second, nullptr) << error;
    feed.attach (second);
    EXPECT_EQ (first->header().retired.load(), 1u);
    first.reset();   // the feed has let go of it: the host's mapping stays valid

    reader.join();
    stop = true;
    writer.join();
    pusher.join();

    EXPECT_GT (fromBlock, 10000);
    EXPECT_GT (fromPushes, 1000);
    EXPECT_EQ (disorder, 0);
    EXPECT_EQ (torn, 0);
    EXPECT_GT (second->header().cycles.load(), 0);
}
