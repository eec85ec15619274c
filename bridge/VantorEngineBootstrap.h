#pragma once

#include <cstdint>

/** Starts and stops the framework runtime (message system and GUI support) for the life of
    the audio engine. Starts nest: only the first start initialises the framework and only the
    stop that balances it shuts it down; an unbalanced stop is ignored. The count is the
    process's one (VantorJuceRuntime), shared with the host-side tools.

    Process's main thread only: the thread of the first start becomes the message thread.
*/
class VantorEngineBootstrap
{
public:
    static void start();
    static void stop();

    /** Starts not yet balanced by a stop. */
    static std::int64_t startCount() noexcept;

    /** For a process that runs the message loop itself, one round at a time: plug-in
        instances that leave the engine then die between two rounds, never inside one (a
        round still calls into what JUCE's VST3 host deletes with its last instance). Call
        takeOverMessageLoop() once, then runMessageRound() for as long as the loop runs, and
        releasePluginsLeft() once the engine has stopped. Message thread. */
    static void takeOverMessageLoop();
    static void runMessageRound();
    static void releasePluginsLeft();

    VantorEngineBootstrap() = delete;
};
