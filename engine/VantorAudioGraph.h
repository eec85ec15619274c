#pragma once

#include "VantorMidiHub.h"
#include "VantorPluginScanThreads.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <atomic>
#include <functional>
#include <memory>

class VantorRemoteInputDeviceType;

class VantorSharedInputBlock;

/** The audio engine: the device manager, a processing graph with four fixed node slots
    (audio input, audio output, MIDI input, hosted plug-in), the player that renders the graph
    and the output fader between the device and the player.

    Owned by the host facade. Every operation runs on the message thread, except
    pushRemoteAudioInput (the thread that receives pushed audio) and midiHubMessageReceived
    (the MIDI input thread). The hub passed in is not owned and must outlive the engine.
*/
class VantorAudioGraph : private juce::AudioIODeviceType::Listener,
                         private VantorMidiHub::Listener
{
public:
    static const juce::AudioProcessorGraph::NodeID pluginNodeId;
    static const juce::AudioProcessorGraph::NodeID audioOutputNodeId;
    static const juce::AudioProcessorGraph::NodeID audioInputNodeId;
    static const juce::AudioProcessorGraph::NodeID midiInputNodeId;

    /** Called on the message thread after the list of audio devices changed. */
    std::function<void()> onDeviceListChanged;

    /** What input is opened at construction: none, the default input device, or the remote
        input (as useRemoteAudioInput would switch to, without opening the output twice). */
    enum class InputAtBoot { disabled, enabled, remote };

    /** Opens the default devices (with two input channels only if the input is enabled),
        builds the graph and starts audio. Failing devices leave a working engine without a
        device; while no output device is open the engine rescans the device types once a
        second and, until devices are chosen on request, opens the first output that appears
        (with the remote input once switched to it). */
    VantorAudioGraph (VantorMidiHub& hub, InputAtBoot inputAtBoot);
    ~VantorAudioGraph() override;

    //==============================================================================
    // Routing

    /** Re-reads the open device, rebuilds the input node, the play configuration and the
        connections. Call after every device change. */
    void reconfigureGraph();

    /** Replaces every connection with the routing the current state asks for. */
    void rebuildConnections();

    //==============================================================================
    // Fader and monitoring

    /** Clamped to 0..1; the output follows with a 10 ms one-pole fade. */
    void setMasterGain (float gain);
    /** Muting fades to silence; the graph keeps running. */
    void setOutputMuted (bool muted);
    /** Monitoring off removes every input route; the plug-in still sounds from MIDI. */
    void setInputMonitoring (bool enabled);

    float getMasterGain() const noexcept          { return masterGain; }
    bool isOutputMuted() const noexcept           { return outputMuted; }
    bool isInputMonitoring() const noexcept       { return inputMonitoring; }
    juce::AudioPluginInstance* getPlugin() const noexcept { return plugin; }
    /** The loaded plug-in's node, or null; holding it keeps the instance alive after an unload. */
    juce::AudioProcessorGraph::Node::Ptr getPluginNode() const { return pluginLoaded ? graph.getNodeForId (pluginNodeId) : nullptr; }
    /** The output stage's counts (see FaderCallback). Any thread. */
    juce::uint64 getNumNonFiniteOutputSamples() const noexcept { return fader.getNumNonFiniteSamples(); }
    juce::uint64 getNumLimitedOutputSamples() const noexcept   { return fader.getNumLimitedSamples(); }
    /** The fader's tally of device blocks (see FaderCallback::getBlockTally). */
    std::shared_ptr<const std::atomic<juce::uint64>> getBlockTally() const noexcept { return fader.getBlockTally(); }

    /** How the engine runs, for the host application. Message thread. */
    struct Figures
    {
        double dspLoad = 0, dspLoadPeak = 0;   // share of a block's time: average, largest since the last call
        int xruns = 0, pluginLatencySamples = 0, blockSize = 0;
        double sampleRate = 0;
        std::int64_t blocksProcessed = 0;
        std::int64_t remoteInputWaiting = 0, remoteInputDropped = 0, remoteInputPadded = 0;
        bool deviceRunning = false;
    };
    /** The peak restarts from each call that takes it (the host application's); a watch that
        only looks leaves it. */
    Figures getFigures (bool takePeak = true);
    int getInputPair() const noexcept             { return inputPair; }
    int getOutputPair() const noexcept            { return outputPair; }

    //==============================================================================
    // Plug-in loading

    /** Called once with the new instance (owned by the graph) and an empty text, or with null
        and an error text. Never called once the engine is destroyed. */
    using LoadCompletion = std::function<void (juce::AudioPluginInstance*, const juce::String&)>;

    /** Replaces the loaded plug-in with the first plug-in found at path. */
    void loadPlugin (const juce::String& path, LoadCompletion completion);
    /** Removes the plug-in (destroying it) and supersedes every load in flight. */
    void unloadPlugin();
    /** Scan threads that have not yet returned; for diagnostics and tests. */
    int getNumScansRunning() const                { return scanThreads.getNumRunning(); }

    //==============================================================================
    // Devices, pairs and MIDI inputs

    juce::StringArray getInputDeviceNames();
    juce::StringArray getOutputDeviceNames();
    juce::String getCurrentInputDeviceName() const;
    juce::String getCurrentOutputDeviceName() const;

    /** Opens the setup's devices with all their channels. Returns the device manager's error
        text, empty on success. The graph follows whatever device ends up open. */
    juce::String applyDeviceSetup (juce::AudioDeviceManager::AudioDeviceSetup setup);
    /** An empty name closes the input. Ignored (empty result) once on the remote input. */
    juce::String setInputDevice (const juce::String& name);
    juce::String setOutputDevice (const juce::String& name);

    int getNumInputPairs() const;
    int getNumOutputPairs() const;
    /** Out-of-range or unchanged indexes are ignored. */
    void setInputPair (int pairIndex);
    void setOutputPair (int pairIndex);
    /** Pair p covers channels 2p and 2p + 1 and is named "2p+1/2p+2". */
    static juce::String getPairName (int pairIndex);

    /** True while a device-list change is held back for applyDeviceSetup to report once the
        graph follows the device. Any thread; for diagnostics and tests. */
    bool isDeviceListChangePending() const noexcept { return deviceListChangePending; }

    /** The device types are listened to this long after the engine is made. */
    static constexpr int deviceListenerDelayMs = 50;
    /** Whether that listening has begun. Message thread; for diagnostics and tests. */
    bool isListeningToDeviceTypes() const noexcept { return listeningToDeviceTypes; }

    /** Only these devices' messages reach the plug-in; an empty list accepts every device. */
    void setMidiInputDevices (const juce::StringArray& deviceNames);
    juce::StringArray getMidiInputDevices() const;

    //==============================================================================
    // Remote input

    /** Switches, once and for good, to the remote input device type. */
    void useRemoteAudioInput();
    /** Any single pushing thread. Dropped before useRemoteAudioInput. */
    void pushRemoteAudioInput (const float* const* channels, int numSamples, double sampleRate);

    /** Any thread: from now on the audio thread also takes pushed audio from this block (one
        opened before is left). False when the remote input was never switched on. */
    bool attachSharedAudioInput (std::shared_ptr<VantorSharedInputBlock> block);

    //==============================================================================
    /** For diagnostics and tests: the graph and the device manager as they stand. */
    const juce::AudioProcessorGraph& getGraph() const noexcept   { return graph; }
    const juce::AudioProcessorPlayer& getPlayer() const noexcept { return player; }
    juce::AudioDeviceManager& getDeviceManager() noexcept         { return deviceManager; }

    //==============================================================================
    /** The device callback: runs the player, then scales every output channel by a gain that
        follows the target (0 when muted) with a 10 ms one-pole smoother, and last makes the
        output safe to play: a non-finite sample becomes silence and a sample beyond
        +-outputCeiling is held at the ceiling, both counted. Below the ceiling the output is
        exactly the faded signal.
        The I/O callback is wait-free: no lock, no allocation (in this class). */
    class FaderCallback : public juce::AudioIODeviceCallback
    {
    public:
        /** inner is not owned and must outlive the fader. */
        explicit FaderCallback (juce::AudioIODeviceCallback* inner, double initialSampleRate = 44100.0);

        void audioDeviceIOCallbackWithContext (const float* const* inputChannelData,
                                               int numInputChannels,
                                               float* const* outputChannelData,
                                               int numOutputChannels,
                                               int numSamples,
                                               const juce::AudioIODeviceCallbackContext& context) override;
        void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
        void audioDeviceStopped() override;

        /** Message thread. */
        void setMuted (bool shouldBeMuted) noexcept { muted.store (shouldBeMuted); }
        void setGain (float newGain) noexcept       { gain.store (newGain); }

        /** Message thread, after every change of the graph: whether it is now a bare
            pass-through (no plug-in), so that a silent input with no MIDI waiting can only give
            silence. */
        void graphChanged (bool passThrough) noexcept
        {
            passThroughOnly.store (passThrough);
            graphGeneration.fetch_add (1, std::memory_order_release);
        }

        /** The graph takes its new render sequence (and lets the old one, with the nodes it
            held, go) only in a block that runs it: that many blocks run the player after each
            change, and one quiet block in quietBlocksBetweenFullOnes runs it anyway, for a
            change the graph makes later on its own. */
        static constexpr int fullBlocksAfterAChange = 8;
        static constexpr int quietBlocksBetweenFullOnes = 64;

        /** Any thread: MIDI has been queued for the player since its last block. */
        void noteMidiQueued() noexcept { midiQueued.fetch_add (1, std::memory_order_release); }

        /** Every block the device has called the fader for, counted on a tally that outlives
            the engine: a watch on another thread may hold it and read it at any time. */
        std::shared_ptr<const std::atomic<juce::uint64>> getBlockTally() const noexcept { return blockTally; }

        /** Blocks in which the player was not run because nothing could sound. Any thread. */
        juce::uint64 getNumQuietBlocks() const noexcept { return numQuietBlocks.load (std::memory_order_relaxed); }

        /** Audio thread only (or while the device is stopped). */
        float getCurrentGain() const noexcept       { return currentGain; }
        double getSampleRate() const noexcept       { return sampleRate; }

        /** The hard limit of the output, 0 dBFS: the most a device can play. */
        static constexpr float outputCeiling = 1.0f;

        /** Samples replaced with silence, and samples held at the ceiling, since construction.
            Any thread. */
        juce::uint64 getNumNonFiniteSamples() const noexcept  { return numNonFinite.load (std::memory_order_relaxed); }
        juce::uint64 getNumLimitedSamples() const noexcept    { return numLimited.load (std::memory_order_relaxed); }

    private:
        void makeSafe (float* const* outputChannelData, int numOutputChannels, int numSamples) noexcept;
        bool canOnlyBeSilent (const float* const* inputChannelData, int numInputChannels, int numSamples) noexcept;

        std::atomic<juce::uint64> numNonFinite { 0 }, numLimited { 0 }, numQuietBlocks { 0 };
        const std::shared_ptr<std::atomic<juce::uint64>> blockTally = std::make_shared<std::atomic<juce::uint64>> (0);
        std::atomic<bool> passThroughOnly { false };
        std::atomic<juce::uint64> midiQueued { 0 }, graphGeneration { 0 };
        juce::uint64 midiQueuedSeen = 0, graphGenerationSeen = 0;
        int fullBlocksOwed = 0, quietBlocksSinceAFullOne = 0;
        std::atomic<bool> muted { true };
        std::atomic<float> gain { 1.0f };
        float currentGain = 0.0f;
        double sampleRate = 44100.0;
        float fadeStep;   // the smoother's coefficient at sampleRate, worked out once per start
        juce::AudioIODeviceCallback* inner;

        static_assert (std::atomic<bool>::is_always_lock_free);
        static_assert (std::atomic<float>::is_always_lock_free);
        static_assert (std::atomic<juce::uint64>::is_always_lock_free);
    };

private:
    /** Devices are opened with every channel they have, up to this many. */
    static constexpr int maxDeviceChannels = 128;
    /** What the graph and a new plug-in are prepared for while no device is open. */
    static constexpr double fallbackSampleRate = 44100.0;
    static constexpr int fallbackBlockSize = 512;

    void audioDeviceListChanged() override;
    void midiHubMessageReceived (const juce::String& deviceName, const juce::MidiMessage& message) override;

    void postDeviceListChange();
    bool deviceChannelsDifferFromGraph() const;
    /** Whether a device that plays to an output is open. */
    bool hasOutputDevice() const;
    void rescanWhileNoDevice();
    void openDeviceThatAppeared();

    /** Rescans the device types while no output device is open: a JACK server that starts
        after the types were scanned is reported by no type. Message thread. */
    class DeviceWatch : public juce::Timer
    {
    public:
        explicit DeviceWatch (VantorAudioGraph& e) : engine (e) {}
        void timerCallback() override { engine.rescanWhileNoDevice(); }

    private:
        VantorAudioGraph& engine;
    };

    const InputAtBoot inputAtBoot;
    bool applyingDeviceSetup = false;
    bool deviceChosenOnRequest = false;
    std::atomic<bool> deviceListChangePending { false };
    std::shared_ptr<bool> deviceListenerAlive;
    bool listeningToDeviceTypes = false;
    std::shared_ptr<bool> pluginLoadAlive;
    int loadGeneration = 0;
    VantorPluginScanThreads scanThreads;

    VantorMidiHub& midiHub;
    std::atomic<bool> acceptingMidi { false };
    std::atomic<bool> acceptAllMidiInputs { true };
    juce::CriticalSection midiInputLock;
    juce::StringArray midiInputDevices;

    /** A device manager whose JACK type is ours (channels that stay on their ports). */
    class DeviceManager : public juce::AudioDeviceManager
    {
    public:
        void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override;

        /** Put before every other type when the types are made (the remote input at boot). */
        std::unique_ptr<juce::AudioIODeviceType> firstType;
    };

    DeviceManager deviceManager;
    std::atomic<VantorRemoteInputDeviceType*> remoteInputType { nullptr };
    bool usingRemoteInput = false;

    juce::AudioProcessorGraph graph;
    juce::AudioProcessorPlayer player { false };
    FaderCallback fader { &player };
    juce::AudioPluginFormatManager formatManager;

    juce::AudioPluginInstance* plugin = nullptr;
    int inputPair = 0;
    int outputPair = 0;
    float masterGain = 1.0f;
    bool outputMuted = true;
    bool inputMonitoring = true;
    bool pluginLoaded = false;
    bool inputNodeAdded = false;
    bool midiNodeAdded = false;
    int numActiveInputs = 0;
    int numActiveOutputs = 0;
    DeviceWatch deviceWatch { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VantorAudioGraph)
};
