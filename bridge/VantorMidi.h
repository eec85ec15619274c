#pragma once

#include "VantorMidiHub.h"
#include "VantorValue.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/** The hub's listener on behalf of the MIDI facade: passes device-list changes on and ignores
    messages (the engine forwards those to the plug-in itself). */
class VTMidiBridgeListener : public VantorMidiHub::Listener
{
public:
    ~VTMidiBridgeListener() override = default;

    void midiHubMessageReceived (const juce::String&, const juce::MidiMessage&) override {}
    void midiHubDeviceListChanged() override;

    std::function<void()> deviceListCallback;
};

//==============================================================================
/** Owns the process's one MIDI hub and offers it in plain values: the MIDI inputs, the
    current device, the open filter, the activity log and a device-list notification.

    The engine state object makes it first at boot and hands it to the host facade, which
    builds the audio engine on its hub. Message thread, except where a method says otherwise.
*/
class VantorMidi : public std::enable_shared_from_this<VantorMidi>
{
public:
    /** A log entry's keys. */
    struct LogKeys
    {
        static constexpr const char* timestamp = "timestamp";
        static constexpr const char* text = "text";
    };

    /** The facade on a hub over the system's MIDI inputs; every input is open on return. */
    static std::shared_ptr<VantorMidi> init();

    /** The facade on a given hub (tests give one with fake devices; no device can exist on a
        machine without a sound card). */
    static std::shared_ptr<VantorMidi> initWithHub (std::unique_ptr<VantorMidiHub> hub);

    ~VantorMidi();

    /** "None" first, then the hub's devices in its order. */
    std::vector<std::string> inputDeviceNames() const;

    /** None when no device is chosen. */
    std::optional<std::string> currentInputDeviceName() const;

    /** None or "None" clears the choice. Returns none on success, else the hub's error text. */
    std::optional<std::string> selectInputDevice (const std::optional<std::string>& name);

    void setOpenFilter (const std::vector<std::string>& names);

    /** Oldest first, each a map with "timestamp" (double, seconds) and "text". Any thread. */
    VantorValue::Array logEntries() const;
    void clearLog();

    /** Lent to the caller, which must not outlive the facade. */
    VantorMidiHub& hub() noexcept { return *_hub; }

    /** Called inside the hub's notification (its listener lock held shared: the handler must
        not add or remove hub listeners), after the hub has reopened its inputs. */
    const std::function<void()>& deviceListChangedHandler() const noexcept { return _deviceListChangedHandler; }
    void setDeviceListChangedHandler (std::function<void()> handler);

    /** Use init or initWithHub. */
    explicit VantorMidi (std::unique_ptr<VantorMidiHub> hub);

private:
    void registerWithHub();

    std::unique_ptr<VantorMidiHub> _hub;
    VTMidiBridgeListener _bridgeListener;
    std::function<void()> _deviceListChangedHandler;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VantorMidi)
};
