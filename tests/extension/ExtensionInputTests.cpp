/*
 * Sends real mouse and keyboard input through the X server to a plug-in's editor and checks that
 * the plug-in's parameters follow. One shared function does the whole run, and the two
 * parameterised suites feed it their cases: VST3 or LV2, in the extension's own window or embedded
 * in a foreign one. It loads the plug-in, waits until the editor is painted, subscribes a second
 * connection, then clicks and types. The result is read back twice, by polling the parameter list
 * and from the notifications the second connection received.
 */
#include "ExtensionRig.h"

#include <juce_core/juce_core.h>
#include "Screenshot.h"
#include "XWindows.h"

using namespace vantor::test;

namespace
{
    /** Runs xdotool (the X server's test extension) with these arguments. */
    bool xdotool (const juce::StringArray& args)
    {
        juce::ChildProcess child;
        // The arguments stay separate entries of the array, so none of them needs quoting.
        juce::StringArray command { "xdotool" };
        command.addArray (args);

        if (! child.start (command, juce::ChildProcess::wantStdErr))
            return false;

        child.waitForProcessToFinish (20000);
        return child.getExitCode() == 0;
    }

    // Fetches the whole list anew on each call, so a polling caller sees the current value. A
    // failed request and an unknown name both give nullopt, which the polls below treat as "not
    // yet".
    std::optional<float> parameter (ExtensionRig& rig, const std::string& name)
    {
        const auto parameters = rig.client->fetchParameters();

        if (parameters.ok())
            for (const auto& entry : *parameters.value)
                if (entry.asMap().at ("name").asString() == name)
                    return entry.asMap().at ("value").asFloat();

        return std::nullopt;
    }

    struct InputCase
    {
        // Free text with spaces and commas, which a test name may not contain; the name generators
        // below build theirs from the other two fields.
        const char* what;
        std::string plugin;
        bool embedded;
    };

    // Returns void because the fatal ASSERT macros leave the function with a plain return.
    void expectKeysAndClicksReachTheEditor (const InputCase& c)
    {
        // Declared before the rig and so destroyed after it: the foreign window outlives the
        // extension embedded in it.
        std::unique_ptr<ForeignWindow> host;
        ExtensionRig::Options options;

        if (c.embedded)
        {
            host = std::make_unique<ForeignWindow> (juce::Rectangle<int> { 60, 60, 640, 480 }, juce::Colours::magenta);
            options.arguments = { "--embed-window", std::to_string (host->id()) };
        }

        ExtensionRig rig (options);
        ASSERT_TRUE (rig.ready());
        ASSERT_EQ (rig.load (c.plugin).error, std::nullopt);

        std::optional<juce::Rectangle<int>> scene;

        // The foreign window's area is known at once. The extension's own window must first be
        // found by process and title, and counts only once it measures 400 x 300, since every
        // click position below is derived from its centre.
        if (c.embedded)
            scene = host->area();
        else
            ASSERT_TRUE (waitUntil ([&]
            {
                // The window takes the editor's size.
                scene = findWindowOf (rig.process->pid(), "Vantor Host");
                return scene && scene->getWidth() == 400 && scene->getHeight() == 300;
            }, 30000));

        // The editor (400 x 300) sits centred; its gain field and Invert toggle are in its
        // bottom-left corner.
        const auto editor = juce::Rectangle<int> (400, 300).withCentre (scene->getCentre());
        // The patch compared lies clear of the controls at the bottom left. More than 80 % of it
        // must be near the editor's background colour, otherwise the clicks could come before the
        // editor is there to take them.
        ASSERT_TRUE (waitUntil ([&]
        {
            return fractionNear (captureScreen (editor), { 150, 20, 200, 100 }, juce::Colour (0x2f, 0x4f, 0x4f)) > 0.8;
        }, 30000)) << "the editor is not on the screen";

        // What the editor changes reaches a connection that asked for parameter changes.
        auto watcher = rig.connectAnother();
        ASSERT_NE (watcher.client, nullptr);
        ASSERT_TRUE (watcher.client->subscribeToParameterChanges().ok());

        // Each sum is a control's left or top edge plus half its size. With the editor's corner at
        // (180, 150), the field's centre is (180 + 56, 150 + 280) = (236, 430) and the toggle's is
        // (304, 430).
        const auto field = editor.getPosition() + juce::Point<int> (8 + 48, 300 - 32 + 12);
        const auto toggle = editor.getPosition() + juce::Point<int> (112 + 12, 300 - 32 + 12);

        // Focus reaches an embedded editor a moment after the click (the X server passes it
        // on): wait until the field draws itself focused before typing, as a person would.
        const auto fieldArea = juce::Rectangle<int> (96, 24).withCentre (field);
        // Taken before the click, as the picture that later captures are compared with.
        const auto unfocused = captureScreen (fieldArea);
        ASSERT_TRUE (xdotool ({ "mousemove", juce::String (field.x), juce::String (field.y), "click", "1" }));
        EXPECT_TRUE (waitUntil ([&]
        {
            // The field draws its outline in the focused colour (and a caret).
            const auto now = captureScreen (fieldArea);

            // One differing pixel is enough. An invalid capture skips the loop and counts as
            // unchanged, so the wait tries again.
            for (int y = 0; now.isValid() && y < now.getHeight(); ++y)
                for (int x = 0; x < now.getWidth(); ++x)
                    if (now.getPixelAt (x, y) != unfocused.getPixelAt (x, y))
                        return true;

            return false;
        }, 10000)) << "the field does not show focus";
        ASSERT_TRUE (xdotool ({ "type", "--delay", "30", "0.25" }));
        ASSERT_TRUE (xdotool ({ "key", "Return" }));
        // Kept in a variable rather than asserted here, so that the screenshot is saved for a
        // failed run too.
        const bool typed = waitUntil ([&] { auto g = parameter (rig, "Gain"); return g && std::abs (*g - 0.25f) < 1e-4f; }, 20000);
        saveScreenshot (captureScreen (editor), std::string ("input-") + (c.embedded ? "embedded-" : "window-") + (c.plugin == effectVst3 ? "vst3" : "lv2"));
        EXPECT_TRUE (typed) << "typed keys did not reach the plug-in; gain is " << parameter (rig, "Gain").value_or (-1);

        ASSERT_TRUE (xdotool ({ "mousemove", juce::String (toggle.x), juce::String (toggle.y), "click", "1" }));
        EXPECT_TRUE (waitUntil ([&] { auto v = parameter (rig, "Invert"); return v && *v > 0.5f; }, 20000)) << "the click did not reach the plug-in";

        // Looks through all the changes recorded for the watcher, not just the newest, because the
        // gain's notification may be followed by the toggle's.
        const auto heard = [&watcher] (std::int64_t index, double value)
        {
            return watcher.notifications->waitFor ([=] (const Notifications& n)
            {
                for (const auto& [i, v] : n.parameterChanges())
                    if (i == index && std::abs (v - value) < 1e-4)
                        return true;
                return false;
            }, 20000);
        };
        const auto parameters = rig.client->fetchParameters();
        ASSERT_TRUE (parameters.ok());
        // Notifications carry an index, not a name, so the list is walked to learn which index
        // belongs to Gain and which to Invert.
        for (std::int64_t i = 0; i < (std::int64_t) parameters.value->size(); ++i)
        {
            const auto name = (*parameters.value)[(size_t) i].asMap().at ("name").asString();
            if (name == "Gain")
                EXPECT_TRUE (heard (i, 0.25)) << "the typed gain was not notified";
            if (name == "Invert")
                EXPECT_TRUE (heard (i, 1.0)) << "the clicked toggle was not notified";
        }
    }

    class ExtensionInput : public ::testing::TestWithParam<InputCase> {};

    TEST_P (ExtensionInput, KeysAndClicksReachThePlugInsEditor)
    {
        expectKeysAndClicksReachTheEditor (GetParam());
    }

    INSTANTIATE_TEST_SUITE_P (Windows, ExtensionInput,
                              ::testing::Values (InputCase { "own window, VST3", effectVst3, false },
                                                 InputCase { "embedded, VST3", effectVst3, true }),
                              [] (const auto& p)
                              {
                                  // Joins the two varying fields, for example "EmbeddedVST3" or
                                  // "OwnWindowVST3"; names must be unique within the suite.
                                  return std::string (p.param.embedded ? "Embedded" : "OwnWindow") + (p.param.plugin == effectVst3 ? "VST3" : "LV2");
                              });

    // A suite of its own for the LV2 cases, so a test filter can select or leave out LV2 by suite
    // name.
    class LV2ExtensionInput : public ::testing::TestWithParam<InputCase> {};

    TEST_P (LV2ExtensionInput, KeysAndClicksReachThePlugInsEditor)
    {
        expectKeysAndClicksReachTheEditor (GetParam());
    }

    INSTANTIATE_TEST_SUITE_P (Windows, LV2ExtensionInput,
                              ::testing::Values (InputCase { "own window, LV2", effectLv2, false },
                                                 InputCase { "embedded, LV2", effectLv2, true }),
                              [] (const auto& p) { return std::string (p.param.embedded ? "Embedded" : "OwnWindow"); });
}
