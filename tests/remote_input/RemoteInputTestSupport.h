#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cmath>
#include <vector>

namespace vantor::test
{
    /** A device callback that records the input it gets into storage made up front (so it
        neither allocates nor locks on the audio thread), writes silence to every output and
        counts what happens to it. */
    class RecordingCallback : public juce::AudioIODeviceCallback
    {
    public:
        explicit RecordingCallback (int capacitySamples = 48000 * 10);

        void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs,
                                               float* const* outputs, int numOutputs,
                                               int numSamples,
                                               const juce::AudioIODeviceCallbackContext&) override;
        void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
        void audioDeviceStopped() override;

        /** Discards what was recorded; control thread, while no block runs. */
        void resetRecording();

        std::atomic<int> aboutToStartCalls { 0 }, stoppedCalls { 0 }, blocks { 0 };
        std::atomic<int> blocksAfterStopped { 0 };
        std::atomic<int> lastBlockSize { 0 }, lastNumInputs { -1 }, lastNumOutputs { -1 };
        std::atomic<bool> outputsWereNull { false };
        std::atomic<int> blockSizeMismatches { 0 };   // blocks whose size differed from the first
        int startedBufferSize = 0;
        double startedSampleRate = 0.0;

        /** Samples recorded so far (each channel). */
        int getNumRecorded() const noexcept { return recorded.load (std::memory_order_acquire); }
        /** Control thread, after the recorded count has been read. */
        const std::vector<float>& channel (int ch) const { return storage[(size_t) ch]; }

    private:
        std::vector<float> storage[2];
        std::atomic<int> recorded { 0 };
        int firstBlockSize = 0;
    };

    /** The "system" output of JUCE's JACK device type (scanned here), or null. A JACK client
        can fail to open on a loaded machine while the server is already up, which JUCE's
        device shows as having no sample rates; such a device is made again, for up to
        10 s. Message thread. */
    std::unique_ptr<juce::AudioIODevice> createJackSystemOutput (juce::AudioIODeviceType& jackType);

    /** Sample k (from 0) of the test signal: positive steps of 2^-21 on the left, so the
        sequence number can be read back from any sample that passed at unity gain; the
        right channel is the negative. Silence (0) is never a signal sample. */
    inline float leftSample (int k)  { return static_cast<float> (k + 1) / 2097152.0f; }
    inline float rightSample (int k) { return -leftSample (k); }
    /** The sequence number of a left sample, or -1 for silence. */
    inline int sequenceOf (float left) { return left == 0.0f ? -1 : static_cast<int> (std::lround (left * 2097152.0)) - 1; }
}
