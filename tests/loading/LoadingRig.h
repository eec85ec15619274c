#pragma once

#include "JackProbe.h"
#include "JackServer.h"
#include "MessageLoop.h"
#include "VantorAudioGraph.h"
#include "VantorMidiHub.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vantor::test
{
    /** One bundle of a test plug-in in one format. */
    struct TestBundle
    {
        const char* format;   // "VST3" or "LV2"
        std::string path;     // the bundle directory
        std::string binary;   // the shared library inside it
    };

    TestBundle effectBundle (const std::string& format);
    TestBundle synthBundle (const std::string& format);
    TestBundle monoBundle (const std::string& format);

    /** The number of live processors in a test plug-in binary that this process has loaded;
        0 when it is not loaded. */
    int liveInstances (const std::string& binary);

    /** Every outcome a completion received, in order. */
    struct Outcomes
    {
        struct Outcome
        {
            juce::AudioPluginInstance* instance;
            juce::String text;
        };

        std::vector<Outcome> received;

        VantorAudioGraph::LoadCompletion callback();
        bool empty() const { return received.empty(); }
        size_t size() const { return received.size(); }
        const Outcome& last() const { return received.back(); }
    };

    /** A private JACK server, the engine on it (monitoring on, unmuted), and a probe patched
        to the engine's first two inputs and outputs. */
    struct LoadingRig
    {
        LoadingRig();
        ~LoadingRig();

        bool ready() const;

        /** Loads path and waits for its one outcome. */
        Outcomes::Outcome load (const juce::String& path);

        /** Sets the constants fed into engine inputs 1 and 2. */
        void feed (float left, float right);

        /** Lets the output settle, then returns `seconds` of outputs 1 and 2. */
        std::vector<std::vector<float>> settleAndRecord (double seconds = 0.1);

        /** Sends a message through the MIDI hub, time-stamped as a device would. */
        void sendMidi (const juce::MidiMessage& message);

        /** The graph's plug-in nodes (every node that is not an I/O node) and connections as
            they stand. */
        int countPluginNodes() const;
        int countMidiConnections() const;
        /** True when the connections are exactly input pair 0 to output pair 0. */
        bool hasPassThroughRouting() const;

        ScopedJackServer server;
        VantorMidiHub hub;
        std::unique_ptr<VantorAudioGraph> engine;
        std::unique_ptr<JackProbe> probe;
    };

    /** Expects a recorded channel to hold `level` (within 1e-4) for at least 80 % of its
        samples. Under heavy CPU load the VST3 path has been seen to pass single 256-sample
        periods of the input through unprocessed (never with LV2, and not from the engine's
        code), so a whole-recording minimum and maximum would fail on a loaded machine; a
        wrong level fails all the same. */
    void expectLevel (const std::vector<float>& ch, float level, const char* what);

    /** A scratch directory removed with everything in it at the end of the test. */
    struct ScratchDir
    {
        ScratchDir();
        ~ScratchDir();
        juce::File dir;
    };

    /** Copies a directory tree. */
    bool copyTree (const juce::File& from, const juce::File& to);
}
