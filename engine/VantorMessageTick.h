#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>

/** Calls back on the message thread at a fixed rate, woken by a timer descriptor that the
    message loop polls with its others: one thread wake-up per tick. A juce::Timer at the same
    rate costs two more on JUCE's timer thread, which hands each tick over to the message
    thread and waits for it (at 30 Hz, about 4 ms/s here). Where no timer descriptor can be
    made, a juce::Timer does the work. Message thread only. */
class VantorMessageTick
{
public:
    explicit VantorMessageTick (std::function<void()> onTick);
    ~VantorMessageTick();

    /** Starts ticking, or moves to this rate if it already ticks. */
    void startHz (int hz);
    void stop();

private:
    struct State;
    std::shared_ptr<State> state;

    struct Fallback : juce::Timer
    {
        std::function<void()> tick;
        void timerCallback() override { tick(); }
    } fallback;
};
