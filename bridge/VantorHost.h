#pragma once

#include "VTPluginEditorView.h"
#include "VantorAudioGraph.h"
#include "VantorMidi.h"
#include "VantorSize.h"
#include "VantorValue.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class VantorSharedInputBlock;

/** The one object through which the extension service drives the audio engine, in plain
    values: devices, pairs, gain, mute, monitoring, MIDI inputs, pushed audio, plug-in loads
    (only the newest reaches its caller), the loaded plug-in's editor view, parameters and
    state. Passes two notifications upwards: the audio device list changed, and the editor
    changed its size.

    Every method runs on the message thread except pushRemoteAudioInput (one pushing thread
    at a time). Texts that leave the facade are valid UTF-8 of bounded length, whatever the
    plug-in or device said.
*/
class VantorHost : public std::enable_shared_from_this<VantorHost>
{
public:
    /** (editor view or none, name or none, error or none): (view?, name, none) on success,
        (none, none, error) on failure. */
    using LoadCompletion = std::function<void (std::shared_ptr<VTPluginEditorView> view,
                                               std::optional<std::string> name,
                                               std::optional<std::string> error)>;

    /** A parameter entry's keys. */
    struct ParameterKeys
    {
        static constexpr const char* name = "name";
        static constexpr const char* value = "value";
        static constexpr const char* valueText = "valueText";
    };

    static constexpr int parameterNameLength = 256;
    static constexpr int parameterValueTextLength = 16;
    static constexpr juce::uint32 pendingLoadsTimeoutMs = 5000;

    /** Whether a load names its plug-in by URI (an LV2 plug-in's identity) rather than by path. */
    static bool namesAPluginUri (const std::string& pathOrUri);

    /** Builds the engine on the MIDI facade's hub (kept for the facade's life). */
    static std::shared_ptr<VantorHost> initWithMidi (std::shared_ptr<VantorMidi> midi, bool enableInputAtBoot);
    /** As initWithMidi followed by enableRemoteAudioInput, but the devices are opened once:
        the remote input and the default output. */
    static std::shared_ptr<VantorHost> initWithMidiOnRemoteInput (std::shared_ptr<VantorMidi> midi);

    /** shutdown, then the rest. */
    ~VantorHost();

    /** Unloads, waits for pending loads (at most 5 s) and destroys the engine. Once only. */
    void shutdown();

    /** Runs the message loop until every pending load has reached its completion step, for at
        most 5 s; then logs what is still pending. */
    void waitForPendingLoads();

    //==============================================================================
    std::vector<std::string> inputDeviceNames();
    std::vector<std::string> outputDeviceNames();
    std::string currentInputDeviceName() const;
    std::string currentOutputDeviceName() const;
    /** None on success, else the engine's error text. */
    std::optional<std::string> selectInputDevice (const std::string& name);
    std::optional<std::string> selectOutputDevice (const std::string& name);

    void enableRemoteAudioInput();

    /** Splits one remote audio frame (interleaved stereo floats) and hands it to the engine.
        Blobs under 8 bytes, and pushes after shutdown, are ignored. The pushing thread only:
        pushes must not overlap. Allocates only when a push is longer than any before; of a
        push longer than the remote input ring only its last ring-full is split and played,
        so the scratch never holds more than the ring. */
    void pushRemoteAudioInput (const std::uint8_t* bytes, std::size_t numBytes, double sampleRate);
    void pushRemoteAudioInput (const VantorValue::Bytes& blob, double sampleRate)
    {
        pushRemoteAudioInput (blob.data(), blob.size(), sampleRate);
    }

    /** A new block shared with the host application, from now on emptied into the remote
        input by the audio thread (a block opened before is no longer read). Any thread, one
        at a time with shutdown excluded as for pushRemoteAudioInput. Null with the reason in
        error when the engine takes no pushed audio or the block cannot be made. */
    std::shared_ptr<VantorSharedInputBlock> openSharedAudioInput (std::string& error);

    /** Frames the pushing scratch has room for now; for tests. The pushing thread only. */
    std::size_t remoteInputScratchFrames() const noexcept { return _remoteInputScratch[0].capacity(); }

    //==============================================================================
    /** Indexes are not checked here: range rules are the engine's. */
    std::int64_t numberOfInputPairs() const;
    std::int64_t selectedInputPair() const;
    std::string nameForInputPairAtIndex (std::int64_t index) const;
    void selectInputPairAtIndex (std::int64_t index);
    std::int64_t numberOfOutputPairs() const;
    std::int64_t selectedOutputPair() const;
    std::string nameForOutputPairAtIndex (std::int64_t index) const;
    void selectOutputPairAtIndex (std::int64_t index);

    void setMidiInputDevices (const std::vector<std::string>& names);
    float masterGain() const;
    void setMasterGain (float gain);
    bool isMuted() const;
    void setMuted (bool muted);
    bool isInputMonitoring() const;
    void setInputMonitoring (bool enabled);

    //==============================================================================
    /** Starts a load; the completion runs later on the message thread, never from inside
        this call, and not at all when a newer load or an unload supersedes it. The old editor
        is torn down at once, except when the same VST3 file is loaded again: then it stays
        until the completion has run. */
    void loadPluginAtPath (const std::string& path, LoadCompletion completion);
    void unloadPlugin();

    std::optional<std::string> loadedPluginName() const { return _loadedPluginName; }
    std::shared_ptr<VTPluginEditorView> pluginEditorView() const { return _editorView; }

    /** Without a display no editor can be made: loads then complete with no view. True after
        construction. */
    void setCreatesEditors (bool shouldCreate) noexcept { _createsEditors = shouldCreate; }
    /** A plug-in with parameters and no editor of its own then gets a plain one of ours. */
    void setCreatesGenericEditors (bool shouldCreate) noexcept { _createsGenericEditors = shouldCreate; }

    void destroyEditor();
    void resizeEditorToWidth (double width, double height);
    bool editorIsResizable() const;
    VantorSize editorMinimumSize() const;
    VantorSize editorMaximumSize() const;

    //==============================================================================
    /** Maps with "name", "value" (float, 0..1) and "valueText", in the plug-in's order;
        empty without a plug-in. */
    VantorValue::Array pluginParameters() const;

    /** Sets the parameter at index (pluginParameters' order) to a normalised value, clamped to
        0..1, as the plug-in's host would (listeners hear it). A map with "value" and
        "valueText" as the plug-in then has them, or "error" alone. */
    VantorValue::Map setPluginParameter (std::int64_t index, double value);

    /** The normalised value at which the parameter shows text: a number with a unit ("-6dB",
        "440 Hz", "2.5kHz") is found among the values it shows, anything else must equal one of
        its value texts. A map as setPluginParameter's, with the text that value shows; nothing
        is changed. */
    VantorValue::Map findPluginParameterValue (std::int64_t index, const std::string& text) const;

    /** Maps with "name" (and "uri" for LV2): an LV2 plug-in's presets, a VST3 plug-in's
        factory programs; empty without a plug-in. */
    VantorValue::Array pluginPresets();
    /** None once loaded, else why not. */
    std::optional<std::string> loadPluginPreset (const std::string& name);

    /** Called on the message thread when the plug-in or its editor moved a parameter: at most
        30 times a second per parameter, with its latest normalised value. Checks for changes
        only while a handler is set and a plug-in is loaded. */
    void setParameterChangedHandler (std::function<void (int index, float value)> handler);

        /** The engine's figures as the engine-stats reply carries them (VantorHostEngineXPC). */
    VantorValue::Map engineStats() const;
    /** The plug-in's own bytes; none without a plug-in or when it writes nothing. */
    std::optional<VantorValue::Bytes> capturePluginState() const;
    /** True when the bytes were handed to the plug-in (not that it accepted them); false
        without a plug-in and for an empty blob. */
    bool applyPluginState (const VantorValue::Bytes& blob);

    //==============================================================================
    /** Run on the message thread from a posted task, never inside the engine's own
        notification. */
    const std::function<void()>& deviceListChangedHandler() const noexcept { return _deviceListChangedHandler; }
    void setDeviceListChangedHandler (std::function<void()> handler);

    /** Run on the message thread, inside the editor's resize. */
    const std::function<void()>& editorSizeChangedHandler() const noexcept { return _editorSizeChangedHandler; }
    void setEditorSizeChangedHandler (std::function<void()> handler);

    //==============================================================================
    /** For tests and diagnostics. */
    std::uint64_t pendingLoadCount() const noexcept { return _pendingLoads; }
    VantorAudioGraph* engine() const noexcept { return _graph.get(); }

    /** Use initWithMidi. */
    explicit VantorHost (std::shared_ptr<VantorMidi> midi);

private:
    class ParameterWatch;
    static std::shared_ptr<VantorHost> create (std::shared_ptr<VantorMidi> midi, VantorAudioGraph::InputAtBoot input);
    void watchParameters (juce::AudioPluginInstance*);

        void completeLoad (std::uint64_t generation, const LoadCompletion& completion,
                       juce::AudioPluginInstance* instance, const std::string& error,
                       const std::optional<std::string>& name);
    bool reloadsTheEditedPlugin (const juce::String& path) const;
    void retireEditorAndPlugin();
    void releaseRetired();
    /** Tears an editor down and takes it out of whatever shows it; the view is let go. */
    static void tearDown (std::shared_ptr<VTPluginEditorView>& view);

    std::shared_ptr<VantorMidi> _midi;
    std::unique_ptr<VantorAudioGraph> _graph;
    std::shared_ptr<VTPluginEditorView> _editorView;
    /** The editor and instance of a plug-in being loaded again, kept until the new one is up
        (see retireEditorAndPlugin). */
    std::shared_ptr<VTPluginEditorView> _retiredEditorView;
    juce::AudioProcessorGraph::Node::Ptr _retiredPlugin;
    std::optional<std::string> _loadedPluginName;
    std::uint64_t _loadGeneration = 0;
    std::uint64_t _pendingLoads = 0;
    std::function<void()> _deviceListChangedHandler;
    std::function<void()> _editorSizeChangedHandler;
    std::array<std::vector<float>, 2> _remoteInputScratch;
    std::function<void (int, float)> _parameterChangedHandler;
    std::unique_ptr<ParameterWatch> _parameterWatch;
        bool _createsEditors = true;
    bool _createsGenericEditors = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VantorHost)
};
