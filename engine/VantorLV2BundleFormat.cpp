/*  LV2 bundles by path, hosted on lilv.

    Scanning and creation each read the plug-in in an LV2 world of their own: one that loads
    only the bundle asked for (so a path runs that bundle's binary, whatever else is installed
    under the same URI), or only the standard folders for a URI. The instance keeps its world.
*/

#include "VantorLV2BundleFormat.h"
#include "VantorBinaryCheck.h"
#include "VantorLV2Instance.h"
#include "VantorConnectionLog.h"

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

    // unique_ptr needs a type whose call operator frees the object. Each world below is declared
    // before the nodes made from it, so that it is destroyed after them; keep that order, since a
    // node must not outlive its world.
    struct WorldDeleter { void operator() (LilvWorld* w) const noexcept { lilv_world_free (w); } };
    struct NodeDeleter  { void operator() (LilvNode* n) const noexcept  { lilv_node_free (n); } };
    struct NodesDeleter { void operator() (LilvNodes* n) const noexcept { lilv_nodes_free (n); } };
    using World = std::unique_ptr<LilvWorld, WorldDeleter>;
    using Node = std::unique_ptr<LilvNode, NodeDeleter>;
    using Nodes = std::unique_ptr<LilvNodes, NodesDeleter>;

    // For nodes that lilv still owns, such as a plug-in's URI. The text is copied, so the result
    // stays valid after the node or its world is gone, and a null node gives an empty string.
    juce::String nodeText (const LilvNode* node)
    {
        return node != nullptr ? juce::String::fromUTF8 (lilv_node_as_string (node)) : juce::String();
    }

    // For getters that hand over a new node, such as the plug-in's name. nodeText alone would leak
    // that node, while using this on a borrowed one, such as the plug-in's URI, would free what
    // the world still uses.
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
    };

    // Copies everything it needs into JUCE values, so the result can outlive the world. Call it
    // after dataProblem has passed the plug-in, because lilv reads the data files when these
    // properties are first asked for.
    ScannedPlugin describe (LilvWorld* world, const LilvPlugin* plugin)
    {
        ScannedPlugin result;
        result.uri = nodeText (lilv_plugin_get_uri (plugin));
        result.name = takeNodeText (lilv_plugin_get_name (plugin));
        result.manufacturer = takeNodeText (lilv_plugin_get_author_name (plugin));

        // A plug-in without a usable name is listed under its URI, so that its entry is never
        // blank.
        if (result.name.isEmpty())
            result.name = result.uri;

        if (const auto* library = lilv_plugin_get_library_uri (plugin))
        {
            // Gives null when the URI is not a file URI. The string is lilv's allocation and goes
            // back through lilv_free once juce::File has its copy.
            if (auto* path = lilv_file_uri_parse (lilv_node_as_uri (library), nullptr))
            {
                result.binary = juce::File (juce::String::fromUTF8 (path));
                lilv_free (path);
            }
        }

        const Node audio { lilv_new_uri (world, LV2_CORE__AudioPort) };
        const Node input { lilv_new_uri (world, LV2_CORE__InputPort) };
        const Node output { lilv_new_uri (world, LV2_CORE__OutputPort) };
        // A port must have every class listed, and the null ends the list. Control and event ports
        // are therefore left out: a synth with one event input, five controls and two audio
        // outputs counts as 0 in, 2 out.
        result.numInputs = (int) lilv_plugin_get_num_ports_of_class (plugin, audio.get(), input.get(), nullptr);
        result.numOutputs = (int) lilv_plugin_get_num_ports_of_class (plugin, audio.get(), output.get(), nullptr);

        // A plug-in usually has several rdf:type values, lv2:Plugin among them, so the whole set
        // is searched for the instrument class instead of looking at one value.
        const Node type { lilv_new_uri (world, rdfType) };
        const Node instrument { lilv_new_uri (world, LV2_CORE__InstrumentPlugin) };
        const Nodes types { lilv_plugin_get_value (plugin, type.get()) };
        result.isInstrument = types != nullptr && lilv_nodes_contains (types.get(), instrument.get());
        return result;
    }

    /** The plug-ins the bundle declares, in ascending URI order: all of them, or only the one
        that `pick` chooses from the sorted URIs. Only the plug-ins described have their data
        files read, which is most of the cost in a bundle of hundreds. */
    /** Why a plug-in's description cannot be read: a data file that is missing or does not parse. */
    juce::String dataProblem (const LilvPlugin* plugin)
    {
        // The collection belongs to the plug-in and must not be freed here. The first file with a
        // problem ends the check; an empty result means that every file exists and parses.
        const auto* files = lilv_plugin_get_data_uris (plugin);

        LILV_FOREACH (nodes, i, files)
        {
            // A URI that is not a file URI gives a null path, which becomes an empty File and so
            // fails the existence test below. The text is copied before the path is freed.
            char* path = lilv_file_uri_parse (lilv_node_as_uri (lilv_nodes_get (files, i)), nullptr);
            const juce::File file (juce::String::fromUTF8 (path != nullptr ? path : ""));
            lilv_free (path);

            if (! file.existsAsFile())
                return file.getFullPathName() + ", which its manifest names (rdfs:seeAlso), is missing";

            if (const auto error = VantorLV2::turtleError (file.getFullPathName().toStdString(), true); ! error.empty())
                return file.getFullPathName() + " does not parse: " + juce::String::fromUTF8 (VantorConnectionLog::peerText (error).c_str());
        }

        return {};
    }

    // pick gets the sorted URIs and the index under question; an empty pick takes every plug-in. A
    // plug-in with unreadable data is left out and its reason put in problem while the others are
    // still returned, so a non-empty problem alone does not mean the scan failed. With several
    // such plug-ins, the last reason stays.
    std::vector<ScannedPlugin> scanBundle (const juce::File& bundle, juce::String& problem,
                                           const std::function<bool (const std::vector<juce::String>&, size_t)>& pick = {})
    {
        // Checked before lilv reads it, which would only complain on standard error.
        const auto manifest = bundle.getChildFile ("manifest.ttl");

        if (! manifest.existsAsFile())
        {
            problem = "the bundle has no manifest.ttl";
            return {};
        }

        if (const auto error = VantorLV2::turtleError (manifest.getFullPathName().toStdString(), true); ! error.empty())
        {
            problem = "manifest.ttl does not parse: " + juce::String::fromUTF8 (VantorConnectionLog::peerText (error).c_str());
            return {};
        }

        const World world { lilv_world_new() };
        // lilv takes a bundle URI only with its trailing slash; without it the folder would not be
        // loaded as a bundle.
        const auto path = juce::File::addTrailingSeparator (bundle.getFullPathName());
        const Node bundleUri { lilv_new_file_uri (world.get(), nullptr, path.toRawUTF8()) };

        if (bundleUri == nullptr)
            return {};

        lilv_world_load_bundle (world.get(), bundleUri.get());

        // The pointers are borrowed from the world and are valid only until this function returns.
        std::vector<std::pair<juce::String, const LilvPlugin*>> plugins;
        const auto* all = lilv_world_get_all_plugins (world.get());

        LILV_FOREACH (plugins, i, all)
        {
            const auto* plugin = lilv_plugins_get (all, i);
            plugins.emplace_back (nodeText (lilv_plugin_get_uri (plugin)), plugin);
        }

        // Makes the index given to pick independent of the order in which the plug-ins are listed.
        // With URIs ending in "b" and "a", the one ending in "a" gets index 0 and is what a
        // first-only scan returns.
        std::sort (plugins.begin(), plugins.end(), [] (const auto& a, const auto& b) { return a.first.compare (b.first) < 0; });

        std::vector<juce::String> uris;

        for (const auto& p : plugins)
            uris.push_back (p.first);

        std::vector<ScannedPlugin> found;

        if (plugins.empty())
            problem = "its manifest declares no plug-in";

        for (size_t i = 0; i < plugins.size(); ++i)
        {
            // Asked before the data check, so a plug-in that is passed over has none of its files
            // parsed and cannot set problem.
            if (pick && ! pick (uris, i))
                continue;

            if (const auto why = dataProblem (plugins[i].second); why.isNotEmpty())
            {
                problem = why;
                continue;
            }

            found.push_back (describe (world.get(), plugins[i].second));
        }

        return found;
    }

    // Either lib64 folder being there switches both system entries to lib64. With only
    // /usr/lib64/lv2 present, for example, /usr/local/lib64/lv2 is listed too, and the two lib
    // folders are not.
    std::vector<juce::File> standardFolders()
    {
        const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);

        // The user's folder first, then the system's.
        if (juce::File ("/usr/lib64/lv2").exists() || juce::File ("/usr/local/lib64/lv2").exists())
            return { home.getChildFile (".lv2"), juce::File ("/usr/lib64/lv2"), juce::File ("/usr/local/lib64/lv2") };

        return { home.getChildFile (".lv2"), juce::File ("/usr/lib/lv2"), juce::File ("/usr/local/lib/lv2") };
    }

    /** Loads every bundle of the standard folders into world; the folders, joined as LV2_PATH. */
    juce::String loadInstalled (LilvWorld* world)
    {
        juce::StringArray folders;

        for (const auto& folder : standardFolders())
            folders.add (folder.getFullPathName());

        const Node lv2Path { lilv_new_string (world, folders.joinIntoString (":").toRawUTF8()) };
        // Must come before the load. With the option set, lilv searches these folders and not
        // those of an LV2_PATH environment variable, so lookups by URI match the folders offered
        // for scanning.
        lilv_world_set_option (world, LILV_OPTION_LV2_PATH, lv2Path.get());
        lilv_world_load_all (world);
        return folders.joinIntoString (":");
    }

    /** The installed plug-in with this URI, if any. */
    std::vector<ScannedPlugin> scanInstalled (const juce::String& uri, juce::String& problem)
    {
        // Loading takes in the manifests of all installed bundles, but only the plug-in asked for
        // has its data files checked and read. The result holds one plug-in or none.
        const World world { lilv_world_new() };
        const auto searched = loadInstalled (world.get());

        const Node pluginUri { lilv_new_uri (world.get(), uri.toRawUTF8()) };

        if (pluginUri == nullptr)
            return {};

        if (const auto* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world.get()), pluginUri.get()))
        {
            if (const auto why = dataProblem (plugin); why.isNotEmpty())
            {
                problem = why;
                return {};
            }

            return { describe (world.get(), plugin) };
        }

        problem = "no installed plug-in has this URI (searched " + searched + ")";
        return {};
    }

    // The value lies from 0 up to, but not including, the largest int. openForCreation computes it
    // again to find a plug-in inside a bundle, so changing the hash would leave stored
    // descriptions without a match.
    int uniqueIdFor (const juce::String& uri)
    {
        // A hash of the URI, the plug-in's identity.
        return juce::DefaultHashFunctions::generateHash (uri, std::numeric_limits<int>::max());
    }

    // The absolute-path test comes first because juce::File expects an absolute path and asserts
    // on others in debug builds. A plain file named "x.lv2" is not a bundle.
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

VantorLV2BundleFormat::~VantorLV2BundleFormat() = default;

// Tells a URI from a path by its start alone; nothing after the colon is looked at. "urn:example"
// passes, "/usr/lib/lv2/x.lv2" fails on its first character, and "reverb" fails because the text
// ends without a colon.
bool VantorLV2BundleFormat::hasUriScheme (const juce::String& text)
{
    // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    auto p = text.getCharPointer();

    // isLetter also accepts letters outside ASCII, which a scheme may not contain, hence the
    // second test. Empty text stops here too, as its terminator is not a letter.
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

// A cheap filter: a URI is accepted on its form, without checking that such a plug-in is
// installed. That is found out in findAllTypesForFile.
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
    lastScanProblem = {};
    // The empty std::function is spelled out so that both arms of the inner conditional convert to
    // one type; an empty one means no selection.
    const auto found = byUri ? scanInstalled (fileOrIdentifier, lastScanProblem)
                             : scanBundle (bundle, lastScanProblem,
                                           bundleScan == BundleScan::firstPlugin ? firstOnly
                                                                                 : std::function<bool (const std::vector<juce::String>&, size_t)>());

    // One readable plug-in makes the scan a success, even if another in the same bundle was left
    // out with a reason.
    if (! found.empty())
        lastScanProblem = {};

    for (const auto& plugin : found)
    {
        auto description = std::make_unique<juce::PluginDescription>();
        description->name = plugin.name;
        description->descriptiveName = plugin.name;
        description->pluginFormatName = getFormatName();
        description->manufacturerName = plugin.manufacturer;
        description->category = plugin.isInstrument ? "Instrument" : "Effect";
        // Plug-ins from one bundle all carry the bundle's path here, so only the unique id below,
        // made from the URI, tells them apart.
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

// "/home/me/.lv2/Foo.lv2" gives "Foo" while that folder exists. A URI, or a path that is no longer
// a bundle, comes back unchanged.
juce::String VantorLV2BundleFormat::getNameOfPluginFromIdentifier (const juce::String& fileOrIdentifier)
{
    if (isBundlePath (fileOrIdentifier))
        return juce::File (fileOrIdentifier).getFileNameWithoutExtension();

    return fileOrIdentifier;
}

// Runs a real scan, so it costs as much as one and replaces lastScanProblem. The ids are compared
// because a bundle can still be there without declaring this plug-in any more; one whose data
// files no longer parse counts as gone as well.
bool VantorLV2BundleFormat::doesPluginStillExist (const juce::PluginDescription& description)
{
    juce::OwnedArray<juce::PluginDescription> found;
    findAllTypesForFile (found, description.fileOrIdentifier);

    return std::any_of (found.begin(), found.end(), [&] (const juce::PluginDescription* d)
    {
        return d->uniqueId == description.uniqueId;
    });
}

// Goes by folder name only and opens no bundle, so a folder without a manifest is listed here and
// turned down when it is scanned. Full paths are returned because isBundlePath refuses relative
// ones.
juce::StringArray VantorLV2BundleFormat::searchPathsForPlugins (const juce::FileSearchPath& directoriesToSearch,
                                                                bool recursive, bool)
{
    juce::StringArray bundles;

    for (int i = 0; i < directoriesToSearch.getNumPaths(); ++i)
        for (const auto& dir : directoriesToSearch[i].findChildFiles (juce::File::findDirectories, recursive, "*.lv2"))
            bundles.add (dir.getFullPathName());

    return bundles;
}

// The same list that loadInstalled reads, so scanning by path and lookup by URI cover the same
// folders.
juce::FileSearchPath VantorLV2BundleFormat::getDefaultLocationsToSearch()
{
    juce::FileSearchPath path;

    for (const auto& folder : standardFolders())
        path.add (folder);

    return path;
}

//==============================================================================
namespace
{
    struct WorldFree { void operator() (LilvWorld* w) const noexcept { lilv_world_free (w); } };

    /** A world holding the plug-in a description names, and that plug-in; null when it is gone. */
    std::pair<std::shared_ptr<LilvWorld>, const LilvPlugin*> openForCreation (const juce::PluginDescription& description)
    {
        // Shared rather than unique because the instance keeps the world alive after creation. The
        // plug-in pointer returned beside it points into this world and is valid only while
        // someone holds it.
        std::shared_ptr<LilvWorld> world (lilv_world_new(), WorldFree());

        if (VantorLV2BundleFormat::hasUriScheme (description.fileOrIdentifier))
        {
            loadInstalled (world.get());
            const Node pluginUri { lilv_new_uri (world.get(), description.fileOrIdentifier.toRawUTF8()) };
            const auto* plugin = pluginUri != nullptr ? lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world.get()), pluginUri.get()) : nullptr;
            return { world, plugin };
        }

        const juce::File bundle (description.fileOrIdentifier);
        // Tested here so that a bundle removed since the scan ends as a missing plug-in, without
        // lilv being asked to load it.
        if (! bundle.getChildFile ("manifest.ttl").existsAsFile())
            return { world, nullptr };

        const auto path = juce::File::addTrailingSeparator (bundle.getFullPathName());
        const Node bundleUri { lilv_new_file_uri (world.get(), nullptr, path.toRawUTF8()) };
        if (bundleUri == nullptr)
            return { world, nullptr };

        lilv_world_load_bundle (world.get(), bundleUri.get());
        const auto* all = lilv_world_get_all_plugins (world.get());

        LILV_FOREACH (plugins, i, all)
        {
            const auto* plugin = lilv_plugins_get (all, i);
            // The description holds the bundle's path and not the plug-in's URI, so the URI is
            // recognised by its hash. Any plug-in of the bundle can be found this way, not just
            // the first.
            if (uniqueIdFor (nodeText (lilv_plugin_get_uri (plugin))) == description.uniqueId)
                return { world, plugin };
        }

        return { world, nullptr };
    }
}

void VantorLV2BundleFormat::createPluginInstance (const juce::PluginDescription& description,
                                                  double initialSampleRate,
                                                  int initialBufferSize,
                                                  PluginCreationCallback callback)
{
    // The callback is called exactly once on every path, before this function returns. The local
    // share of the world lasts until then, which keeps plugin valid throughout.
    auto [world, plugin] = openForCreation (description);

    if (plugin == nullptr)
        return callback (nullptr, "No plugin found in: " + description.fileOrIdentifier);

    // The plug-in's data, beyond its manifest, is read now.
    lilv_world_load_resource (world.get(), lilv_plugin_get_uri (plugin));

    // The instance is known by its URI, wherever it was loaded from.
    auto identified = description;
    identified.fileOrIdentifier = nodeText (lilv_plugin_get_uri (plugin));

    juce::String error;
    auto instance = VantorLV2Instance::create (world, plugin, identified, initialSampleRate, initialBufferSize, error);

    // Whoever receives a null instance also gets a message; a reason given by create is kept.
    if (instance == nullptr && error.isEmpty())
        error = "Could not create plugin: " + description.fileOrIdentifier;

    callback (std::move (instance), error);
}
