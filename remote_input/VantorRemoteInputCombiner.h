#pragma once

#include "VantorRemoteInputDevice.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <memory>
#include <vector>

/** One duplex device made of a hardware output device and the remote input device: its
    outputs are the hardware's, its two inputs carry the pushed remote audio. The hardware
    device's callback is the only clock; each hardware block takes as many samples from the
    ring and calls the engine's callback once. No sample-rate conversion: remote audio plays
    at the hardware's rate.

    Built by VantorRemoteInputDeviceType for the device manager. open, close, start and stop
    belong to the control thread; the engine callback runs on the hardware's audio thread.
*/
class VantorRemoteInputCombiner : public juce::AudioIODevice
{
public:
    /** Takes ownership of both devices. */
    VantorRemoteInputCombiner (std::unique_ptr<juce::AudioIODevice> hardwareDevice,
                               std::unique_ptr<VantorRemoteInputDevice> remoteDevice);
    ~VantorRemoteInputCombiner() override;

    juce::StringArray getOutputChannelNames() override;
    juce::StringArray getInputChannelNames() override;
    juce::Array<double> getAvailableSampleRates() override;
    juce::Array<int> getAvailableBufferSizes() override;
    int getDefaultBufferSize() override;

    /** Opens the hardware (outputs only) and then the remote device at the rate and block
        size the hardware actually took. Returns the hardware's error text unchanged, or the
        remote device's; after a failure both are closed. */
    juce::String open (const juce::BigInteger& inputChannels,
                       const juce::BigInteger& outputChannels,
                       double sampleRate,
                       int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override;

    /** Drops whatever was pushed while stopped, prepares the callback with this device's
        settings and runs it from the hardware's callback. A null callback does nothing. */
    void start (juce::AudioIODeviceCallback* callback) override;
    /** Stops the hardware, then detaches the engine callback (which is told it stopped). */
    void stop() override;
    bool isPlaying() override;
    juce::String getLastError() override;

    int getCurrentBufferSizeSamples() override;
    double getCurrentSampleRate() override;
    int getCurrentBitDepth() override;
    juce::BigInteger getActiveOutputChannels() const override;
    juce::BigInteger getActiveInputChannels() const override;
    int getOutputLatencyInSamples() override;
    int getInputLatencyInSamples() override;
    int getXRunCount() const noexcept override;

    /** Not owned by the caller; for inspection on the control thread. */
    juce::AudioIODevice& getHardwareDevice() noexcept           { return *hardware; }
    VantorRemoteInputDevice& getRemoteDevice() noexcept         { return *remote; }

    /** The callback started on the hardware device. */
    class OutputMaster : public juce::AudioIODeviceCallback
    {
    public:
        explicit OutputMaster (VantorRemoteInputCombiner& owner) : combiner (owner) {}

        /** Hardware audio thread. Wait-free: takes no lock and never allocates; a block
            longer than the hardware offered at start is played in chunks. */
        void audioDeviceIOCallbackWithContext (const float* const* inputChannelData,
                                               int numInputChannels,
                                               float* const* outputChannelData,
                                               int numOutputChannels,
                                               int numSamples,
                                               const juce::AudioIODeviceCallbackContext& context) override;
        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}

    private:
        VantorRemoteInputCombiner& combiner;
    };

private:
    // Declared in reverse order of release: the output master goes first, the hardware last.
    std::unique_ptr<juce::AudioIODevice> hardware;
    std::unique_ptr<VantorRemoteInputDevice> remote;
    juce::AudioBuffer<float> inputScratch;
    std::vector<float*> chunkOutputs;
    std::unique_ptr<OutputMaster> outputMaster;
    std::atomic<juce::AudioIODeviceCallback*> engineCallback { nullptr };
    bool deviceOpen = false;

    static_assert (std::atomic<juce::AudioIODeviceCallback*>::is_always_lock_free);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VantorRemoteInputCombiner)
};
