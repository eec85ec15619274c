/*
 * Checks a condition between 1 ms sleeps against a steady clock, and once more after the deadline,
 * so a result that arrives during the last sleep still counts.
 */
#include "Polling.h"

#include <chrono>
#include <thread>

namespace vantor::test
{
    bool waitWithoutDispatching (const std::function<bool()>& condition, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

        while (! condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return condition();

            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        return true;
    }
}
