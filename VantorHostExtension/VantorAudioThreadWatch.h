#pragma once

#include "VantorHost.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

/** Notices when the audio device runs but its callback has not run for a while (a plug-in
    stuck in its processing, a stalled audio server), and says so once per stall and once when
    blocks flow again.

    A thread of its own looks at the engine's block tally; the message thread, which reads the
    device, is asked only while the tally stands still or a stall has been told. A running
    engine's message thread is then never woken by the watch. */
class VantorAudioThreadWatch
{
public:
    static constexpr int minimumPeriods = 20;
    static constexpr int minimumMs = 500;
    /** A stall is told between minimumMs and minimumMs + checkMs after the last block; each
        look wakes the idle process, so they come no more often than that needs. */
    static constexpr int checkMs = 250;

    /** Follows the facade without keeping it: after its shutdown the watch looks at nothing.
        Message thread. */
    VantorAudioThreadWatch (std::weak_ptr<VantorHost> host, std::function<void (const std::string&)> report);
    ~VantorAudioThreadWatch();

private:
    struct State;
    void run();

    // Shared with the checks posted to the message thread, which may run after the watch is gone.
    std::shared_ptr<State> state;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};
