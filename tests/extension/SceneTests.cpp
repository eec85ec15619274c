/*
 * Checks the layout of the scene's views within this process, without capturing a screen. A
 * SizedProcessor supplies an editor of a chosen size, viewOf wraps it, and PluginEditorHostView
 * puts the view into a container that centres it. Resizing a container lays it out at once, while
 * changes to the engine's state reach the root view later, so the last test waits for those.
 */
#include "InProcessEditor.h"
#include "MessageLoop.h"
#include "VantorHostScene.h"

#include <gtest/gtest.h>

using namespace vantor::test;

namespace
{
    std::shared_ptr<VTPluginEditorView> viewOf (SizedProcessor& processor)
    {
        // The caller owns the created editor, and a JUCE editor must go before its processor, so
        // the tests declare the processor before the view.
        std::unique_ptr<juce::AudioProcessorEditor> editor { processor.createEditorIfNeeded() };
        return VTPluginEditorView::initWithEditor (editor);
    }

    struct CentreCase
    {
        int editorW, editorH, containerW, containerH, x, y;
    };

    class Centring : public ::testing::TestWithParam<CentreCase> {};

    // The expected corner is half the difference of the sizes: (500 - 400) / 2 = 50, and (300 -
    // 400) / 2 = -50 for a container that is too small.
    TEST_P (Centring, PlacesTheEditorInTheMiddleAndNeverResizesIt)
    {
        const auto& c = GetParam();
        SizedProcessor processor (c.editorW, c.editorH);
        auto view = viewOf (processor);
        auto container = PluginEditorHostView { view }.makeView();
        container->setBounds (0, 0, c.containerW, c.containerH);

        EXPECT_EQ (view->getPosition(), juce::Point<int> (c.x, c.y));
        EXPECT_EQ (view->getWidth(), c.editorW);
        EXPECT_EQ (view->getHeight(), c.editorH);
        container->removeChildComponent (view.get());
    }

    INSTANTIATE_TEST_SUITE_P (Sizes, Centring, ::testing::Values (
        CentreCase { 400, 300, 500, 400, 50, 50 },
        CentreCase { 400, 300, 300, 200, -50, -50 },   // larger than the container: overhangs both sides
        CentreCase { 400, 300, 400, 300, 0, 0 },
        CentreCase { 400, 300, 401, 300, 0, 0 }));      // half pixels go down and right

    TEST (Scene, AZeroSizedEditorViewIsNotMoved)
    {
        SizedProcessor processor (0, 0);
        auto view = viewOf (processor);
        // A position that centring could not produce: a 0 x 0 view centred in 500 x 400 would land
        // at (250, 200).
        view->setTopLeftPosition (7, 9);
        auto container = PluginEditorHostView { view }.makeView();
        container->setBounds (0, 0, 500, 400);
        EXPECT_EQ (view->getPosition(), juce::Point<int> (7, 9));
        container->removeChildComponent (view.get());
    }

    TEST (Scene, TheSameViewHandedAgainIsLaidOutNotReAdded)
    {
        struct ParentWatch : juce::ComponentListener
        {
            void componentParentHierarchyChanged (juce::Component&) override { ++changes; }
            int changes = 0;
        } watch;

        SizedProcessor processor;
        auto view = viewOf (processor);
        auto container = PluginEditorHostView { view }.makeView();
        container->setBounds (0, 0, 500, 400);
        // Attached after makeView so that the first insertion is not counted; removing and adding
        // the view again would raise the count.
        view->addComponentListener (&watch);

        // Moved off centre first, or (50, 50) below would not show that updateView did the layout.
        view->setTopLeftPosition (0, 0);
        PluginEditorHostView { view }.updateView (*container);
        EXPECT_EQ (watch.changes, 0);
        EXPECT_EQ (view->getPosition(), juce::Point<int> (50, 50)) << "but laid out again";

        // A new view replaces it in the container.
        SizedProcessor other (200, 100);
        auto second = viewOf (other);
        PluginEditorHostView { second }.updateView (*container);
        EXPECT_EQ (second->getParentComponent(), container.get());
        EXPECT_EQ (second->getPosition(), juce::Point<int> (150, 150));

        view->removeComponentListener (&watch);
        container->removeAllChildren();
    }

    TEST (Scene, RootShowsThePlaceholderThenTheNameThenTheEditor)
    {
        auto engine = VantorHostEngine::create();
        VantorHostSceneView root (engine);
        root.setBounds (0, 0, 640, 480);

        EXPECT_TRUE (root.getPlaceholder().isVisible());
        EXPECT_EQ (root.getPlaceholder().getText(), "No plugin loaded");

        engine->loadedPluginName = std::string ("Reverb \xC3\xBC");
        // The last two bytes form one character in UTF-8, so a name read byte by byte would not
        // match.
        ASSERT_TRUE (waitUntil ([&] { return root.getPlaceholder().getText() == juce::String::fromUTF8 ("Reverb \xC3\xBC"); }));

        SizedProcessor processor;
        auto view = viewOf (processor);
        engine->editorView = view;
        ASSERT_TRUE (waitUntil ([&] { return root.getContainer() != nullptr; }));
        EXPECT_FALSE (root.getPlaceholder().isVisible());
        EXPECT_EQ (view->getParentComponent(), root.getContainer());
        EXPECT_EQ (view->getPosition(), juce::Point<int> (120, 90));

        root.setSize (800, 600); // the container follows the root
        EXPECT_EQ (view->getPosition(), juce::Point<int> (200, 150));

        // The test's own shared pointer keeps the view alive, so its parent can still be checked
        // after the root lets go.
        engine->editorView = nullptr;
        ASSERT_TRUE (waitUntil ([&] { return root.getContainer() == nullptr; }));
        EXPECT_TRUE (root.getPlaceholder().isVisible());
        EXPECT_EQ (view->getParentComponent(), nullptr);
    }
}
