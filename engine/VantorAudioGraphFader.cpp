/*  The output fader and the gain, mute and monitoring setters.

    muted and gain are written on the message thread and read once per block on the audio
    thread; nothing beyond the single value needs ordering. currentGain and sampleRate belong
    to the device's callback sequence (aboutToStart and the I/O callback never overlap).
*/

#include "VantorAudioGraph.h"

#include <algorithm>
#include <cmath>

namespace
{
    constexpr double fadeTimeConstantSeconds = 0.01;

    float fadeStepAt (double sampleRate)
    {
        return static_cast<float> (1.0 - std::exp (-1.0 / (sampleRate * fadeTimeConstantSeconds)));
    }
}

VantorAudioGraph::FaderCallback::FaderCallback (juce::AudioIODeviceCallback* innerCallback, double initialSampleRate)
    : sampleRate (initialSampleRate), fadeStep (fadeStepAt (initialSampleRate)), inner (innerCallback)
{
    jassert (inner != nullptr);
}

void VantorAudioGraph::FaderCallback::audioDeviceIOCallbackWithContext (const float* const* inputChannelData,
                                                                        int numInputChannels,
                                                                        float* const* outputChannelData,
                                                                        int numOutputChannels,
                                                                        int numSamples,
                                                                        const juce::AudioIODeviceCallbackContext& context)
{
    blockTally->fetch_add (1, std::memory_order_relaxed);

    // Idle without a plug-in, the player and the graph would only copy silence around.
    if (canOnlyBeSilent (inputChannelData, numInputChannels, numSamples))
    {
        for (int ch = 0; ch < numOutputChannels; ++ch)
            if (auto* out = outputChannelData[ch])
                std::fill_n (out, numSamples, 0.0f);

        numQuietBlocks.fetch_add (1, std::memory_order_relaxed);
    }
    else
    {
        inner->audioDeviceIOCallbackWithContext (inputChannelData, numInputChannels,
                                                 outputChannelData, numOutputChannels,
                                                 numSamples, context);
    }

    const float target = muted.load() ? 0.0f : gain.load();
    const auto step = fadeStep;

    // The gain moves before each sample is scaled, and one value scales every output channel.
    // Gains are worked out a chunk at a time so that the scaling loops vectorise. Once a step
    // leaves the gain unchanged it stays there (the update is deterministic), so the rest of
    // the block is scaled by that one value.
    constexpr int chunkSize = 64;
    float gains[chunkSize];
    bool settled = false;

    for (int start = 0; start < numSamples; start += chunkSize)
    {
        const int n = std::min (chunkSize, numSamples - start);

        if (settled)
        {
            const float g = currentGain;

            for (int ch = 0; ch < numOutputChannels; ++ch)
                if (auto* out = outputChannelData[ch])
                    for (int i = 0; i < n; ++i)
                        out[start + i] *= g;

            continue;
        }

        for (int i = 0; i < n; ++i)
        {
            const float next = currentGain + (target - currentGain) * step;
            gains[i] = next;

            if (next == currentGain)
            {
                settled = true;
                std::fill (gains + i + 1, gains + n, next);
                break;
            }

            currentGain = next;
        }

        for (int ch = 0; ch < numOutputChannels; ++ch)
            if (auto* out = outputChannelData[ch])
                for (int i = 0; i < n; ++i)
                    out[start + i] *= gains[i];
    }

    makeSafe (outputChannelData, numOutputChannels, numSamples);
}

bool VantorAudioGraph::FaderCallback::canOnlyBeSilent (const float* const* inputChannelData, int numInputChannels,
                                                       int numSamples) noexcept
{
    if (! passThroughOnly.load())
        return false;

    if (const auto generation = graphGeneration.load (std::memory_order_acquire); generation != graphGenerationSeen)
    {
        graphGenerationSeen = generation;
        fullBlocksOwed = fullBlocksAfterAChange;
    }

    if (fullBlocksOwed > 0)
    {
        --fullBlocksOwed;
        return false;
    }

    // MIDI queued meanwhile goes through the player, which drops it (no plug-in takes it), so
    // that a plug-in loaded later never receives it late.
    const auto queued = midiQueued.load (std::memory_order_acquire);
    if (queued != midiQueuedSeen)
    {
        midiQueuedSeen = queued;
        return false;
    }

    for (int ch = 0; ch < numInputChannels; ++ch)
        if (const auto* in = inputChannelData[ch])
        {
            int sounding = 0;   // a NaN counts too: the full path makes it safe and counts it
            for (int i = 0; i < numSamples; ++i)
                sounding += in[i] != 0.0f;
            if (sounding != 0)
                return false;
        }

    if (++quietBlocksSinceAFullOne >= quietBlocksBetweenFullOnes)
    {
        quietBlocksSinceAFullOne = 0;
        return false;
    }

    return true;
}

void VantorAudioGraph::FaderCallback::makeSafe (float* const* outputChannelData, int numOutputChannels, int numSamples) noexcept
{
    // A plug-in's NaN or a blown-up filter must not reach the device. Counted per block, so
    // the counters cost two relaxed additions at most.
    juce::uint64 nonFinite = 0, limited = 0;

    for (int ch = 0; ch < numOutputChannels; ++ch)
    {
        auto* out = outputChannelData[ch];

        if (out == nullptr)
            continue;

        // Almost every block is already safe: one branch-free pass tells, and only a block
        // that needs it is gone through sample by sample. (A NaN fails the comparison too.)
        int unsafe = 0;

        for (int i = 0; i < numSamples; ++i)
            unsafe += ! (std::abs (out[i]) <= outputCeiling);

        if (unsafe == 0)
            continue;

        for (int i = 0; i < numSamples; ++i)
        {
            const float x = out[i];

            if (! std::isfinite (x))
            {
                out[i] = 0.0f;
                ++nonFinite;
            }
            else if (std::abs (x) > outputCeiling)
            {
                out[i] = std::copysign (outputCeiling, x);
                ++limited;
            }
        }
    }

    if (nonFinite > 0)
        numNonFinite.fetch_add (nonFinite, std::memory_order_relaxed);

    if (limited > 0)
        numLimited.fetch_add (limited, std::memory_order_relaxed);
}

void VantorAudioGraph::FaderCallback::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    if (device != nullptr)
    {
        sampleRate = device->getCurrentSampleRate();
        fadeStep = fadeStepAt (sampleRate);
    }

    inner->audioDeviceAboutToStart (device);
}

void VantorAudioGraph::FaderCallback::audioDeviceStopped()
{
    inner->audioDeviceStopped();
}

//==============================================================================
void VantorAudioGraph::setMasterGain (float newGain)
{
    // A NaN would poison the smoother for good: no later gain could bring the output back.
    if (std::isnan (newGain))
        return;

    masterGain = juce::jlimit (0.0f, 1.0f, newGain);
    fader.setGain (masterGain);
}

void VantorAudioGraph::setOutputMuted (bool shouldBeMuted)
{
    outputMuted = shouldBeMuted;
    fader.setMuted (shouldBeMuted);
}

void VantorAudioGraph::setInputMonitoring (bool enabled)
{
    if (enabled == inputMonitoring)
        return;

    inputMonitoring = enabled;
    rebuildConnections();
}
