/*
 * Checks the requests, replies and notifications that pass between a client and the extension
 * running as a separate process. Each test builds an ExtensionRig, stops unless it is ready, and
 * drives the engine through the rig's client. A reply is the result of the call itself, while
 * notifications arrive on their own and are waited for in the recorder. Several checks that
 * nothing more was sent come after a further request, whose round trip gives a stray notification
 * time to show up. The state tests capture a blob, apply it again and compare parameters and
 * bytes.
 */
#include "ExtensionRig.h"
#include "FilesPluginState.h"
#include "ScopedNoDisplay.h"

#include "VantorDeviceInventory.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstring>

using namespace vantor::test;

namespace
{
    TEST (Extension, TheFirstConnectionHearsEngineBootedOnceAndALaterOneTakesOverTheNotifications)
    {
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        // The wait settles the boot notification before a second connection exists, so the zero
        // expected there later cannot be upset by a late delivery.
        ASSERT_TRUE (rig.notifications->waitFor ([] (const auto& n) { return n.count ("engineBooted") == 1; }));

        auto second = rig.connectAnother();
        ASSERT_NE (second.client, nullptr);
        EXPECT_TRUE (second.client->boot().ok()) << "boot again only replies";

        // The second connection drives the same engine and hears the load from now on.
        EXPECT_TRUE (second.client->loadPlugin (monoLv2).ok());
        ASSERT_TRUE (second.notifications->waitFor ([] (const auto& n) { return n.count ("load") == 1; }));
        // Read after the load notification has come, so an engineBooted caused by connecting or by
        // the extra boot() has had time to arrive.
        EXPECT_EQ (second.notifications->count ("engineBooted"), 0);
        EXPECT_EQ (rig.notifications->count ("engineBooted"), 1);
        EXPECT_EQ (rig.notifications->count ("load"), 0) << "only the connection accepted last is told";

        // The first connection's requests still act on the shared engine.
        const auto parameters = rig.client->fetchParameters();
        ASSERT_TRUE (parameters.ok());
        for (const auto& entry : *parameters.value)
            EXPECT_NE (entry.asMap().at ("name").asString(), "Gain") << "the mono plug-in, not the effect, is the one loaded";
        EXPECT_TRUE (rig.client->unloadPlugin().ok());
    }

    TEST (Extension, ALoadOfTheEffectSendsOneNotificationWithItsNameAndEditor)
    {
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        const auto load = rig.load (effectVst3);
        EXPECT_EQ (load.name, std::optional<std::string> ("Vantor Test Effect"));
        EXPECT_EQ (load.error, std::nullopt);
        EXPECT_EQ (load.width, 400);
        EXPECT_EQ (load.height, 300);
        EXPECT_FALSE (load.resizable) << "JUCE's VST3 host window never says it is resizable";
        EXPECT_GT (load.maxWidth, 0);
        EXPECT_LE (load.minWidth, load.width);
        EXPECT_GE (load.maxWidth, load.width);

        // Nothing more arrives for it.
        rig.client->fetchDeviceInventory();
        // The inventory's content does not matter here; the request is only a round trip during
        // which a second load notification could have arrived.
        EXPECT_EQ (rig.notifications->count ("load"), 1);
    }

    TEST (Extension, FailedLoadsSendTheirTextAndOnlyTheNewestOfTwoLoadsIsReported)
    {
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());

        // A load that fails must still bring a notification, because load() waits for one. It then
        // carries an error and no name, the reverse of a successful load.
        const auto failed = rig.load ("/nonexistent/plugin.vst3");
        EXPECT_EQ (failed.name, std::nullopt);
        ASSERT_TRUE (failed.error.has_value());
        EXPECT_NE (failed.error->find ("/nonexistent/plugin.vst3"), std::string::npos) << *failed.error;
        EXPECT_EQ (failed.width, 0);
        EXPECT_FALSE (failed.resizable);

        // The requests go straight to the engine interface with empty completions, so the second
        // is sent without waiting for the reply to the first. Two client->loadPlugin calls would
        // each wait for an answer, leaving less chance for the loads to overlap.
        auto& engine = rig.client->engine();
        engine.loadPluginWithPath (effectVst3, [] {});
        engine.loadPluginWithPath (monoLv2, [] {});
        // The failed load above already accounts for one, so the two overlapping loads may add
        // only one more: 1 + 1 = 2.
        ASSERT_TRUE (rig.notifications->waitFor ([] (const auto& n) { return n.count ("load") == 2; }));
        EXPECT_TRUE (rig.client->fetchParameters().ok()); // a round trip after the loads settle
        EXPECT_EQ (rig.notifications->count ("load"), 2);
        EXPECT_EQ (rig.notifications->loads().back().name, std::optional<std::string> ("Vantor Test Mono"));
    }

    TEST (Extension, UnloadSendsNothingResizeReportsTheNewSizeAndInputDeviceChoiceIsIgnored)
    {
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        rig.load (effectLv2);

        EXPECT_TRUE (rig.client->resizeEditor (500.6, 380.2).ok());
        ASSERT_TRUE (rig.notifications->waitFor ([] (const auto& n) { return n.count ("size") > 0; }));
        // Fractions are dropped, not rounded to the nearest: a width of 500.6 is reported as 500,
        // not 501. The last entry is compared because the wait accepts one or more size
        // notifications.
        EXPECT_EQ (rig.notifications->sizes().back(), std::make_pair (500.0, 380.0));

        // Counts notifications of every kind, so the comparison below catches anything unloading
        // might send, not just another load or size. It has to be taken after the size
        // notification was seen.
        const auto before = rig.notifications->names().size();
        EXPECT_TRUE (rig.client->unloadPlugin().ok());
        EXPECT_TRUE (rig.client->fetchDeviceInventory().ok());
        EXPECT_EQ (rig.notifications->names().size(), before);

        const auto reply = rig.client->selectInputDevice ("no such device");
        // Two layers are checked: ok() says the request was answered, and the optional inside is
        // the error text. An unknown input yields no text, unlike the unknown output device tested
        // below.
        ASSERT_TRUE (reply.ok());
        EXPECT_EQ (*reply.value, std::nullopt);
    }

    TEST (Extension, DeviceInventoryHasTheEightEntriesWithTheRemoteInputAsTheOnlyInput)
    {
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        const auto map = rig.client->fetchDeviceInventory();
        ASSERT_TRUE (map.ok()) << map.error;
        EXPECT_EQ (map.value->size(), 8u);
        ASSERT_TRUE (map.value->count ("currentInputDevice"));
        EXPECT_TRUE (map.value->at ("currentInputDevice").is (VantorValue::Kind::string));

        const auto inventory = VantorDeviceInventory::fromMap (*map.value);
        ASSERT_TRUE (inventory.has_value());
        EXPECT_EQ (inventory->inputDeviceNames, std::vector<std::string> { "Vantor Remote Input" });
        EXPECT_EQ (inventory->currentOutputDevice, "system");
        EXPECT_EQ (inventory->inputPairNames, std::vector<std::string> { "1/2" });
        // The extra parentheses are needed because the preprocessor would take the commas inside
        // the braces as separators between macro arguments. The one-element lists above have no
        // such comma.
        EXPECT_EQ (inventory->outputPairNames, (std::vector<std::string> { "1/2", "3/4", "5/6", "7/8" }));

        EXPECT_TRUE (rig.client->selectOutputPair (2).ok());
        // The inventory is fetched again because the one parsed above is a snapshot from before
        // the selection.
        EXPECT_EQ (VantorDeviceInventory::fromMap (*rig.client->fetchDeviceInventory().value)->selectedOutputPair, 2);

        const auto error = rig.client->selectOutputDevice ("no such device");
        ASSERT_TRUE (error.ok());
        EXPECT_TRUE (error.value->has_value()) << "an unknown output is the engine's error text";
    }

    TEST (Extension, EffectStateCapturedChangedAppliedAndReadBackOverTheConnection)
    {
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        ASSERT_EQ (rig.load (effectVst3).error, std::nullopt);

        const auto before = rig.client->fetchParameters();
        ASSERT_TRUE (before.ok()) << before.error;
        ASSERT_GE (before.value->size(), 3u); // the effect's three, then the wrapper's bypass
        const auto state = rig.client->capturePluginState();
        // The outer value is the reply and the inner one the optional blob; both must be there
        // before the double dereference below.
        ASSERT_TRUE (state.ok() && state.value->has_value());

        // A state of the same plug-in with another gain, made here in this process.
        EXPECT_TRUE (*rig.client->applyPluginState (effectStateWithGain (0.25f)).value);
        const auto after = rig.client->fetchParameters();
        // Entry 0 is the gain, since effectStateWithGain sets the first parameter and leaves the
        // others as a new instance has them.
        EXPECT_FLOAT_EQ ((*after.value)[0].asMap().at ("value").asFloat(), 0.25f);

        EXPECT_TRUE (*rig.client->applyPluginState (**state.value).value);
        // Compares the complete entries, not just the gain, so a parameter that the state failed
        // to restore shows up here as well.
        EXPECT_EQ (*rig.client->fetchParameters().value, *before.value);
        EXPECT_EQ (*rig.client->capturePluginState().value, *state.value);

        EXPECT_FALSE (*rig.client->applyPluginState ({}).value) << "an empty blob is not applied";
    }

    TEST (Extension, ADebianLV2PlugInsStateAndParametersTravelTheConnection)
    {
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        // This plug-in is named by its LV2 URI rather than by a file path, and goes through the
        // same load call.
        ASSERT_EQ (rig.load (mdaDelay).error, std::nullopt) << "needs Debian's mda-lv2";

        const auto parameters = rig.client->fetchParameters();
        ASSERT_TRUE (parameters.ok()) << parameters.error;
        ASSERT_FALSE (parameters.value->empty());

        for (const auto& entry : *parameters.value)
        {
            EXPECT_FALSE (entry.asMap().at ("name").asString().empty());
            EXPECT_TRUE (entry.asMap().at ("valueText").is (VantorValue::Kind::string));
        }

        const auto state = rig.client->capturePluginState();
        ASSERT_TRUE (state.ok() && state.value->has_value());
        EXPECT_TRUE (*rig.client->applyPluginState (**state.value).value);
        EXPECT_EQ (*rig.client->fetchParameters().value, *parameters.value);
    }

    TEST (Extension, AnLV2StateWithFilesComesBackWholeInAnExtensionStartedAfterTheOneThatSavedItEnded)
    {
        // Removes the folder even when an ASSERT leaves the test early. Being declared before both
        // rigs, it is destroyed after them, so the folder is still there while either process
        // runs.
        struct Scratch
        {
            juce::File dir = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("vantor-state-files", "", false);
            Scratch() { dir.createDirectory(); }
            ~Scratch() { dir.deleteRecursively(); }
        } scratch;
        const auto folder = scratch.dir.getFullPathName().toStdString();
        const auto reference = folder + "/reference.txt";
        ASSERT_TRUE (juce::File (reference).replaceWithText ("referenced by path\n", false, false, "\n"));

        VantorValue::Bytes blob;
        std::string firstFolder, firstEarly;
        {
            // This rig lives in its own block so that its process has ended before the second one
            // starts; only the blob and the two strings are carried out.
            ExtensionRig rig;
            ASSERT_TRUE (rig.ready());
            ASSERT_EQ (rig.load (filesLv2).error, std::nullopt);
            const auto turtle = filesStateTurtle (42, reference, 0.5f);
            ASSERT_TRUE (*rig.client->applyPluginState (VantorValue::Bytes (turtle.begin(), turtle.end())).value);
            const auto state = rig.client->capturePluginState();
            ASSERT_TRUE (state.ok() && state.value->has_value());
            blob = **state.value;

            // Restored where it was saved, its files land in this process's private folder.
            ASSERT_TRUE (*rig.client->applyPluginState (blob).value);
            firstEarly = filesReceipt (folder)["early"];
            const auto madePath = filesReceipt (folder)["made-path"];
            ASSERT_NE (madePath.find ("/restore-"), std::string::npos) << madePath;
            // Keeps what stands before the restore folder: "/a/b/restore-1/f" would give "/a/b".
            // The assertion above guards this, as a path without that part would be kept whole and
            // the checks on the folder would mean nothing.
            firstFolder = madePath.substr (0, madePath.find ("/restore-"));
            EXPECT_TRUE (juce::File (firstFolder).isDirectory()) << firstFolder;
        }
        EXPECT_FALSE (juce::File (firstFolder).exists()) << "the process took its private folder along when it ended";

        // Without this, a receipt left by the first process could satisfy the checks below even if
        // the second restored nothing.
        juce::File (folder + "/receipt.txt").deleteFile();
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        ASSERT_EQ (rig.load (filesLv2).error, std::nullopt);
        ASSERT_TRUE (*rig.client->applyPluginState (blob).value);

        auto receipt = filesReceipt (folder);
        EXPECT_EQ (receipt["made"], "42") << "the made file's bytes came back from the blob alone";
        // Searching backwards from position 0 can match only at the very start, so npos means the
        // path does not begin with the first process's folder.
        EXPECT_EQ (receipt["made-path"].rfind (firstFolder, 0), std::string::npos) << receipt["made-path"];
        EXPECT_TRUE (juce::File (receipt["made-path"]).existsAsFile()) << receipt["made-path"];
        EXPECT_EQ (receipt["early"], firstEarly) << "the file the first process made when the plug-in started";
        EXPECT_EQ (receipt["reference"], reference);
        EXPECT_EQ (receipt["referenced"], "referenced by path");
        const auto parameters = rig.client->fetchParameters();
        ASSERT_TRUE (parameters.ok() && parameters.value->size() == 1);
        // The state was written with 0.5 and the parameter is expected to read 0.25, so the two
        // numbers are not on the same scale.
        EXPECT_FLOAT_EQ ((*parameters.value)[0].asMap().at ("value").asFloat(), 0.25f) << "the gain came back too";
        EXPECT_EQ (*rig.client->capturePluginState().value, blob) << "saved again, the same bytes";
    }
}

namespace
{
    TEST (Extension, WithoutADisplayEverythingButTheSceneWorks)
    {
        // The rig's constructor launches the process, so it has to run while ScopedNoDisplay is in
        // force. The pointer lets the rig outlive that scope, and the rest of the test runs
        // without the override.
        std::unique_ptr<ExtensionRig> rig;
        {
            ScopedNoDisplay noDisplay;
            rig = std::make_unique<ExtensionRig>();
        }
        ASSERT_TRUE (rig->ready());
        ASSERT_TRUE (rig->notifications->waitFor ([] (const auto& n) { return n.count ("engineBooted") == 1; }));

        // A plug-in with an editor loads; no editor is made without a display.
        const auto load = rig->load (effectLv2);
        EXPECT_EQ (load.error, std::nullopt);
        EXPECT_EQ (load.name, std::optional<std::string> ("Vantor Test Effect"));
        EXPECT_EQ (load.width, 0);
        ASSERT_TRUE (rig->client->fetchParameters().ok());
        ASSERT_TRUE (rig->client->setMuted (false).ok());
        EXPECT_TRUE (rig->client->resizeEditor (300, 200).ok());
        const auto inventory = rig->client->fetchDeviceInventory();
        ASSERT_TRUE (inventory.ok());
        EXPECT_TRUE (VantorDeviceInventory::fromMap (*inventory.value).has_value());

        const auto log = rig->log();
        const std::string line = "no display; the scene \"vantor-host.editor\" is not shown";
        EXPECT_NE (log.find (line), std::string::npos) << log;
        // First and last match coincide only when the line occurs once. They would also be equal
        // if it were absent, which the check before this one rules out.
        EXPECT_EQ (log.find (line), log.rfind (line)) << "said once";
    }
}
