/*  The engine callback pointer is the only state shared with the audio thread: stop()
    stops the hardware first (so the output master has returned and will not run again) and
    only then exchanges the pointer with null and reports audioDeviceStopped. The input
    scratch and the chunk output pointers are sized in start() and belong to the audio thread
    while the hardware runs.
*/

#include "VantorRemoteInputCombiner.h"
#include "VantorRemoteInputNames.h"

#include <algorithm>

VantorRemoteInputCombiner::VantorRemoteInputCombiner (std::unique_ptr<juce::AudioIODevice> hardwareDevice,
                                                      std::unique_ptr<VantorRemoteInputDevice> remoteDevice)
    : juce::AudioIODevice (VantorRemoteInputNames::inputDeviceName, VantorRemoteInputNames::reportedTypeName),
      hardware (std::move (hardwareDevice)),
      remote (std::move (remoteDevice)),
      outputMaster (std::make_unique<OutputMaster> (*this))
{
    jassert (hardware != nullptr && remote != nullptr);
}

VantorRemoteInputCombiner::~VantorRemoteInputCombiner()
{
    stop();
    hardware->close();
    remote->close();
    deviceOpen = false;
    outputMaster.reset();
}

juce::StringArray VantorRemoteInputCombiner::getOutputChannelNames()   { return hardware->getOutputChannelNames(); }
juce::StringArray VantorRemoteInputCombiner::getInputChannelNames()    { return remote->getInputChannelNames(); }
juce::Array<double> VantorRemoteInputCombiner::getAvailableSampleRates() { return hardware->getAvailableSampleRates(); }
juce::Array<int> VantorRemoteInputCombiner::getAvailableBufferSizes()  { return hardware->getAvailableBufferSizes(); }
int VantorRemoteInputCombiner::getDefaultBufferSize()                  { return hardware->getDefaultBufferSize(); }

juce::String VantorRemoteInputCombiner::open (const juce::BigInteger& inputChannels,
                                              const juce::BigInteger& outputChannels,
                                              double sampleRate,
                                              int bufferSizeSamples)
{
    close();

    const auto hardwareError = hardware->open ({}, outputChannels, sampleRate, bufferSizeSamples);

    if (hardwareError.isNotEmpty())
        return hardwareError;

    // The remote side follows what the hardware actually took, not what was asked.
    const auto remoteError = remote->open (inputChannels, {},
                                           hardware->getCurrentSampleRate(),
                                           hardware->getCurrentBufferSizeSamples());

    if (remoteError.isNotEmpty())
    {
        hardware->close();
        return remoteError;
    }

    deviceOpen = true;
    return {};
}

void VantorRemoteInputCombiner::close()
{
    stop();
    hardware->close();
    remote->close();
    deviceOpen = false;
}

bool VantorRemoteInputCombiner::isOpen()   { return deviceOpen; }

void VantorRemoteInputCombiner::start (juce::AudioIODeviceCallback* callback)
{
    if (callback == nullptr)
        return;

    stop();

    // Nothing reads while stopped, so the control thread may clear the ring here.
    remote->clearRing();

    // Sized for the longest block the hardware offers while it is stopped, so the audio thread
    // never allocates; a block longer still is played in chunks of this size.
    int block = hardware->getCurrentBufferSizeSamples();

    for (const int size : hardware->getAvailableBufferSizes())
        block = std::max (block, size);

    block = std::max (block, 1);

    if (inputScratch.getNumSamples() < block)
        inputScratch.setSize (VantorRemoteInputRing::numChannels, block, false, false, true);

    const auto numOutputs = (size_t) std::max (hardware->getOutputChannelNames().size(),
                                               hardware->getActiveOutputChannels().getHighestBit() + 1);

    if (chunkOutputs.size() < numOutputs)
        chunkOutputs.resize (numOutputs, nullptr);

    callback->audioDeviceAboutToStart (this);
    engineCallback = callback;
    hardware->start (outputMaster.get());
}

void VantorRemoteInputCombiner::stop()
{
    hardware->stop();
    remote->stop();

    if (auto* previous = engineCallback.exchange (nullptr))
        previous->audioDeviceStopped();
}

bool VantorRemoteInputCombiner::isPlaying()                 { return engineCallback.load() != nullptr; }
juce::String VantorRemoteInputCombiner::getLastError()      { return {}; }
int VantorRemoteInputCombiner::getCurrentBufferSizeSamples() { return hardware->getCurrentBufferSizeSamples(); }
double VantorRemoteInputCombiner::getCurrentSampleRate()    { return hardware->getCurrentSampleRate(); }
int VantorRemoteInputCombiner::getCurrentBitDepth()         { return hardware->getCurrentBitDepth(); }
juce::BigInteger VantorRemoteInputCombiner::getActiveOutputChannels() const { return hardware->getActiveOutputChannels(); }
juce::BigInteger VantorRemoteInputCombiner::getActiveInputChannels() const  { return remote->getActiveInputChannels(); }
int VantorRemoteInputCombiner::getOutputLatencyInSamples()  { return hardware->getOutputLatencyInSamples(); }

int VantorRemoteInputCombiner::getInputLatencyInSamples()
{
    return hardware->getInputLatencyInSamples() + remote->getInputLatencyInSamples();
}

int VantorRemoteInputCombiner::getXRunCount() const noexcept   { return 0; }

//==============================================================================
void VantorRemoteInputCombiner::OutputMaster::audioDeviceIOCallbackWithContext (const float* const*, int,
                                                                                float* const* outputChannelData,
                                                                                int numOutputChannels,
                                                                                int numSamples,
                                                                                const juce::AudioIODeviceCallbackContext& context)
{
    auto* engine = combiner.engineCallback.load();

    if (engine == nullptr)
        return;

    auto& scratch = combiner.inputScratch;
    auto* const* channels = scratch.getArrayOfWritePointers();
    const int capacity = scratch.getNumSamples();

    if (numSamples <= capacity)
    {
        combiner.remote->pullSamples (channels, numSamples);
        engine->audioDeviceIOCallbackWithContext (scratch.getArrayOfReadPointers(), VantorRemoteInputRing::numChannels,
                                                  outputChannelData, numOutputChannels, numSamples, context);
        return;
    }

    // Longer than any block the hardware offered at start: chunks of what the scratch holds,
    // each with the outputs moved on. Channels beyond the pointers made at start stay silent.
    auto& outputs = combiner.chunkOutputs;
    const int numChunkOutputs = std::min (numOutputChannels, (int) outputs.size());

    for (int ch = numChunkOutputs; ch < numOutputChannels; ++ch)
        if (outputChannelData[ch] != nullptr)
            std::fill (outputChannelData[ch], outputChannelData[ch] + numSamples, 0.0f);

    for (int start = 0; start < numSamples; start += capacity)
    {
        const int n = std::min (capacity, numSamples - start);

        for (int ch = 0; ch < numChunkOutputs; ++ch)
            outputs[(size_t) ch] = outputChannelData[ch] != nullptr ? outputChannelData[ch] + start : nullptr;

        combiner.remote->pullSamples (channels, n);
        engine->audioDeviceIOCallbackWithContext (scratch.getArrayOfReadPointers(), VantorRemoteInputRing::numChannels,
                                                  outputs.data(), numChunkOutputs, n, context);
    }
}
