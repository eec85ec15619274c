#pragma once

/** The message rounds of a process that runs its loop itself (the framework's runtime is
    started and stopped by VantorJuceRuntime). Process's main thread only.
*/
class VantorEngineBootstrap
{
public:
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
