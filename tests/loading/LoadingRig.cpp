/*
 * Runs the audio engine against a JACK server for the loading tests. The constructor starts the
 * engine and patches a probe to it, load() takes one plug-in load to its outcome, and feed() with
 * settleAndRecord() push a signal in and read back what comes out. The counting and routing
 * queries read the engine's graph as it stands at the call. All of these need a rig that came up
 * whole, so check ready() first. Bundle lookup, the live-instance count, expectLevel() and the
 * scratch directory work without a rig.
 */
#include "LoadingRig.h"

#include <algorithm>
#include <cmath>
#include <dlfcn.h>

namespace vantor::test
{
    namespace
    {
        constexpr int loadTimeoutMs = 60000;

        // A format other than "VST3" is taken as LV2. Foo.vst3 gives
        // Foo.vst3/Contents/x86_64-linux/Foo.so, Foo.lv2 gives Foo.lv2/libFoo.so.
        TestBundle bundle (const std::string& format, const char* vst3, const char* lv2)
        {
            const juce::File dir (format == "VST3" ? vst3 : lv2);
            const auto name = dir.getFileNameWithoutExtension() + ".so";
            const auto binary = format == "VST3" ? dir.getChildFile ("Contents/x86_64-linux").getChildFile (name)
                                                 : dir.getChildFile ("lib" + name);
            // The format field is a bare pointer, so it gets a string literal; a pointer into the
            // caller's string could dangle.
            return { format == "VST3" ? "VST3" : "LV2", dir.getFullPathName().toStdString(),
                     binary.getFullPathName().toStdString() };
        }
    }

    TestBundle effectBundle (const std::string& f) { return bundle (f, VANTOR_TEST_EFFECT_VST3, VANTOR_TEST_EFFECT_LV2); }
    TestBundle synthBundle (const std::string& f)  { return bundle (f, VANTOR_TEST_SYNTH_VST3, VANTOR_TEST_SYNTH_LV2); }
    TestBundle monoBundle (const std::string& f)   { return bundle (f, VANTOR_TEST_MONO_VST3, VANTOR_TEST_MONO_LV2); }

    int liveInstances (const std::string& binary)
    {
        // RTLD_NOLOAD finds a library only if it is already loaded, so asking does not change the
        // answer. A hit still adds a reference, which dlclose gives back.
        auto* handle = dlopen (binary.c_str(), RTLD_NOW | RTLD_NOLOAD);

        if (handle == nullptr)
            return 0;

        auto* count = reinterpret_cast<int (*)()> (dlsym (handle, "vantorTestPluginLiveInstances"));
        // -1 marks a loaded binary without the counting function, as distinct from 0 for no live
        // instance. The call comes before dlclose, while the code is sure to be mapped.
        const int result = count != nullptr ? count() : -1;
        dlclose (handle);
        return result;
    }

    VantorAudioGraph::LoadCompletion Outcomes::callback()
    {
        // The callback holds a bare pointer to this object, which must stay in place for as long
        // as the callback can be called.
        return [this] (juce::AudioPluginInstance* instance, const juce::String& text)
        {
            received.push_back ({ instance, text });
        };
    }

    //==============================================================================
    LoadingRig::LoadingRig()
    {
        // An early return leaves engine or probe null or unopened, which ready() reports; a
        // constructor cannot use ASSERT_TRUE.
        if (! server.isRunning())
            return;

        engine = std::make_unique<VantorAudioGraph> (hub, VantorAudioGraph::InputAtBoot::enabled);
        engine->setOutputMuted (false);
        probe = std::make_unique<JackProbe> (2, 2);

        if (! probe->isOpen())
            return;

        for (int ch = 0; ch < 2; ++ch)
        {
            // The port names count from 1: channel 0 goes to in_1 and out_1. A failed connection
            // fails the test but does not change ready().
            EXPECT_TRUE (probe->connectFeedTo (ch, "vantor-host:in_" + std::to_string (ch + 1)));
            EXPECT_TRUE (probe->connectRecorderFrom (ch, "vantor-host:out_" + std::to_string (ch + 1)));
        }
    }

    LoadingRig::~LoadingRig()
    {
        // The probe goes before the engine it is patched to; server and hub are members, so they
        // outlive both.
        probe.reset();
        engine.reset();
    }

    bool LoadingRig::ready() const
    {
        return server.isRunning() && engine != nullptr && probe != nullptr && probe->isOpen();
    }

    Outcomes::Outcome LoadingRig::load (const juce::String& path)
    {
        Outcomes outcomes;
        engine->loadPlugin (path, outcomes.callback());
        EXPECT_TRUE (waitUntil ([&] { return ! outcomes.empty(); }, loadTimeoutMs)) << "no outcome for " << path;

        // Exactly one outcome: a stray second one would be queued behind the first.
        EXPECT_TRUE (runQueuedMessages());
        EXPECT_EQ (outcomes.size(), 1u) << path;
        // After a timeout the caller gets a null instance with the text "(none)", so it looks like
        // a failed load.
        return outcomes.empty() ? Outcomes::Outcome { nullptr, "(none)" } : outcomes.received.front();
    }

    void LoadingRig::feed (float left, float right)
    {
        probe->setSignal (0, { left, 0.0f, 0.0 });
        probe->setSignal (1, { right, 0.0f, 0.0 });
    }

    std::vector<std::vector<float>> LoadingRig::settleAndRecord (double seconds)
    {
        const auto rate = server.getOptions().sampleRate;
        probe->startRecording();
        // This first 0.2 s, 9600 samples at 48 kHz, is only waited out; the second start begins
        // the recording that is returned.
        EXPECT_TRUE (probe->waitForSamples ((int) (0.2 * rate)));
        probe->startRecording();
        EXPECT_TRUE (probe->waitForSamples ((int) (seconds * rate)));
        return { probe->recording (0), probe->recording (1) };
    }

    void LoadingRig::sendMidi (const juce::MidiMessage& message)
    {
        auto stamped = message;
        // JUCE stamps device input in seconds on this same clock, so 2500 ms becomes 2.5.
        stamped.setTimeStamp (juce::Time::getMillisecondCounterHiRes() * 0.001);
        hub.deliverMessage ("Test Keyboard", stamped);
    }

    int LoadingRig::countPluginNodes() const
    {
        int n = 0;

        // Every node that is not one of the graph's I/O nodes, under whatever id: a second
        // instance left behind would count.
        for (auto* node : engine->getGraph().getNodes())
            if (dynamic_cast<juce::AudioProcessorGraph::AudioGraphIOProcessor*> (node->getProcessor()) == nullptr)
                ++n;

        return n;
    }

    int LoadingRig::countMidiConnections() const
    {
        int n = 0;

        // JUCE joins MIDI only to MIDI, so looking at the source end is enough.
        for (const auto& c : engine->getGraph().getConnections())
            if (c.source.isMIDI())
                ++n;

        return n;
    }

    bool LoadingRig::hasPassThroughRouting() const
    {
        using C = juce::AudioProcessorGraph::Connection;
        const auto in = VantorAudioGraph::audioInputNodeId;
        const auto out = VantorAudioGraph::audioOutputNodeId;
        const std::vector<C> expected { C { { in, 0 }, { out, 0 } }, C { { in, 1 }, { out, 1 } } };
        const auto actual = engine->getGraph().getConnections();
        // The order of connections does not matter. The size test must come first, because this
        // form of is_permutation reads as many expected entries as there are actual ones. An extra
        // MIDI connection also gives false.
        return actual.size() == expected.size()
            && std::is_permutation (actual.begin(), actual.end(), expected.begin());
    }

    void expectLevel (const std::vector<float>& ch, float level, const char* what)
    {
        constexpr float tolerance = 1.0e-4f;
        constexpr double requiredShare = 0.8;

        // Without this an empty recording would pass, with 0 samples off out of 0.
        ASSERT_FALSE (ch.empty()) << what;
        const auto isOff = [&] (float x) { return std::abs (x - level) > tolerance; };
        const auto off = std::count_if (ch.begin(), ch.end(), isOff);
        const auto first = std::find_if (ch.begin(), ch.end(), isOff);
        // Of 4800 samples, 900 off the level pass and 1000 fail.
        EXPECT_LE ((double) off, (1.0 - requiredShare) * (double) ch.size())
            << what << ": " << off << " of " << ch.size() << " samples are not " << level
            << ", the first at " << (first - ch.begin()) << " (" << (first != ch.end() ? *first : 0.0f) << ")";
    }

    //==============================================================================
    ScratchDir::ScratchDir()
        : dir (juce::File::getSpecialLocation (juce::File::tempDirectory)
                   .getNonexistentChildFile ("vantor-loading-test", "", false))
    {
        // The initializer only picks a free name; the directory itself is made here.
        dir.createDirectory();
    }

    ScratchDir::~ScratchDir()
    {
        // False means symbolic links are not followed, so what they point to outside the directory
        // stays.
        dir.deleteRecursively (false);
    }

    bool copyTree (const juce::File& from, const juce::File& to)
    {
        // Missing parent directories of the target are created too. A false result can leave a
        // partial copy behind.
        return from.copyDirectoryTo (to);
    }
}
