// The audio-thread code of the engine takes no lock and touches no heap. The guard counts
// allocations, frees and lock acquisitions made on an armed thread.
#include "RealtimeGuard.h"
#include "VantorAudioGraph.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>

using namespace vantor::test;

namespace
{
    // Resets the counts, runs the work on a new thread and reads them only after the join, so they
    // hold that run alone. The check arms the thread inside its own lambda, which leaves thread
    // creation and teardown out of the count.
    RealtimeViolations violationsOf (const std::function<void()>& work)
    {
        resetRealtimeViolations();
        std::thread ([&] { ScopedRealtimeCheck check; work(); }).join();
        return realtimeViolations();
    }

    // Does nothing in any callback, so whatever the guard counts while it is wrapped comes from
    // the fader.
    struct Silent : juce::AudioIODeviceCallback
    {
        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const*, int, int,
                                               const juce::AudioIODeviceCallbackContext&) override {}
        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
    };
}

TEST (RealtimeGuard, CatchesAllocationsFreesAndLocksOnAnArmedThreadOnly)
{
    std::mutex m;
    std::shared_mutex sm;
    juce::CriticalSection cs;

    struct Case { const char* what; std::function<void()> work; int allocations, frees, locks; };
    // The counts are exact, not lower bounds: one push_back into an empty vector allocates once
    // and frees once at the end of the scope. A lock counts when taken, and its release adds
    // nothing.
    const Case cases[] = {
        { "new/delete",      [] { delete new int (1); },                        1, 1, 0 },
        { "vector growth",   [] { std::vector<int> v; v.push_back (1); },       1, 1, 0 },
        { "juce::String",    [] { juce::String s ("a long enough string to live on the heap"); }, 1, 1, 0 },
        { "malloc/free",     [] { std::free (std::malloc (64)); },             1, 1, 0 },
        { "juce::HeapBlock", [] { juce::HeapBlock<float> h (256); },           1, 1, 0 },
        { "std::mutex",      [&] { std::lock_guard<std::mutex> l (m); },         0, 0, 1 },
        { "shared lock",     [&] { std::shared_lock<std::shared_mutex> l (sm); }, 0, 0, 1 },
        { "CriticalSection", [&] { const juce::ScopedLock l (cs); },             0, 0, 1 },
        { "arithmetic",      [] { volatile float x = 1.0f; x = x * 2.0f; },     0, 0, 0 },
    };

    for (const auto& c : cases)
    {
        const auto v = violationsOf (c.work);
        EXPECT_EQ (v.allocations, c.allocations) << c.what;
        EXPECT_EQ (v.frees, c.frees) << c.what;
        EXPECT_EQ (v.locks, c.locks) << c.what;
    }

    resetRealtimeViolations();
    // No ScopedRealtimeCheck here, so operations the table counts must leave every count at zero.
    std::thread ([] { delete new int (1); std::lock_guard<std::mutex> l (*new std::mutex); }).join();
    EXPECT_FALSE (realtimeViolations().any()) << "an unarmed thread is not counted";
}

TEST (RealtimeGuard, FaderCallbackNeitherLocksNorAllocates)
{
    Silent player;
    // Built on the unarmed test thread, so only the callbacks and setters are measured.
    VantorAudioGraph::FaderCallback fader (&player, 48000.0);
    // 1024 samples is the longest block the loop asks for: 1 + block % 1024 runs from 1 to 1024,
    // and 2000 blocks reach each length.
    std::vector<float> left (1024, 0.5f), right (1024, 0.5f), third (1024, 0.5f);
    float* outs[] = { left.data(), right.data(), third.data() };
    const float* ins[] = { left.data(), right.data() };

    const auto v = violationsOf ([&]
    {
        for (int block = 0; block < 2000; ++block)
        {
            // Muted for 150 blocks, then unmuted for 150, while every seventh block has half gain,
            // so changes of both fall between blocks of many lengths.
            fader.setMuted (block % 300 < 150);
            fader.setGain (block % 7 == 0 ? 0.5f : 1.0f);
            const int n = 1 + block % 1024;
            // The inputs are the same buffers as the first two outputs, and the third output has
            // no input.
            fader.audioDeviceIOCallbackWithContext (ins, 2, outs, 3, n, {});
        }
        // The edge cases: a block of no samples, then one of 64 samples with no channels and null
        // arrays.
        fader.audioDeviceIOCallbackWithContext (ins, 2, outs, 3, 0, {});
        fader.audioDeviceIOCallbackWithContext (nullptr, 0, nullptr, 0, 64, {});
    });

    EXPECT_TRUE (noViolations (v));
}
