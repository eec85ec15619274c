#pragma once

#include "Polling.h"

#include <functional>

namespace vantor::test
{
    /** Runs the JUCE message loop until condition holds or timeoutMs passes; returns whether
        it held. Message thread only. Use generous time-outs: machines are slow and loaded. */
    bool waitUntil (const std::function<bool()>& condition, int timeoutMs = 20000);

    /** Runs the message loop until a sentinel posted behind everything queued so far has
        run, `rounds` times over, so that what the queued work posts in turn (a load's next
        stage) runs too. Call it before checking that something did not happen. Message
        thread only; returns whether every sentinel came round. */
    bool runQueuedMessages (int rounds = 4, int timeoutMs = 20000);

    /** Runs the message loop until a timer of delayMs started now has fired: JUCE fires its
        timers in the order they fall due, so every timer due by then has fired before it. */
    bool runTimersDueWithin (int delayMs, int timeoutMs = 20000);

    /** Runs the message loop for about ms milliseconds. Only for letting something be seen
        (a window drawn for a screenshot), never before a check. */
    void pumpMessages (int ms);
}
