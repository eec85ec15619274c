#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace vantor::bench
{
    /** The way a plain host would load a plug-in file: scan and create at once, on this thread
        (the message thread), with JUCE's own formats. A baseline for our loads. */
    struct DirectLoader
    {
        /** A .vst3 bundle path; or an .lv2 bundle path and the URI of the plug-in in it. */
        explicit DirectLoader (juce::String bundlePath, juce::String lv2Uri = {}) : path (bundlePath), uri (lv2Uri)
        {
            if (uri.isEmpty())
            {
                vst3 = std::make_unique<juce::VST3PluginFormat>();
                return;
            }

            // JUCE's LV2 format wants a plug-in URI and knows only bundles it has searched.
            lv2 = std::make_unique<juce::LV2PluginFormat>();
            juce::FileSearchPath searchPath;
            searchPath.add (juce::File (path).getParentDirectory());
            lv2->searchPathsForPlugins (searchPath, false);
        }

        std::unique_ptr<juce::AudioPluginInstance> load (double rate, int block)
        {
            juce::AudioPluginFormat& format = vst3 != nullptr ? static_cast<juce::AudioPluginFormat&> (*vst3) : *lv2;
            juce::OwnedArray<juce::PluginDescription> found;
            format.findAllTypesForFile (found, vst3 != nullptr ? path : uri);

            if (found.isEmpty())
                return {};

            juce::String error;
            auto instance = format.createInstanceFromDescription (*found[0], rate, block, error);

            if (instance != nullptr)
                instance->enableAllBuses();

            return instance;
        }

        juce::String path, uri;
        std::unique_ptr<juce::VST3PluginFormat> vst3;
        std::unique_ptr<juce::LV2PluginFormat> lv2;
    };
}
