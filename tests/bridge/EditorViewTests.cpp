/*
 * Checks the view that wraps a plug-in's editor, using an editor and processor made in this
 * process, so no plug-in is loaded. Sizes travel both ways: a size asked of the view goes to the
 * editor within its limits, and a resize of the editor comes back to the view and its size
 * handler. The other tests cover the limits the view reports and what it answers once the editor
 * is torn down. Each test builds a ViewRig, whose editor starts at 400 by 300.
 */
#include "InProcessEditor.h"
#include "MessageLoop.h"
#include "VTPluginEditorView.h"

#include <gtest/gtest.h>

using vantor::test::SizedEditor;
using vantor::test::SizedProcessor;

namespace
{
    using Editor = SizedEditor;

    // Holds one processor, its editor's view and a count of reported size changes. The processor
    // is declared first and so destroyed last: a JUCE editor must be gone before its processor.
    struct ViewRig
    {
        ViewRig()
        {
            std::unique_ptr<juce::AudioProcessorEditor> e { processor.createEditorIfNeeded() };
            // The plain pointer is taken before the view gets the editor. The tests use it after e
            // has left scope, so it relies on the view having become the owner.
            editor = dynamic_cast<Editor*> (e.get());
            view = VTPluginEditorView::initWithEditor (e);
            view->setSizeChangedHandler ([this] { ++sizeChanges; });
        }

        ~ViewRig()
        {
            // The view goes while the counter its handler writes to still exists; by member order
            // alone the counter would go first.
            view.reset();
        }

        SizedProcessor processor;
        // Not owned, and dangling once the view has torn its editor down.
        Editor* editor = nullptr;
        std::shared_ptr<VTPluginEditorView> view;
        int sizeChanges = 0;
    };

    TEST (EditorView, NewViewHasTheEditorsSizeAndShowsItAsAVisibleChild)
    {
        ViewRig rig;
        ASSERT_NE (rig.view, nullptr);
        EXPECT_EQ (rig.view->getWidth(), 400);
        EXPECT_EQ (rig.view->getHeight(), 300);
        EXPECT_EQ (rig.view->getNumChildComponents(), 1);
        EXPECT_EQ (rig.view->getChildComponent (0), rig.editor);
        EXPECT_TRUE (rig.editor->isVisible());
        EXPECT_EQ (rig.editor->getPosition(), juce::Point<int> (0, 0));
        EXPECT_TRUE (rig.view->isFlipped());
    }

    struct SizeRequestCase
    {
        const char* what;
        bool resizable;
        // For example { 200, 150, 500, 400 } stands for a minimum of 200 by 150 and a maximum of
        // 500 by 400. Without a value the editor keeps the constrainer it came with.
        std::optional<juce::Rectangle<int>> limits; // minimum as position, maximum as size
        VantorSize asked;
        juce::Rectangle<int> taken;
    };

    class EditorSizeRequest : public ::testing::TestWithParam<SizeRequestCase> {};

    TEST_P (EditorSizeRequest, AResizableEditorTakesWholePixelsWithinItsLimitsAndAFixedOneKeepsItsSize)
    {
        const auto& c = GetParam();
        ViewRig rig;

        if (c.limits)
            rig.editor->setResizeLimits (c.limits->getX(), c.limits->getY(), c.limits->getWidth(), c.limits->getHeight());

        rig.editor->setResizable (c.resizable, false);
        // Setting up limits may itself resize the editor, so both records start afresh just before
        // the request under test.
        rig.editor->sizeRequests.clear();
        rig.sizeChanges = 0;

        rig.view->setEditorSize (c.asked);
        EXPECT_EQ (rig.editor->getLocalBounds(), c.taken) << c.what;
        EXPECT_EQ (rig.view->getLocalBounds(), c.taken) << c.what << ": the view follows the editor";
        // The fixed-size case ends at the starting 400 by 300 and so expects no report; the others
        // expect exactly one.
        EXPECT_EQ (rig.sizeChanges, c.taken == juce::Rectangle<int> (400, 300) ? 0 : 1) << c.what << ": told through the watcher, once";
    }

    // Fractions are dropped, not rounded: 640.9 becomes 640. With limits, 900 by 900 is held to
    // 500 by 400 and 50 by 60 is raised to 200 by 150; without them the view's own caps stop a
    // million at 8192 by 4096.
    INSTANTIATE_TEST_SUITE_P (Table, EditorSizeRequest, ::testing::Values (
        SizeRequestCase { "resizable, cut to whole pixels", true, std::nullopt, { 640.9, 480.2 }, { 640, 480 } },
        SizeRequestCase { "resizable, above its maximum", true, juce::Rectangle<int> (200, 150, 500, 400), { 900, 900 }, { 500, 400 } },
        SizeRequestCase { "resizable, below its minimum", true, juce::Rectangle<int> (200, 150, 500, 400), { 50, 60 }, { 200, 150 } },
        SizeRequestCase { "resizable without limits, beyond the caps", true, std::nullopt, { 1e6, 1e6 }, { 8192, 4096 } },
        SizeRequestCase { "fixed size", false, std::nullopt, { 640, 480 }, { 400, 300 } }),
        [] (const auto& p) { return "Case" + std::to_string (p.index); });

    TEST (EditorView, EveryResizeByThePlugInIsReportedOnceAndAMoveIsNot)
    {
        ViewRig rig;
        rig.editor->setSize (500, 350);
        EXPECT_EQ (rig.sizeChanges, 1);
        EXPECT_EQ (rig.view->getWidth(), 500);
        EXPECT_EQ (rig.view->getHeight(), 350);

        // Only the width changes here, which still counts as a resize.
        rig.editor->setSize (520, 350);
        EXPECT_EQ (rig.sizeChanges, 2);

        rig.editor->setTopLeftPosition (10, 10);
        EXPECT_EQ (rig.sizeChanges, 2);
    }

    // The constrainer is either removed (none), left as the editor made it (untouched), or given
    // the range 50 by 30 to 20000 by 10000 (limits).
    struct LimitCase
    {
        const char* what;
        bool resizable;
        enum class Constrainer { none, untouched, limits } constrainer;
        VantorSize minimum, maximum;
    };

    class EditorLimits : public ::testing::TestWithParam<LimitCase> {};

    TEST_P (EditorLimits, FollowTheEditorsResizabilityAndConstrainer)
    {
        const auto& c = GetParam();
        ViewRig rig;
        rig.editor->setSize (800, 600);

        if (c.constrainer == LimitCase::Constrainer::none)
            rig.editor->setConstrainer (nullptr);
        else if (c.constrainer == LimitCase::Constrainer::limits)
            rig.editor->setResizeLimits (50, 30, 20000, 10000);

        // After the limits: JUCE makes an editor with limits resizable.
        rig.editor->setResizable (c.resizable, false);

        // Set again so the expected 800 by 600 does not depend on what the setters above did to
        // the bounds.
        rig.editor->setSize (800, 600);
        EXPECT_EQ (rig.view->isResizable(), c.resizable) << c.what;
        EXPECT_EQ (rig.view->minimumSize(), c.minimum) << c.what;
        EXPECT_EQ (rig.view->maximumSize(), c.maximum) << c.what;
    }

    using C = LimitCase::Constrainer;

    // The editor's range is narrowed at both ends: 50 by 30 rises to 100 by 100, and 20000 by
    // 10000 falls to 8192 by 4096. Without limits of its own, a resizable editor's minimum is its
    // current size; a fixed one answers its current size for both.
    INSTANTIATE_TEST_SUITE_P (Table, EditorLimits, ::testing::Values (
        LimitCase { "resizable with limits: floor 100, caps 8192 by 4096", true, C::limits, { 100, 100 }, { 8192, 4096 } },
        LimitCase { "resizable without constrainer", true, C::none, { 800, 600 }, { 8192, 4096 } },
        LimitCase { "resizable with the editor's untouched default constrainer", true, C::untouched, { 800, 600 }, { 8192, 4096 } },
        LimitCase { "fixed size", false, C::untouched, { 800, 600 }, { 800, 600 } },
        LimitCase { "fixed size, limits set", false, C::limits, { 800, 600 }, { 800, 600 } }),
        [] (const auto& p) { return "Case" + std::to_string (p.index); });

    TEST (EditorView, AfterTeardownTheQueriesAnswerAsWithoutEditorAndANewEditorCanBeMade)
    {
        ViewRig rig;
        // Resizable first, so that the false expected below can come only from the editor being
        // gone.
        rig.editor->setResizable (true, false);
        // From here rig.editor points to a destroyed object; only the view and the processor may
        // be asked.
        rig.view->teardownEditor();

        EXPECT_EQ (rig.view->getNumChildComponents(), 0);
        EXPECT_EQ (rig.processor.getActiveEditor(), nullptr) << "the plug-in was told its editor is gone";
        EXPECT_FALSE (rig.view->isResizable());
        EXPECT_EQ (rig.view->minimumSize(), VantorSize {});
        EXPECT_EQ (rig.view->maximumSize(), VantorSize {});
        EXPECT_EQ (rig.view->getWidth(), 400) << "the view keeps its last size";

        // Without an editor a size request changes nothing, and the second teardown below must be
        // harmless too.
        rig.view->setEditorSize ({ 100, 100 });
        EXPECT_EQ (rig.view->getWidth(), 400);
        rig.view->teardownEditor();

        // JUCE hands back the active editor while there is one, so a second editor made shows that
        // the first was properly given up. This one is destroyed before the rig and its processor.
        std::unique_ptr<juce::AudioProcessorEditor> fresh { rig.processor.createEditorIfNeeded() };
        EXPECT_NE (fresh, nullptr);
        EXPECT_EQ (rig.processor.editorsMade, 2);
    }

    TEST (EditorView, NoEditorGivesNoView)
    {
        std::unique_ptr<juce::AudioProcessorEditor> none;
        EXPECT_EQ (VTPluginEditorView::initWithEditor (none), nullptr);
    }
}
