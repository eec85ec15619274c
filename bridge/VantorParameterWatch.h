#pragma once

#include "VantorHost.h"
#include "VantorMessageTick.h"

#include <atomic>
#include <memory>

/** Hears every parameter of one plug-in instance, from whatever thread the plug-in reports
    on (its audio thread included: only atomics there), and compares their values 30 times a
    second; passes each moved parameter's latest value on from the message thread, at most 30
    times a second. */
class VantorHost::ParameterWatch : private juce::AudioProcessorParameter::Listener
{
public:
    ParameterWatch (juce::AudioPluginInstance& plugin, std::function<void (int, float)> handler);
    ~ParameterWatch() override;

    ParameterWatch (const ParameterWatch&) = delete;
    ParameterWatch& operator= (const ParameterWatch&) = delete;

private:
    void parameterValueChanged (int index, float value) override;
    void parameterGestureChanged (int, bool) override {}
    void compare();

    struct Slot
    {
        std::atomic<float> value { 0.0f };
        std::atomic<bool> moved { false };
        float lastSent = 0.0f;   // message thread
    };

    juce::AudioPluginInstance& plugin;
    std::function<void (int, float)> handler;
    std::unique_ptr<Slot[]> slots;
    int numSlots = 0;
    VantorMessageTick tick { [this] { compare(); } };
};
