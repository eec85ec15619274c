#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>
#include <vector>

/** The LV2 format as the engine sees it: a `.lv2` bundle directory is a loadable path, and a
    plug-in URI (a string with a scheme, such as "http:" or "urn:") names one installed plug-in.

    A bundle's plug-ins are listed in ascending byte order of their URIs; the engine loads the
    first. Bundles load from anywhere, not only from the standard LV2 folders. Instances are made
    by JUCE's own LV2PluginFormat, which this class wraps.

    Scanning (findAllTypesForFile) reads only the bundle's own files, in an LV2 world of the
    call's own, so a format object made per load costs next to nothing and may scan on any
    thread. JUCE's LV2PluginFormat reads every installed bundle when it is constructed; this
    class constructs one on its first instance creation and keeps it, so that cost is paid once
    per format object. Instance creation runs on the message thread.

    An LV2 plug-in is identified by its URI, and JUCE's LV2 world keeps the bundle it met first
    for a URI (the standard folders come first). A bundle loaded by path runs only its own
    binary: when the world would run another copy, creation fails with a text that names it.
*/
class VantorLV2BundleFormat : public juce::AudioPluginFormat
{
public:
    /** How much of a bundle findAllTypesForFile describes: every plug-in, or only the first
        in URI order (all a load needs; a bundle of hundreds then costs what one plug-in does). */
    enum class BundleScan { everyPlugin, firstPlugin };

    explicit VantorLV2BundleFormat (BundleScan scan = BundleScan::everyPlugin);
    ~VantorLV2BundleFormat() override;

    static juce::String getFormatName() { return juce::LV2PluginFormat::getFormatName(); }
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

    /** The standard LV2 folders, as JUCE's LV2 format reads them. */
    juce::FileSearchPath getDefaultLocationsToSearch() override;

    /** The input channels of the plug-in's JUCE instance that carry its main signal, in order,
        as the last scan of the plug-in found them; nothing when no scan has seen it or when
        JUCE's channel order cannot be told from the plug-in's description. Side-chain and
        modulation inputs are never among them. Any thread. */
    static std::optional<std::vector<int>> findMainInputChannels (const juce::String& uri);

    /** True for a string that starts with a URI scheme ("http:", "urn:", "file:"). */
    static bool hasUriScheme (const juce::String& text);

private:
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }
    void createPluginInstance (const juce::PluginDescription&, double initialSampleRate,
                               int initialBufferSize, PluginCreationCallback) override;

    juce::LV2PluginFormat& getHostFormat();
    void makeBundleKnown (const juce::File& bundle);

    const BundleScan bundleScan;
    // Made on first use, message thread only.
    std::unique_ptr<juce::LV2PluginFormat> hostFormat;
    // Holds a link per bundle made known to hostFormat from outside its folders; the links live
    // as long as this object, since plug-ins may read their bundle after instantiation.
    juce::File linkRoot;
    int numLinks = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VantorLV2BundleFormat)
};
