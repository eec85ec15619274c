/*  LV2 bundles by path.

    Scanning uses lilv (compiled into JUCE's module) directly, in a world made per call that
    loads only the bundle asked for, or only the standard folders for a URI. Creation goes
    through one JUCE LV2PluginFormat per object, made on first use. A bundle outside the folders
    that JUCE's world reads is made known to it through a private directory holding a symbolic
    link to the bundle: JUCE's format can only add whole search directories, and the bundle's
    own parent may hold other bundles.
*/

#include "VantorLV2BundleFormat.h"
#include "VantorBinaryCheck.h"
#include "VantorLV2InstanceGuard.h"

#include <lilv/lilv.h>
#include <lv2/core/lv2.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

namespace
{
    constexpr const char* rdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";

    struct WorldDeleter { void operator() (LilvWorld* w) const noexcept { lilv_world_free (w); } };
    struct NodeDeleter  { void operator() (LilvNode* n) const noexcept  { lilv_node_free (n); } };
    struct NodesDeleter { void operator() (LilvNodes* n) const noexcept { lilv_nodes_free (n); } };
    using World = std::unique_ptr<LilvWorld, WorldDeleter>;
    using Node = std::unique_ptr<LilvNode, NodeDeleter>;
    using Nodes = std::unique_ptr<LilvNodes, NodesDeleter>;

    juce::String nodeText (const LilvNode* node)
    {
        return node != nullptr ? juce::String::fromUTF8 (lilv_node_as_string (node)) : juce::String();
    }

    juce::String takeNodeText (LilvNode* node)
    {
        const Node owned { node };
        return nodeText (owned.get());
    }

    /** What a scan learns about one plug-in. */
    struct ScannedPlugin
    {
        juce::String uri, name, manufacturer;
        juce::File binary;
        int numInputs = 0, numOutputs = 0;
        bool isInstrument = false;
        std::optional<std::vector<int>> mainInputs;
    };

    /** The input channels, as JUCE 7.0.5 numbers them, that carry the plug-in's main signal, or
        nothing where JUCE's numbering is not certain (port groups, channel designations).
        Ungrouped required audio inputs form JUCE's first input bus, one channel each in port
        order; of those, side-chains and modulation inputs (which some plug-ins declare before
        their audio input) are not main inputs. A modulation input carries a default value or
        a range other than the sample range; many plug-ins declare -1..1 on their audio input. */
    std::optional<std::vector<int>> findMainInputs (LilvWorld* world, const LilvPlugin* plugin)
    {
        const Node audio { lilv_new_uri (world, LV2_CORE__AudioPort) };
        const Node input { lilv_new_uri (world, LV2_CORE__InputPort) };
        const Node group { lilv_new_uri (world, "http://lv2plug.in/ns/ext/port-groups#group") };
        const Node designation { lilv_new_uri (world, LV2_CORE__designation) };
        const Node optional { lilv_new_uri (world, LV2_CORE__connectionOptional) };
        const Node sideChain { lilv_new_uri (world, LV2_CORE_PREFIX "isSideChain") };
        const Node minimum { lilv_new_uri (world, LV2_CORE__minimum) };
        const Node maximum { lilv_new_uri (world, LV2_CORE__maximum) };
        const Node defaultValue { lilv_new_uri (world, LV2_CORE__default) };

        const auto has = [plugin] (const LilvPort* port, const Node& predicate)
        {
            const Nodes values { lilv_port_get_value (plugin, port, predicate.get()) };
            return values != nullptr && lilv_nodes_size (values.get()) > 0;
        };

        // True when the port declares the bound and it lies outside the sample range.
        const auto beyondSampleRange = [plugin] (const LilvPort* port, const Node& predicate)
        {
            const Nodes values { lilv_port_get_value (plugin, port, predicate.get()) };
            const auto* value = values != nullptr ? lilv_nodes_get_first (values.get()) : nullptr;

            if (value == nullptr)
                return false;

            if (! lilv_node_is_float (value) && ! lilv_node_is_int (value))
                return true;

            return std::abs (lilv_node_as_float (value)) > 1.0f;
        };

        std::vector<int> main;
        int channel = 0;

        for (uint32_t i = 0, n = lilv_plugin_get_num_ports (plugin); i < n; ++i)
        {
            const auto* port = lilv_plugin_get_port_by_index (plugin, i);

            if (! lilv_port_is_a (plugin, port, audio.get()) || ! lilv_port_is_a (plugin, port, input.get()))
                continue;

            if (has (port, group) || has (port, designation))
                return std::nullopt;

            if (lilv_port_has_property (plugin, port, optional.get()))
                continue; // a bus of its own after the first

            const bool side = lilv_port_has_property (plugin, port, sideChain.get()) || has (port, defaultValue)
                           || beyondSampleRange (port, minimum) || beyondSampleRange (port, maximum);

            if (! side)
                main.push_back (channel);

            ++channel;
        }

        return main;
    }

    /** What the scans found, by plug-in URI. */
    struct MainInputRegistry
    {
        std::mutex lock;
        std::map<juce::String, std::vector<int>> byUri;

        static MainInputRegistry& get()
        {
            static MainInputRegistry registry;
            return registry;
        }

        void remember (const juce::String& uri, const std::optional<std::vector<int>>& mainInputs)
        {
            const std::lock_guard<std::mutex> hold (lock);

            if (mainInputs.has_value())
                byUri[uri] = *mainInputs;
            else
                byUri.erase (uri);
        }
    };

    ScannedPlugin describe (LilvWorld* world, const LilvPlugin* plugin)
    {
        ScannedPlugin result;
        result.uri = nodeText (lilv_plugin_get_uri (plugin));
        result.name = takeNodeText (lilv_plugin_get_name (plugin));
        result.manufacturer = takeNodeText (lilv_plugin_get_author_name (plugin));

        if (result.name.isEmpty())
            result.name = result.uri;

        if (const auto* library = lilv_plugin_get_library_uri (plugin))
        {
            if (auto* path = lilv_file_uri_parse (lilv_node_as_uri (library), nullptr))
            {
                result.binary = juce::File (juce::String::fromUTF8 (path));
                lilv_free (path);
            }
        }

        const Node audio { lilv_new_uri (world, LV2_CORE__AudioPort) };
        const Node input { lilv_new_uri (world, LV2_CORE__InputPort) };
        const Node output { lilv_new_uri (world, LV2_CORE__OutputPort) };
        result.numInputs = (int) lilv_plugin_get_num_ports_of_class (plugin, audio.get(), input.get(), nullptr);
        result.numOutputs = (int) lilv_plugin_get_num_ports_of_class (plugin, audio.get(), output.get(), nullptr);

        const Node type { lilv_new_uri (world, rdfType) };
        const Node instrument { lilv_new_uri (world, LV2_CORE__InstrumentPlugin) };
        const Nodes types { lilv_plugin_get_value (plugin, type.get()) };
        result.isInstrument = types != nullptr && lilv_nodes_contains (types.get(), instrument.get());
        result.mainInputs = findMainInputs (world, plugin);
        return result;
    }

    /** The plug-ins the bundle declares, in ascending URI order: all of them, or only the one
        that `pick` chooses from the sorted URIs. Only the plug-ins described have their data
        files read, which is most of the cost in a bundle of hundreds. */
    std::vector<ScannedPlugin> scanBundle (const juce::File& bundle,
                                           const std::function<bool (const std::vector<juce::String>&, size_t)>& pick = {})
    {
        // Without a manifest there is nothing to read, and lilv would only complain.
        if (! bundle.getChildFile ("manifest.ttl").existsAsFile())
            return {};

        const World world { lilv_world_new() };
        const auto path = juce::File::addTrailingSeparator (bundle.getFullPathName());
        const Node bundleUri { lilv_new_file_uri (world.get(), nullptr, path.toRawUTF8()) };

        if (bundleUri == nullptr)
            return {};

        lilv_world_load_bundle (world.get(), bundleUri.get());

        std::vector<std::pair<juce::String, const LilvPlugin*>> plugins;
        const auto* all = lilv_world_get_all_plugins (world.get());

        LILV_FOREACH (plugins, i, all)
        {
            const auto* plugin = lilv_plugins_get (all, i);
            plugins.emplace_back (nodeText (lilv_plugin_get_uri (plugin)), plugin);
        }

        std::sort (plugins.begin(), plugins.end(), [] (const auto& a, const auto& b) { return a.first.compare (b.first) < 0; });

        std::vector<juce::String> uris;

        for (const auto& p : plugins)
            uris.push_back (p.first);

        std::vector<ScannedPlugin> found;

        for (size_t i = 0; i < plugins.size(); ++i)
            if (! pick || pick (uris, i))
                found.push_back (describe (world.get(), plugins[i].second));

        return found;
    }

    std::vector<juce::File> standardFolders()
    {
        const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);

        // The folders JUCE's LV2 format reads, in its order.
        if (juce::File ("/usr/lib64/lv2").exists() || juce::File ("/usr/local/lib64/lv2").exists())
            return { home.getChildFile (".lv2"), juce::File ("/usr/lib64/lv2"), juce::File ("/usr/local/lib64/lv2") };

        return { home.getChildFile (".lv2"), juce::File ("/usr/lib/lv2"), juce::File ("/usr/local/lib/lv2") };
    }

    /** The installed plug-in with this URI, if any. */
    std::vector<ScannedPlugin> scanInstalled (const juce::String& uri)
    {
        const World world { lilv_world_new() };
        juce::StringArray folders;

        for (const auto& folder : standardFolders())
            folders.add (folder.getFullPathName());

        const Node lv2Path { lilv_new_string (world.get(), folders.joinIntoString (":").toRawUTF8()) };
        lilv_world_set_option (world.get(), LILV_OPTION_LV2_PATH, lv2Path.get());
        lilv_world_load_all (world.get());

        const Node pluginUri { lilv_new_uri (world.get(), uri.toRawUTF8()) };

        if (pluginUri == nullptr)
            return {};

        if (const auto* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world.get()), pluginUri.get()))
            return { describe (world.get(), plugin) };

        return {};
    }

    int uniqueIdFor (const juce::String& uri)
    {
        // The same id JUCE's LV2 format gives the plug-in.
        return juce::DefaultHashFunctions::generateHash (uri, std::numeric_limits<int>::max());
    }

    /** A new directory only this user can enter (mkdtemp: random name, mode 0700), in the
        user's runtime directory when there is one, or none when it cannot be made. */
    juce::File makePrivateLinkRoot()
    {
        const char* runtime = std::getenv ("XDG_RUNTIME_DIR");
        const auto parent = runtime != nullptr && juce::File::isAbsolutePath (runtime) && juce::File (runtime).isDirectory()
                                ? juce::File (runtime)
                                : juce::File::getSpecialLocation (juce::File::tempDirectory);

        auto pattern = parent.getChildFile ("vantor-lv2-XXXXXX").getFullPathName().toStdString();

        if (mkdtemp (pattern.data()) == nullptr)
            return {};

        return juce::File (juce::String::fromUTF8 (pattern.c_str()));
    }

    bool isBundlePath (const juce::String& path)
    {
        if (! juce::File::isAbsolutePath (path))
            return false;

        const juce::File file (path);
        return file.hasFileExtension (".lv2") && file.isDirectory();
    }
}

//==============================================================================
VantorLV2BundleFormat::VantorLV2BundleFormat (BundleScan scan) : bundleScan (scan) {}

VantorLV2BundleFormat::~VantorLV2BundleFormat()
{
    hostFormat.reset();

    // Removes the links only, never what they point to.
    if (linkRoot != juce::File())
        linkRoot.deleteRecursively (false);
}

bool VantorLV2BundleFormat::hasUriScheme (const juce::String& text)
{
    // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    auto p = text.getCharPointer();

    if (! juce::CharacterFunctions::isLetter (*p) || *p > 127)
        return false;

    for (++p; ! p.isEmpty(); ++p)
    {
        const auto c = *p;

        if (c == ':')
            return true;

        if (c > 127 || ! (juce::CharacterFunctions::isLetterOrDigit (c) || c == '+' || c == '-' || c == '.'))
            return false;
    }

    return false;
}

std::optional<std::vector<int>> VantorLV2BundleFormat::findMainInputChannels (const juce::String& uri)
{
    auto& registry = MainInputRegistry::get();
    const std::lock_guard<std::mutex> hold (registry.lock);
    const auto it = registry.byUri.find (uri);

    if (it == registry.byUri.end())
        return std::nullopt;

    return it->second;
}

bool VantorLV2BundleFormat::fileMightContainThisPluginType (const juce::String& fileOrIdentifier)
{
    return hasUriScheme (fileOrIdentifier) || isBundlePath (fileOrIdentifier);
}

void VantorLV2BundleFormat::findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results,
                                                 const juce::String& fileOrIdentifier)
{
    const bool byUri = hasUriScheme (fileOrIdentifier);

    if (! byUri && ! isBundlePath (fileOrIdentifier))
        return;

    const juce::File bundle = byUri ? juce::File() : juce::File (fileOrIdentifier);
    const auto firstOnly = [] (const std::vector<juce::String>&, size_t index) { return index == 0; };
    const auto found = byUri ? scanInstalled (fileOrIdentifier)
                             : scanBundle (bundle, bundleScan == BundleScan::firstPlugin ? firstOnly
                                                                                          : std::function<bool (const std::vector<juce::String>&, size_t)>());

    for (const auto& plugin : found)
    {
        MainInputRegistry::get().remember (plugin.uri, plugin.mainInputs);
        auto description = std::make_unique<juce::PluginDescription>();
        description->name = plugin.name;
        description->descriptiveName = plugin.name;
        description->pluginFormatName = getFormatName();
        description->manufacturerName = plugin.manufacturer;
        description->category = plugin.isInstrument ? "Instrument" : "Effect";
        description->fileOrIdentifier = byUri ? plugin.uri : bundle.getFullPathName();
        description->uniqueId = description->deprecatedUid = uniqueIdFor (plugin.uri);
        description->isInstrument = plugin.isInstrument;
        description->numInputChannels = plugin.numInputs;
        description->numOutputChannels = plugin.numOutputs;
        description->lastFileModTime = byUri ? juce::Time() : bundle.getLastModificationTime();
        description->lastInfoUpdateTime = juce::Time::getCurrentTime();
        results.add (std::move (description));
    }
}

juce::String VantorLV2BundleFormat::getNameOfPluginFromIdentifier (const juce::String& fileOrIdentifier)
{
    if (isBundlePath (fileOrIdentifier))
        return juce::File (fileOrIdentifier).getFileNameWithoutExtension();

    return fileOrIdentifier;
}

bool VantorLV2BundleFormat::doesPluginStillExist (const juce::PluginDescription& description)
{
    juce::OwnedArray<juce::PluginDescription> found;
    findAllTypesForFile (found, description.fileOrIdentifier);

    return std::any_of (found.begin(), found.end(), [&] (const juce::PluginDescription* d)
    {
        return d->uniqueId == description.uniqueId;
    });
}

juce::StringArray VantorLV2BundleFormat::searchPathsForPlugins (const juce::FileSearchPath& directoriesToSearch,
                                                                bool recursive, bool)
{
    juce::StringArray bundles;

    for (int i = 0; i < directoriesToSearch.getNumPaths(); ++i)
        for (const auto& dir : directoriesToSearch[i].findChildFiles (juce::File::findDirectories, recursive, "*.lv2"))
            bundles.add (dir.getFullPathName());

    return bundles;
}

juce::FileSearchPath VantorLV2BundleFormat::getDefaultLocationsToSearch()
{
    juce::FileSearchPath path;

    for (const auto& folder : standardFolders())
        path.add (folder);

    return path;
}

//==============================================================================
juce::LV2PluginFormat& VantorLV2BundleFormat::getHostFormat()
{
    if (hostFormat == nullptr)
        hostFormat = std::make_unique<juce::LV2PluginFormat>();

    return *hostFormat;
}

void VantorLV2BundleFormat::makeBundleKnown (const juce::File& bundle)
{
    if (linkRoot == juce::File())
        linkRoot = makePrivateLinkRoot();

    // One directory per bundle, so that a search of it finds exactly that bundle.
    const auto dir = linkRoot.getChildFile (juce::String (++numLinks));
    auto searchDir = bundle.getParentDirectory();

    if (linkRoot != juce::File() && dir.createDirectory() && bundle.createSymbolicLink (dir.getChildFile (bundle.getFileName()), true))
        searchDir = dir;

    juce::FileSearchPath path;
    path.add (searchDir);
    getHostFormat().searchPathsForPlugins (path, false);
}

void VantorLV2BundleFormat::createPluginInstance (const juce::PluginDescription& description,
                                                  double initialSampleRate,
                                                  int initialBufferSize,
                                                  PluginCreationCallback callback)
{
    auto forHost = description;

    if (! hasUriScheme (description.fileOrIdentifier))
    {
        const juce::File bundle (description.fileOrIdentifier);
        const auto found = scanBundle (bundle, [&] (const std::vector<juce::String>& uris, size_t index)
        {
            return uniqueIdFor (uris[index]) == description.uniqueId;
        });
        const auto match = std::find_if (found.begin(), found.end(), [&] (const ScannedPlugin& p)
        {
            return uniqueIdFor (p.uri) == description.uniqueId;
        });

        if (match == found.end())
            return callback (nullptr, "No plugin found in: " + description.fileOrIdentifier);

        if (! match->binary.existsAsFile())
            return callback (nullptr, "Plugin binary not found: "
                                        + (match->binary == juce::File() ? bundle.getFullPathName()
                                                                         : match->binary.getFullPathName()));

        // Checked here so that the text names the bundle's own path, not the link the host
        // world reads it through.
        if (const auto damage = VantorBinaryCheck::checkBeforeLoading (match->binary); damage.isNotEmpty())
            return callback (nullptr, damage);

        forHost.fileOrIdentifier = match->uri;

        if (! getHostFormat().doesPluginStillExist (forHost))
            makeBundleKnown (bundle);

        // A path names the file to run: another installed copy of the URI must not.
        VantorLV2InstanceGuard::expectLibrary (match->binary);
    }

    juce::String error;
    VantorLV2InstanceGuard::setCreationSampleRate (initialSampleRate);
    auto instance = getHostFormat().createInstanceFromDescription (forHost, initialSampleRate, initialBufferSize, error);
    VantorLV2InstanceGuard::setCreationSampleRate (0.0);
    const auto failure = VantorLV2InstanceGuard::takeLastFailure();
    VantorLV2InstanceGuard::expectLibrary ({});

    if (instance == nullptr)
    {
        // JUCE's own text hides why; the guard's reason completes it or replaces it.
        if (failure.standsAlone || (error.isEmpty() && failure.text.isNotEmpty()))
            error = failure.text;
        else if (error.isEmpty())
            error = "Could not create plugin: " + description.fileOrIdentifier;
        else if (failure.text.isNotEmpty())
            error << ": " << failure.text;
    }

    callback (std::move (instance), error);
}
