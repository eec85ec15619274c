/*
 * Checks the scene as it shows on the screen, with and without a plug-in's editor, in its own
 * window and inside one of the host's. Each test starts a rig and captures the window from
 * outside; painting happens in the other process, so captures repeat until they fit or time runs
 * out. Expected images come from the same scene view drawn here at the captured size, and other
 * checks count pixels near a known colour.
 */
#include "ExtensionRig.h"
#include "Screenshot.h"
#include "VantorHostScene.h"
#include "XWindows.h"

using namespace vantor::test;

namespace
{
    const juce::Colour sceneBackground = juce::LookAndFeel_V4().findColour (juce::TextEditor::backgroundColourId);
    const juce::Colour effectSlate (0x2f, 0x4f, 0x4f);

    /** The process's scene window as it shows on the screen, once it is up and painted. */
    juce::Image sceneShot (ExtensionRig& rig, const std::string& name, juce::Rectangle<int>* where = nullptr)
    {
        std::optional<juce::Rectangle<int>> area;
        // ASSERT_TRUE needs a function returning void, so a missing window is recorded as a
        // failure here and returned as an invalid image.
        EXPECT_TRUE (waitUntil ([&] { return (area = findWindowOf (rig.process->pid(), "Vantor Host")).has_value(); }, 30000))
            << "no scene window\n" << rig.log();

        if (! area)
            return {};

        if (where != nullptr)
            *where = *area;

        juce::Image shot;
        // A window can be found before its first paint, hence the wait for background in the top
        // eight rows. After a timeout the last capture is still saved and returned for the caller
        // to judge.
        waitUntil ([&]
        {
            shot = captureScreen (*area);
            return shot.isValid() && fractionNear (shot, shot.getBounds().removeFromTop (8), sceneBackground) > 0.9;
        }, 30000);
        saveScreenshot (shot, "scene-" + name);
        return shot;
    }

    /** How this process draws the scene for the same state: fonts and colours are the same
        machine's, so the screen must match it closely. */
    juce::Image reference (juce::Rectangle<int> size, std::optional<std::string> name)
    {
        auto engine = VantorHostEngine::create();
        engine->loadedPluginName = name;
        VantorHostSceneView view (engine);
        view.setBounds (size.withZeroOrigin());
        // Called directly because the snapshot follows at once, with no message loop run in
        // between.
        view.rebuild();
        return view.createComponentSnapshot (view.getLocalBounds(), true, 1.0f).convertedToFormat (juce::Image::RGB);
    }

    /** Mean difference per channel (0..255) between two images of one size. */
    double meanDifference (const juce::Image& a, const juce::Image& b)
    {
        if (a.getBounds() != b.getBounds())
            return 255.0;

        double sum = 0;

        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
            {
                const auto p = a.getPixelAt (x, y), q = b.getPixelAt (x, y);
                sum += std::abs (p.getRed() - q.getRed()) + std::abs (p.getGreen() - q.getGreen()) + std::abs (p.getBlue() - q.getBlue());
            }

        // One channel off by 6 in every pixel gives 6 / 3 = 2, which already misses the limit of
        // 2.0 below.
        return sum / (3.0 * a.getWidth() * a.getHeight());
    }

    /** Pixels that differ from the background in an area: something is drawn there. */
    double drawnIn (const juce::Image& image, juce::Rectangle<int> area)
    {
        return 1.0 - fractionNear (image, area, sceneBackground, 6);
    }

    TEST (ExtensionScene, ShowsThePlaceholderBeforeAnyConnection)
    {
        ExtensionRig rig ({ {}, true, false });
        ASSERT_TRUE (rig.ready());
        juce::Rectangle<int> area;
        const auto shot = sceneShot (rig, "placeholder", &area);
        ASSERT_TRUE (shot.isValid());

        const auto expected = reference (area, std::nullopt);
        saveScreenshot (expected, "scene-placeholder-reference");
        EXPECT_LT (meanDifference (shot, expected), 2.0) << "the screen differs from the placeholder as drawn here";

        // The dial above the centre and the text below it are there, the corners are empty.
        const auto centre = area.withZeroOrigin().getCentre();
        // A mean over the window hardly moves when a small drawing is absent, so each place is
        // checked alone: 0.05 of 56 x 56 is about 157 pixels.
        EXPECT_GT (drawnIn (shot, juce::Rectangle<int> (56, 56).withCentre (centre.translated (0, -12))), 0.05);
        EXPECT_GT (drawnIn (shot, juce::Rectangle<int> (160, 18).withCentre (centre.translated (0, 32))), 0.02);
        EXPECT_LT (drawnIn (shot, { 0, 0, 100, 100 }), 0.001);
    }

    TEST (ExtensionScene, ShowsTheNameOfAPlugInWithoutEditorAndCentresAnEditor)
    {
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        ASSERT_EQ (rig.load (monoLv2).error, std::nullopt);

        juce::Rectangle<int> area;
        auto shot = sceneShot (rig, "no-editor", &area);
        const auto expected = reference (area, std::string ("Vantor Test Mono"));
        // sceneShot is content with a painted background, which may come before the name, so new
        // captures are compared until one matches.
        EXPECT_TRUE (waitUntil ([&] { shot = captureScreen (area); return meanDifference (shot, expected) < 2.0; }, 20000))
            << "the screen does not show the plug-in's name as drawn here";
        saveScreenshot (shot, "scene-no-editor");
        EXPECT_GT (meanDifference (shot, reference (area, std::nullopt)), 0.01) << "and not the empty placeholder";

        // The window takes the effect's editor's size (400 x 300) and the editor fills it.
        ASSERT_EQ (rig.load (effectVst3).error, std::nullopt);
        // The window changes size during the wait, so its area is looked up before each capture.
        // Over 80 % of the inner 360 x 260 must be slate, 74880 of 93600 pixels.
        EXPECT_TRUE (waitUntil ([&]
        {
            const auto now = findWindowOf (rig.process->pid(), "Vantor Host");
            if (! now || now->getWidth() != 400 || now->getHeight() != 300)
                return false;
            area = *now;
            shot = captureScreen (area);
            return fractionNear (shot, shot.getBounds().reduced (20), effectSlate) > 0.8;
        }, 30000)) << "the window is " << findWindowOf (rig.process->pid(), "Vantor Host").value_or (juce::Rectangle<int>()).toString();
        saveScreenshot (shot, "scene-editor-window");
        EXPECT_GT (fractionNear (shot, shot.getBounds().reduced (20), effectSlate), 0.8);
    }

    TEST (ExtensionScene, EmbedsIntoTheHostApplicationsWindowAndFollowsItsSize)
    {
        // Magenta marks what the scene leaves uncovered. Declared before the rig, the window is
        // destroyed after it.
        ForeignWindow host ({ 40, 40, 700, 500 }, juce::Colours::magenta);
        ASSERT_TRUE (host.isValid());
        ExtensionRig rig ({ { "--embed-window", std::to_string (host.id()) }, true, true });
        ASSERT_TRUE (rig.ready());

        // Waiting for the child window gives the next check its meaning: before the scene opens, a
        // missing top-level window proves nothing.
        ASSERT_TRUE (waitUntil ([&] { return countDescendants (host.id()) > 0; }, 30000)) << "no window of the scene inside\n" << rig.log();
        EXPECT_FALSE (findWindowOf (rig.process->pid(), "Vantor Host").has_value()) << "no top-level window of its own";

        juce::Image shot;
        const bool filled = waitUntil ([&]
        {
            shot = captureScreen (host.area());
            return fractionNear (shot, shot.getBounds(), juce::Colours::magenta) < 0.01;
        }, 30000);
        saveScreenshot (shot, "scene-embedded");
        EXPECT_TRUE (filled) << "the scene does not cover the host's window";
        EXPECT_GT (drawnIn (shot, juce::Rectangle<int> (56, 56).withCentre (shot.getBounds().getCentre().translated (0, -12))), 0.05);

        host.resize (900, 600);
        // A scene still at 700 x 500 would leave 190000 of 540000 pixels magenta, about 35 %, far
        // above the 1 % allowed.
        EXPECT_TRUE (waitUntil ([&]
        {
            shot = captureScreen (host.area());
            return fractionNear (shot, shot.getBounds(), juce::Colours::magenta) < 0.01;
        }, 30000)) << "the scene does not follow the host window's size";
        saveScreenshot (shot, "scene-embedded-resized");
    }
}
