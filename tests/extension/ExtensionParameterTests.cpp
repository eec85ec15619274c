/*
 * Checks plug-in parameters and presets through a client connected to a running extension: setting
 * values, looking values up by their text, change notifications, and listing and loading presets.
 * Small helpers turn the extension's map replies into plain values and find a parameter's index by
 * its name, which most tests do right after loading a plug-in. Where sound matters, a pushed sine
 * is measured at the output before and after a change. A refused request still comes back as a
 * successful reply with an error text inside, so the tests check both levels.
 */
#include "ExtensionRig.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <cstdlib>

using namespace vantor::test;

namespace
{
    const std::string synthVst3 = VANTOR_TEST_SYNTH_VST3;
    const std::string synthLv2 = VANTOR_TEST_SYNTH_LV2;
    const std::string swhAmp = "http://plugin.org.uk/swh-plugins/amp";
    const std::string zamComp = "urn:zamaudio:ZamComp";

    // A missing key and a value of another kind both give an empty string, which callers checking
    // "error" read as "no error".
    std::string text (const VantorValue::Map& m, const char* key)
    {
        auto i = m.find (key);
        return i != m.end() && i->second.is (VantorValue::Kind::string) ? i->second.asString() : std::string();
    }

    // Takes both float widths, since a value may arrive as either. Any other kind, integers
    // included, gives nullopt.
    std::optional<double> number (const VantorValue::Map& m, const char* key)
    {
        auto i = m.find (key);
        if (i == m.end()) return std::nullopt;
        if (i->second.is (VantorValue::Kind::float64)) return i->second.asDouble();
        if (i->second.is (VantorValue::Kind::float32)) return (double) i->second.asFloat();
        return std::nullopt;
    }

    // Returns the first match. When there is none it records a failure without stopping the test,
    // so a caller that uses the index further checks for -1 itself.
    std::int64_t indexOf (VantorHostClient& client, const std::string& name)
    {
        if (const auto listed = client.fetchParameters(); listed.ok())
            for (size_t i = 0; i < listed.value->size(); ++i)
                if ((*listed.value)[i].asMap().at ("name").asString() == name)
                    return (std::int64_t) i;
        ADD_FAILURE() << "no parameter " << name;
        return -1;
    }

    // The values stand in the order of the parameter list, so an index from indexOf fits here too.
    // A failed request gives an empty vector, on which the callers' at() throws instead of reading
    // past the end.
    std::vector<float> parameterValues (VantorHostClient& client)
    {
        std::vector<float> values;
        if (const auto listed = client.fetchParameters(); listed.ok())
            for (const auto& entry : *listed.value)
                values.push_back (entry.asMap().at ("value").asFloat());
        return values;
    }

    /** A parameter value: a bare normalised number, or a text for the extension to find. */
    struct Value
    {
        // Used as it is when set; otherwise the text in shown is looked up first, and the number
        // found is what gets set.
        std::optional<double> normalised;
        std::string shown;
    };

    struct SetCase
    {
        const char* what;
        std::string plugin;
        std::string parameter;
        Value loud, quiet;
        // A ratio of amplitudes. Gain at 0.25 against 1.0 gives 0.25; -12 dB against 0 dB gives
        // 10^(-12/20), about 0.2512.
        float ratio;   // quiet level over loud level
    };

    class ExtensionParameterSet : public ::testing::TestWithParam<SetCase> {};

    TEST_P (ExtensionParameterSet, ASetParameterChangesTheSoundAndTheReplyTellsWhatThePlugInTook)
    {
        const auto& c = GetParam();
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        ASSERT_EQ (rig.load (c.plugin).error, std::nullopt);
        ASSERT_TRUE (rig.client->setMuted (false).ok());
        const auto index = indexOf (*rig.client, c.parameter);
        ASSERT_GE (index, 0);

        ExtensionOutput out;
        ASSERT_TRUE (out.patched);
        // Declared after the rig whose engine it uses, so it is destroyed before the rig.
        SinePusher pusher (rig.client->engine(), 0.25f, 440.0);

        // Gives the normalised value that was set, or nullopt when the lookup or the request
        // failed. The callers' ASSERT_TRUE tests only whether there is a value, so a parameter set
        // to 0.0 would pass as well.
        auto set = [&] (const Value& v) -> std::optional<double>
        {
            double value = v.normalised.value_or (0.0);
            if (! v.normalised)
            {
                // The lookup only translates the text into a number; the parameter changes with
                // the request after it.
                const auto found = rig.client->findPluginParameterValue (index, v.shown);
                EXPECT_TRUE (found.ok() && text (*found.value, "error").empty()) << v.shown << ": " << (found.ok() ? text (*found.value, "error") : found.error);
                if (! found.ok() || ! number (*found.value, "value"))
                    return std::nullopt;
                value = *number (*found.value, "value");
            }

            // The result is checked from two sides: the reply must name the value taken, and a
            // freshly fetched list must show the same value, each within 0.001.
            const auto reply = rig.client->setPluginParameter (index, value);
            EXPECT_TRUE (reply.ok()) << reply.error;
            if (! reply.ok())
                return std::nullopt;
            EXPECT_EQ (text (*reply.value, "error"), "");
            EXPECT_FALSE (text (*reply.value, "valueText").empty());
            EXPECT_NEAR (number (*reply.value, "value").value_or (-1), value, 1e-3);
            EXPECT_NEAR (parameterValues (*rig.client).at ((size_t) index), value, 1e-3) << "the plug-in did not keep it";
            return value;
        };

        ASSERT_TRUE (set (c.loud));
        const auto loud = out.levels();
        ASSERT_TRUE (set (c.quiet));
        const auto quiet = out.levels();

        // Comes before the division: with silence as the loud level the ratio would mean nothing.
        ASSERT_GT (loud[0], 0.01f) << "nothing plays";
        // Allows a tenth of the expected ratio either way, so 0.25 accepts 0.225 to 0.275.
        EXPECT_NEAR (quiet[0] / loud[0], c.ratio, c.ratio * 0.1f);
        EXPECT_NEAR (quiet[1] / loud[1], c.ratio, c.ratio * 0.1f);
    }

    INSTANTIATE_TEST_SUITE_P (Plugins, ExtensionParameterSet,
                              ::testing::Values (SetCase { "TestEffectVST3", effectVst3, "Gain", { 1.0, {} }, { 0.25, {} }, 0.25f },
                                                 SetCase { "TestEffectLV2", effectLv2, "Gain", { 1.0, {} }, { 0.25, {} }, 0.25f },
                                                 // Its gain shows plain decibels: "-12dB" is found among them.
                                                 SetCase { "DebianSwhAmp", swhAmp, "Amps gain (dB)", { {}, "0dB" }, { {}, "-12 dB" }, 0.2512f }),
                              [] (const auto& p) { return std::string (p.param.what); });

    TEST (ExtensionParameters, RequestsThatCannotBeMetSayWhy)
    {
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());

        // The request is held as a function so that it runs inside the loop, when the rig is in
        // the state the table is meant for, and not while the table is built.
        struct Case { const char* what; std::function<VantorHostClient::Outcome<VantorValue::Map>()> request; const char* error; };
        // These must run before the load further down, as they depend on no plug-in being there.
        const std::vector<Case> withoutPlugin {
            { "set", [&] { return rig.client->setPluginParameter (0, 0.5); }, "no plug-in is loaded" },
            { "find", [&] { return rig.client->findPluginParameterValue (0, "1"); }, "no plug-in is loaded" },
        };
        for (const auto& c : withoutPlugin)
        {
            const auto reply = c.request();
            // Being ok means only that the extension answered; the refusal itself is the "error"
            // entry of the answer.
            ASSERT_TRUE (reply.ok()) << c.what << ": " << reply.error;
            EXPECT_EQ (text (*reply.value, "error"), c.error) << c.what;
        }
        // This reply has another shape: its value is an optional text that holds the error, and is
        // empty when the preset was loaded.
        const auto preset = rig.client->loadPluginPreset ("Soft");
        ASSERT_TRUE (preset.ok());
        EXPECT_EQ (preset.value->value_or (""), "no plug-in is loaded");

        ASSERT_EQ (rig.load (effectVst3).error, std::nullopt);
        const auto gain = indexOf (*rig.client, "Gain"), mode = indexOf (*rig.client, "Mode");
        const std::vector<Case> withPlugin {
            { "index past the end", [&] { return rig.client->setPluginParameter (7, 0.5); }, "no parameter at index 7" },
            { "negative index", [&] { return rig.client->setPluginParameter (-1, 0.5); }, "no parameter at index -1" },
            { "not a value it shows", [&] { return rig.client->findPluginParameterValue (mode, "Sideways"); }, "\"Sideways\" is not a value of Mode" },
            { "a number far outside its range", [&] { return rig.client->findPluginParameterValue (gain, "40 Hz"); }, "\"40 Hz\" is not a value of Gain" },
        };
        for (const auto& c : withPlugin)
        {
            const auto reply = c.request();
            ASSERT_TRUE (reply.ok()) << c.what << ": " << reply.error;
            // rfind from position 0 matches only at the start, so the error may go on after the
            // expected words.
            EXPECT_EQ (text (*reply.value, "error").rfind (c.error, 0), 0u) << c.what << ": " << text (*reply.value, "error");
        }

        // A choice is found by its name, and a value outside 0..1 is taken as its nearest end.
        const auto swap = rig.client->findPluginParameterValue (mode, "swap");
        ASSERT_TRUE (swap.ok());
        EXPECT_EQ (text (*swap.value, "valueText"), "Swap");
        const auto clamped = rig.client->setPluginParameter (gain, 7.0);
        ASSERT_TRUE (clamped.ok());
        EXPECT_NEAR (number (*clamped.value, "value").value_or (-1), 1.0, 1e-6);
        // Mode still stands at 0 although "swap" was looked up above, so the lookup left it alone.
        EXPECT_NEAR (parameterValues (*rig.client).at ((size_t) mode), 0.0, 1e-6) << "finding a value changed the parameter";
    }

    TEST (ExtensionParameters, ASubscriberHearsChangesWhileTheHostKeepsItsNotifications)
    {
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        ASSERT_EQ (rig.load (effectVst3).error, std::nullopt);

        // A watcher asks for nothing before it subscribes.
        auto watcher = rig.connectAnother();
        ASSERT_NE (watcher.client, nullptr);
        ASSERT_TRUE (watcher.client->subscribeToParameterChanges().ok());

        // A change from another connection reaches it, at the value the plug-in took.
        const auto gain = indexOf (*rig.client, "Gain");
        ASSERT_TRUE (rig.client->setPluginParameter (gain, 0.3).ok());
        // Compared with a tolerance, as 0.3 has no exact binary form and may pass through a float
        // on its way.
        ASSERT_TRUE (watcher.notifications->waitFor ([gain] (const Notifications& n)
        {
            for (const auto& [index, value] : n.parameterChanges())
                if (index == gain && std::abs (value - 0.3) < 1e-4)
                    return true;
            return false;
        }, 30000));

        // The host application, which connected first, still hears the editor's size; the
        // watcher does not, and the host never hears parameter changes it did not ask for.
        const auto sizesBefore = rig.notifications->count ("size");
        ASSERT_TRUE (rig.client->resizeEditor (400, 300).ok());
        EXPECT_TRUE (rig.notifications->waitFor ([&] (const Notifications& n) { return n.count ("size") > sizesBefore; }, 30000));
        // Read only after the host's own size notification has arrived; any earlier, a count of
        // zero would say little.
        EXPECT_EQ (watcher.notifications->count ("size"), 0);
        EXPECT_EQ (rig.notifications->count ("parameter"), 0);
    }

    TEST (ExtensionParameters, ManyChangesOfOneParameterArriveCoalescedEndingAtTheLastValue)
    {
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        ASSERT_EQ (rig.load (effectLv2).error, std::nullopt);
        ASSERT_TRUE (rig.client->subscribeToParameterChanges().ok());
        const auto gain = indexOf (*rig.client, "Gain");

        const int changes = 200;
        // Sends 0.005, 0.01 and so on up to 1.0 directly on the engine, without checking a reply
        // between them, so that the changes come close enough together to be merged.
        for (int i = 1; i <= changes; ++i)
            rig.client->engine().setPluginParameterAtIndex (gain, i / double (changes), {});

        // Looks at the last change received, not at any of them: merging may drop values in
        // between, but the final 1.0 has to arrive and be the newest.
        ASSERT_TRUE (rig.notifications->waitFor ([] (const Notifications& n)
        {
            const auto all = n.parameterChanges();
            return ! all.empty() && std::abs (all.back().second - 1.0) < 1e-4;
        }, 30000));
        EXPECT_LT (rig.notifications->count ("parameter"), changes) << "each change was sent on its own";
    }

    //==============================================================================
    /** A preset bundle in the user's own folder, for the duration of a test: HOME points at
        a folder of the test's while it lives. */
    struct UserPresetFolder
    {
        // Must be constructed before the rig, because a process gets its environment when it
        // starts and a later change of HOME would not reach the extension.
        explicit UserPresetFolder (const std::string& manifest)
        {
            if (const char* h = std::getenv ("HOME"))
                previousHome = h;
            // getNonexistentChildFile only picks an unused name, so the folder still has to be
            // created.
            home.createDirectory();
            const auto bundle = home.getChildFile (".lv2/mine.lv2");
            bundle.createDirectory();
            bundle.getChildFile ("manifest.ttl").replaceWithText (manifest);
            setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        }

        ~UserPresetFolder()
        {
            // HOME is put back before the folder goes, so it does not point at a deleted folder.
            setenv ("HOME", previousHome.c_str(), 1);
            home.deleteRecursively();
        }

        juce::File home = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("vantor-home", "");
        std::string previousHome;
    };

    struct PresetCase
    {
        const char* what;
        std::string plugin;
        std::vector<std::string> mustList;
        std::string load;
        std::string parameter;   // that must change
        // When this is nullopt, no particular value is required: any difference in the parameter
        // values after the load is enough.
        std::optional<float> expected;
    };

    class ExtensionPresets : public ::testing::TestWithParam<PresetCase> {};

    TEST_P (ExtensionPresets, AreListedAndALoadedOneSetsTheParameters)
    {
        const auto& c = GetParam();
        // The preset "Mine" stores Program 1 and no Level. The synth's LV2 case expects Level to
        // reach 0.25 after loading it, so the stored property must really have been applied by the
        // plug-in. The folder is set up for every case, though only that one requires "Mine" to be
        // listed.
        UserPresetFolder user (R"(@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
@prefix state: <http://lv2plug.in/ns/ext/state#> .
@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .
<urn:vantor:test:mine> a pset:Preset ;
    lv2:appliesTo <http://vantor.test/plugins/synth> ;
    rdfs:label "Mine" ;
    state:state [ <http://vantor.test/plugins/synth:Program> "1"^^xsd:int ] .
)");
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        ASSERT_EQ (rig.load (c.plugin).error, std::nullopt);

        const auto listed = rig.client->fetchPluginPresets();
        ASSERT_TRUE (listed.ok()) << listed.error;
        std::vector<std::string> names;
        for (const auto& p : *listed.value)
            names.push_back (text (p.asMap(), "name"));
        for (const auto& name : c.mustList)
            EXPECT_NE (std::find (names.begin(), names.end(), name), names.end()) << name << " is not listed: " << ::testing::PrintToString (names);

        // Taken before the load, for the cases that can only tell that something changed.
        const auto before = parameterValues (*rig.client);
        const auto loaded = rig.client->loadPluginPreset (c.load);
        ASSERT_TRUE (loaded.ok()) << loaded.error;
        EXPECT_EQ (*loaded.value, std::nullopt) << loaded.value->value_or ("");

        // An LV2 plug-in that keeps its parameters as properties tells the host their new
        // values from its next run: a moment later.
        const auto index = c.expected ? indexOf (*rig.client, c.parameter) : 0;
        ASSERT_GE (index, 0);
        // Lives outside the wait so that the failure message can print the values seen last.
        std::vector<float> after;
        const bool changed = waitWithoutDispatching ([&]
        {
            // Fetched again on every try. The size check covers a failed request, whose empty
            // vector would otherwise be indexed.
            after = parameterValues (*rig.client);
            return c.expected ? after.size() > (size_t) index && std::abs (after[(size_t) index] - *c.expected) < 1e-3
                              : after != before;
        }, 20000);
        EXPECT_TRUE (changed) << "the preset did not set the parameters: " << ::testing::PrintToString (after);

        // An unknown name is also answered with an ok reply, its error text in the value. Only
        // part of that text is compared, so the rest may vary.
        const auto unknown = rig.client->loadPluginPreset ("No Such Preset");
        ASSERT_TRUE (unknown.ok());
        EXPECT_NE (unknown.value->value_or ("").find ("no preset named"), std::string::npos);
    }

    // The first field of each case becomes the test's name, so it has to be unique and made of
    // letters and digits. The two synth cases expect Level at 0.25, while the compressor's names
    // no value and passes on any change.
    INSTANTIATE_TEST_SUITE_P (Plugins, ExtensionPresets,
                              ::testing::Values (PresetCase { "TestSynthVST3Programs", synthVst3, { "Full", "Soft" }, "Soft", "Level", 0.25f },
                                                 PresetCase { "TestSynthLV2ByPathWithTheUsersOwn", synthLv2, { "Full", "Soft", "Mine" }, "Mine", "Level", 0.25f },
                                                 PresetCase { "DebianZamComp", zamComp, { "Zero", "PoppySnare" }, "PoppySnare", "Attack", std::nullopt }),
                              [] (const auto& p) { return std::string (p.param.what); });
}
