/*  Threads and locks of the hub:
    - the open inputs, the open filter, the current device name and the device-list watcher
      belong to the message thread and have no lock;
    - messages arrive on the MIDI input thread: first into the log (logLock), then to the
      listeners under listenerLock held shared. The two locks are never held together.
    - JUCE 7.0.5 has no MIDI device-list connection, so a timer on the message thread compares
      the input list with the one it saw last and calls handleDeviceListChanged on a change.
*/

#include "VantorMidiHub.h"

#include <algorithm>
#include <functional>
#include <mutex>

//==============================================================================
/** The production backend: the system's MIDI inputs through juce::MidiInput. */
class VantorMidiHub::JuceBackend final : public DeviceBackend
{
public:
    juce::Array<juce::MidiDeviceInfo> getAvailableDevices() override
    {
        return juce::MidiInput::getAvailableDevices();
    }

    std::unique_ptr<Input> openDevice (const juce::String& identifier, VantorMidiHub& hub) override
    {
        // The hub itself is the callback, so JUCE's MIDI thread calls its
        // handleIncomingMidiMessage with the juce::MidiInput as source.
        auto input = juce::MidiInput::openDevice (identifier, &hub);

        if (input == nullptr)
            return nullptr;

        return std::make_unique<JuceInput> (std::move (input));
    }

private:
    class JuceInput final : public Input
    {
    public:
        explicit JuceInput (std::unique_ptr<juce::MidiInput> in) : input (std::move (in)) {}

        void start() override                       { input->start(); }
        void stop() override                        { input->stop(); }
        juce::String getName() const override       { return input->getName(); }
        juce::String getIdentifier() const override { return input->getIdentifier(); }

    private:
        std::unique_ptr<juce::MidiInput> input;
    };
};

//==============================================================================
/** Checks the backend's input list on the message thread at a fixed interval and calls back
    only when identifiers or names changed since the last check. */
class VantorMidiHub::DeviceListWatcher final : private juce::Timer
{
public:
    DeviceListWatcher (DeviceBackend& backendToWatch, int intervalMs, std::function<void()> onChange)
        : backend (backendToWatch), onListChanged (std::move (onChange))
    {
        lastSeen = backend.getAvailableDevices();
        startTimer (std::max (1, intervalMs));
    }

    ~DeviceListWatcher() override { stopTimer(); }

    void stop() { stopTimer(); }

private:
    void timerCallback() override
    {
        auto now = backend.getAvailableDevices();

        // MidiDeviceInfo compares identifier and name.
        if (now == lastSeen)
            return;

        lastSeen = std::move (now);
        onListChanged();
    }

    DeviceBackend& backend;
    std::function<void()> onListChanged;
    juce::Array<juce::MidiDeviceInfo> lastSeen;
};

//==============================================================================
VantorMidiHub::VantorMidiHub()
    : VantorMidiHub (std::make_unique<JuceBackend>())
{
}

VantorMidiHub::VantorMidiHub (std::unique_ptr<DeviceBackend> backendToUse, int deviceListCheckIntervalMs)
    : backend (std::move (backendToUse)),
      logEntries (static_cast<size_t> (logCapacity))
{
    jassert (backend != nullptr);

    deviceListWatcher = std::make_unique<DeviceListWatcher> (*backend, deviceListCheckIntervalMs,
                                                             [this] { handleDeviceListChanged(); });
    resyncOpenDevices();
}

VantorMidiHub::~VantorMidiHub()
{
    // No list check may run into a hub that is half gone.
    deviceListWatcher->stop();

    for (auto& input : openInputs)
        input->stop();

    while (! openInputs.empty())
        openInputs.pop_back();
}

//==============================================================================
void VantorMidiHub::addListener (Listener* listener)
{
    std::unique_lock lock (listenerLock);
    listeners.push_back (listener);
}

void VantorMidiHub::removeListener (Listener* listener)
{
    std::unique_lock lock (listenerLock);
    std::erase (listeners, listener);
}

int VantorMidiHub::getNumListeners() const
{
    std::shared_lock lock (listenerLock);
    return (int) listeners.size();
}

juce::StringArray VantorMidiHub::getDeviceNames() const
{
    juce::StringArray names;

    for (const auto& device : backend->getAvailableDevices())
        names.add (device.name);

    return names;
}

juce::String VantorMidiHub::getCurrentDeviceName() const
{
    return currentDeviceName;
}

juce::String VantorMidiHub::selectDevice (const juce::String& name)
{
    if (name == currentDeviceName)
        return {};

    if (name.isEmpty() || name == "None")
    {
        currentDeviceName = {};
        return {};
    }

    for (const auto& device : backend->getAvailableDevices())
    {
        if (device.name == name)
        {
            currentDeviceName = name;
            return {};
        }
    }

    return "MIDI device not found: " + name;
}

void VantorMidiHub::setOpenFilter (const juce::StringArray& names)
{
    if (names == openFilter)
        return;

    openFilter = names;
    resyncOpenDevices();
}

//==============================================================================
void VantorMidiHub::resyncOpenDevices()
{
    const auto available = backend->getAvailableDevices();

    const auto passesFilter = [this] (const juce::String& name)
    {
        return openFilter.isEmpty() || openFilter.contains (name);
    };

    const auto isAvailable = [&available] (const juce::String& identifier)
    {
        return std::any_of (available.begin(), available.end(),
                            [&] (const auto& device) { return device.identifier == identifier; });
    };

    const auto isOpen = [this] (const juce::String& identifier)
    {
        return std::any_of (openInputs.begin(), openInputs.end(),
                            [&] (const auto& input) { return input->getIdentifier() == identifier; });
    };

    // Destroying an input stops and closes it; the survivors keep their order.
    std::erase_if (openInputs, [&] (const auto& input)
    {
        return ! passesFilter (input->getName()) || ! isAvailable (input->getIdentifier());
    });

    for (const auto& device : available)
    {
        if (! passesFilter (device.name) || isOpen (device.identifier))
            continue;

        // A device that fails to open is tried again at the next resynchronisation.
        if (auto input = backend->openDevice (device.identifier, *this))
        {
            input->start();
            openInputs.push_back (std::move (input));
        }
    }
}

void VantorMidiHub::handleDeviceListChanged()
{
    resyncOpenDevices();

    std::shared_lock lock (listenerLock);

    for (auto* listener : listeners)
        listener->midiHubDeviceListChanged();
}

//==============================================================================
void VantorMidiHub::handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message)
{
    appendToLog (message);
    notifyListeners (source != nullptr ? source->getName() : juce::String(), message);
}

void VantorMidiHub::deliverMessage (const juce::String& deviceName, const juce::MidiMessage& message)
{
    appendToLog (message);
    notifyListeners (deviceName, message);
}

void VantorMidiHub::notifyListeners (const juce::String& deviceName, const juce::MidiMessage& message)
{
    std::shared_lock lock (listenerLock);

    for (auto* listener : listeners)
        listener->midiHubMessageReceived (deviceName, message);
}
