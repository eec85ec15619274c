// The LV2-by-path format on its own, and through the engine with a bundle of many plug-ins.
#include "LoadingRig.h"
#include "VantorLV2BundleFormat.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

using namespace vantor::test;

namespace
{
    const juce::String mdaBundle = "/usr/lib/lv2/mda.lv2";
    const juce::String mdaPrefix = "http://drobilla.net/plugins/mda/";

    // The result lies between 0 and just under the largest int, so it is never negative. The tests
    // compare it with uniqueId, so it has to stay the same hash, with the same limit, as the
    // format uses.
    int uriHash (const juce::String& uri)
    {
        return juce::DefaultHashFunctions::generateHash (uri, std::numeric_limits<int>::max());
    }

    /** The mda plug-in URIs as lilv's own command-line tool lists them, sorted. */
    juce::StringArray mdaUrisFromLv2ls()
    {
        juce::ChildProcess lv2ls;

        // A failed start gives the same empty list as output without a matching line, and the
        // callers treat that list as the reason to skip.
        if (! lv2ls.start ("lv2ls"))
            return {};

        juce::StringArray uris;

        for (const auto& line : juce::StringArray::fromLines (lv2ls.readAllProcessOutput()))
            if (line.startsWith (mdaPrefix))
                uris.add (line.trim());

        // The tests compare this list with the format's results index by index. The order is
        // case-sensitive, so "Z" comes before "a"; ignoring case here could put the two lists out
        // of step.
        uris.sort (false);
        return uris;
    }
}

TEST (LV2BundleFormat, ClaimsBundleDirectoriesAndPluginUrisOnly)
{
    ScratchDir scratch;
    // Each entry differs from a valid bundle in one respect: Plain.lv2 has the suffix but is a
    // file, and Other.vst3 is a directory with another suffix.
    ASSERT_TRUE (scratch.dir.getChildFile ("Some.lv2").createDirectory());
    ASSERT_TRUE (scratch.dir.getChildFile ("Plain.lv2").replaceWithText ("x"));
    ASSERT_TRUE (scratch.dir.getChildFile ("Other.vst3").createDirectory());

    VantorLV2BundleFormat format;
    const auto p = [&] (const char* name) { return scratch.dir.getChildFile (name).getFullPathName(); };

    struct Case { juce::String path; bool claimed; };
    // Paths have to be absolute and name an existing directory, while URIs are judged by their
    // form. After its first letter a scheme may hold "-", "+" and ".", as in "x-y+z.w:rest". In
    // "/path/with:colon.lv2" the text before the colon starts with a slash, so it counts as a
    // path, and no such directory exists.
    const Case cases[] = {
        { p ("Some.lv2"),                     true },
        { p ("Some.lv2") + "/",               true },
        { p ("Plain.lv2"),                    false },  // a file, not a bundle directory
        { p ("Missing.lv2"),                  false },
        { p ("Other.vst3"),                   false },
        { "Some.lv2",                         false },  // relative
        { "",                                 false },
        { "http://drobilla.net/plugins/mda/JX10", true },
        { "urn:example:plugin",               true },
        { "x-y+z.w:rest",                     true },
        { "1http://x",                        false },  // a scheme starts with a letter
        { "no scheme here",                   false },
        { "/path/with:colon.lv2",             false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (format.fileMightContainThisPluginType (c.path), c.claimed) << "\"" << c.path << "\"";

    EXPECT_EQ (format.getName(), "LV2");
}

TEST (LV2BundleFormat, BundleListsItsPluginsInAscendingUriOrder)
{
    const auto expectedUris = mdaUrisFromLv2ls();

    if (expectedUris.isEmpty())
        GTEST_SKIP() << "lv2ls (lilv-utils) or mda-lv2 is not installed";

    VantorLV2BundleFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, mdaBundle);

    // The loop below indexes both lists with the same i, so a difference in length has to end the
    // test here.
    ASSERT_EQ (found.size(), expectedUris.size());

    for (int i = 0; i < found.size(); ++i)
    {
        SCOPED_TRACE (expectedUris[i].toStdString());
        EXPECT_EQ (found[i]->uniqueId, uriHash (expectedUris[i]));
        // All plug-ins of a bundle share its path as their identifier here, which leaves uniqueId
        // to tell which plug-in an entry describes.
        EXPECT_EQ (found[i]->fileOrIdentifier, mdaBundle);
        EXPECT_EQ (found[i]->pluginFormatName, "LV2");
        EXPECT_TRUE (found[i]->name.isNotEmpty());
    }

    // Scanning twice gives the same order.
    juce::OwnedArray<juce::PluginDescription> again;
    // A second format object does this scan, so the order cannot come from anything the first one
    // remembered.
    VantorLV2BundleFormat().findAllTypesForFile (again, mdaBundle);
    ASSERT_EQ (again.size(), found.size());
    for (int i = 0; i < found.size(); ++i)
        EXPECT_EQ (again[i]->uniqueId, found[i]->uniqueId);
}

TEST (LV2BundleFormat, UriFindsOneInstalledPluginAndDescribesIt)
{
    VantorLV2BundleFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, mdaPrefix + "JX10");

    ASSERT_EQ (found.size(), 1);
    // Found by URI, a plug-in keeps that URI as its identifier, unlike the bundle scan, which
    // reports the path for each entry.
    EXPECT_EQ (found[0]->fileOrIdentifier, mdaPrefix + "JX10");
    EXPECT_EQ (found[0]->uniqueId, uriHash (mdaPrefix + "JX10"));
    EXPECT_TRUE (found[0]->isInstrument);
    EXPECT_EQ (found[0]->numOutputChannels, 2);

    // The scan adds to the array it is given, so without this the JX10 entry would still be there
    // and the emptiness check would fail.
    found.clear();
    format.findAllTypesForFile (found, "urn:vantor:not-installed");
    EXPECT_TRUE (found.isEmpty());
}

TEST (LV2BundleFormat, OwnBundleDescribesItsChannels)
{
    VantorLV2BundleFormat format;

    // The expected channel counts and instrument flag stand beside each bundle. The synth, with 0
    // inputs and 2 outputs, covers a plug-in without audio input.
    struct Case { TestBundle bundle; const char* name; int ins, outs; bool instrument; };
    const Case cases[] = {
        { effectBundle ("LV2"), "Vantor Test Effect", 2, 2, false },
        { synthBundle ("LV2"),  "Vantor Test Synth",  0, 2, true },
        { monoBundle ("LV2"),   "Vantor Test Mono",   1, 1, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, c.bundle.path);
        ASSERT_EQ (found.size(), 1);
        EXPECT_EQ (found[0]->name, c.name);
        EXPECT_EQ (found[0]->numInputChannels, c.ins);
        EXPECT_EQ (found[0]->numOutputChannels, c.outs);
        EXPECT_EQ (found[0]->isInstrument, c.instrument);
    }
}

TEST (LoadingThirdParty, BundleOfManyPluginsLoadsTheFirstAndAUriChoosesAnother)
{
    const auto uris = mdaUrisFromLv2ls();

    // The test loads entry 0 through the bundle path and entry 1 through its URI, so it needs two
    // plug-ins at least.
    if (uris.size() < 2)
        GTEST_SKIP() << "lv2ls (lilv-utils) or mda-lv2 is not installed";

    juce::OwnedArray<juce::PluginDescription> listed;
    // Both lists are in ascending URI order, so listed[i] carries the name of the plug-in at
    // uris[i]. The bundle entries hold only the path, which is why the URIs come from the other
    // list.
    VantorLV2BundleFormat().findAllTypesForFile (listed, mdaBundle);
    ASSERT_GE (listed.size(), 2);

    LoadingRig rig;
    ASSERT_TRUE (rig.ready());

    auto outcome = rig.load (mdaBundle.toStdString());
    ASSERT_NE (outcome.instance, nullptr) << outcome.text;
    // The loaded instance reports the URI of the chosen plug-in although the load was given the
    // bundle's path, so its description names one plug-in without ambiguity.
    EXPECT_EQ (outcome.instance->getPluginDescription().fileOrIdentifier, uris[0]) << "the first in URI order";
    EXPECT_EQ (outcome.instance->getName(), listed[0]->name);

    outcome = rig.load (uris[1].toStdString());
    ASSERT_NE (outcome.instance, nullptr) << outcome.text;
    EXPECT_EQ (outcome.instance->getPluginDescription().fileOrIdentifier, uris[1]);
    EXPECT_EQ (outcome.instance->getName(), listed[1]->name);
    // The second load has to replace the first plug-in in the graph; a node left over from the
    // bundle load would make this 2.
    EXPECT_EQ (rig.countPluginNodes(), 1);
}
