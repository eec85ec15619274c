#pragma once

#include "VantorLV2BundleFormat.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace vantor::bench
{
    /** The way a plain host would load a plug-in file: scan and create at once, on this thread
        (the message thread), with the formats alone. A baseline for our loads. */
    struct DirectLoader
    {
        /** A .vst3 or .lv2 bundle path. */
        explicit DirectLoader (juce::String bundlePath) : path (bundlePath)
        {
            if (path.endsWithIgnoreCase (".lv2"))
                lv2 = std::make_unique<VantorLV2BundleFormat> (VantorLV2BundleFormat::BundleScan::firstPlugin);
            else
                vst3 = std::make_unique<juce::VST3PluginFormat>();
        }

        std::unique_ptr<juce::AudioPluginInstance> load (double rate, int block)
        {
            juce::AudioPluginFormat& format = vst3 != nullptr ? static_cast<juce::AudioPluginFormat&> (*vst3) : *lv2;
            juce::OwnedArray<juce::PluginDescription> found;
            format.findAllTypesForFile (found, path);

            if (found.isEmpty())
                return {};

            juce::String error;
            auto instance = format.createInstanceFromDescription (*found[0], rate, block, error);

            if (instance != nullptr)
                instance->enableAllBuses();

            return instance;
        }

        juce::String path;
        std::unique_ptr<juce::VST3PluginFormat> vst3;
        std::unique_ptr<VantorLV2BundleFormat> lv2;
    };
}
