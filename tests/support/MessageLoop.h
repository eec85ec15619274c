#pragma once

#include <functional>

namespace vantor::test
{
    /** Runs the JUCE message loop until condition holds or timeoutMs passes; returns whether
        it held. Message thread only. Use generous time-outs: machines are slow and loaded. */
    bool waitUntil (const std::function<bool()>& condition, int timeoutMs = 20000);

    /** Polls condition without running the message loop, so that whatever other threads post
        stays queued; returns whether it held within timeoutMs. */
    bool waitWithoutDispatching (const std::function<bool()>& condition, int timeoutMs = 20000);

    /** Runs the message loop for about ms milliseconds (lets queued work run). */
    void pumpMessages (int ms);
}
