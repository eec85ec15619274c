#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>
#include <vector>

/** The LV2 format as the engine sees it: a `.lv2` bundle directory is a loadable path, and a
    plug-in URI (a string with a scheme, such as "http:" or "urn:") names one installed plug-in.

    A bundle's plug-ins are listed in ascending byte order of their URIs; the engine loads the
    first. Bundles load from anywhere, not only from the standard LV2 folders, and a bundle
    loaded by path runs its own binary even when the same URI is installed elsewhere.

    Scanning (findAllTypesForFile) reads only the bundle's own files, in an LV2 world of the
    call's own, so a format object made per load costs next to nothing and may scan on any
    thread. Instances (VantorLV2Instance) are made on the message thread, each in a world of
    its own that it keeps.
*/
class VantorLV2BundleFormat : public juce::AudioPluginFormat
{
public:
    /** How much of a bundle findAllTypesForFile describes: every plug-in, or only the first
        in URI order (all a load needs; a bundle of hundreds then costs what one plug-in does). */
    enum class BundleScan { everyPlugin, firstPlugin };

    explicit VantorLV2BundleFormat (BundleScan scan = BundleScan::everyPlugin);
    ~VantorLV2BundleFormat() override;

    static juce::String getFormatName() { return "LV2"; }
    juce::String getName() const override { return getFormatName(); }

    /** True for an absolute path to an existing directory named *.lv2, or for a plug-in URI.
        Looks at nothing but the directory entry. Any thread. */
    bool fileMightContainThisPluginType (const juce::String& fileOrIdentifier) override;

    /** A bundle: one description per plug-in (or only the first, see BundleScan), in ascending URI order, with the bundle's path as
        fileOrIdentifier and a hash of the plug-in URI as uniqueId. A URI: the one installed
        plug-in with that URI. Nothing is added when neither holds a plug-in. Any thread; calls
        on one object must not overlap. */
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results,
                              const juce::String& fileOrIdentifier) override;

    juce::String getNameOfPluginFromIdentifier (const juce::String& fileOrIdentifier) override;
    bool pluginNeedsRescanning (const juce::PluginDescription&) override { return true; }
    bool doesPluginStillExist (const juce::PluginDescription&) override;
    bool canScanForPlugins() const override { return true; }
    bool isTrivialToScan() const override { return true; }

    /** The bundle directories (*.lv2) found in the directories given. */
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath& directoriesToSearch,
                                             bool recursive,
                                             bool allowPluginsWhichRequireAsynchronousInstantiation = false) override;

    /** The standard LV2 folders. */
    juce::FileSearchPath getDefaultLocationsToSearch() override;

    /** Why the last findAllTypesForFile found nothing; empty when it found a plug-in. */
    juce::String getLastScanProblem() const { return lastScanProblem; }

    /** True for a string that starts with a URI scheme ("http:", "urn:", "file:"). */
    static bool hasUriScheme (const juce::String& text);

private:
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }
    void createPluginInstance (const juce::PluginDescription&, double initialSampleRate,
                               int initialBufferSize, PluginCreationCallback) override;

    const BundleScan bundleScan;
    juce::String lastScanProblem;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VantorLV2BundleFormat)
};
