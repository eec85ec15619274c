#pragma once

#include <functional>

namespace vantor::test
{
    /** Polls condition every millisecond, running no message loop (what other threads post
        stays queued), until it holds or timeoutMs passes; returns whether it held. Any thread.
        Use generous time-outs: machines are slow and loaded. */
    bool waitWithoutDispatching (const std::function<bool()>& condition, int timeoutMs = 20000);
}
