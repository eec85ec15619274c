/*  Graph construction, routing and teardown.

    No lock of ours guards the graph: every structural change runs on the message thread,
    bracketed by suspendProcessing (true) ... (false) and made with synchronous updates, so the
    audio thread never renders a half-built graph.

    Deferred work that may outlive the engine (the delayed device-type listener registration,
    device-list notifications, plug-in load stages) holds a copy of an alive token and does
    nothing once the destructor has cleared it.
*/

#include "VantorAudioGraph.h"
#include "VantorJackDeviceType.h"
#include "VantorLV2BundleFormat.h"
#include "VantorRemoteInputDeviceType.h"
#include "VantorRemoteInputNames.h"

using NodeID = juce::AudioProcessorGraph::NodeID;
using IOProcessor = juce::AudioProcessorGraph::AudioGraphIOProcessor;
using UpdateKind = juce::AudioProcessorGraph::UpdateKind;

const NodeID VantorAudioGraph::pluginNodeId { 1 };
const NodeID VantorAudioGraph::audioOutputNodeId { 2 };
const NodeID VantorAudioGraph::audioInputNodeId { 3 };
const NodeID VantorAudioGraph::midiInputNodeId { 4 };

namespace
{
    constexpr int deviceWatchIntervalMs = 1000;

    /** The plug-in channels the input pair feeds (left first) and the width of its main output. */
    struct MainChannels { std::vector<int> inputs; int outputs = 0; };

    int mainBusChannels (const juce::AudioProcessor& p, bool isInput)
    {
        if (p.getBusCount (isInput) == 0)
            return isInput ? p.getTotalNumInputChannels() : p.getTotalNumOutputChannels();

        const auto* bus = p.getBus (isInput, 0);
        return bus != nullptr && bus->isEnabled() ? bus->getNumberOfChannels() : 0;
    }

    MainChannels mainChannelsOf (const juce::AudioPluginInstance& plugin)
    {
        MainChannels c;
        c.outputs = mainBusChannels (plugin, false);
        // An LV2 instance puts its side-chain and modulation inputs on a bus of their own.
        const auto width = juce::jmin (2, mainBusChannels (plugin, true));

        for (int ch = 0; ch < width; ++ch)
            c.inputs.push_back (ch);

        return c;
    }
}

void VantorAudioGraph::DeviceManager::createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    juce::AudioDeviceManager::createAudioDeviceTypes (types);
    VantorJackDeviceType::replaceJuceJackType (types);

    if (firstType != nullptr)
        types.insert (0, firstType.release());
}

VantorAudioGraph::VantorAudioGraph (VantorMidiHub& hub, InputAtBoot inputChoice)
    : inputAtBoot (inputChoice), midiHub (hub)
{
    const bool enableInputAtBoot = inputAtBoot == InputAtBoot::enabled;

    // LV2 takes the slot the design gives Audio Units; VST3 second, and no other format.
    formatManager.addFormat (new VantorLV2BundleFormat());
    formatManager.addFormat (new juce::VST3PluginFormat());
    pluginLoadAlive = std::make_shared<bool> (true);

    // Every channel of the chosen devices; the pairs pick from them later.
    const auto withAllChannels = [] (juce::AudioDeviceManager::AudioDeviceSetup setup)
    {
        setup.inputChannels.setRange (0, maxDeviceChannels, true);
        setup.outputChannels.setRange (0, maxDeviceChannels, true);
        setup.useDefaultInputChannels = false;
        setup.useDefaultOutputChannels = false;
        return setup;
    };
    juce::String error;

    if (inputAtBoot == InputAtBoot::remote)
    {
        // The remote input and the default output, opened once: each open of a JACK device is
        // a client of the server, and the switch from a plain device costs two.
        auto type = std::make_unique<VantorRemoteInputDeviceType> (deviceManager);
        remoteInputType.store (type.get(), std::memory_order_release);
        deviceManager.firstType = std::move (type);
        usingRemoteInput = true;
        auto setup = withAllChannels ({});
        setup.inputDeviceName = VantorRemoteInputNames::inputDeviceName;
        error = deviceManager.initialise (0, 2, nullptr, false, {}, &setup);
    }
    else
    {
        deviceManager.initialiseWithDefaultDevices (enableInputAtBoot ? 2 : 0, 2);
        error = deviceManager.setAudioDeviceSetup (withAllChannels (deviceManager.getAudioDeviceSetup()), true);
    }

    if (error.isNotEmpty())
        juce::Logger::outputDebugString ("Device setup error: " + error);

    reconfigureGraph();

    graph.addNode (std::make_unique<IOProcessor> (IOProcessor::audioOutputNode), audioOutputNodeId, UpdateKind::sync);
    graph.addNode (std::make_unique<IOProcessor> (IOProcessor::midiInputNode), midiInputNodeId, UpdateKind::sync);
    midiNodeAdded = true;

    rebuildConnections();

    player.setProcessor (&graph);
    deviceManager.addAudioCallback (&fader);

    acceptingMidi = true;
    midiHub.addListener (this);

    deviceListenerAlive = std::make_shared<bool> (true);
    juce::Timer::callAfterDelay (deviceListenerDelayMs, [this, alive = deviceListenerAlive]
    {
        if (! *alive)
            return;

        for (auto* type : deviceManager.getAvailableDeviceTypes())
            type->addListener (this);

        listeningToDeviceTypes = true;

        // A change the types reported before we listened must not leave the graph behind.
        if (deviceChannelsDifferFromGraph())
            reconfigureGraph();

        deviceWatch.startTimer (deviceWatchIntervalMs);
    });
}

VantorAudioGraph::~VantorAudioGraph()
{
    *pluginLoadAlive = false;
    *deviceListenerAlive = false;
    deviceWatch.stopTimer();

    // A scan may be inside JUCE's VST3 module cache, which JUCE's shutdown deletes; what a
    // scan posts after this finds the alive token cleared.
    scanThreads.joinAll();

    acceptingMidi = false;
    midiHub.removeListener (this);

    for (auto* type : deviceManager.getAvailableDeviceTypes())
        type->removeListener (this);

    deviceManager.removeAudioCallback (&fader);
    player.setProcessor (nullptr);

    if (midiNodeAdded)
    {
        graph.removeNode (midiInputNodeId, UpdateKind::sync);
        midiNodeAdded = false;
    }

    graph.clear (UpdateKind::sync);
}

void VantorAudioGraph::reconfigureGraph()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    numActiveInputs = 0;
    numActiveOutputs = 0;
    inputNodeAdded = false;

    double sampleRate = fallbackSampleRate;
    int blockSize = fallbackBlockSize;

    if (device != nullptr)
    {
        numActiveInputs = device->getActiveInputChannels().countNumberOfSetBits();
        numActiveOutputs = device->getActiveOutputChannels().countNumberOfSetBits();

        const auto setup = deviceManager.getAudioDeviceSetup();
        juce::Logger::outputDebugString ("Audio device: in=" + setup.inputDeviceName
                                         + " (" + juce::String (numActiveInputs) + " inputs), out="
                                         + setup.outputDeviceName
                                         + " (" + juce::String (numActiveOutputs) + " outputs)");
        sampleRate = device->getCurrentSampleRate();
        blockSize = device->getCurrentBufferSizeSamples();
    }
    else
    {
        juce::Logger::outputDebugString ("No audio device found");
    }

    graph.suspendProcessing (true);

    if (graph.getNodeForId (audioInputNodeId) != nullptr)
        graph.removeNode (audioInputNodeId, UpdateKind::sync);

    // Always at least a stereo output, so an output pair exists even without a device.
    graph.setPlayConfigDetails (numActiveInputs, juce::jmax (numActiveOutputs, 2), sampleRate, blockSize);
    graph.prepareToPlay (sampleRate, blockSize);

    if (numActiveInputs > 0)
    {
        graph.addNode (std::make_unique<IOProcessor> (IOProcessor::audioInputNode), audioInputNodeId, UpdateKind::sync);
        inputNodeAdded = true;
    }

    if (inputPair >= numActiveInputs / 2)
        inputPair = 0;

    if (outputPair >= juce::jmax (numActiveOutputs, 2) / 2)
        outputPair = 0;

    rebuildConnections();
    graph.suspendProcessing (false);
}

bool VantorAudioGraph::deviceChannelsDifferFromGraph() const
{
    const auto* device = deviceManager.getCurrentAudioDevice();
    const int ins = device != nullptr ? device->getActiveInputChannels().countNumberOfSetBits() : 0;
    const int outs = device != nullptr ? device->getActiveOutputChannels().countNumberOfSetBits() : 0;
    return ins != numActiveInputs || outs != numActiveOutputs;
}

void VantorAudioGraph::rebuildConnections()
{
    graph.suspendProcessing (true);

    for (const auto& connection : graph.getConnections())
        graph.removeConnection (connection, UpdateKind::sync);

    const int outL = 2 * outputPair, outR = outL + 1;
    const int inL = 2 * inputPair, inR = inL + 1;
    const bool routeInput = inputMonitoring && inputNodeAdded;

    // A connection the graph refuses (a channel a mono plug-in lacks) is simply absent.
    auto connect = [this] (NodeID source, int sourceChannel, NodeID dest, int destChannel)
    {
        graph.addConnection ({ { source, sourceChannel }, { dest, destChannel } }, UpdateKind::sync);
    };

    if (plugin != nullptr && pluginLoaded)
    {
        // A mono main input takes the left channel and a mono main output feeds both; inputs
        // besides the main ones (side-chains) stay unconnected, which the graph fills with silence.
        const auto channels = mainChannelsOf (*plugin);

        if (routeInput)
        {
            if (channels.inputs.size() > 0)
                connect (audioInputNodeId, inL, pluginNodeId, channels.inputs[0]);

            if (channels.inputs.size() > 1)
                connect (audioInputNodeId, inR, pluginNodeId, channels.inputs[1]);
        }

        connect (pluginNodeId, 0, audioOutputNodeId, outL);
        connect (pluginNodeId, channels.outputs >= 2 ? 1 : 0, audioOutputNodeId, outR);

        if (midiNodeAdded && plugin->acceptsMidi())
            connect (midiInputNodeId, juce::AudioProcessorGraph::midiChannelIndex,
                     pluginNodeId, juce::AudioProcessorGraph::midiChannelIndex);
    }
    else if (routeInput)
    {
        connect (audioInputNodeId, inL, audioOutputNodeId, outL);
        connect (audioInputNodeId, inR, audioOutputNodeId, outR);
    }

    fader.graphChanged (plugin == nullptr || ! pluginLoaded);
    graph.suspendProcessing (false);
}
