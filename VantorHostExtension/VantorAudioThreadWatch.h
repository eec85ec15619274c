#pragma once

#include "VantorHost.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <functional>
#include <string>

/** Notices, on the message thread, when the audio device runs but its callback has not run
    for a while (a plug-in stuck in its processing, a stalled audio server), and says so once
    per stall and once when blocks flow again. */
class VantorAudioThreadWatch : private juce::Timer
{
public:
    static constexpr int minimumPeriods = 20;
    static constexpr int minimumMs = 500;
    /** A stall is told between minimumMs and minimumMs + checkMs after the last block; each
        check wakes the idle process, so they come no more often than that needs. */
    static constexpr int checkMs = 250;

    /** Follows the facade without keeping it: after its shutdown the watch looks at nothing. */
    VantorAudioThreadWatch (std::weak_ptr<VantorHost> host, std::function<void (const std::string&)> report);
    ~VantorAudioThreadWatch() override { stopTimer(); }

private:
    void timerCallback() override;

    std::weak_ptr<VantorHost> host;
    std::function<void (const std::string&)> report;
    std::int64_t lastBlocks = -1;
    std::chrono::steady_clock::time_point lastChange = std::chrono::steady_clock::now();
    bool stalled = false;
};
