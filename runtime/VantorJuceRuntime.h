#pragma once

#include <cstdint>

/** Starts and stops the framework runtime (message system and GUI support) that the engine and
    the host-side tools (input capture) run on. Starts nest: only the first start initialises the
    framework and only the stop that balances it shuts it down; an unbalanced stop is ignored.
    One count for the process, whichever library starts it.

    Process's main thread only: the thread of the first start becomes the message thread.
*/
class VantorJuceRuntime
{
public:
    static void start();
    static void stop();

    /** Starts not yet balanced by a stop. */
    static std::int64_t startCount() noexcept;

    VantorJuceRuntime() = delete;
};
