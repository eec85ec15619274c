// A process that keeps loading one plug-in bundle, each load superseding the last, until
// SIGTERM ends its message loop; then it tears down as a service would (engine, hub, JUCE)
// and prints "clean exit". Run by ExitDuringLoadTests under the sanitizers.
#include "VantorAudioGraph.h"
#include "VantorMidiHub.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace
{
    std::atomic<bool> terminateRequested { false };
    static_assert (std::atomic<bool>::is_always_lock_free);

    extern "C" void onSigterm (int) { terminateRequested.store (true); }

    /** Restarts the load every millisecond and stops the message loop once SIGTERM came. */
    struct Driver : juce::Timer
    {
        Driver (VantorAudioGraph& e, juce::String p) : engine (e), path (std::move (p)) { startTimer (1); }

        void timerCallback() override
        {
            if (terminateRequested.load())
            {
                stopTimer();
                juce::MessageManager::getInstance()->stopDispatchLoop();
                return;
            }

            engine.loadPlugin (path, {});

            if (! announced)
            {
                std::printf ("loading\n");
                std::fflush (stdout);
                announced = true;
            }
        }

        VantorAudioGraph& engine;
        juce::String path;
        bool announced = false;
    };
}

int main (int argc, char** argv)
{
    if (argc != 2)
        return 2;

    struct sigaction action {};
    action.sa_handler = onSigterm;
    sigemptyset (&action.sa_mask);
    sigaction (SIGTERM, &action, nullptr);

    {
        juce::ScopedJuceInitialiser_GUI juce;
        VantorMidiHub hub;
        auto engine = std::make_unique<VantorAudioGraph> (hub, VantorAudioGraph::InputAtBoot::disabled);

        {
            Driver driver (*engine, argv[1]);
            juce::MessageManager::getInstance()->runDispatchLoop();
        }

        engine.reset();
    }

    std::printf ("clean exit\n");
    return 0;
}
