/*  The control thread writes callback, bufferSize, clockSampleRate and the rates; the clock
    thread only reads them, once per pass. stop() exchanges the callback with null before it
    joins the thread, so the loop sees null at its next pass and no block runs after
    audioDeviceStopped. The scratch channels belong to the clock thread.
*/

#include "VantorRemoteInputDevice.h"
#include "VantorRemoteInputNames.h"

#include <cmath>

VantorRemoteInputDevice::VantorRemoteInputDevice (std::shared_ptr<VantorRemoteInputRing> sharedRing)
    : VantorRemoteInputDevice (std::make_shared<VantorRemoteInputFeed> (std::move (sharedRing)))
{
}

VantorRemoteInputDevice::VantorRemoteInputDevice (std::shared_ptr<VantorRemoteInputFeed> sharedFeed)
    : juce::AudioIODevice (VantorRemoteInputNames::inputDeviceName, VantorRemoteInputNames::reportedTypeName),
      juce::Thread (VantorRemoteInputNames::threadName),
      feed (std::move (sharedFeed))
{
    jassert (feed != nullptr && feed->getRing() != nullptr);
}

VantorRemoteInputDevice::~VantorRemoteInputDevice()
{
    // Has to finish before the members are destroyed: run() uses scratch, ring and callback until
    // its thread has ended, and the juce::Thread base is torn down only after them.
    stop();
    deviceOpen = false;
}

juce::StringArray VantorRemoteInputDevice::getOutputChannelNames()   { return {}; }
juce::StringArray VantorRemoteInputDevice::getInputChannelNames()    { return { "1", "2" }; }

juce::Array<double> VantorRemoteInputDevice::getAvailableSampleRates()
{
    return { 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 };
}

juce::Array<int> VantorRemoteInputDevice::getAvailableBufferSizes()
{
    juce::Array<int> sizes;

    // Doubles from 32 up to and including 4096, which gives eight sizes with the default of 512
    // among them.
    for (int size = 32; size <= 4096; size *= 2)
        sizes.add (size);

    return sizes;
}

int VantorRemoteInputDevice::getDefaultBufferSize()   { return defaultBufferSize; }

juce::String VantorRemoteInputDevice::open (const juce::BigInteger&, const juce::BigInteger&,
                                            double sampleRate, int bufferSizeSamples)
{
    // Ends the clock thread first, so no block is running while the size and rates change.
    close();

    bufferSize = bufferSizeSamples > 0 ? bufferSizeSamples : defaultBufferSize;

    if (sampleRate > 0.0)
    {
        reportedSampleRate = sampleRate;
        // The clock is paced by this opened rate, even while getCurrentSampleRate reports a
        // different one that came with pushed audio.
        clockSampleRate = sampleRate;
    }

    deviceOpen = true;
    // JUCE reads an empty string as success.
    return {};
}

void VantorRemoteInputDevice::close()
{
    stop();
    deviceOpen = false;
}

bool VantorRemoteInputDevice::isOpen()   { return deviceOpen; }

void VantorRemoteInputDevice::start (juce::AudioIODeviceCallback* newCallback)
{
    if (newCallback == nullptr)
        return;

    // An earlier callback gets its audioDeviceStopped here, before the new one is prepared.
    // Starting the same callback twice therefore sends it a stop and then a fresh start.
    stop();

    // Sized here, while the clock thread is not running, so its first block does not allocate.
    const auto block = static_cast<std::size_t> (std::max (bufferSize.load(), 1));

    for (auto& channel : scratch)
        if (channel.size() < block)
            channel.resize (block, 0.0f);

    callback = newCallback;
    // Called before the thread exists, so the callback is prepared by the time its first block
    // arrives. isPlaying() already returns true inside this call.
    newCallback->audioDeviceAboutToStart (this);
    startThread();
}

void VantorRemoteInputDevice::stop()
{
    // The exchange gives the old pointer to one caller only: when close() is followed by the
    // destructor, the second stop() gets null and sends no second audioDeviceStopped.
    auto* previous = callback.exchange (nullptr);

    // The flag is raised before the wake-up, so a loop roused from its wait finds it set and ends
    // instead of sleeping for another period.
    signalThreadShouldExit();
    notify();

    // The callback is told it stopped only once no block of it can still be running: a
    // start after that may resize what the block uses.
    if (! waitForThreadToExit (stopTimeoutMs))
    {
        juce::Logger::outputDebugString ("Remote input: a block is still running after "
                                         + juce::String (stopTimeoutMs) + " ms; waiting for it");
        waitForThreadToExit (-1);
    }

    if (previous != nullptr)
        previous->audioDeviceStopped();
}

// Turns false as soon as stop() begins, while a last block may still be running.
bool VantorRemoteInputDevice::isPlaying()                { return callback.load() != nullptr; }
juce::String VantorRemoteInputDevice::getLastError()     { return {}; }
int VantorRemoteInputDevice::getCurrentBufferSizeSamples() { return bufferSize; }

double VantorRemoteInputDevice::getCurrentSampleRate()
{
    return feed->getRing()->getSampleRate (reportedSampleRate);
}

int VantorRemoteInputDevice::getCurrentBitDepth()                       { return 32; }
juce::BigInteger VantorRemoteInputDevice::getActiveOutputChannels() const { return {}; }

juce::BigInteger VantorRemoteInputDevice::getActiveInputChannels() const
{
    juce::BigInteger channels;
    channels.setRange (0, VantorRemoteInputRing::numChannels, true);
    return channels;
}

int VantorRemoteInputDevice::getOutputLatencyInSamples()     { return 0; }
int VantorRemoteInputDevice::getInputLatencyInSamples()      { return 0; }
int VantorRemoteInputDevice::getXRunCount() const noexcept   { return 0; }

//==============================================================================
int VantorRemoteInputDevice::getClockPeriodMs (int blockSize, double sampleRate) noexcept
{
    const double rate = std::max (sampleRate, minimumClockRate);
    const int block = std::max (blockSize, 1);
    // 512 samples at 48000 Hz come to 10.67, so 10 ms; 32 at 44100 Hz come to 0.73, which is
    // lifted to 1 because a wait of 0 would leave the loop running without a pause.
    return std::max (static_cast<int> (std::floor (block * 1000.0 / rate)), 1);
}

void VantorRemoteInputDevice::run()
{
    while (waitForNextBlock())
        renderNextBlock();
}

bool VantorRemoteInputDevice::waitForNextBlock()
{
    if (threadShouldExit())
        return false;

    wait (getClockPeriodMs (bufferSize, clockSampleRate));
    // The wait also ends early when stop() notifies, so the flag is checked again before a block
    // is rendered.
    return ! threadShouldExit();
}

void VantorRemoteInputDevice::renderNextBlock()
{
    auto* cb = callback.load();

    if (cb == nullptr)
        return;

    const int block = std::max (bufferSize.load(), 1);

    for (auto& channel : scratch)
        if (channel.size() < static_cast<std::size_t> (block))
            channel.resize (static_cast<std::size_t> (block), 0.0f);

    float* channels[VantorRemoteInputRing::numChannels] = { scratch[0].data(), scratch[1].data() };
    feed->read (channels, block, clockSampleRate.load());

    const float* const* input = channels;
    cb->audioDeviceIOCallbackWithContext (input, VantorRemoteInputRing::numChannels,
                                          nullptr, 0, block, juce::AudioIODeviceCallbackContext {});
}

//==============================================================================
void VantorRemoteInputDevice::pushSamples (const float* const* channels, int numSamples, double sampleRate) noexcept
{
    feed->push (channels, numSamples, sampleRate);
}

void VantorRemoteInputDevice::pullSamples (float* const* destination, int numSamples) noexcept
{
    feed->read (destination, numSamples, clockSampleRate.load());
}

void VantorRemoteInputDevice::clearRing() noexcept
{
    feed->clear();
}
