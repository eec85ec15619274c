/*
 * Lists the presets that apply to a plug-in and loads one of them by its URI. findPresets asks two
 * lilv worlds, first the plug-in's own, then a second one that loads the installed bundles and is
 * built when it is still null. loadPreset searches the same two in the same order and turns what
 * it finds into Turtle text, which restoreStateText then takes in.
 */
#include "VantorLV2Instance.h"

#include <lv2/core/lv2.h>
#include <lv2/presets/presets.h>

#include <algorithm>

namespace
{
    struct NodeDeleter { void operator() (LilvNode* n) const noexcept { lilv_node_free (n); } };
    using Node = std::unique_ptr<LilvNode, NodeDeleter>;

    std::string labelOf (LilvWorld* w, const LilvNode* preset)
    {
        Node label { lilv_new_uri (w, LILV_NS_RDFS "label") };
        Node value { lilv_world_get (w, preset, label.get(), nullptr) };

        if (value != nullptr && lilv_node_is_string (value.get()))
            return lilv_node_as_string (value.get());

        // No label: the last part of its URI is still a name a user can type.
        std::string uri = lilv_node_as_uri (preset);
        // For urn:presets:Warm the last separator is the second colon, so the name becomes Warm.
        const auto cut = uri.find_last_of ("/#:");
        return cut == std::string::npos ? uri : uri.substr (cut + 1);
    }
}

std::vector<VantorLV2Instance::Preset> VantorLV2Instance::findPresets()
{
    std::vector<Preset> found;
    // The first world to name a URI wins. The resource has to be loaded before labelOf runs, since
    // a preset's label often stands in a file of its own that the bundle's manifest only points
    // to.
    auto add = [&found] (LilvWorld* w, const LilvNode* preset)
    {
        const std::string uri = lilv_node_as_uri (preset);
        if (std::none_of (found.begin(), found.end(), [&] (const Preset& p) { return p.uri == uri; }))
        {
            lilv_world_load_resource (w, preset);
            found.push_back ({ uri, labelOf (w, preset) });
        }
    };

    // Presets the loaded bundle itself declares.
    {
        Node presetClass { lilv_new_uri (world.get(), LV2_PRESETS__Preset) };
        if (auto* related = lilv_plugin_get_related (plugin, presetClass.get()))
        {
            LILV_FOREACH (nodes, i, related)
                add (world.get(), lilv_nodes_get (related, i));
            lilv_nodes_free (related);
        }
    }

    // And those of every installed bundle, the user's own among them.
    if (presetWorld == nullptr)
    {
        presetWorld.reset (lilv_world_new(), lilv_world_free);
        lilv_world_load_all (presetWorld.get());
    }

    auto* w = presetWorld.get();
    Node appliesTo { lilv_new_uri (w, LV2_CORE__appliesTo) };
    Node type { lilv_new_uri (w, LILV_NS_RDF "type") };
    Node presetClass { lilv_new_uri (w, LV2_PRESETS__Preset) };
    // A node belongs to the world that made it, so the plug-in's URI is made anew in w.
    Node pluginUri { lilv_new_uri (w, lilv_node_as_uri (lilv_plugin_get_uri (plugin))) };

    if (auto* subjects = lilv_world_find_nodes (w, nullptr, appliesTo.get(), pluginUri.get()))
    {
        LILV_FOREACH (nodes, i, subjects)
        {
            const auto* subject = lilv_nodes_get (subjects, i);
            // Things other than presets may carry appliesTo, so the type is asked for as well.
            if (lilv_node_is_uri (subject) && lilv_world_ask (w, subject, type.get(), presetClass.get()))
                add (w, subject);
        }
        lilv_nodes_free (subjects);
    }

    return found;
}

std::string VantorLV2Instance::loadPreset (const std::string& uri)
{
    LilvState* state = nullptr;

    // The first world that yields a state ends the search; while presetWorld is null, only the
    // plug-in's own is asked.
    for (auto* w : { world.get(), presetWorld.get() })
    {
        if (w == nullptr || state != nullptr)
            continue;

        Node node { lilv_new_uri (w, uri.c_str()) };
        lilv_world_load_resource (w, node.get());
        state = lilv_state_new_from_world (w, &urids.mapFeature, node.get());
    }

    if (state == nullptr)
        return "the preset " + uri + " could not be read";

    // Through the same path as a saved state, with the same checks and the same pause of run.
    char* text = lilv_state_to_string (world.get(), &urids.mapFeature, &urids.unmapFeature, state, "urn:vantor:preset", nullptr);
    lilv_state_free (state);
    const std::string turtle = text != nullptr ? text : "";
    lilv_free (text);

    if (turtle.empty())
        return "the preset " + uri + " holds nothing to load";

    restoreStateText (turtle);
    return {};
}
