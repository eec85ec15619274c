/*
 * Stands in for the device layer under VantorMidiHub, so tests can plug, unplug and play devices
 * that are mere list entries. A backend opens inputs for the hub, and send() delivers to the
 * started ones on the calling thread. Backend and inputs share one FakeMidiSystem, whose lock
 * guards the device list, the open inputs and the log of open, start, stop and close events.
 */
#include "FakeMidiDevices.h"

#include <algorithm>

class FakeMidiSystem::Input final : public VantorMidiHub::DeviceBackend::Input
{
public:
    Input (std::shared_ptr<FakeMidiSystem> owner, juce::MidiDeviceInfo deviceInfo, VantorMidiHub& target)
        : system (std::move (owner)), info (std::move (deviceInfo)), hub (target) {}

    ~Input() override
    {
        // Like a real device: once closed, no callback is running or will run.
        std::lock_guard guard (system->lock);
        // The system holds bare pointers to its inputs, so this one must leave the list before it
        // dies, or send() would follow a dangling pointer.
        std::erase (system->liveInputs, this);
        system->eventLog.push_back ("close " + info.identifier.toStdString());
    }

    void start() override
    {
        std::lock_guard guard (system->lock);
        started = true;
        system->eventLog.push_back ("start " + info.identifier.toStdString());
    }

    void stop() override
    {
        std::lock_guard guard (system->lock);
        // A stopped input stays in the list and can be started again; send() just skips it.
        started = false;
        system->eventLog.push_back ("stop " + info.identifier.toStdString());
    }

    juce::String getName() const override       { return info.name; }
    juce::String getIdentifier() const override { return info.identifier; }

    // Shared ownership keeps the lock alive until the destructor has released it, even if the test
    // has let go of the system.
    std::shared_ptr<FakeMidiSystem> system;
    juce::MidiDeviceInfo info;
    // Held by reference, so the hub must outlive the input.
    VantorMidiHub& hub;
    bool started = false; // guarded by system->lock
};

class FakeMidiSystem::Backend final : public VantorMidiHub::DeviceBackend
{
public:
    explicit Backend (std::shared_ptr<FakeMidiSystem> owner) : system (std::move (owner)) {}

    juce::Array<juce::MidiDeviceInfo> getAvailableDevices() override
    {
        std::lock_guard guard (system->lock);
        return system->devices;
    }

    std::unique_ptr<VantorMidiHub::DeviceBackend::Input> openDevice (const juce::String& identifier,
                                                                     VantorMidiHub& hub) override
    {
        std::lock_guard guard (system->lock);
        // Recorded before the checks, so openCount() includes attempts that fail.
        system->openRequests.push_back (identifier.toStdString());

        // Tested before the lookup, so a device can be listed and still refuse to open.
        if (system->failingIdentifiers.contains (identifier))
            return nullptr;

        for (const auto& device : system->devices)
        {
            if (device.identifier == identifier)
            {
                auto input = std::make_unique<FakeMidiSystem::Input> (system, device, hub);
                // The caller owns the input; the system only watches it until its destructor runs.
                system->liveInputs.push_back (input.get());
                system->eventLog.push_back ("open " + identifier.toStdString());
                return input;
            }
        }

        return nullptr;
    }

private:
    std::shared_ptr<FakeMidiSystem> system;
};

std::unique_ptr<VantorMidiHub::DeviceBackend> FakeMidiSystem::makeBackend()
{
    // shared_from_this() needs the system to be owned by a shared_ptr already, and throws
    // std::bad_weak_ptr otherwise.
    return std::make_unique<Backend> (shared_from_this());
}

void FakeMidiSystem::setDevices (const juce::Array<juce::MidiDeviceInfo>& newDevices)
{
    std::lock_guard guard (lock);
    devices = newDevices;
}

void FakeMidiSystem::addDevice (const juce::String& name, const juce::String& identifier)
{
    std::lock_guard guard (lock);
    devices.add ({ name, identifier });
}

void FakeMidiSystem::removeDevice (const juce::String& identifier)
{
    std::lock_guard guard (lock);
    // Only the list changes: an input already open on the device stays live and still receives
    // from send() until it is closed.
    devices.removeIf ([&] (const auto& d) { return d.identifier == identifier; });
}

void FakeMidiSystem::setOpenFails (const juce::String& identifier, bool fails)
{
    std::lock_guard guard (lock);

    if (fails)
        failingIdentifiers.addIfNotAlreadyThere (identifier);
    else
        failingIdentifiers.removeString (identifier);
}

std::vector<std::string> FakeMidiSystem::startedInputs() const
{
    std::lock_guard guard (lock);
    std::vector<std::string> result;

    // The result follows the order of opening, and a device opened and started twice appears
    // twice.
    for (auto* input : liveInputs)
        if (input->started)
            result.push_back (input->info.identifier.toStdString());

    return result;
}

int FakeMidiSystem::openCount (const juce::String& identifier) const
{
    std::lock_guard guard (lock);
    return static_cast<int> (std::count (openRequests.begin(), openRequests.end(), identifier.toStdString()));
}

int FakeMidiSystem::send (const juce::String& identifier, const juce::MidiMessage& message)
{
    // Held while delivering, so an input cannot be closed in the middle of a callback.
    std::lock_guard guard (lock);
    int delivered = 0;

    for (auto* input : liveInputs)
    {
        if (input->started && input->info.identifier == identifier)
        {
            // The hub gets the device's name, not its identifier, and the message with its time
            // stamp unchanged.
            input->hub.deliverMessage (input->info.name, message);
            ++delivered;
        }
    }

    // 0 means that no started input has this identifier; two started inputs on one device give 2.
    return delivered;
}

std::vector<std::string> FakeMidiSystem::events() const
{
    std::lock_guard guard (lock);
    return eventLog;
}

void FakeMidiSystem::clearEvents()
{
    std::lock_guard guard (lock);
    // Only the log is emptied; open inputs and the counts behind openCount() stay.
    eventLog.clear();
}
