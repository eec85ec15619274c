#pragma once

#include "VantorRemoteInputCombiner.h"
#include "VantorRemoteInputDevice.h"
#include "VantorRemoteInputRing.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

/** Makes the remote audio input selectable in a juce::AudioDeviceManager: one input device,
    "Vantor Remote Input", and as outputs those of the first other device type that has any.
    Asked for the remote input with a named output it builds a VantorRemoteInputCombiner;
    with no output, a bare VantorRemoteInputDevice on its own clock.

    Owns the feed and its ring, and is the entry point for pushed audio. The engine creates it and hands
    it to its device manager, which owns it from then on. Everything but pushSamples runs on
    the control thread that drives the device manager.
*/
class VantorRemoteInputDeviceType : public juce::AudioIODeviceType
{
public:
    static constexpr int ringCapacity = 192000;

    /** The manager is not owned; it finds the hardware type and must outlive this type
        (it does when it owns it). */
    explicit VantorRemoteInputDeviceType (juce::AudioDeviceManager& manager);
    ~VantorRemoteInputDeviceType() override;

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override;

    /** A new device owned by the caller, or null when the input name is not exactly
        "Vantor Remote Input", no hardware type has outputs, or the hardware type cannot
        make the named output. */
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName,
                                       const juce::String& inputDeviceName) override;

    /** The pushing thread (one at a time). Waits only while the audio thread moves a shared
        block's frames into the ring; works whether or not a device runs. */
    void pushSamples (const float* const* channels, int numSamples, double sampleRate) noexcept;

    /** The first other type whose output list is not empty, looked up afresh; or null. */
    juce::AudioIODeviceType* findHardwareType() const;

    /** Control thread: from now on the audio thread also takes what the host application
        writes into this block (null: no block). */
    void attachSharedInput (std::shared_ptr<VantorSharedInputBlock> block) { feed->attach (std::move (block)); }

    /** For tests and diagnostics. */
    const std::shared_ptr<VantorRemoteInputRing>& getRing() const noexcept { return feed->getRing(); }

private:
    juce::AudioDeviceManager& deviceManager;
    std::shared_ptr<VantorRemoteInputFeed> feed;   // and through it the ring

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VantorRemoteInputDeviceType)
};
