// Cost of the output fader and of the engine's whole device callback (empty graph: input
// pair straight to the output pair), against a plain copy of the same buffers.
// Compare the per-sample times: fader / copy and callback / copy.
#include "VantorAudioGraph.h"

#include "BestTimeReporter.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <cstdlib>
#include <utility>
#include <vector>

namespace
{
    // Buffers, the device's announced buffer size and the item counts all use this one length, so
    // the engine is driven with blocks of the size it was told to expect.
    constexpr int blockSize = 256;

    // One stereo block in and one out. The pointer arrays refer to the vectors' own storage, so
    // the vectors must be declared before them and never resized; a copied Buffers would still
    // point into the original.
    struct Buffers
    {
        std::vector<float> inL = std::vector<float> (blockSize, 0.25f), inR = inL;
        std::vector<float> outL = std::vector<float> (blockSize), outR = outL;
        const float* ins[2] = { inL.data(), inR.data() };
        float* outs[2] = { outL.data(), outR.data() };
    };

    // Stands in for the player behind the fader. It writes no output, so the fader benchmarks
    // carry no cost but that of an empty call besides the fader's own work.
    struct Nothing : juce::AudioIODeviceCallback
    {
        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const*, int, int,
                                               const juce::AudioIODeviceCallbackContext&) override {}
        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
    };

    /** A stereo device that only answers questions; the benchmark loop is its clock. */
    struct BenchDevice : juce::AudioIODevice
    {
        BenchDevice() : juce::AudioIODevice ("bench", "bench") {}
        juce::StringArray getOutputChannelNames() override { return { "L", "R" }; }
        juce::StringArray getInputChannelNames() override { return { "L", "R" }; }
        juce::Array<double> getAvailableSampleRates() override { return { 48000.0 }; }
        juce::Array<int> getAvailableBufferSizes() override { return { blockSize }; }
        int getDefaultBufferSize() override { return blockSize; }
        // An empty string means success in JUCE. The requested channels, rate and block size are
        // ignored, since the getters report fixed ones.
        juce::String open (const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
        void close() override {}
        bool isOpen() override { return true; }
        // The callback is told to prepare before it is stored, so a non-null callback has already
        // been prepared for this device. A null cb leaves the device not playing.
        void start (juce::AudioIODeviceCallback* cb) override { if (cb) cb->audioDeviceAboutToStart (this); callback = cb; }
        // The pointer is cleared before the callback is told, so a second stop does nothing and
        // audioDeviceStopped arrives once per start.
        void stop() override { if (auto* cb = std::exchange (callback, nullptr)) cb->audioDeviceStopped(); }
        bool isPlaying() override { return callback != nullptr; }
        juce::String getLastError() override { return {}; }
        int getCurrentBufferSizeSamples() override { return blockSize; }
        double getCurrentSampleRate() override { return 48000.0; }
        int getCurrentBitDepth() override { return 32; }
        // A bit mask: 3 sets bits 0 and 1, so both named channels are active. The input mask below
        // matches it.
        juce::BigInteger getActiveOutputChannels() const override { return 3; }
        juce::BigInteger getActiveInputChannels() const override { return 3; }
        int getOutputLatencyInSamples() override { return 0; }
        int getInputLatencyInSamples() override { return 0; }

        juce::AudioIODeviceCallback* callback = nullptr;
    };

    // Offers the device manager a single device and remembers the one it made, so that the
    // benchmark can reach the callback the manager installs.
    struct BenchType : juce::AudioIODeviceType
    {
        BenchType() : juce::AudioIODeviceType ("Bench") {}
        void scanForDevices() override {}
        juce::StringArray getDeviceNames (bool) const override { return { "bench" }; }
        int getDefaultDeviceIndex (bool) const override { return 0; }
        int getIndexOfDevice (juce::AudioIODevice* d, bool) const override { return d != nullptr ? 0 : -1; }
        bool hasSeparateInputsAndOutputs() const override { return false; }
        // The caller owns the returned device. lastDevice only observes it, so it is valid until
        // the manager deletes that device, and another call replaces it.
        juce::AudioIODevice* createDevice (const juce::String&, const juce::String&) override
        {
            lastDevice = new BenchDevice();
            return lastDevice;
        }
        BenchDevice* lastDevice = nullptr;
    };
}

static void BM_PlainCopy (benchmark::State& state)
{
    Buffers b;
    for (auto _ : state)
    {
        std::memcpy (b.outL.data(), b.inL.data(), blockSize * sizeof (float));
        std::memcpy (b.outR.data(), b.inR.data(), blockSize * sizeof (float));
        // Together with the clobber below, this makes the compiler treat the output as read, so it
        // cannot drop copies that repeat the same bytes.
        benchmark::DoNotOptimize (b.outs[0]);
        benchmark::ClobberMemory();
    }
    // An item is a stereo frame: 256 per iteration, not 512 samples. The other benchmarks count
    // alike, which keeps their per-item times comparable.
    state.SetItemsProcessed (state.iterations() * blockSize);
}
BENCHMARK (BM_PlainCopy)->Repetitions (3);

static void BM_Fader (benchmark::State& state)
{
    Buffers b;
    // Declared before the fader that holds its address, so it is destroyed after it.
    Nothing player;
    VantorAudioGraph::FaderCallback fader (&player, 48000.0);
    fader.setMuted (false);
    fader.setGain (0.5f);

    for (auto _ : state)
    {
        fader.audioDeviceIOCallbackWithContext (b.ins, 2, b.outs, 2, blockSize, {});
        benchmark::DoNotOptimize (b.outs[0]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * blockSize);
}
BENCHMARK (BM_Fader)->Repetitions (3);

static void BM_FaderWhileFading (benchmark::State& state)
{
    Buffers b;
    Nothing player;
    VantorAudioGraph::FaderCallback fader (&player, 48000.0);
    // Flipped before use, so the first block mutes, the second unmutes, and so on.
    bool muted = false;

    for (auto _ : state)
    {
        // A new target every block: the smoother never settles.
        fader.setMuted (muted = ! muted);
        fader.audioDeviceIOCallbackWithContext (b.ins, 2, b.outs, 2, blockSize, {});
        benchmark::DoNotOptimize (b.outs[0]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * blockSize);
}
BENCHMARK (BM_FaderWhileFading)->Repetitions (3);

static void BM_EngineCallbackEmptyGraph (benchmark::State& state)
{
    // No JACK server by this name: the engine opens no device, and the loop drives its callback.
    setenv ("JACK_DEFAULT_SERVER", "vantor-bench-absent", 1);
    // Must come before the hub and engine: it sets up JUCE's message manager, and being declared
    // first it is torn down last.
    juce::ScopedJuceInitialiser_GUI juce;
    VantorMidiHub hub;
    VantorAudioGraph engine (hub, VantorAudioGraph::InputAtBoot::enabled);
    // The device manager takes ownership in the next statement. The raw pointer is kept to read
    // lastDevice later and stays valid while the engine lives.
    auto* type = new BenchType();
    engine.getDeviceManager().addAudioDeviceType (std::unique_ptr<juce::AudioIODeviceType> (type));
    engine.getDeviceManager().setCurrentAudioDeviceType ("Bench", true);
    auto setup = engine.getDeviceManager().getAudioDeviceSetup();
    // One name serves both directions, as BenchType has no separate inputs and outputs. It must
    // match the name getDeviceNames returns.
    setup.inputDeviceName = setup.outputDeviceName = "bench";
    engine.applyDeviceSetup (setup);
    engine.setOutputMuted (false);
    engine.setMasterGain (0.5f);

    auto* device = type->lastDevice;
    // Tested in this order so that a device that was never created is not dereferenced. A null
    // callback means it was never started; two input channels should make exactly one pair.
    if (device == nullptr || device->callback == nullptr || engine.getNumInputPairs() != 1)
    {
        state.SkipWithError ("the bench device did not open");
        return;
    }

    Buffers b;

    // Let the fade-in settle first, so the check below sees the steady gain.
    for (int i = 0; i < 200; ++i)
        device->callback->audioDeviceIOCallbackWithContext (b.ins, 2, b.outs, 2, blockSize, {});

    // The warm-up above ran 200 blocks of 256, or 51200 frames: about 1.07 s of audio at 48 kHz.
    for (auto _ : state)
    {
        // What the device's audio thread would call: the device manager, the fader, the
        // player and the graph (input pair straight to the output pair).
        device->callback->audioDeviceIOCallbackWithContext (b.ins, 2, b.outs, 2, blockSize, {});
        benchmark::DoNotOptimize (b.outs[0]);
        benchmark::ClobberMemory();
    }

    // The input 0.25 at gain 0.5 gives 0.125, inside these limits. Silence (0) or unity gain
    // (0.25) falls outside, so a callback that passes no signal is not reported as a fast one.
    if (b.outL[0] < 0.12f || b.outL[0] > 0.13f)
        state.SkipWithError (("the callback did not pass the input through at gain 0.5: "
                              + std::to_string (b.outL[0]) + " connections "
                              + std::to_string (engine.getGraph().getConnections().size())).c_str());
    state.SetItemsProcessed (state.iterations() * blockSize);
}
BENCHMARK (BM_EngineCallbackEmptyGraph)->Repetitions (3);

int main (int argc, char** argv)
{
    using namespace vantor::bench;
    return runWithRatios (argc, argv, BestTimeReporter::Clock::cpu, [] (const BestTimeReporter& r)
    {
        // Benchmarks are looked up by these strings, so renaming a function above means changing
        // its name here too.
        r.printRatio ("fader (settled gain) / plain copy", "BM_Fader", "BM_PlainCopy", "x", "per stereo sample");
        r.printRatio ("fader while fading / plain copy", "BM_FaderWhileFading", "BM_PlainCopy", "x", "per stereo sample");
        r.printRatio ("engine device callback, empty graph / plain copy", "BM_EngineCallbackEmptyGraph", "BM_PlainCopy",
                      "x", "per stereo sample");
    });
}
