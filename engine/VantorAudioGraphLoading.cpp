/*  Plug-in loading.

    A load runs in stages: the first on the caller's (message) thread picks the format; the
    file scan runs on a short-lived thread of its own with a format object of its own, so no
    format object is ever shared between threads, and the destructor waits for it, so no scan
    outlives the engine into JUCE's shutdown; the instance is created and inserted on the
    message thread. Every stage after the first carries a copy of the load capture and checks
    the alive token, then the generation: a stage that finds the engine gone ends without a
    word, one that finds a newer load or an unload reports "Plugin load superseded".

    loadGeneration, plugin, pluginLoaded and the graph are touched on the message thread only;
    the scanning thread sees nothing of the engine but the capture it carries along unread.
*/

#include "VantorAudioGraph.h"
#include "VantorBinaryCheck.h"
#include "VantorLV2BundleFormat.h"
#include "VantorMessageRounds.h"


#include <mutex>


namespace
{
    const char* const supersededText = "Plugin load superseded";
    const char* const refusedText = "The audio graph refused the plugin: ";

    using Descriptions = juce::OwnedArray<juce::PluginDescription>;

    /** Held by a VST3 scan; scans of back-to-back loads may otherwise overlap. */
    std::mutex vst3ScanLock;

    /** A new format object of the matched kind for the scanning thread, or null for a kind
        that is scanned where it stands. */
    std::unique_ptr<juce::AudioPluginFormat> makeScanFormat (juce::AudioPluginFormat& matched)
    {
        if (dynamic_cast<VantorLV2BundleFormat*> (&matched) != nullptr)
            return std::make_unique<VantorLV2BundleFormat> (VantorLV2BundleFormat::BundleScan::firstPlugin);

        if (dynamic_cast<juce::VST3PluginFormat*> (&matched) != nullptr)
            return std::make_unique<juce::VST3PluginFormat>();

        return {};
    }

    /** JUCE 7.0.5's graph remembers which node ids it prepared, not which nodes, so a plug-in
        added under an id that an earlier node had would run without ever being prepared (an
        LV2 plug-in then runs unactivated, and some crash). Releasing and preparing the graph
        again makes it forget. */
    void forgetPreparedNodes (juce::AudioProcessorGraph& graph)
    {
        if (graph.getSampleRate() <= 0)
            return;

        const auto rate = graph.getSampleRate();
        const auto block = graph.getBlockSize();
        graph.releaseResources();
        graph.prepareToPlay (rate, block);
    }

    /** Why no format claims path: the end of the error text, whose beginning callers match. */
    juce::String whyNoFormat (const juce::String& path)
    {
        if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
            return "not an absolute path or a plug-in URI";

        if (! juce::File (path).exists())
            return "no such file or directory";

        return "not a format hosted here; hosted are LV2 bundles (.lv2 folders) and plug-in URIs, and VST3 bundles (.vst3)";
    }

    /** Scans path with format unless its binary is damaged (which would crash the scan);
        returns the reason when it did not scan or found nothing. */
    juce::String scanFile (juce::AudioPluginFormat& format, const juce::String& path, Descriptions& found)
    {
        const bool vst3 = dynamic_cast<juce::VST3PluginFormat*> (&format) != nullptr;

        if (vst3)
        {
            const auto damage = VantorBinaryCheck::checkBeforeLoading (VantorBinaryCheck::vst3Binary (path));

            if (damage.isNotEmpty())
                return damage;
        }

        format.findAllTypesForFile (found, path);

        if (! found.isEmpty())
            return {};

        juce::String why;

        if (vst3)
            why = VantorBinaryCheck::whyNoVst3Plugin (path);
        else if (auto* lv2 = dynamic_cast<VantorLV2BundleFormat*> (&format))
            why = lv2->getLastScanProblem();

        return why.isEmpty() ? juce::String() : "No plugin found in: " + path + " - " + why;
    }
}

void VantorAudioGraph::unloadPlugin()
{
    ++loadGeneration;

    if (! pluginLoaded)
        return;

    // The graph owns the instance; it dies here, or after this round of the message loop where
    // the extension runs the rounds itself.
    VantorMessageRounds::keep (graph.removeNode (pluginNodeId, juce::AudioProcessorGraph::UpdateKind::sync));
    plugin = nullptr;
    pluginLoaded = false;

    rebuildConnections();
}

void VantorAudioGraph::loadPlugin (const juce::String& path, LoadCompletion completion)
{
    /** The values every stage carries, in their order of use. */
    struct LoadCapture
    {
        VantorAudioGraph* engine;
        std::shared_ptr<bool> alive;
        int generation;
        double sampleRate;
        int blockSize;
        LoadCompletion completion;

        bool engineAlive() const             { return alive != nullptr && *alive; }
        bool superseded() const              { return generation != engine->loadGeneration; }

        void report (juce::AudioPluginInstance* instance, const juce::String& text) const
        {
            if (completion)
                completion (instance, text);
        }
    };

    // Creation callback, message thread.
    auto instanceCreated = [] (const LoadCapture& capture,
                               std::unique_ptr<juce::AudioPluginInstance> instance,
                               const juce::String& error)
    {
        if (! capture.engineAlive())
            return; // the instance, if any, goes with the unique_ptr

        auto& engine = *capture.engine;

        if (capture.superseded())
        {
            capture.report (nullptr, supersededText);
            return;
        }

        if (instance == nullptr)
        {
            engine.rebuildConnections();
            capture.report (nullptr, error);
            return;
        }

        instance->enableAllBuses();
        const auto name = instance->getName();
        auto* added = instance.get();

        forgetPreparedNodes (engine.graph);

        // A refused node is destroyed inside addNode: nothing may keep pointing at it.
        if (engine.graph.addNode (std::move (instance), pluginNodeId, juce::AudioProcessorGraph::UpdateKind::sync) == nullptr)
        {
            engine.rebuildConnections();
            capture.report (nullptr, refusedText + name);
            return;
        }

        engine.plugin = added;
        engine.pluginLoaded = true;
        engine.rebuildConnections();
        capture.report (engine.plugin, {});
    };

    // Third stage, message thread: the scan's outcome decides what to create.
    auto scanned = [instanceCreated] (LoadCapture capture,
                                      const std::shared_ptr<Descriptions>& descriptions,
                                      const juce::String& scannedPath,
                                      const juce::String& scanError)
    {
        if (! capture.engineAlive())
            return;

        auto& engine = *capture.engine;

        if (capture.superseded())
        {
            capture.report (nullptr, supersededText);
            return;
        }

        if (scanError.isNotEmpty())
        {
            engine.rebuildConnections();
            capture.report (nullptr, scanError);
            return;
        }

        if (descriptions == nullptr || descriptions->isEmpty())
        {
            engine.rebuildConnections();
            capture.report (nullptr, "No plugin found in: " + scannedPath);
            return;
        }

        // Further plug-ins in the same file are ignored.
        const auto description = *descriptions->getUnchecked (0);
        const auto sampleRate = capture.sampleRate;
        const auto blockSize = capture.blockSize;

        engine.formatManager.createPluginInstanceAsync (description, sampleRate, blockSize,
            [instanceCreated, capture = std::move (capture)] (std::unique_ptr<juce::AudioPluginInstance> instance,
                                                               const juce::String& error)
            {
                instanceCreated (capture, std::move (instance), error);
            });
    };

    // First stage, on the calling (message) thread.
    unloadPlugin();
    const int generation = loadGeneration;

    juce::AudioPluginFormat* matched = nullptr;

    for (auto* format : formatManager.getFormats())
    {
        if (format->fileMightContainThisPluginType (path))
        {
            matched = format;
            break;
        }
    }

    if (matched == nullptr)
    {
        rebuildConnections();

        if (completion)
            completion (nullptr, "No suitable plugin format found for: " + path + " (" + whyNoFormat (path) + ")");

        return;
    }

    double sampleRate = fallbackSampleRate;
    int blockSize = fallbackBlockSize;

    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        sampleRate = device->getCurrentSampleRate();
        blockSize = device->getCurrentBufferSizeSamples();
    }

    LoadCapture capture { this, pluginLoadAlive, generation, sampleRate, blockSize, std::move (completion) };

    auto scanFormat = makeScanFormat (*matched);

    if (scanFormat == nullptr)
    {
        auto descriptions = std::make_shared<Descriptions>();
        const auto error = scanFile (*matched, path, *descriptions);
        scanned (std::move (capture), descriptions, path, error);
        return;
    }

    // Second stage, on a thread of its own that the engine waits for when it goes. The format
    // object and the path copy die with the thread's function object, on that thread. A failure
    // to start the thread leaves here as std::system_error; the old plug-in is gone by then and
    // the completion is not called.
    scanThreads.start ([scanned, format = std::shared_ptr<juce::AudioPluginFormat> (std::move (scanFormat)),
                        path, capture = std::move (capture)]() mutable
    {
        auto descriptions = std::make_shared<Descriptions>();
        juce::String error;

        {
            // JUCE keeps the VST3 modules it opened in one process-wide list without a lock.
            std::unique_lock<std::mutex> moduleCache (vst3ScanLock, std::defer_lock);

            if (dynamic_cast<juce::VST3PluginFormat*> (format.get()) != nullptr)
                moduleCache.lock();

            error = scanFile (*format, path, *descriptions);
        }

        juce::MessageManager::callAsync ([scanned, capture = std::move (capture), descriptions, path, error]
        {
            scanned (capture, descriptions, path, error);
        });
    });
}
