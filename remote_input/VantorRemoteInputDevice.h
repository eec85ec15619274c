#pragma once

#include "VantorRemoteInputFeed.h"
#include "VantorRemoteInputRing.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <memory>
#include <vector>

/** An audio device with two input channels and no outputs whose input is the remote input
    ring. On its own it is its own clock: its thread wakes once per block, reads a block
    from the ring and hands it to the callback. Inside a VantorRemoteInputCombiner it is
    only opened for its settings and its thread never runs.

    Created by VantorRemoteInputDeviceType; driven by a juce::AudioDeviceManager. open,
    close, start and stop belong to the control thread; the callback runs on the device's
    own thread ("Vantor Remote Input").
*/
class VantorRemoteInputDevice : public juce::AudioIODevice,
                                public juce::Thread
{
public:
    static constexpr int defaultBufferSize = 512;
    static constexpr double defaultSampleRate = 48000.0;
    static constexpr double minimumClockRate = 1000.0;
    static constexpr int stopTimeoutMs = 2000;

    /** The feed (and its ring) is shared with the device type and every other device it made. */
    explicit VantorRemoteInputDevice (std::shared_ptr<VantorRemoteInputFeed> feed);
    /** A device with a feed of its own around the ring. */
    explicit VantorRemoteInputDevice (std::shared_ptr<VantorRemoteInputRing> ring);
    ~VantorRemoteInputDevice() override;

    juce::StringArray getOutputChannelNames() override;
    juce::StringArray getInputChannelNames() override;
    juce::Array<double> getAvailableSampleRates() override;
    juce::Array<int> getAvailableBufferSizes() override;
    int getDefaultBufferSize() override;

    /** Never fails. The channel sets are not looked at: always two inputs, no outputs.
        A buffer size of 0 or less means 512; a rate of 0 or less keeps the previous one. */
    juce::String open (const juce::BigInteger& inputChannels,
                       const juce::BigInteger& outputChannels,
                       double sampleRate,
                       int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override;

    /** Calls audioDeviceAboutToStart on the new callback (after stopping an earlier one),
        then starts the clock thread. A null callback does nothing. */
    void start (juce::AudioIODeviceCallback* callback) override;
    /** Ends the clock thread and tells the callback it stopped. Waits for a running block
        however long it takes (logging once when that is over 2 s). */
    void stop() override;
    bool isPlaying() override;
    juce::String getLastError() override;

    int getCurrentBufferSizeSamples() override;
    /** The rate of the pushed audio if any push brought one, otherwise the opened rate. */
    double getCurrentSampleRate() override;
    int getCurrentBitDepth() override;
    juce::BigInteger getActiveOutputChannels() const override;
    juce::BigInteger getActiveInputChannels() const override;
    int getOutputLatencyInSamples() override;
    int getInputLatencyInSamples() override;
    int getXRunCount() const noexcept override;

    /** The clock loop. */
    void run() override;

    //==============================================================================
    /** The feed's push; the pushing thread. */
    void pushSamples (const float* const* channels, int numSamples, double sampleRate) noexcept;
    /** The feed's read (the shared block emptied into the ring, then the ring read); the
        ring's one reader only. */
    void pullSamples (float* const* destination, int numSamples) noexcept;
    /** The feed's clear (the ring and the shared block); control thread, while nobody reads. */
    void clearRing() noexcept;

    /** The clock period for a block at a rate: floor (block * 1000 / rate) ms, at least 1,
        with rates below 1000 Hz counted as 1000 Hz and blocks below 1 as 1. */
    static int getClockPeriodMs (int blockSize, double sampleRate) noexcept;

protected:
    /** Clock thread: waits one period; false once the thread is asked to exit. */
    bool waitForNextBlock();
    /** Clock thread: reads one block from the ring and hands it to the callback.
        Takes no lock; allocates only when the block is longer than any before. */
    void renderNextBlock();

private:
    std::shared_ptr<VantorRemoteInputFeed> feed;
    std::atomic<juce::AudioIODeviceCallback*> callback { nullptr };
    std::atomic<int> bufferSize { defaultBufferSize };
    std::atomic<double> reportedSampleRate { defaultSampleRate };
    std::atomic<double> clockSampleRate { defaultSampleRate };
    std::atomic<bool> deviceOpen { false };
    std::vector<float> scratch[VantorRemoteInputRing::numChannels];

    static_assert (std::atomic<juce::AudioIODeviceCallback*>::is_always_lock_free);
    static_assert (std::atomic<int>::is_always_lock_free);
    static_assert (std::atomic<double>::is_always_lock_free);
    static_assert (std::atomic<bool>::is_always_lock_free);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VantorRemoteInputDevice)
};
