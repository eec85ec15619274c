#pragma once

/*  Catches locks and heap traffic on a thread that promised to be real-time safe.

    While a ScopedRealtimeCheck lives on a thread, every operator new/delete and every
    pthread mutex or rwlock acquisition made on that thread is counted. Arm it around our own
    code on the audio thread (not around JUCE's player, which locks by design), then assert
    that the counters stayed at zero.
*/

#include <gtest/gtest.h>

#include <vector>

namespace vantor::test
{
    struct RealtimeViolations
    {
        int allocations = 0;
        int frees = 0;
        int locks = 0;

        bool any() const noexcept { return allocations + frees + locks > 0; }
    };

    /** Counters since the last reset, over all threads. */
    RealtimeViolations realtimeViolations() noexcept;

    /** Success when v counts nothing; otherwise a failure that says what it counted. */
    ::testing::AssertionResult noViolations (const RealtimeViolations& v);

    /** One lock taken on an armed thread: the lock object's address and how often. */
    struct RealtimeLockSite
    {
        const void* lock = nullptr;
        int count = 0;
    };

    /** The distinct locks counted since the last reset, the first 64 of them (any further
        ones are only counted), so that a test can tell whose locks they were. */
    std::vector<RealtimeLockSite> realtimeLockSites();
    void resetRealtimeViolations() noexcept;

    /** Arms the counters for the current thread while it lives. Wait-free itself. */
    class ScopedRealtimeCheck
    {
    public:
        ScopedRealtimeCheck() noexcept;
        ~ScopedRealtimeCheck() noexcept;
        ScopedRealtimeCheck (const ScopedRealtimeCheck&) = delete;
        ScopedRealtimeCheck& operator= (const ScopedRealtimeCheck&) = delete;

    private:
        bool wasArmed;
    };
}
