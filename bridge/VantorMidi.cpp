/*
 * Puts a plain-value face on the MIDI hub: text going out is sanitised into std::string, and names
 * coming in are read as UTF-8. A device-list change runs from the hub through the bridge listener
 * to the handler set here. The listener is registered once the facade is held by a shared_ptr and
 * leaves the hub before the hub is destroyed.
 */
#include "VantorMidi.h"

#include "VantorBridgeText.h"

void VTMidiBridgeListener::midiHubDeviceListChanged()
{
    if (deviceListCallback)
        deviceListCallback();
}

//==============================================================================
VantorMidi::VantorMidi (std::unique_ptr<VantorMidiHub> hub) : _hub (std::move (hub)) {}

std::shared_ptr<VantorMidi> VantorMidi::init()
{
    return initWithHub (std::make_unique<VantorMidiHub>());
}

std::shared_ptr<VantorMidi> VantorMidi::initWithHub (std::unique_ptr<VantorMidiHub> hub)
{
    jassert (hub != nullptr);
    auto midi = std::make_shared<VantorMidi> (std::move (hub));
    midi->registerWithHub();
    return midi;
}

// A step of its own because weak_from_this() is still empty inside the constructor; initWithHub
// calls it once make_shared has finished.
void VantorMidi::registerWithHub()
{
    std::weak_ptr<VantorMidi> weakSelf = weak_from_this();
    // A strong pointer here would make the facade own itself through its listener member, and its
    // destructor would never run.
    _bridgeListener.deviceListCallback = [weakSelf]
    {
        if (auto self = weakSelf.lock())
            if (self->_deviceListChangedHandler)
                self->_deviceListChangedHandler();
    };
    _hub->addListener (&_bridgeListener);
}

VantorMidi::~VantorMidi()
{
    // The listener is declared after the hub and would by default be destroyed before it, so it is
    // unregistered and the hub released by hand.
    _hub->removeListener (&_bridgeListener);
    _hub.reset();
    _deviceListChangedHandler = nullptr;
}

std::vector<std::string> VantorMidi::inputDeviceNames() const
{
    // The list is never empty: two devices give three names, and a device's position in the hub is
    // one less than here.
    std::vector<std::string> names { "None" };

    for (const auto& name : _hub->getDeviceNames())
        names.push_back (VantorBridgeText::sanitise (name));

    return names;
}

std::optional<std::string> VantorMidi::currentInputDeviceName() const
{
    const auto name = _hub->getCurrentDeviceName();

    if (name.isEmpty())
        return std::nullopt;

    return VantorBridgeText::sanitise (name);
}

std::optional<std::string> VantorMidi::selectInputDevice (const std::optional<std::string>& name)
{
    // No name is sent to the hub as "None", the same text that heads inputDeviceNames().
    const auto error = _hub->selectDevice (juce::String::fromUTF8 (name.value_or ("None").c_str()));

    if (error.isEmpty())
        return std::nullopt;

    return VantorBridgeText::sanitise (error);
}

void VantorMidi::setOpenFilter (const std::vector<std::string>& names)
{
    juce::StringArray filter;

    for (const auto& name : names)
        filter.add (juce::String::fromUTF8 (name.c_str()));

    _hub->setOpenFilter (filter);
}

VantorValue::Array VantorMidi::logEntries() const
{
    VantorValue::Array entries;

    for (const auto& entry : _hub->getLog())
        entries.push_back (VantorValue::Map { { LogKeys::timestamp, entry.timestamp },
                                              { LogKeys::text, VantorBridgeText::sanitise (entry.text) } });

    return entries;
}

void VantorMidi::clearLog()
{
    _hub->clearLog();
}

void VantorMidi::setDeviceListChangedHandler (std::function<void()> handler)
{
    _deviceListChangedHandler = std::move (handler);
}
