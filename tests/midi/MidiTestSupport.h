/*
 * Gives the MIDI tests a listener that stores messages under a mutex and counts list changes
 * atomically, so a test can read both while device threads are still delivering.
 */
#pragma once

#include "FakeMidiDevices.h"
#include "MessageLoop.h"
#include "VantorMidiHub.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using vantor::test::waitUntil;

/** Records what the hub tells it. Messages arrive on device threads, list changes on the
    message thread; onDeviceListChanged runs inside the notification. */
class RecordingListener : public VantorMidiHub::Listener
{
public:
    struct Received
    {
        std::string deviceName;
        std::vector<juce::uint8> bytes;
    };

    void midiHubMessageReceived (const juce::String& deviceName, const juce::MidiMessage& message) override
    {
        std::lock_guard guard (lock);
        /* The bytes are copied, so the record does not depend on the message after the call. */
        received.push_back ({ deviceName.toStdString(),
                              { message.getRawData(), message.getRawData() + message.getRawDataSize() } });
    }

    void midiHubDeviceListChanged() override
    {
        if (onDeviceListChanged)
            onDeviceListChanged();

        /* Counted after the callback, so whoever sees the new count finds the callback's results
           complete. */
        ++listChanges;
    }

    std::vector<Received> messages() const
    {
        std::lock_guard guard (lock);
        return received;
    }

    std::vector<std::string> deviceNames() const
    {
        std::vector<std::string> names;

        /* messages() locks and returns a copy; taking the non-recursive mutex here as well would
           deadlock. */
        for (const auto& r : messages())
            names.push_back (r.deviceName);

        return names;
    }

    std::function<void()> onDeviceListChanged;
    std::atomic<int> listChanges { 0 };

private:
    mutable std::mutex lock;
    std::vector<Received> received;
};
