/*
 * Loads the test effect through the host, once as VST3 and once as LV2, and checks on a capture of
 * the real screen that its editor paints. The editor's view sits in a magenta window at a fixed
 * place, so colour tells covered areas from uncovered ones. It needs a display on which nothing
 * else lies over that window.
 */
#include "JackServer.h"
#include "MessageLoop.h"
#include "Screenshot.h"
#include "VantorHost.h"

#include <gtest/gtest.h>

using namespace vantor::test;

namespace
{
    /** A borderless top-level window at a known place on the screen. */
    struct Window : juce::Component
    {
        // Opaque promises JUCE that paint covers every pixel, which the fillAll below keeps.
        Window() { setOpaque (true); }
        void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::magenta); }
    };

    class EditorScreenshot : public ::testing::TestWithParam<std::string> {};

    TEST_P (EditorScreenshot, ShowsWhatTheEffectsEditorPaints)
    {
        ScopedNoJackServer noAudio; // the editor needs no device
        auto host = VantorHost::initWithMidi (VantorMidi::init(), false);
        bool done = false;
        host->loadPluginAtPath (GetParam(), [&] (auto, auto, auto) { done = true; });
        ASSERT_TRUE (waitUntil ([&] { return done; }, 60000));
        auto view = host->pluginEditorView();
        ASSERT_NE (view, nullptr);

        Window window;
        window.setBounds (100, 100, 500, 400);
        window.addAndMakeVisible (*view);
        // No style flags means no title bar or border, so the content starts exactly at 100, 100
        // and shot coordinates equal the editor's own.
        window.addToDesktop (0);
        window.setVisible (true);

        // The editor (400 x 300) paints dark slate grey with white text; the window's own
        // magenta shows only where the editor does not cover it.
        const juce::Colour slate (0x2f, 0x4f, 0x4f);
        juce::Image shot;
        // The window is mapped and painted some time after setVisible, so the screen is captured
        // again until both areas match. The strip from x = 420 lies right of the 400 wide editor
        // and must stay magenta.
        const bool painted = waitUntil ([&]
        {
            shot = captureScreen ({ 100, 100, 500, 400 });
            return shot.isValid() && fractionNear (shot, { 20, 20, 360, 200 }, slate) > 0.8
                   && fractionNear (shot, { 420, 20, 60, 360 }, juce::Colours::magenta) > 0.9;
        }, 30000);
        // Saved before the assertion, so a failed run leaves its picture too.
        const auto file = saveScreenshot (shot, "editor-view-" + std::string (GetParam().find (".vst3") != std::string::npos ? "vst3" : "lv2"));
        ASSERT_TRUE (painted) << "see " << file;

        const double white = fractionNear (shot, { 100, 130, 200, 40 }, juce::Colours::white, 60);
        EXPECT_GT (white, 0.01) << "the editor's text is drawn; see " << file;
        EXPECT_GT (fractionNear (shot, { 420, 20, 60, 360 }, juce::Colours::magenta), 0.9) << "the editor keeps its size; see " << file;

        // The view leaves the window while both exist, and the test's own reference goes before
        // the host, so it does not keep the view alive beyond it.
        window.removeChildComponent (view.get());
        view.reset();
        host.reset();
    }

    INSTANTIATE_TEST_SUITE_P (Formats, EditorScreenshot,
                              ::testing::Values (std::string (VANTOR_TEST_EFFECT_VST3), std::string (VANTOR_TEST_EFFECT_LV2)),
                              [] (const auto& p) { return p.index == 0 ? "VST3" : "LV2"; });
}
