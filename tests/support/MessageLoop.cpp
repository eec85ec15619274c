/*
 * Waits by alternating a condition check with 5 ms slices of JUCE's dispatch loop, so callbacks
 * run on the waiting thread. The sentinel helpers post a callback that sets a flag and hand that
 * flag to waitUntil.
 */
#include "MessageLoop.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>

namespace vantor::test
{
    bool waitUntil (const std::function<bool()>& condition, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        while (! condition())
        {
            // The last slice may have made the condition true, so it is asked once more.
            if (juce::Time::getMillisecondCounterHiRes() > deadline)
                return condition();

            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }

        return true;
    }

    bool runQueuedMessages (int rounds, int timeoutMs)
    {
        for (int i = 0; i < rounds; ++i)
        {
            // Shared ownership, because after a time-out the callback can still run when this
            // function has returned.
            auto done = std::make_shared<std::atomic<bool>> (false);
            juce::MessageManager::callAsync ([done] { *done = true; });

            if (! waitUntil ([&] { return done->load(); }, timeoutMs))
                return false;
        }

        return true;
    }

    bool runTimersDueWithin (int delayMs, int timeoutMs)
    {
        auto done = std::make_shared<std::atomic<bool>> (false);
        juce::Timer::callAfterDelay (delayMs, [done] { *done = true; });
        return waitUntil ([&] { return done->load(); }, delayMs + timeoutMs);
    }

    void pumpMessages (int ms)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
    }
}
