#pragma once

#include "VantorMidiHub.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

/** A MIDI system of fake devices for the hub's device seam. The test changes the device list
    and sends messages (from any thread); the hub owns the backend, the test keeps the system
    through a shared pointer. Every event on an input (open, start, stop, close) is recorded.
*/
class FakeMidiSystem : public std::enable_shared_from_this<FakeMidiSystem>
{
public:
    /** A backend for one hub; it shares this system. */
    std::unique_ptr<VantorMidiHub::DeviceBackend> makeBackend();

    void setDevices (const juce::Array<juce::MidiDeviceInfo>& devices);
    void addDevice (const juce::String& name, const juce::String& identifier);
    void removeDevice (const juce::String& identifier);

    /** Opening this identifier yields nothing until allowed again. */
    void setOpenFails (const juce::String& identifier, bool fails);

    /** Identifiers of the inputs that are open and started, in the order they were opened. */
    std::vector<std::string> startedInputs() const;

    /** How often openDevice was asked for this identifier. */
    int openCount (const juce::String& identifier) const;

    /** Delivers a message from every started input with this identifier, the way a device
        would from its own thread. Returns how many inputs delivered it. */
    int send (const juce::String& identifier, const juce::MidiMessage& message);

    /** Lines like "open d1", "start d1", "stop d1", "close d1". */
    std::vector<std::string> events() const;
    void clearEvents();

private:
    class Backend;
    class Input;

    mutable std::mutex lock;
    juce::Array<juce::MidiDeviceInfo> devices;
    juce::StringArray failingIdentifiers;
    std::vector<Input*> liveInputs;
    std::vector<std::string> eventLog;
    std::vector<std::string> openRequests;
};
