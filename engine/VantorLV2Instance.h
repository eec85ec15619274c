#pragma once

#include "VantorLV2Support.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/options/options.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

class VantorLV2Editor;

/** One LV2 plug-in instance, hosted on lilv.

    Every port is connected before run: audio ports to buffers of their own (main inputs form
    the first input bus, side-chain and further inputs a second one that the graph leaves
    silent), CV inputs to silence and CV outputs to a discard buffer, control ports to values
    the parameters set, atom sequences to buffers that carry MIDI, time position and the
    editor's events. The instance is made once per load; only a new sample rate makes another,
    which takes over the old one's state. The audio thread takes no lock and allocates nothing;
    the worker runs on a service thread woken by a semaphore.
*/
class VantorLV2Instance : public juce::AudioPluginInstance
{
public:
    /** Instantiates the plug-in (message thread). Null with the reason in error on failure. */
    static std::unique_ptr<VantorLV2Instance> create (std::shared_ptr<LilvWorld> world, const LilvPlugin* plugin,
                                                      const juce::PluginDescription& description, double sampleRate,
                                                      int blockSize, juce::String& error);
    ~VantorLV2Instance() override;

    //==============================================================================
    const juce::String getName() const override { return description.name; }
    void fillInPluginDescription (juce::PluginDescription& d) const override { d = description; }
    void prepareToPlay (double sampleRate, int blockSize) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioPluginInstance::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return midiInput != nullptr; }
    bool producesMidi() const override { return false; }
    bool isBusesLayoutSupported (const BusesLayout& layout) const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override;
    void setStateInformation (const void* data, int size) override;

    //==============================================================================
    /** What the instance knows of one port. */
    struct Port
    {
        enum class Kind { audio, cv, control, atom, other };

        uint32_t index = 0;
        Kind kind = Kind::other;
        bool isInput = false;
        std::string symbol;
        juce::String name;

        // Control ports: the range in absolute units (lv2:sampleRate applied) and how to show it.
        float minimum = 0.0f, maximum = 1.0f, defaultValue = 0.0f;
        bool integer = false, toggled = false, enumeration = false, logarithmic = false;
        bool reportsLatency = false;
        bool setByHost = false;             // lv2:freeWheeling: the host's to set, no parameter
        juce::String unit;
        std::vector<std::pair<float, juce::String>> scalePoints;
        bool scalePointsByIndex = false;    // see settleScalePoints
        void settleScalePoints();
        std::atomic<float> value { 0.0f };  // what the host and editor set, and outputs as run left them
        float connected = 0.0f;             // the float the plug-in reads or writes in run
        float savedForState = 0.0f;

        // Audio and CV ports.
        std::vector<float> samples;
        int channel = -1;                   // the processor channel an audio port is fed from or feeds

        // Atom ports.
        std::vector<uint64_t> atoms;        // 64-bit aligned, as atoms must be
        bool supportsMidi = false, supportsTime = false;
        std::unique_ptr<VantorLV2::ByteRing> fromEditor; // inputs: events the editor wrote
        std::unique_ptr<VantorLV2::ByteRing> toEditor;   // outputs: events for the editor

        // A patch:writable property, set through patch:Set messages rather than a port.
        LV2_URID property = 0, propertyType = 0;
        std::atomic<bool> changedByHost { false };

        float toNormalised (float v) const noexcept;
        float fromNormalised (float normalised) const noexcept;
        juce::String textFor (float v) const;
    };

    const std::vector<std::unique_ptr<Port>>& getPorts() const noexcept { return ports; }
    /** The plug-in's patch:writable properties with a numeric range, in declaration order. */
    const std::vector<std::unique_ptr<Port>>& getProperties() const noexcept { return properties; }
    Port* findPort (const char* symbol) const noexcept;

    /** For the editor: its plug-in, the instance's handle and descriptor, and the URID map. */
    const LilvPlugin* getLilvPlugin() const noexcept { return plugin; }
    LilvWorld* getWorld() const noexcept { return world.get(); }
    LilvInstance* getLilvInstance() const noexcept { return instance; }
    /** The rate the plug-in was instantiated at (a new rate makes a new instance). */
    double getInstanceSampleRate() const noexcept { return instanceRate; }
    VantorLV2::UridMap& getUrids() noexcept { return urids; }
    VantorLV2::PluginLog& getLog() noexcept { return *log; }

    /** The editor writes to a port (message thread): a float for a control port, or an atom
        event for an atom input. */
    void writeFromEditor (uint32_t portIndex, uint32_t size, uint32_t protocol, const void* data);
    void setEditorAttached (bool attached) noexcept { editorAttached.store (attached); }

    /** The X11 editor this plug-in offers, if any: its URI, bundle and binary. */
    struct EditorChoice { juce::String uri, type, bundle, binary; bool fixedSize = false; };
    const std::optional<EditorChoice>& getEditorChoice() const noexcept { return editorChoice; }

    /** A preset of this plug-in: from its own bundle, the user's ~/.lv2 or any installed bundle. */
    struct Preset { std::string uri, name; };
    /** Message thread; reads the installed bundles once per instance (a world of their own, so
        a bundle loaded by its path keeps running its own binary). */
    std::vector<Preset> findPresets();
    /** Message thread. An empty result on success, else why not. */
    std::string loadPreset (const std::string& uri);

        /** Instances alive now, in this process (for tests). */
    static int numLiveInstances() noexcept;

private:
    VantorLV2Instance (std::shared_ptr<LilvWorld>, const LilvPlugin*, const juce::PluginDescription&, BusesProperties);

    static BusesProperties busesFor (LilvWorld*, const LilvPlugin*, std::vector<bool>& mainInputs);
    void describePorts (double sampleRate, const std::vector<bool>& mainInputs);
    void describeProperties();
    void writePropertyChanges (LV2_Atom_Sequence*, uint32_t capacity) noexcept;
    void readPropertyChanges (const LV2_Atom_Sequence*) noexcept;
    bool instantiate (double sampleRate, juce::String& error);
    void freeInstance();
    void connectPorts() noexcept;
    void runChunk (juce::AudioBuffer<float>&, int start, int frames, const juce::MidiBuffer&, bool firstChunk) noexcept;
    void writeTimePosition (Port&) noexcept;
    void serviceWake();
    std::string saveStateText();
    void restoreStateText (const std::string& text);

    /** Keeps run from overlapping what the plug-in does not allow alongside it. */
    class ScopedRunPause
    {
    public:
        explicit ScopedRunPause (VantorLV2Instance&);
        ~ScopedRunPause();
    private:
        VantorLV2Instance& owner;
    };

    std::shared_ptr<LilvWorld> world;
    std::shared_ptr<LilvWorld> presetWorld;
    const LilvPlugin* plugin;
    juce::PluginDescription description;
    VantorLV2::UridMap urids;
    std::unique_ptr<VantorLV2::PluginLog> log;
    VantorLV2::ServiceThread service { "vantor-lv2-work" };
    std::unique_ptr<VantorLV2::Worker> worker, restoreWorker;

    std::vector<std::unique_ptr<Port>> ports;
    std::vector<Port*> audioInputs, audioOutputs, controlInputs, controlOutputs, atomInputs, atomOutputs, cvPorts;
    std::vector<std::unique_ptr<Port>> properties;
    Port* midiInput = nullptr;
    Port* controlInput = nullptr;   // where patch messages go
    Port* latencyPort = nullptr;
    std::optional<EditorChoice> editorChoice;

    LilvInstance* instance = nullptr;
    double instanceRate = 0.0;
    int maxBlock = 0;
    bool active = false;
    bool threadSafeRestore = false;
    const LV2_Worker_Interface* workerInterface = nullptr;

    std::atomic<bool> runPaused { false }, inRun { false }, editorAttached { false };
    std::atomic<int> reportedLatency { 0 };
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);

    // Options and features, kept for the instance's life.
    int32_t minBlockOption = 0, maxBlockOption = 0, nominalBlockOption = 0, sequenceSizeOption = 0;
    float sampleRateOption = 0.0f;
    std::vector<LV2_Options_Option> options;
    std::vector<LV2_Feature> featureStore;
    std::vector<const LV2_Feature*> features, restoreFeatures;

    // Time position as last sent.
    bool lastPlaying = false;
    double lastBpm = 0.0;
    int64_t expectedFrame = -1;
    std::vector<uint8_t> forgeBuffer;
    LV2_Atom_Forge forge {};            // initialised once: initialising maps URIs, which locks

    struct Urids
    {
        LV2_URID atomSequence, atomChunk, atomFloat, atomInt, atomLong, atomDouble, atomObject, atomBlank, eventTransfer,
                 midiEvent, timePosition, timeFrame, timeSpeed, timeBpm, timeBar, timeBarBeat, timeBeatsPerBar, timeBeatUnit,
                 paramSampleRate, bufMinBlock, bufMaxBlock, bufNominalBlock, bufSequenceSize,
                 atomBool, atomUrid, patchSet, patchProperty, patchValue;
    } u {};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VantorLV2Instance)
};
