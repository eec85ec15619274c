#include "VantorRemoteInputDeviceType.h"
#include "VantorRemoteInputNames.h"

VantorRemoteInputDeviceType::VantorRemoteInputDeviceType (juce::AudioDeviceManager& manager)
    : juce::AudioIODeviceType (VantorRemoteInputNames::deviceTypeName),
      deviceManager (manager),
      feed (std::make_shared<VantorRemoteInputFeed> (std::make_shared<VantorRemoteInputRing> (ringCapacity)))
{
}

VantorRemoteInputDeviceType::~VantorRemoteInputDeviceType() = default;

void VantorRemoteInputDeviceType::scanForDevices() {}

juce::StringArray VantorRemoteInputDeviceType::getDeviceNames (bool wantInputNames) const
{
    if (wantInputNames)
        return juce::StringArray (VantorRemoteInputNames::inputDeviceName);

    if (auto* hardwareType = findHardwareType())
        return hardwareType->getDeviceNames (false);

    return {};
}

int VantorRemoteInputDeviceType::getDefaultDeviceIndex (bool forInput) const
{
    if (forInput)
        return 0;

    if (auto* hardwareType = findHardwareType())
        return hardwareType->getDefaultDeviceIndex (false);

    return -1;
}

int VantorRemoteInputDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    return asInput && device != nullptr ? 0 : -1;
}

bool VantorRemoteInputDeviceType::hasSeparateInputsAndOutputs() const   { return true; }

juce::AudioIODevice* VantorRemoteInputDeviceType::createDevice (const juce::String& outputDeviceName,
                                                                const juce::String& inputDeviceName)
{
    if (inputDeviceName != VantorRemoteInputNames::inputDeviceName)
        return nullptr;

    auto remote = std::make_unique<VantorRemoteInputDevice> (feed);

    if (outputDeviceName.isEmpty())
        return remote.release();

    auto* hardwareType = findHardwareType();

    if (hardwareType == nullptr)
        return nullptr;

    std::unique_ptr<juce::AudioIODevice> hardware (hardwareType->createDevice (outputDeviceName, {}));

    if (hardware == nullptr)
        return nullptr;

    return new VantorRemoteInputCombiner (std::move (hardware), std::move (remote));
}

void VantorRemoteInputDeviceType::pushSamples (const float* const* channels, int numSamples, double sampleRate) noexcept
{
    feed->push (channels, numSamples, sampleRate);
}

juce::AudioIODeviceType* VantorRemoteInputDeviceType::findHardwareType() const
{
    // This type must be skipped before its names are asked for: its own getDeviceNames (false)
    // calls back into this method and would recurse without end.
    for (auto* type : deviceManager.getAvailableDeviceTypes())
        if (type != this && ! type->getDeviceNames (false).isEmpty())
            return type;

    return nullptr;
}
