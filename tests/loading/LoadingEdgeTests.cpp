// Outcomes of loads that go wrong, race each other or outlive the engine.
#include "LoadingRig.h"
#include "VantorMessageRounds.h"

#include <chrono>

namespace juce
{
    // JUCE's own dispatch: blocks until events arrive, then runs one round of them.
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

using namespace vantor::test;

namespace
{
    // These are the engine's own words. Most tests compare the whole message, with the path and
    // the reason appended, so a change of wording in the engine has to be made here too.
    const juce::String noFormat = "No suitable plugin format found for: ";
    const juce::String noPlugin = "No plugin found in: ";
    const juce::String superseded = "Plugin load superseded";

    // The engine's pointer, the graph's nodes and the routing are checked separately, because a
    // failed load could clear one and leave another behind. EXPECT lets all three report in one
    // run.
    void expectEmptyEngine (const LoadingRig& rig)
    {
        EXPECT_EQ (rig.engine->getPlugin(), nullptr);
        EXPECT_EQ (rig.countPluginNodes(), 0);
        EXPECT_TRUE (rig.hasPassThroughRouting()) << "pass-through routing of an empty engine";
    }

    /** Gives a copied LV2 bundle a plug-in URI of its own: a URI is a plug-in's identity, and
        the engine would otherwise keep creating the copy it met first. */
    void renameLv2Uri (const juce::File& bundle, const juce::String& newUri)
    {
        // Each occurrence in each top-level .ttl file is replaced, so the manifest and the files
        // it names keep agreeing on the URI. The new URIs used here begin with the old one, so a
        // second call on the same bundle would append the suffix twice. A failed ASSERT leaves
        // only this helper, not the test.
        for (const auto& ttl : bundle.findChildFiles (juce::File::findFiles, false, "*.ttl"))
            ASSERT_TRUE (ttl.replaceWithText (ttl.loadFileAsString().replace ("http://vantor.test/plugins/effect", newUri)));
    }

    /** Waits for the load's one outcome and expects it to say the load was superseded, with
        the engine left empty. */
    void expectSupersededOnce (const LoadingRig& rig, const Outcomes& outcomes)
    {
        // The wait runs the message loop and ends at the first report. The queue is then run once
        // more, so that a second report of the same load would be counted too.
        ASSERT_TRUE (waitUntil ([&] { return ! outcomes.empty(); }, 60000));
        ASSERT_TRUE (runQueuedMessages());

        ASSERT_EQ (outcomes.size(), 1u);
        EXPECT_EQ (outcomes.last().instance, nullptr);
        EXPECT_EQ (outcomes.last().text, superseded);
        expectEmptyEngine (rig);
    }

    void writeFile (const juce::File& f, const juce::String& text)
    {
        // The parent folder is made first, so a caller can name a file in a bundle that does not
        // exist yet, as NoPlugin.lv2 does.
        ASSERT_TRUE (f.getParentDirectory().createDirectory());
        ASSERT_TRUE (f.replaceWithText (text));
    }
}

TEST (LoadingEdges, UnknownPathIsReportedBeforeLoadReturnsAndThePreviousPluginIsGone)
{
    LoadingRig rig;
    ASSERT_TRUE (rig.ready());
    const auto effect = effectBundle ("VST3");
    // A plug-in is loaded first because a refused path must still remove the one before it.
    ASSERT_NE (rig.load (effect.path).instance, nullptr);

    Outcomes outcomes;
    const juce::String path = "/nonexistent/plugin.dll";
    // The engine is called directly, and no message runs between this call and the size check. A
    // count of 1 there can only come from a report made inside loadPlugin.
    rig.engine->loadPlugin (path, outcomes.callback());

    ASSERT_EQ (outcomes.size(), 1u) << "reported before loadPlugin returned";
    EXPECT_EQ (outcomes.last().instance, nullptr);
    EXPECT_EQ (outcomes.last().text, noFormat + path + " (no such file or directory)");
    expectEmptyEngine (rig);
    EXPECT_TRUE (waitUntil ([&] { return liveInstances (effect.binary) == 0; }));

    // Runs whatever is still queued, so a second, late report would raise the count above 1.
    ASSERT_TRUE (runQueuedMessages());
    EXPECT_EQ (outcomes.size(), 1u);
}

TEST (LoadingEdges, BadInputGetsAClearErrorAndKeepsPassThrough)
{
    // Declared before the rig, so it is destroyed after it: the engine ends while the scratch
    // folder's object still exists.
    ScratchDir scratch;
    const auto& d = scratch.dir;

    // Bundles broken in the ways a user's disk can break them.
    const auto vst3NoBinary = d.getChildFile ("NoBinary.vst3");
    const auto vst3NotLibrary = d.getChildFile ("NotLibrary.vst3");
    const auto lv2NoBinary = d.getChildFile ("NoBinary.lv2");
    const auto lv2NotLibrary = d.getChildFile ("NotLibrary.lv2");
    const auto lv2NoPlugin = d.getChildFile ("NoPlugin.lv2");
    ASSERT_TRUE (copyTree (juce::File (effectBundle ("VST3").path), vst3NoBinary));
    ASSERT_TRUE (copyTree (juce::File (effectBundle ("VST3").path), vst3NotLibrary));
    ASSERT_TRUE (copyTree (juce::File (effectBundle ("LV2").path), lv2NoBinary));
    ASSERT_TRUE (copyTree (juce::File (effectBundle ("LV2").path), lv2NotLibrary));
    // The copied binary still has the old name, while the host looks for one named after the
    // bundle. It is deleted so that the bundle holds no usable library under either name.
    ASSERT_TRUE (vst3NoBinary.getChildFile ("Contents/x86_64-linux/VantorTestEffect.so").deleteFile());
    ASSERT_TRUE (vst3NotLibrary.getChildFile ("Contents/x86_64-linux/VantorTestEffect.so").deleteFile());
    // Named after the bundle, so that the host finds it and tries to open it. The text is 15
    // bytes, less than an ELF header, which is why the loader's reason below is "file too short";
    // a text longer than the header would give a different reason.
    ASSERT_TRUE (vst3NotLibrary.getChildFile ("Contents/x86_64-linux/NotLibrary.so").replaceWithText ("not an ELF file"));
    renameLv2Uri (lv2NoBinary, "http://vantor.test/plugins/effect-no-binary");
    renameLv2Uri (lv2NotLibrary, "http://vantor.test/plugins/effect-not-library");
    ASSERT_TRUE (lv2NoBinary.getChildFile ("libVantorTestEffect.so").deleteFile());
    // The file keeps the name the manifest gives, so the bundle still describes a plug-in and the
    // load fails only when the binary is opened.
    ASSERT_TRUE (lv2NotLibrary.getChildFile ("libVantorTestEffect.so").replaceWithText ("not an ELF file"));
    const auto lv2OtherLibrary = d.getChildFile ("OtherLibrary.lv2");
    const auto lv2WrongUri = d.getChildFile ("WrongUri.lv2");
    const auto lv2NoSeeAlso = d.getChildFile ("NoSeeAlso.lv2");
    const auto lv2Garbage = d.getChildFile ("Garbage.lv2");
    for (const auto& copy : { lv2OtherLibrary, lv2WrongUri, lv2NoSeeAlso })
        ASSERT_TRUE (copyTree (juce::File (effectBundle ("LV2").path), copy));
    renameLv2Uri (lv2OtherLibrary, "http://vantor.test/plugins/effect-other-library");
    // Only the .ttl files change. The binary still answers to the old URI, so it opens and exports
    // lv2_descriptor but has no plug-in under the new one.
    renameLv2Uri (lv2WrongUri, "http://vantor.test/plugins/effect-wrong-uri");
    renameLv2Uri (lv2NoSeeAlso, "http://vantor.test/plugins/effect-no-see-also");
    // A real shared library, but no LV2 plug-in: the JACK client library.
    ASSERT_TRUE (juce::File ("/usr/lib/x86_64-linux-gnu/libjack.so.0").copyFileTo (lv2OtherLibrary.getChildFile ("libVantorTestEffect.so")));
    // The manifest still points to dsp.ttl, so the bundle now names a file that is not there.
    ASSERT_TRUE (lv2NoSeeAlso.getChildFile ("dsp.ttl").deleteFile());
    ASSERT_TRUE (lv2Garbage.createDirectory());
    // The text holds a raw escape byte, 0x1b, and stops being Turtle on its first line. The check
    // further down looks for that byte in the reported error.
    writeFile (lv2Garbage.getChildFile ("manifest.ttl"), "<http://vantor.test/garbage> a \x1b[31m {{ not turtle\n");
    // This manifest is valid Turtle but declares a specification, not a plug-in. It tests an empty
    // result as opposed to a parse error.
    writeFile (lv2NoPlugin.getChildFile ("manifest.ttl"),
               "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
               "<http://vantor.test/spec> a lv2:Specification .\n");
    writeFile (d.getChildFile ("notes.txt"), "a plain file");
    writeFile (d.getChildFile ("file.vst3"), "a plain file named like a bundle");
    writeFile (d.getChildFile ("Effect.clap"), "a format not hosted here");
    // A real plug-in binary, but outside its bundle. The host takes LV2 bundles as folders, so the
    // bare library must be refused.
    ASSERT_TRUE (juce::File (effectBundle ("LV2").binary).copyFileTo (d.getChildFile ("libEffect.so")));
    ASSERT_TRUE (d.getChildFile ("Empty.vst3").createDirectory());
    ASSERT_TRUE (d.getChildFile ("Empty.lv2").createDirectory());

    // beforeReturn is true for paths refused before loadPlugin returns, and false for those whose
    // outcome arrives later through the message loop.
    struct Case { juce::String path; juce::String expected; bool beforeReturn; };
    const auto p = [&] (const char* name) { return d.getChildFile (name).getFullPathName(); };
    // Each reason starts with a space and the prefixes end with one. For the empty path the two
    // meet with nothing between, so that message has two spaces after the colon.
    const juce::String missing = " (no such file or directory)";
    const juce::String notHosted = " (not a format hosted here; hosted are LV2 bundles (.lv2 folders) and plug-in URIs, and VST3 bundles (.vst3))";
    const juce::String notAPath = " (not an absolute path or a plug-in URI)";
    // The start of a message tells how far the load got. The rows reported before the return begin
    // with noFormat. The later ones begin with noPlugin when the search found nothing to load, or
    // with "Plugin binary not found" or "Plugin was located" when a plug-in was found but its
    // binary failed.
    const Case cases[] = {
        { p ("missing.vst3"),  noFormat + p ("missing.vst3") + missing, true },
        { p ("missing.lv2"),   noFormat + p ("missing.lv2") + missing,  true },
        { p ("notes.txt"),     noFormat + p ("notes.txt") + notHosted,  true },
        { p ("Effect.clap"),   noFormat + p ("Effect.clap") + notHosted, true },
        { p ("libEffect.so"),  noFormat + p ("libEffect.so") + notHosted, true },
        { p ("file.vst3"),     noPlugin + p ("file.vst3") + " - not a bundle directory", false }, // VST3 claims any existing *.vst3
        { "",                  noFormat + notAPath,            true },
        { "relative/Effect.lv2", noFormat + "relative/Effect.lv2" + notAPath, true },
        { p ("Empty.vst3"),    noPlugin + p ("Empty.vst3") + " - its binary is missing: " + p ("Empty.vst3") + "/Contents/x86_64-linux/Empty.so", false },
        { p ("Empty.lv2"),     noPlugin + p ("Empty.lv2") + " - the bundle has no manifest.ttl", false },
        { p ("NoPlugin.lv2"),  noPlugin + p ("NoPlugin.lv2") + " - its manifest declares no plug-in", false },
        { p ("NoBinary.vst3"), noPlugin + p ("NoBinary.vst3") + " - its binary is missing: " + p ("NoBinary.vst3") + "/Contents/x86_64-linux/NoBinary.so", false },
        { p ("NotLibrary.vst3"), noPlugin + p ("NotLibrary.vst3") + " - its binary could not be opened: " + p ("NotLibrary.vst3") + "/Contents/x86_64-linux/NotLibrary.so: file too short", false },
        { p ("NoBinary.lv2"),  "Plugin binary not found: " + lv2NoBinary.getChildFile ("libVantorTestEffect.so").getFullPathName(), false },
        { p ("NotLibrary.lv2"), "Plugin was located, but could not be opened: " + lv2NotLibrary.getChildFile ("libVantorTestEffect.so").getFullPathName() + ": file too short", false },
        { p ("OtherLibrary.lv2"), "Plugin was located, but its binary is not an LV2 plug-in library (it exports no lv2_descriptor): "
                                  + lv2OtherLibrary.getChildFile ("libVantorTestEffect.so").getFullPathName(), false },
        { p ("WrongUri.lv2"),  "Plugin was located, but its binary does not hold it: " + lv2WrongUri.getChildFile ("libVantorTestEffect.so").getFullPathName()
                                  + " has no plug-in http://vantor.test/plugins/effect-wrong-uri", false },
        { p ("NoSeeAlso.lv2"), noPlugin + p ("NoSeeAlso.lv2") + " - " + p ("NoSeeAlso.lv2") + "/dsp.ttl, which its manifest names (rdfs:seeAlso), is missing", false },
        // Where serd stops reading, escaped: the manifest's own bytes never reach a log raw.
        { p ("Garbage.lv2"),   noPlugin + p ("Garbage.lv2") + " - manifest.ttl does not parse: line 1, column", false },
        { "urn:vantor:no-such-plugin", noPlugin + "urn:vantor:no-such-plugin - no installed plug-in has this URI (searched "
                                  + juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".lv2").getFullPathName()
                                  + ":/usr/lib/lv2:/usr/local/lib/lv2)", false },
    };

    // One engine runs through all the cases, so anything a failure leaves behind would disturb the
    // next load.
    LoadingRig rig;
    ASSERT_TRUE (rig.ready());
    rig.feed (0.5f, -0.25f);

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("path \"" + c.path.toStdString() + "\"");

        // A working plug-in first, so that each failure also has something to remove.
        ASSERT_NE (rig.load (effectBundle ("LV2").path).instance, nullptr);

        Outcomes outcomes;
        rig.engine->loadPlugin (c.path, outcomes.callback());
        // This has to stand before the wait, which runs the message loop and would deliver the
        // later reports as well.
        EXPECT_EQ (outcomes.size(), c.beforeReturn ? 1u : 0u) << "reported before loadPlugin returned?";
        ASSERT_TRUE (waitUntil ([&] { return ! outcomes.empty(); }, 60000));
        ASSERT_TRUE (runQueuedMessages());

        ASSERT_EQ (outcomes.size(), 1u);
        EXPECT_EQ (outcomes.last().instance, nullptr);
        // Only the start of this message is compared, because the text after "column" comes from
        // the parser. The raw escape byte must not appear anywhere in it.
        if (c.path.endsWith ("Garbage.lv2"))
        {
            EXPECT_TRUE (outcomes.last().text.startsWith (c.expected)) << outcomes.last().text;
            EXPECT_FALSE (outcomes.last().text.containsChar (0x1b)) << "escaped";
        }
        else
        {
            EXPECT_EQ (outcomes.last().text, c.expected);
        }
        expectEmptyEngine (rig);
    }

    // Still a working engine: the input passes, and the next load works.
    const auto out = rig.settleAndRecord();
    expectLevel (out[0], 0.5f, "left straight through");
    EXPECT_NE (rig.load (effectBundle ("VST3").path).instance, nullptr);
}

TEST (LoadingEdges, PathsWithSpacesAndNonAsciiCharactersLoad)
{
    ScratchDir scratch;
    // CharPointer_UTF8 tells JUCE how to read the bytes, since its plain char constructor expects
    // ASCII. When editing such names, note that a hex escape also takes in any following digits or
    // letters a to f.
    const auto dir = scratch.dir.getChildFile (juce::CharPointer_UTF8 ("Plug-ins \xc3\xa9t\xc3\xa9 \xe2\x99\xab"));

    // A VST3 bundle's binary is named after the bundle, so rename both.
    const auto vst3 = dir.getChildFile (juce::CharPointer_UTF8 ("Effekt M\xc3\xbcller 2.vst3"));
    ASSERT_TRUE (copyTree (juce::File (effectBundle ("VST3").path), vst3));
    const auto arch = vst3.getChildFile ("Contents/x86_64-linux");
    // The new name is derived from the bundle's, so the two cannot drift apart.
    ASSERT_TRUE (arch.getChildFile ("VantorTestEffect.so").moveFileTo (arch.getChildFile (vst3.getFileNameWithoutExtension() + ".so")));

    const auto lv2 = dir.getChildFile (juce::CharPointer_UTF8 ("Effekt M\xc3\xbcller 2.lv2"));
    // The LV2 binary keeps its name, because the manifest names it and not the folder.
    ASSERT_TRUE (copyTree (juce::File (effectBundle ("LV2").path), lv2));

    for (const auto& bundle : { vst3, lv2 })
    {
        SCOPED_TRACE (bundle.getFullPathName().toStdString());
        // The rig lives for one pass of the loop, so each bundle gets a fresh engine, and both
        // engines have ended before the check after the loop.
        LoadingRig rig;
        ASSERT_TRUE (rig.ready());
        rig.feed (0.5f, -0.25f);

        const auto outcome = rig.load (bundle.getFullPathName());
        ASSERT_NE (outcome.instance, nullptr) << outcome.text;
        EXPECT_EQ (outcome.instance->getName(), "Vantor Test Effect");

        const auto out = rig.settleAndRecord();
        expectLevel (out[0], 0.25f, "left through the effect at gain 0.5");
    }

    // Checked once the engines are gone, so it covers their clean-up at the end as well as the
    // load itself.
    EXPECT_TRUE (lv2.getChildFile ("libVantorTestEffect.so").existsAsFile())
        << "the engine's links to bundles never take the bundle with them";
}

TEST (LoadingEdges, BackToBackLoadsLeaveExactlyTheNewestPlugin)
{
    LoadingRig rig;
    ASSERT_TRUE (rig.ready());
    rig.feed (0.5f, -0.25f);

    // One record per load, so that each report can be traced to the call it belongs to.
    Outcomes first, second, third;
    // The three calls follow each other without a turn of the message loop, so no load can
    // complete in between and each new one meets its predecessor still in flight.
    rig.engine->loadPlugin (effectBundle ("VST3").path, first.callback());
    rig.engine->loadPlugin (synthBundle ("LV2").path, second.callback());
    rig.engine->loadPlugin (monoBundle ("VST3").path, third.callback());

    // A total of 3 could also mean that one load reported twice and another not at all, so the
    // sizes are checked one by one afterwards.
    ASSERT_TRUE (waitUntil ([&] { return first.size() + second.size() + third.size() == 3; }, 60000));
    ASSERT_TRUE (runQueuedMessages());

    ASSERT_EQ (first.size(), 1u);
    ASSERT_EQ (second.size(), 1u);
    ASSERT_EQ (third.size(), 1u);
    EXPECT_EQ (first.last().instance, nullptr);
    EXPECT_EQ (first.last().text, superseded);
    EXPECT_EQ (second.last().instance, nullptr);
    EXPECT_EQ (second.last().text, superseded);
    ASSERT_NE (third.last().instance, nullptr) << third.last().text;
    EXPECT_EQ (third.last().instance->getName(), "Vantor Test Mono");

    EXPECT_EQ (rig.countPluginNodes(), 1);
    // Counts the whole graph, so a node left by a superseded load would show even if it were not
    // under the plug-in's id.
    EXPECT_EQ (rig.engine->getGraph().getNumNodes(), 4) << "input, output, MIDI and one plug-in";
    EXPECT_TRUE (waitUntil ([] { return liveInstances (effectBundle ("VST3").binary) == 0
                                     && liveInstances (synthBundle ("LV2").binary) == 0; }));

    const auto out = rig.settleAndRecord();
    // With 0.5 and -0.25 going in, the right channel tells the cases apart: the mono plug-in gives
    // 0.5, the effect at its default gain would give -0.125 and plain pass-through -0.25.
    expectLevel (out[0], 0.5f, "the mono plug-in plays");
    expectLevel (out[1], 0.5f, "on both channels");
}

/** What ends a load while it is in flight: an unload, which supersedes it, or the engine's end,
    after which the completion is never called. Either way no instance is left behind. */
struct InFlightCase { const char* name; bool destroyEngine; };

// The parameter chooses how the load is ended. Both ways share one body, so they are tried at the
// same stages of the load.
class LoadingInFlight : public ::testing::TestWithParam<InFlightCase> {};

TEST_P (LoadingInFlight, EndsWithTheRightReportAndLeavesNoInstance)
{
    const bool destroy = GetParam().destroyEngine;
    LoadingRig rig;
    ASSERT_TRUE (rig.ready());

    for (const auto& format : { std::string ("VST3"), std::string ("LV2") })
    {
        // Counted for each format, so the check after the rounds can fail a run in which no load
        // was caught and nothing was tested.
        int caughtInFlight = 0;

        // Ending at once and after a few turns of the message loop catches the load in
        // different stages.
        for (int turns : { 0, 1, 3, 10 })
        {
            SCOPED_TRACE (format + ", ended after " + std::to_string (turns) + " turns");
            const auto effect = effectBundle (format);
            Outcomes outcomes;

            // The round before may have destroyed the engine, so each round starts with a new one
            // on the rig's hub.
            if (destroy)
                rig.engine = std::make_unique<VantorAudioGraph> (rig.hub, VantorAudioGraph::InputAtBoot::enabled);

            rig.engine->loadPlugin (effect.path, outcomes.callback());

            // Each turn runs the message loop for about a millisecond. The loop stops early once a
            // report arrives, since there is then nothing left to interrupt.
            for (int i = 0; i < turns && outcomes.empty(); ++i)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

            if (! outcomes.empty())
                continue; // loaded already: nothing in flight

            // Reached only with no report so far. As no messages run between that check and the
            // ending below, the load is still unreported when it is ended.
            ++caughtInFlight;

            if (destroy)
            {
                // The engine waits for its scans as it goes, so all they post is queued now.
                rig.engine.reset();
                // Runs what was posted before the engine went, so a callback that ignored the
                // engine's end would be caught here.
                ASSERT_TRUE (runQueuedMessages());
                EXPECT_TRUE (outcomes.empty()) << "the completion is never called";
            }
            else
            {
                rig.engine->unloadPlugin();
                expectSupersededOnce (rig, outcomes);
            }

            // After more turns the instance may already exist when the load is ended, so the count
            // can need a moment to fall to zero.
            EXPECT_TRUE (waitUntil ([&] { return liveInstances (effect.binary) == 0; }))
                << "an instance made for a load that was ended is destroyed";
        }

        EXPECT_GT (caughtInFlight, 0) << format << ": every load had finished before it could be ended";
    }
}

// Each name becomes part of a test's name, so it can have no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P (LoadingEdges, LoadingInFlight,
                          ::testing::Values (InFlightCase { "AnUnloadSupersedesIt", false },
                                             InFlightCase { "TheEngineEndsAndNothingIsReported", true }),
                          [] (const auto& p) { return std::string (p.param.name); });

TEST (LoadingEdges, EmptyCallbackLoadsSilently)
{
    LoadingRig rig;
    ASSERT_TRUE (rig.ready());

    // The three loads take an empty callback through three outcomes: refused at once, superseded
    // and successful. None of them may try to call it.
    rig.engine->loadPlugin ("/nonexistent/plugin.vst3", {});
    rig.engine->loadPlugin (effectBundle ("LV2").path, {});   // superseded below, silently
    rig.engine->loadPlugin (effectBundle ("VST3").path, {});

    // With no callback to report, the engine's own pointer is the only sign that the last load is
    // done.
    ASSERT_TRUE (waitUntil ([&] { return rig.engine->getPlugin() != nullptr; }, 60000));
    EXPECT_EQ (rig.engine->getPlugin()->getName(), "Vantor Test Effect");
    ASSERT_TRUE (runQueuedMessages());
    EXPECT_EQ (rig.countPluginNodes(), 1);
}

TEST (LoadingEdges, AnUnloadBetweenTheScanResultAndTheInstanceSupersedesTheLoad)
{
    LoadingRig rig;
    ASSERT_TRUE (rig.ready());

    for (const auto& format : { std::string ("VST3"), std::string ("LV2") })
    {
        SCOPED_TRACE (format);
        const auto effect = effectBundle (format);
        Outcomes outcomes;
        rig.engine->loadPlugin (effect.path, outcomes.callback());

        // With the message loop held, the scan's result waits in the queue once the scan has
        // returned; the unload queued behind it runs after the result and before the
        // instance creation that the result queues.
        ASSERT_TRUE (waitWithoutDispatching ([&] { return rig.engine->getNumScansRunning() == 0; }));
        // The queue now holds the result, then the unload. Running the result appends the instance
        // creation, which leaves the unload ahead of it; by the time the creation's turn comes,
        // the load has been superseded.
        juce::MessageManager::callAsync ([&] { rig.engine->unloadPlugin(); });
        expectSupersededOnce (rig, outcomes);
        EXPECT_TRUE (waitUntil ([&] { return liveInstances (effect.binary) == 0; }));
    }
}

TEST (LoadingEdges, APluginTheGraphRefusesFailsTheLoadAndLeavesNoPointerBehind)
{
    using IOProcessor = juce::AudioProcessorGraph::AudioGraphIOProcessor;
    LoadingRig rig;
    ASSERT_TRUE (rig.ready());
    // The engine gives out its graph as const. The cast lets the test change the graph without the
    // engine knowing, to force a refusal that ordinary loading would not meet.
    auto& graph = const_cast<juce::AudioProcessorGraph&> (rig.engine->getGraph());

    for (const auto& format : { std::string ("VST3"), std::string ("LV2") })
    {
        SCOPED_TRACE (format);
        const auto effect = effectBundle (format);

        // A node already under the plug-in's id makes the graph refuse the new one.
        ASSERT_NE (graph.addNode (std::make_unique<IOProcessor> (IOProcessor::midiOutputNode),
                                  VantorAudioGraph::pluginNodeId, juce::AudioProcessorGraph::UpdateKind::sync), nullptr);

        const auto outcome = rig.load (effect.path);
        EXPECT_EQ (outcome.instance, nullptr);
        EXPECT_EQ (outcome.text, "The audio graph refused the plugin: Vantor Test Effect");
        // The foreign node still holds the id here, so the graph is not empty and
        // expectEmptyEngine would not fit. What matters is that the engine keeps no pointer to the
        // refused instance.
        EXPECT_EQ (rig.engine->getPlugin(), nullptr);
        EXPECT_TRUE (waitUntil ([&] { return liveInstances (effect.binary) == 0; }));

        // Frees the id for the next format. Otherwise the addNode at the top of the next pass
        // would itself be refused.
        graph.removeNode (VantorAudioGraph::pluginNodeId, juce::AudioProcessorGraph::UpdateKind::sync);
    }
}

// The id was prepared for the foreign node; the graph must still prepare the effect.
TEST (LoadingEdges, AfterARefusedLoadTheSamePlugInLoadsAndPlaysOnceTheIdIsFree)
{
    using IOProcessor = juce::AudioProcessorGraph::AudioGraphIOProcessor;
    LoadingRig rig;
    ASSERT_TRUE (rig.ready());
    auto& graph = const_cast<juce::AudioProcessorGraph&> (rig.engine->getGraph());
    const auto effect = effectBundle ("LV2");

    ASSERT_NE (graph.addNode (std::make_unique<IOProcessor> (IOProcessor::midiOutputNode),
                              VantorAudioGraph::pluginNodeId, juce::AudioProcessorGraph::UpdateKind::sync), nullptr);
    // The first load has to fail on the taken id; the second one, on the same engine, is the real
    // subject.
    EXPECT_EQ (rig.load (effect.path).instance, nullptr);

    graph.removeNode (VantorAudioGraph::pluginNodeId, juce::AudioProcessorGraph::UpdateKind::sync);
    rig.feed (0.5f, -0.25f);
    ASSERT_NE (rig.load (effect.path).instance, nullptr);
    const auto out = rig.settleAndRecord();
    // 0.5 at the default gain of 0.5 is 0.25. An engine that merely passed the input through would
    // give 0.5, so this shows the effect was prepared and is processing.
    expectLevel (out[0], 0.25f, "the effect's default gain of 0.5");
}

// JUCE's VST3 host shares one run loop among its instances and deletes it with the last one; in
// the middle of a round of the message loop, the round then calls into the deleted run loop
// when the plug-in's descriptor was ready too. Where the rounds are ours (the extension's loop),
// an instance that leaves the graph must die between two rounds, whichever round lets it go:
// the unload's, or the graph's later release of its render sequence.
TEST (LoadingEdges, WhereTheRoundsAreOursAnUnloadedInstanceDiesBetweenTwoRounds)
{
    // A guard object, so that a failed ASSERT, which returns from the test, also hands the rounds
    // back. Its destructor first releases what is still held and only then gives up control.
    struct RoundsOfOurOwn
    {
        RoundsOfOurOwn()  { VantorMessageRounds::takeOver (true); }
        ~RoundsOfOurOwn() { VantorMessageRounds::releaseBetweenRounds (true); VantorMessageRounds::takeOver (false); }
    };

    for (const char* format : { "VST3", "LV2" })
    {
        SCOPED_TRACE (format);
        LoadingRig rig;
        ASSERT_TRUE (rig.ready());
        const auto effect = effectBundle (format);
        ASSERT_NE (rig.load (effect.path).instance, nullptr);
        ASSERT_EQ (liveInstances (effect.binary), 1);

        // Created after the load, which therefore runs under the usual message loop, and destroyed
        // before the rig, so the engine also ends under it.
        RoundsOfOurOwn rounds;
        bool unloaded = false;
        // Posted instead of called directly, so that the unload happens inside a round, the
        // situation under test.
        juce::MessageManager::callAsync ([&] { rig.engine->unloadPlugin(); unloaded = true; });

        int diedInARound = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);

        // Both conditions are needed: the unload has to have run, and the instance has to be gone.
        // The deadline ends the loop if the instance stays alive, and the checks below then fail.
        while ((! unloaded || liveInstances (effect.binary) > 0) && std::chrono::steady_clock::now() < deadline)
        {
            // The count is taken right before and right after the round. A drop between the two
            // means the instance died inside it, while a death in the release below falls outside
            // the pair and is not counted.
            const auto before = liveInstances (effect.binary);
            juce::dispatchNextMessageOnSystemQueue (false);

            if (liveInstances (effect.binary) < before)
                ++diedInARound;

            // The point between two rounds where a held instance may die, called after each round
            // because either the unload's round or a later one can let it go.
            VantorMessageRounds::releaseBetweenRounds();
        }

        EXPECT_TRUE (unloaded);
        // Checked together with diedInARound: an instance that never died would also leave that
        // count at 0.
        EXPECT_EQ (liveInstances (effect.binary), 0) << "the instance outlived the rounds";
        EXPECT_EQ (diedInARound, 0) << "the instance died inside a round";
        expectEmptyEngine (rig);
    }
}
