/*  Plug-in loading benchmarks.

    EngineLoad: the time from loadPlugin to its completion for the test effect, against a direct
    load of the same file in the same iteration (the format's findAllTypesForFile and
    createInstanceFromDescription, synchronously on the message thread). The two alternate in
    every iteration, so a loaded machine slows both alike. Counters: engine_ms, direct_ms, their
    ratio, and rewire_ms: one rebuildConnections with the plug-in in place, part of every load.

    LargeBundleByPath: the first plug-in of a bundle of hundreds (lsp-plugins.lv2) loaded through
    the engine by its bundle's path, against the same plug-in by its URI, alternating in every
    iteration. Counters: by_path_ms, by_uri_ms and their ratio; a load by path that scans the
    whole bundle takes many times the one by URI.

    LV2FormatCost: an LV2 world that reads every installed bundle (what a load by URI pays)
    against what a load by path pays to scan (constructing our format and scanning the effect
    bundle). Argument: extra bundles installed in a private ~/.lv2 (0 leaves the machine's own).
*/

#include "VantorAudioGraph.h"
#include "VantorLV2BundleFormat.h"
#include "VantorMidiHub.h"

#include "DirectLoader.h"

#include <benchmark/benchmark.h>
#include <lilv/lilv.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <cstdlib>

namespace juce
{
    // JUCE's own message dispatch (juce_events): blocks until a message arrives, then runs it.
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
    using Clock = std::chrono::steady_clock;

    double millisecondsSince (Clock::time_point start)
    {
        return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
    }

    void runMessagesUntil (const bool& done)
    {
        while (! done)
            juce::dispatchNextMessageOnSystemQueue (false);
    }

    /** Mean milliseconds of each of two timed things, and the first's over the second's. */
    void setPairCounters (benchmark::State& state, const char* firstName, double firstTotal,
                          const char* secondName, double secondTotal)
    {
        const auto n = (double) state.iterations();
        state.counters[firstName] = firstTotal / n;
        state.counters[secondName] = secondTotal / n;
        state.counters["ratio"] = secondTotal > 0 ? firstTotal / secondTotal : 0.0;
    }

    juce::String effectPath (int format)
    {
        return format == 0 ? VANTOR_TEST_EFFECT_VST3 : VANTOR_TEST_EFFECT_LV2;
    }

    void EngineLoad (benchmark::State& state)
    {
        const int format = (int) state.range (0);
        const auto path = effectPath (format);
        VantorMidiHub hub;
        VantorAudioGraph engine (hub, VantorAudioGraph::InputAtBoot::enabled);
        vantor::bench::DirectLoader direct (format == 0 ? juce::String (VANTOR_TEST_EFFECT_VST3) : juce::String (VANTOR_TEST_EFFECT_LV2));

        double rate = 44100.0;
        int block = 512;

        if (auto* device = engine.getDeviceManager().getCurrentAudioDevice())
        {
            rate = device->getCurrentSampleRate();
            block = device->getCurrentBufferSizeSamples();
        }

        auto loadThroughEngine = [&]
        {
            bool done = false;
            bool loaded = false;
            engine.loadPlugin (path, [&] (juce::AudioPluginInstance* instance, const juce::String&)
            {
                loaded = instance != nullptr;
                done = true;
            });
            runMessagesUntil (done);
            return loaded;
        };

        // Warm both paths (JUCE's LV2 world is built once per format object), and keep one
        // instance alive throughout: an LV2 binary is unloaded with its last instance, and
        // whichever load came first in an iteration would pay for loading it again.
        auto keepBinaryLoaded = direct.load (rate, block);

        if (! loadThroughEngine() || keepBinaryLoaded == nullptr)
        {
            state.SkipWithError ("the effect did not load");
            return;
        }

        double engineTotal = 0, directTotal = 0, rewireTotal = 0;

        for (auto _ : state)
        {
            engine.unloadPlugin();

            auto start = Clock::now();
            const bool ok = loadThroughEngine();
            const double engineMs = millisecondsSince (start);

            start = Clock::now();
            auto instance = direct.load (rate, block);
            const double directMs = millisecondsSince (start);

            if (! ok || instance == nullptr)
            {
                state.SkipWithError ("a load failed");
                break;
            }

            state.PauseTiming();
            instance.reset();

            // What the engine adds beyond loading: rewiring the graph, as every load does once.
            start = Clock::now();
            engine.rebuildConnections();
            rewireTotal += millisecondsSince (start);
            state.ResumeTiming();

            engineTotal += engineMs;
            directTotal += directMs;
            state.SetIterationTime (engineMs / 1000.0);
        }

        setPairCounters (state, "engine_ms", engineTotal, "direct_ms", directTotal);
        state.counters["rewire_ms"] = rewireTotal / (double) state.iterations();
        state.SetLabel (format == 0 ? "VST3" : "LV2");
    }

    void LargeBundleByPath (benchmark::State& state)
    {
        const juce::String bundle = "/usr/lib/lv2/lsp-plugins.lv2";

        if (! juce::File (bundle).getChildFile ("manifest.ttl").existsAsFile())
        {
            state.SkipWithError ("lsp-plugins.lv2 is missing: install the Debian package lsp-plugins-lv2");
            return;
        }

        VantorMidiHub hub;
        VantorAudioGraph engine (hub, VantorAudioGraph::InputAtBoot::enabled);

        auto load = [&] (const juce::String& what)
        {
            bool done = false;
            juce::String uri;
            engine.loadPlugin (what, [&] (juce::AudioPluginInstance* instance, const juce::String&)
            {
                if (instance != nullptr)
                    uri = instance->getPluginDescription().fileOrIdentifier;
                done = true;
            });
            runMessagesUntil (done);
            return uri;
        };

        // The first load also builds the host's LV2 world from every installed bundle.
        const auto uri = load (bundle);

        if (uri.isEmpty())
        {
            state.SkipWithError ("the bundle's first plug-in did not load");
            return;
        }

        double pathTotal = 0, uriTotal = 0;

        for (auto _ : state)
        {
            auto start = Clock::now();
            const bool byPath = load (bundle) == uri;
            const double pathMs = millisecondsSince (start);

            start = Clock::now();
            const bool byUri = load (uri) == uri;
            const double uriMs = millisecondsSince (start);

            if (! byPath || ! byUri)
            {
                state.SkipWithError ("a load failed");
                break;
            }

            pathTotal += pathMs;
            uriTotal += uriMs;
            state.SetIterationTime (pathMs / 1000.0);
        }

        setPairCounters (state, "by_path_ms", pathTotal, "by_uri_ms", uriTotal);
    }

    /** A private home whose ~/.lv2 holds n small bundles, each declaring one plug-in. */
    struct PrivateHome
    {
        explicit PrivateHome (int numBundles)
        {
            if (numBundles == 0)
                return;

            home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                       .getNonexistentChildFile ("vantor-bench-home", "", false);

            for (int i = 0; i < numBundles; ++i)
            {
                const auto bundle = home.getChildFile (".lv2/bench" + juce::String (i) + ".lv2");
                bundle.createDirectory();
                const juce::String uri = "urn:vantor:bench:" + juce::String (i);
                bundle.getChildFile ("manifest.ttl").replaceWithText (
                    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                    "<" + uri + "> a lv2:Plugin ; lv2:binary <bench.so> ; rdfs:seeAlso <bench.ttl> .\n");
                bundle.getChildFile ("bench.ttl").replaceWithText (
                    "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
                    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                    "<" + uri + "> a lv2:Plugin ; doap:name \"Bench " + juce::String (i) + "\" ;\n"
                    "  lv2:port [ a lv2:AudioPort , lv2:InputPort ; lv2:index 0 ; lv2:symbol \"in\" ; lv2:name \"In\" ] ,\n"
                    "           [ a lv2:AudioPort , lv2:OutputPort ; lv2:index 1 ; lv2:symbol \"out\" ; lv2:name \"Out\" ] .\n");
            }

            if (const char* old = std::getenv ("HOME"))
                previousHome = old;

            setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        }

        ~PrivateHome()
        {
            if (home == juce::File())
                return;

            setenv ("HOME", previousHome.c_str(), 1);
            home.deleteRecursively();
        }

        juce::File home;
        std::string previousHome;
    };

    void LV2FormatCost (benchmark::State& state)
    {
        PrivateHome home ((int) state.range (0));
        double juceTotal = 0, oursTotal = 0;

        for (auto _ : state)
        {
            auto start = Clock::now();
            {
                auto* world = lilv_world_new();
                lilv_world_load_all (world);
                benchmark::DoNotOptimize (lilv_world_get_all_plugins (world));
                lilv_world_free (world);
            }
            const double juceMs = millisecondsSince (start);

            start = Clock::now();
            {
                VantorLV2BundleFormat format;
                juce::OwnedArray<juce::PluginDescription> found;
                format.findAllTypesForFile (found, VANTOR_TEST_EFFECT_LV2);
                benchmark::DoNotOptimize (found.size());
            }
            const double oursMs = millisecondsSince (start);

            juceTotal += juceMs;
            oursTotal += oursMs;
            state.SetIterationTime (juceMs / 1000.0);
        }

        setPairCounters (state, "all_bundles_ms", juceTotal, "per_load_scan_ms", oursTotal);
    }
}

BENCHMARK (EngineLoad)->ArgName ("lv2")->Arg (0)->Arg (1)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (40);
BENCHMARK (LargeBundleByPath)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (10);
BENCHMARK (LV2FormatCost)->ArgName ("extra_bundles")->Arg (0)->Arg (300)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (20);

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
