/*
 * Records what a device hands to its audio callback and finds a JACK output for tests that need
 * real hardware. Each start notes the device's settings and begins a new block-size comparison;
 * each block is then copied to the storage and published through the recorded count. Once the
 * storage is full, blocks are still counted and their outputs silenced.
 */
#include "RemoteInputTestSupport.h"
#include "MessageLoop.h"

namespace vantor::test
{
    RecordingCallback::RecordingCallback (int capacitySamples)
    {
        for (auto& s : storage)
            s.assign ((size_t) capacitySamples, 0.0f);
    }

    void RecordingCallback::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs,
                                                              float* const* outputs, int numOutputs,
                                                              int numSamples,
                                                              const juce::AudioIODeviceCallbackContext&)
    {
        // A block is too late when stops have caught up with starts: 1 start and 1 stop counts it,
        // a second start does not.
        if (stoppedCalls.load() > 0 && aboutToStartCalls.load() <= stoppedCalls.load())
            blocksAfterStopped.fetch_add (1);

        if (firstBlockSize == 0)
            firstBlockSize = numSamples;
        else if (numSamples != firstBlockSize)
            blockSizeMismatches.fetch_add (1);

        lastBlockSize = numSamples;
        lastNumInputs = numInputs;
        lastNumOutputs = numOutputs;
        outputsWereNull = (outputs == nullptr);

        const int start = recorded.load (std::memory_order_relaxed);
        // Becomes 0 once the storage is full, so recording ends without writing past it.
        const int n = std::min (numSamples, (int) storage[0].size() - start);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                storage[ch][(size_t) (start + i)] = (ch < numInputs && inputs[ch] != nullptr) ? inputs[ch][i] : 0.0f;

        // Stored after the samples, so a thread that reads this count with acquire also sees them.
        recorded.store (start + n, std::memory_order_release);

        for (int ch = 0; ch < numOutputs; ++ch)
            if (outputs[ch] != nullptr)
                std::fill (outputs[ch], outputs[ch] + numSamples, 0.0f);

        blocks.fetch_add (1);
    }

    void RecordingCallback::audioDeviceAboutToStart (juce::AudioIODevice* device)
    {
        startedBufferSize = device->getCurrentBufferSizeSamples();
        startedSampleRate = device->getCurrentSampleRate();
        firstBlockSize = 0;
        aboutToStartCalls.fetch_add (1);
    }

    void RecordingCallback::audioDeviceStopped()
    {
        stoppedCalls.fetch_add (1);
    }

    void RecordingCallback::resetRecording()
    {
        for (auto& s : storage)
            std::fill (s.begin(), s.end(), 0.0f);

        recorded.store (0, std::memory_order_release);
    }

    std::unique_ptr<juce::AudioIODevice> createJackSystemOutput (juce::AudioIODeviceType& jackType)
    {
        jackType.scanForDevices();
        std::unique_ptr<juce::AudioIODevice> device;

        waitUntil ([&]
        {
            // A null device ends the wait at once, while one without sample rates is replaced on
            // the next try.
            device.reset (jackType.createDevice ("system", {}));
            return device == nullptr || ! device->getAvailableSampleRates().isEmpty();
        }, 10000);

        return device;
    }
}
