/*  The switch to the remote audio input.

    remoteInputType is stored (release) before the type is handed to the device manager and
    never cleared while the engine lives; the pushing thread loads it with acquire, so a
    push sees either nothing (and is dropped) or a fully built type and ring.
*/

#include "VantorAudioGraph.h"
#include "VantorRemoteInputDeviceType.h"
#include "VantorRemoteInputNames.h"
#include "VantorSharedInput.h"

void VantorAudioGraph::useRemoteAudioInput()
{
    if (usingRemoteInput)
        return;

    auto type = std::make_unique<VantorRemoteInputDeviceType> (deviceManager);
    remoteInputType.store (type.get(), std::memory_order_release);
    deviceManager.addAudioDeviceType (std::move (type));

    // Closing first also spares the device manager's pause between device types.
    deviceManager.closeAudioDevice();
    deviceManager.setCurrentAudioDeviceType (VantorRemoteInputNames::deviceTypeName, false);

    usingRemoteInput = true;
    reconfigureGraph();
}

bool VantorAudioGraph::attachSharedAudioInput (std::shared_ptr<VantorSharedInputBlock> block)
{
    auto* type = remoteInputType.load (std::memory_order_acquire);
    if (type == nullptr)
        return false;
    type->attachSharedInput (std::move (block));
    return true;
}

void VantorAudioGraph::pushRemoteAudioInput (const float* const* channels, int numSamples, double sampleRate)
{
    if (auto* type = remoteInputType.load (std::memory_order_acquire))
        type->pushSamples (channels, numSamples, sampleRate);
}
