#pragma once

#include "VantorValue.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

/** The requests that the host application sends to the extension, one virtual per request.

    The extension implements this (its service endpoint); the host application calls it through
    a proxy. Every request but pushAudioInput carries a reply callback, which the receiver
    invokes exactly once, from any thread and at any later time. The wire names are in
    VantorHostEngineXPC::Names.

    On the exporting side every method is called on the connection's delivery thread, one at a
    time. On a proxy, every method may be called from any thread and returns at once; a request
    that cannot be delivered goes to the proxy's error handler instead of its reply.
*/
class VantorHostEngineXPC
{
public:
    using Reply = std::function<void()>;
    using ErrorTextReply = std::function<void (std::optional<std::string> error)>;   // nothing on success
    using InventoryReply = std::function<void (VantorValue::Map inventory)>;
    using ParametersReply = std::function<void (VantorValue::Array parameters)>;
    using StateReply = std::function<void (std::optional<VantorValue::Bytes> state)>;
    using AppliedReply = std::function<void (bool applied)>;
    /** A map with "value" and "valueText" (ParameterKeys) on success, or "error" alone. */
    using ParameterSetReply = std::function<void (VantorValue::Map result)>;

    virtual ~VantorHostEngineXPC() = default;

    virtual void bootWithReply (Reply reply) = 0;
    virtual void loadPluginWithPath (std::string path, Reply reply) = 0;
    virtual void unloadPluginWithReply (Reply reply) = 0;
    virtual void selectInputDevice (std::string name, ErrorTextReply reply) = 0;
    virtual void selectOutputDevice (std::string name, ErrorTextReply reply) = 0;
    virtual void selectInputPair (std::int64_t pairIndex, Reply reply) = 0;
    virtual void selectOutputPair (std::int64_t pairIndex, Reply reply) = 0;
    virtual void setMasterGain (float gain, Reply reply) = 0;
    virtual void setMuted (bool muted, Reply reply) = 0;
    virtual void setInputMonitoring (bool enabled, Reply reply) = 0;

    /** One-way: a remote audio frame (see VantorRemoteAudioFrame) and its sample rate. */
    virtual void pushAudioInput (VantorValue::Bytes frames, double sampleRate) = 0;

    virtual void setMidiInputDevices (std::vector<std::string> deviceNames, Reply reply) = 0;
    virtual void resizeEditorWithWidth (double width, double height, Reply reply) = 0;

    /** The device inventory (VantorDeviceInventory keys); empty when the engine is not booted. */
    virtual void fetchDeviceInventoryWithReply (InventoryReply reply) = 0;

    /** The parameter entries, maps with "name", "value" and "valueText". */
    virtual void fetchParametersWithReply (ParametersReply reply) = 0;

    virtual void capturePluginStateWithReply (StateReply reply) = 0;
    virtual void applyPluginState (VantorValue::Bytes state, AppliedReply reply) = 0;

    /** An addition to the seventeen requests: how the engine runs, a map with StatsKeys (an
        empty map when the engine is not booted). An extension that does not know it refuses
        it as an unknown message; this default answers an empty map. */
    virtual void fetchEngineStatsWithReply (InventoryReply reply) { if (reply) reply ({}); }

    /** An addition for streaming hosts: a block of memory shared with the extension that
        pushed audio can go through instead of pushAudioInput, so that a stream does not wake
        the extension once per push (VantorHostSession uses it by itself). A map with
        SharedInputKeys, or with "error". An extension that does not know it refuses it as an
        unknown message; this default answers that it has none. */
    virtual void openSharedAudioInputWithReply (InventoryReply reply)
    {
        if (reply) reply ({ { SharedInputKeys::error, VantorValue (std::string ("no shared input")) } });
    }

    /** Additions for hosts that change parameters and presets. An extension that does not
        know them refuses them as unknown messages; these defaults answer as an extension
        without a plug-in would. */

    /** Sets a parameter by its index in fetchParameters' order to a normalised value (0..1,
        clamped); the reply carries the value the plug-in took and its text. */
    virtual void setPluginParameterAtIndex (std::int64_t, double, ParameterSetReply reply)
    {
        if (reply) reply ({ { ParameterKeys::error, VantorValue (std::string ("no plug-in is loaded")) } });
    }

    /** The normalised value at which a parameter shows a text ("-6dB", "440 Hz", a choice's
        name), found without changing anything; a map as above, or "error". */
    virtual void findPluginParameterValueAtIndex (std::int64_t, std::string, ParameterSetReply reply)
    {
        if (reply) reply ({ { ParameterKeys::error, VantorValue (std::string ("no plug-in is loaded")) } });
    }

        /** From now on this connection receives pluginParameterChangedAtIndex:value:. A connection
        whose first request this is only watches: the four notifications stay with the
        connection that held them before it. */
    virtual void subscribeToParameterChangesWithReply (Reply reply) { if (reply) reply(); }

    /** The plug-in's presets: maps with "name" (and "uri" for LV2), in the plug-in's order. */
    virtual void fetchPluginPresetsWithReply (ParametersReply reply) { if (reply) reply ({}); }

    /** Loads the preset of that name; none on success, else the error. */
    virtual void loadPluginPresetWithName (std::string, ErrorTextReply reply) { if (reply) reply (std::string ("no plug-in is loaded")); }

    /** The keys of a parameter entry, of setPluginParameterAtIndex's reply and of a preset. */
    struct ParameterKeys
    {
        static constexpr const char* name = "name";
        static constexpr const char* value = "value";
        static constexpr const char* valueText = "valueText";
        static constexpr const char* error = "error";
        static constexpr const char* uri = "uri";
    };

    /** The entries of the engine-stats map. */
    struct StatsKeys
    {
        static constexpr const char* dspLoad = "dspLoad";                          // float64, average share of a block's time
        static constexpr const char* dspLoadPeak = "dspLoadPeak";                  // float64, largest since the last fetch
        static constexpr const char* xruns = "xruns";                              // integer, counted by the audio device
        static constexpr const char* pluginLatencySamples = "pluginLatencySamples"; // integer
        static constexpr const char* remoteInputWaiting = "remoteInputWaiting";    // integer, samples waiting to play
        static constexpr const char* remoteInputDropped = "remoteInputDropped";    // integer, cut by the delay bound since boot
        static constexpr const char* remoteInputPadded = "remoteInputPadded";      // integer, silence for missing input since boot
        static constexpr const char* blocksProcessed = "blocksProcessed";          // integer, audio device blocks since it opened
        static constexpr const char* sampleRate = "sampleRate";                    // float64
        static constexpr const char* blockSize = "blockSize";                      // integer
        static constexpr const char* deviceRunning = "deviceRunning";              // boolean
        static constexpr const char* outputMuted = "outputMuted";                  // boolean
        static constexpr const char* outputNonFiniteSamples = "outputNonFiniteSamples"; // integer, replaced with silence since boot
        static constexpr const char* outputLimitedSamples = "outputLimitedSamples";     // integer, held at the ceiling since boot
    };

    /** The entries of openSharedAudioInputWithReply's map. The block is a descriptor of the
        extension's process (the connection's peer), opened through /proc. */
    struct SharedInputKeys
    {
        static constexpr const char* descriptor = "descriptor";   // integer
        static constexpr const char* capacity = "capacity";       // integer, frames per channel
        static constexpr const char* token0 = "token0";           // integer, the block's token (its bits)
        static constexpr const char* token1 = "token1";           // integer
        static constexpr const char* error = "error";             // string, instead of the others
    };

    /** The message names on the connection. */
    struct Names
    {
        static constexpr const char* boot = "bootWithReply:";
        static constexpr const char* loadPlugin = "loadPluginWithPath:reply:";
        static constexpr const char* unloadPlugin = "unloadPluginWithReply:";
        static constexpr const char* selectInputDevice = "selectInputDevice:reply:";
        static constexpr const char* selectOutputDevice = "selectOutputDevice:reply:";
        static constexpr const char* selectInputPair = "selectInputPair:reply:";
        static constexpr const char* selectOutputPair = "selectOutputPair:reply:";
        static constexpr const char* setMasterGain = "setMasterGain:reply:";
        static constexpr const char* setMuted = "setMuted:reply:";
        static constexpr const char* setInputMonitoring = "setInputMonitoring:reply:";
        static constexpr const char* pushAudioInput = "pushAudioInput:sampleRate:";
        static constexpr const char* setMidiInputDevices = "setMidiInputDevices:reply:";
        static constexpr const char* resizeEditor = "resizeEditorWithWidth:height:reply:";
        static constexpr const char* fetchDeviceInventory = "fetchDeviceInventoryWithReply:";
        static constexpr const char* fetchParameters = "fetchParametersWithReply:";
        static constexpr const char* capturePluginState = "capturePluginStateWithReply:";
        static constexpr const char* applyPluginState = "applyPluginState:reply:";
        static constexpr const char* fetchEngineStats = "fetchEngineStatsWithReply:";
        static constexpr const char* setPluginParameter = "setPluginParameterAtIndex:value:reply:";
        static constexpr const char* findPluginParameterValue = "findPluginParameterValueAtIndex:text:reply:";
        static constexpr const char* subscribeToParameterChanges = "subscribeToParameterChangesWithReply:";
        static constexpr const char* fetchPluginPresets = "fetchPluginPresetsWithReply:";
        static constexpr const char* loadPluginPreset = "loadPluginPresetWithName:reply:";
        static constexpr const char* openSharedAudioInput = "openSharedAudioInputWithReply:";
    };
};
