#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

/** Owns every MIDI input the process has open, keeps that set in step with the devices
    present, and forwards each incoming message to its listeners with the device's name.
    Also keeps the MIDI activity log (the last 256 messages as text lines).

    Construction, setOpenFilter, selectDevice, getCurrentDeviceName and the device-list
    callback must all run on one thread (the message thread). Messages arrive on the MIDI
    input thread.
*/
class VantorMidiHub : private juce::MidiInputCallback
{
public:
    /** Receives messages and device-list changes. Both calls have empty defaults. */
    class Listener
    {
    public:
        virtual ~Listener() = default;

        /** Called on the MIDI input thread with the hub's listener lock held shared:
            must not add or remove listeners. */
        virtual void midiHubMessageReceived (const juce::String& deviceName,
                                             const juce::MidiMessage& message)
        {
            juce::ignoreUnused (deviceName, message);
        }

        /** Called on the message thread after the hub has resynchronised its open inputs. */
        virtual void midiHubDeviceListChanged() {}
    };

    /** One line of the MIDI activity log. */
    struct LogEntry
    {
        double timestamp = 0.0; // seconds of the high-resolution counter, not wall-clock
        juce::String text;
    };

    //==============================================================================
    /** Where the hub finds and opens MIDI inputs. The default reaches juce::MidiInput; tests
        give fake devices, since no MIDI device can exist on a machine without a sound card.
        Every call comes from the hub's own thread (the message thread).
    */
    class DeviceBackend
    {
    public:
        /** One open input. Destroying it stops and closes the device. */
        class Input
        {
        public:
            virtual ~Input() = default;
            virtual void start() = 0;
            virtual void stop() = 0;
            virtual juce::String getName() const = 0;
            virtual juce::String getIdentifier() const = 0;
        };

        virtual ~DeviceBackend() = default;

        /** The MIDI inputs available now, in the system's order. */
        virtual juce::Array<juce::MidiDeviceInfo> getAvailableDevices() = 0;

        /** Opens the input with this identifier, or returns null when it cannot be opened.
            Once started, the input delivers each message to the hub (not owned), which
            outlives it: a juce::MidiInput through handleIncomingMidiMessage, any other
            input through deliverMessage with its device name. */
        virtual std::unique_ptr<Input> openDevice (const juce::String& identifier,
                                                   VantorMidiHub& hub) = 0;
    };

    /** How often the list of MIDI inputs is checked for changes. */
    static constexpr int defaultDeviceListCheckIntervalMs = 1000;

    static constexpr int logCapacity = 256;

    //==============================================================================
    /** Opens every available juce::MidiInput (the open filter starts empty) and starts them.
        Message thread. */
    VantorMidiHub();

    /** The same on the given device backend; the device list is checked every
        deviceListCheckIntervalMs on the message thread. */
    explicit VantorMidiHub (std::unique_ptr<DeviceBackend> backend,
                            int deviceListCheckIntervalMs = defaultDeviceListCheckIntervalMs);

    /** Stops and closes every open input. Listeners are not told: each must have removed
        itself before. Message thread. */
    ~VantorMidiHub() override;

    //==============================================================================
    /** Registers a listener (not owned); no duplicate check. Any thread except from inside
        a notification. */
    void addListener (Listener* listener);

    /** Removes every registration of this listener; an unknown pointer changes nothing.
        Any thread except from inside a notification. */
    void removeListener (Listener* listener);

    /** How many registrations there are now (a listener added twice counts twice). Any thread
        except from inside a notification. */
    int getNumListeners() const;

    /** Names of all MIDI inputs available now, open or not, in the system's order.
        Message thread. */
    juce::StringArray getDeviceNames() const;

    /** The chosen device name, empty for none. Informational only. Message thread. */
    juce::String getCurrentDeviceName() const;

    /** Chooses the current device name; opens, closes and filters nothing. "None" or an
        empty name clears it. Returns an error text, empty on success; on failure nothing
        changes. Message thread. */
    juce::String selectDevice (const juce::String& name);

    /** Names of the inputs to open; empty opens every available input. A different filter
        (order counts) resynchronises the open inputs at once. Message thread. */
    void setOpenFilter (const juce::StringArray& names);

    //==============================================================================
    /** The logged messages, oldest first, at most logCapacity. Any thread. */
    std::vector<LogEntry> getLog() const;

    /** Empties the log; the next logged message goes to the first slot. Any thread. */
    void clearLog();

    //==============================================================================
    /** Logs the message, then hands it to every listener with the source's name (empty for
        a null source). MIDI input thread. */
    void handleIncomingMidiMessage (juce::MidiInput* source,
                                    const juce::MidiMessage& message) override;

    /** The same for backend inputs that are not juce::MidiInput objects. MIDI input thread. */
    void deliverMessage (const juce::String& deviceName, const juce::MidiMessage& message);

private:
    class JuceBackend;
    class DeviceListWatcher;

    void resyncOpenDevices();
    void handleDeviceListChanged();
    void appendToLog (const juce::MidiMessage& message);
    void notifyListeners (const juce::String& deviceName, const juce::MidiMessage& message);

    // Declared first so that it outlives every input it opened.
    std::unique_ptr<DeviceBackend> backend;
    // Stands in for a device-list connection; released last among the hub's own state.
    std::unique_ptr<DeviceListWatcher> deviceListWatcher;
    std::vector<std::unique_ptr<DeviceBackend::Input>> openInputs;
    juce::String currentDeviceName;
    juce::StringArray openFilter;
    mutable std::shared_mutex listenerLock;
    std::vector<Listener*> listeners;

    // The MIDI activity log: a ring of logCapacity slots, written on the MIDI input thread.
    juce::CriticalSection logLock;
    std::vector<LogEntry> logEntries;
    int32_t logWriteIndex = 0;
    // Entries since construction or clearLog, saturating at logCapacity; changed under logLock.
    std::atomic<int32_t> logAppendedCount { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VantorMidiHub)
};
