/*  Device, pair and MIDI-input selection, and the device-list notification.

    A device-list change that arrives while applyDeviceSetup is inside the device manager is
    held back (deviceListChangePending) and reported once the graph follows the new device, so
    whoever listens never sees a list change before the graph is consistent with it.

    midiHubMessageReceived runs on the MIDI input thread: it reads two atomics and takes
    midiInputLock only to search the selection.
*/

#include "VantorAudioGraph.h"
#include "VantorRemoteInputNames.h"

namespace
{
    juce::StringArray collectDeviceNames (juce::AudioDeviceManager& manager, bool wantInputs)
    {
        juce::StringArray names;

        for (auto* type : manager.getAvailableDeviceTypes())
            for (const auto& name : type->getDeviceNames (wantInputs))
                names.addIfNotAlreadyThere (name);

        return names;
    }

    /** Empty when the current device type has the name (compared as the device manager does);
        else the device manager's own error text. Asked first: the device manager closes the
        open device before it looks a new name up, so a name it refuses would leave nothing
        playing. */
    juce::String unknownDeviceError (juce::AudioDeviceManager& manager, const juce::String& name, bool isInput)
    {
        if (name.trim().isEmpty())
            return "No such device: (an empty name)";

        if (auto* type = manager.getCurrentDeviceTypeObject())
            for (const auto& known : type->getDeviceNames (isInput))
                if (known.trim().equalsIgnoreCase (name.trim()))
                    return {};

        return "No such device: " + name;
    }
}

juce::StringArray VantorAudioGraph::getInputDeviceNames()
{
    if (usingRemoteInput)
        return juce::StringArray (VantorRemoteInputNames::inputDeviceName);

    return collectDeviceNames (deviceManager, true);
}

juce::StringArray VantorAudioGraph::getOutputDeviceNames()
{
    return collectDeviceNames (deviceManager, false);
}

juce::String VantorAudioGraph::getCurrentInputDeviceName() const
{
    return deviceManager.getAudioDeviceSetup().inputDeviceName;
}

juce::String VantorAudioGraph::getCurrentOutputDeviceName() const
{
    return deviceManager.getAudioDeviceSetup().outputDeviceName;
}

juce::String VantorAudioGraph::applyDeviceSetup (juce::AudioDeviceManager::AudioDeviceSetup setup)
{
    if (setup.inputDeviceName.isNotEmpty())
    {
        setup.inputChannels.clear();
        setup.inputChannels.setRange (0, maxDeviceChannels, true);
        setup.useDefaultInputChannels = false;
    }
    else
    {
        setup.inputChannels.clear();
        setup.useDefaultInputChannels = true;
    }

    setup.outputChannels.clear();
    setup.outputChannels.setRange (0, maxDeviceChannels, true);
    setup.useDefaultOutputChannels = false;

    // Once devices are chosen on request, none is opened behind the caller's back.
    deviceChosenOnRequest = true;

    applyingDeviceSetup = true;
    const auto error = deviceManager.setAudioDeviceSetup (setup, true);
    applyingDeviceSetup = false;

    // Whatever happened, the graph must follow the device that is actually open.
    reconfigureGraph();

    if (deviceListChangePending.exchange (false))
        audioDeviceListChanged();

    return error;
}

juce::String VantorAudioGraph::setInputDevice (const juce::String& name)
{
    if (usingRemoteInput)
        return {};

    // An empty name closes the input; an unknown one changes nothing.
    if (name.isNotEmpty())
        if (auto error = unknownDeviceError (deviceManager, name, true); error.isNotEmpty())
            return error;

    auto setup = deviceManager.getAudioDeviceSetup();
    setup.inputDeviceName = name;
    return applyDeviceSetup (setup);
}

juce::String VantorAudioGraph::setOutputDevice (const juce::String& name)
{
    // An unknown or empty name changes nothing: the current device keeps playing.
    if (auto error = unknownDeviceError (deviceManager, name, false); error.isNotEmpty())
        return error;

    auto setup = deviceManager.getAudioDeviceSetup();
    setup.outputDeviceName = name;

    // A refused name leaves the device manager's setup without any device names; on the
    // remote input the input must come back with the output, or no device can be made.
    if (usingRemoteInput)
        setup.inputDeviceName = VantorRemoteInputNames::inputDeviceName;

    return applyDeviceSetup (setup);
}

//==============================================================================
void VantorAudioGraph::audioDeviceListChanged()
{
    deviceListChangePending = true;

    if (applyingDeviceSetup)
        return; // applyDeviceSetup reports it once the graph has been reconfigured

    deviceListChangePending = false;
    postDeviceListChange();
}

void VantorAudioGraph::postDeviceListChange()
{
    // The task may still be queued when the engine goes away; the token tells it so.
    juce::MessageManager::callAsync ([this, alive = deviceListenerAlive]
    {
        if (alive == nullptr || ! *alive)
            return;

        deviceListChangePending = false;

        if (! hasOutputDevice() && ! deviceChosenOnRequest)
            openDeviceThatAppeared();

        // A device type may report a change of an open device's channels as a list change;
        // the graph must follow the channels the device really has.
        if (deviceChannelsDifferFromGraph())
            reconfigureGraph();

        if (onDeviceListChanged)
            onDeviceListChanged();

        if (deviceListChangePending.exchange (false) && ! applyingDeviceSetup)
            audioDeviceListChanged();
    });
}

//==============================================================================
int VantorAudioGraph::getNumInputPairs() const
{
    return numActiveInputs / 2;
}

int VantorAudioGraph::getNumOutputPairs() const
{
    return juce::jmax (numActiveOutputs, 2) / 2;
}

void VantorAudioGraph::setInputPair (int pairIndex)
{
    if (pairIndex < 0 || pairIndex == inputPair || pairIndex >= getNumInputPairs())
        return;

    inputPair = pairIndex;
    rebuildConnections();
}

void VantorAudioGraph::setOutputPair (int pairIndex)
{
    if (pairIndex < 0 || pairIndex == outputPair || pairIndex >= getNumOutputPairs())
        return;

    outputPair = pairIndex;
    rebuildConnections();
}

juce::String VantorAudioGraph::getPairName (int pairIndex)
{
    return juce::String (2 * pairIndex + 1) + "/" + juce::String (2 * pairIndex + 2);
}

//==============================================================================
void VantorAudioGraph::setMidiInputDevices (const juce::StringArray& deviceNames)
{
    {
        const juce::ScopedLock sl (midiInputLock);
        midiInputDevices = deviceNames;
    }

    acceptAllMidiInputs = deviceNames.isEmpty();
}

juce::StringArray VantorAudioGraph::getMidiInputDevices() const
{
    const juce::ScopedLock sl (midiInputLock);
    return midiInputDevices;
}

void VantorAudioGraph::midiHubMessageReceived (const juce::String& deviceName, const juce::MidiMessage& message)
{
    if (! acceptingMidi)
        return;

    if (! acceptAllMidiInputs)
    {
        const juce::ScopedLock sl (midiInputLock);

        if (! midiInputDevices.contains (deviceName))
            return;
    }

    player.handleIncomingMidiMessage (nullptr, message);
    fader.noteMidiQueued();
}

//==============================================================================
bool VantorAudioGraph::hasOutputDevice() const
{
    return deviceManager.getCurrentAudioDevice() != nullptr
        && deviceManager.getAudioDeviceSetup().outputDeviceName.isNotEmpty();
}

void VantorAudioGraph::rescanWhileNoDevice()
{
    // The remote input on its own clock plays nowhere: until an output is chosen on request,
    // it waits for one as much as an engine without any device does.
    if (hasOutputDevice() || applyingDeviceSetup)
        return;

    const auto outputsBefore = getOutputDeviceNames();
    const auto inputsBefore = getInputDeviceNames();

    for (auto* type : deviceManager.getAvailableDeviceTypes())
        type->scanForDevices();

    if (getOutputDeviceNames() != outputsBefore || getInputDeviceNames() != inputsBefore)
        audioDeviceListChanged();
}

void VantorAudioGraph::openDeviceThatAppeared()
{
    // The device type that offers an output: the remote input type once switched (it offers
    // the hardware's outputs), otherwise the first type that has any.
    juce::AudioIODeviceType* type = nullptr;

    for (auto* candidate : deviceManager.getAvailableDeviceTypes())
    {
        const bool isRemote = candidate->getTypeName() == VantorRemoteInputNames::deviceTypeName;

        if (isRemote == usingRemoteInput && ! candidate->getDeviceNames (false).isEmpty())
        {
            type = candidate;
            break;
        }
    }

    if (type == nullptr)
        return;

    // The switch may open the type's default devices; the setup below reopens them with all
    // their channels.
    if (deviceManager.getCurrentAudioDeviceType() != type->getTypeName())
        deviceManager.setCurrentAudioDeviceType (type->getTypeName(), false);

    const auto defaultName = [type] (bool input)
    {
        const auto names = type->getDeviceNames (input);
        return names[juce::jmax (0, type->getDefaultDeviceIndex (input))];
    };

    auto setup = deviceManager.getAudioDeviceSetup();
    setup.outputDeviceName = defaultName (false);

    if (usingRemoteInput)
        setup.inputDeviceName = VantorRemoteInputNames::inputDeviceName;
    else if (inputAtBoot == InputAtBoot::enabled)
        setup.inputDeviceName = defaultName (true);
    else
        setup.inputDeviceName = {};

    const auto error = applyDeviceSetup (setup);
    deviceChosenOnRequest = false;

    if (error.isNotEmpty())
        juce::Logger::outputDebugString ("Device setup error: " + error);
}
