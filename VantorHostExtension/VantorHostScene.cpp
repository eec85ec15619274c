/*
 * Shows what the engine holds: the plug-in's editor centred in a container, or a placeholder with
 * a dial and a line of text. Changes of the engine's observables trigger an asynchronous update of
 * VantorHostSceneView, whose rebuild() reads the engine's current state, swaps the two and tells
 * its owner when the preferred size changes. The engine keeps the editor alive; the views only
 * parent and detach it.
 */
#include "VantorHostScene.h"

EditorCenteringView::EditorCenteringView()
{
    // The container itself lets clicks through, while the editor inside it still gets them.
    setInterceptsMouseClicks (false, true);
}

void EditorCenteringView::resized()
{
    if (editorView == nullptr)
        return;

    const auto w = editorView->getWidth(), h = editorView->getHeight();

    // An editor without a size yet has nothing to centre; a later size change brings another call.
    if (w == 0 && h == 0)
        return;

    // Components sit on whole pixels (a native child window cannot sit between them): the
    // half-pixel of an odd difference goes down and to the right, the same way every time.
    const auto x = static_cast<int> (std::floor ((getWidth() - w) * 0.5));
    // A 200 high editor in a height of 301 gives 50.5, so y is 50. One of 301 in a height of 200
    // gives -50.5, and floor makes it -51 where the cast alone would give -50.
    const auto y = static_cast<int> (std::floor ((getHeight() - h) * 0.5));
    editorView->setBounds (x, y, w, h);
}

//==============================================================================
std::unique_ptr<EditorCenteringView> PluginEditorHostView::makeView() const
{
    // Nothing is placed here: the editor is centred once the caller gives the container its
    // bounds.
    auto container = std::make_unique<EditorCenteringView>();
    container->editorView = editorView.get();

    if (editorView != nullptr)
        container->addAndMakeVisible (*editorView);

    return container;
}

void PluginEditorHostView::updateView (juce::Component& view) const
{
    auto* container = dynamic_cast<EditorCenteringView*> (&view);

    if (container == nullptr || editorView == nullptr)
        return;

    // The same editor may have a new size. The container's own bounds have not changed, so
    // resized() has to be called directly.
    if (editorView->getParentComponent() == container)
    {
        container->resized();
        return;
    }

    // The editor may sit in another scene view's container, as each view of the engine shows the
    // same one; the last to update takes it.
    if (auto* parent = editorView->getParentComponent())
        parent->removeChildComponent (editorView.get());

    container->editorView = editorView.get();
    container->addAndMakeVisible (*editorView);
    container->resized();
}

//==============================================================================
VantorScenePlaceholder::VantorScenePlaceholder()
{
    setInterceptsMouseClicks (false, false);
    setAlpha (opacity);
    setText ("No plugin loaded");
}

void VantorScenePlaceholder::setText (const juce::String& newText)
{
    // rebuild() sets the text on every update without an editor, so an unchanged one must not cost
    // a repaint.
    if (newText != text)
    {
        text = newText;
        repaint();
    }
}

juce::Font VantorScenePlaceholder::font() const
{
    return juce::Font (16.0f);
}

juce::Rectangle<float> VantorScenePlaceholder::symbolArea() const
{
    const auto textHeight = font().getHeight();
    // Symbol, gap and text line are centred as one block; textArea() then continues from the
    // symbol's lower edge.
    const auto stackHeight = symbolSize + spacing + textHeight;
    const auto top = (getHeight() - stackHeight) * 0.5f;
    return { (getWidth() - symbolSize) * 0.5f, top, (float) symbolSize, (float) symbolSize };
}

juce::Rectangle<float> VantorScenePlaceholder::textArea() const
{
    const auto symbol = symbolArea();
    return { 0.0f, symbol.getBottom() + spacing, (float) getWidth(), font().getHeight() };
}

void VantorScenePlaceholder::paint (juce::Graphics& g)
{
    // A muted foreground: the text colour, faded (the component's own opacity fades it more).
    const auto colour = getLookAndFeel().findColour (juce::TextEditor::textColourId).withMultipliedAlpha (0.75f);
    g.setColour (colour);

    // A dial: a ring, most of it lit as a value arc, with a pointer to the value.
    const auto area = symbolArea().reduced (4.0f);
    const auto centre = area.getCentre();
    const auto radius = area.getWidth() * 0.5f;
    // JUCE measures these angles clockwise from twelve o'clock: the ring runs from 225 degrees,
    // lower left, over the top to 495, lower right. The value lies 65% along those 270 degrees, at
    // 400.5, which is 40.5 degrees right of the top.
    const float start = juce::MathConstants<float>::pi * 1.25f, end = juce::MathConstants<float>::pi * 2.75f;
    const float value = start + (end - start) * 0.65f;

    juce::Path track;
    track.addCentredArc (centre.x, centre.y, radius, radius, 0.0f, start, end, true);
    g.strokePath (track, juce::PathStrokeType (2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));

    juce::Path lit;
    lit.addCentredArc (centre.x, centre.y, radius, radius, 0.0f, start, value, true);
    g.strokePath (lit, juce::PathStrokeType (5.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));

    const auto tip = centre.getPointOnCircumference (radius * 0.55f, value);
    g.drawLine ({ centre, tip }, 4.0f);
    g.fillEllipse (juce::Rectangle<float> (6.0f, 6.0f).withCentre (centre));

    g.setFont (font());
    // The last argument ends a name too long for the width in an ellipsis.
    g.drawText (text, textArea(), juce::Justification::centred, true);
}

//==============================================================================
VantorHostSceneView::VantorHostSceneView (std::shared_ptr<VantorHostEngine> e) : engine (std::move (e))
{
    setOpaque (true);
    addAndMakeVisible (placeholder);
    // A load sets several observables in a row; the asynchronous update merges them into one
    // rebuild() that sees the final state.
    editorViewToken = engine->editorView.addObserver ([this] { triggerAsyncUpdate(); });
    nameToken = engine->loadedPluginName.addObserver ([this] { triggerAsyncUpdate(); });
    // Any change of the engine rebuilds the view, a new editor size too: the container then
    // centres the editor at its new size.
    sizeToken = engine->editorSize.addObserver ([this] { triggerAsyncUpdate(); });
    // The engine may already hold an editor or a name, for which no observer would fire any more.
    rebuild();
}

VantorHostSceneView::~VantorHostSceneView()
{
    // The observers capture this, so they go first; after that nothing can trigger a new update
    // behind the cancel.
    engine->editorView.removeObserver (editorViewToken);
    engine->loadedPluginName.removeObserver (nameToken);
    engine->editorSize.removeObserver (sizeToken);
    cancelPendingUpdate();

    if (container != nullptr && container->editorView != nullptr)
        container->removeChildComponent (container->editorView.getComponent());
}

void VantorHostSceneView::rebuild()
{
    // This run already reads the current state, so an update still pending would only repeat it.
    cancelPendingUpdate();
    const auto& view = engine->editorView.get();

    if (view != nullptr)
    {
        placeholder.setVisible (false);

        if (container == nullptr)
        {
            container = PluginEditorHostView { view }.makeView();
            addAndMakeVisible (*container);
            container->setBounds (getLocalBounds());
        }
        else
        {
            PluginEditorHostView { view }.updateView (*container);
        }
    }
    else
    {
        if (container != nullptr)
        {
            // Another view may have taken the editor meanwhile; it is removed only if it still
            // sits here.
            if (container->editorView != nullptr && container->editorView->getParentComponent() == container.get())
                container->removeChildComponent (container->editorView.getComponent());

            removeChildComponent (container.get());
            container.reset();
        }

        // A name without an editor view means a plug-in that has no editor, or one whose editor
        // still has no size.
        const auto& name = engine->loadedPluginName.get();
        placeholder.setText (name.has_value() ? juce::String::fromUTF8 (name->c_str()) : juce::String ("No plugin loaded"));
        placeholder.setVisible (true);
    }

    if (const auto size = preferredSize(); size != lastPreferredSize)
    {
        // Stored before the callback, so that a rebuild() the callback leads to finds no
        // difference and does not call it again.
        lastPreferredSize = size;

        if (onPreferredSizeChanged)
            onPreferredSizeChanged();
    }
}

juce::Rectangle<int> VantorHostSceneView::preferredSize() const
{
    const auto& view = engine->editorView.get();

    if (view != nullptr && view->getWidth() > 0 && view->getHeight() > 0)
        return { view->getWidth(), view->getHeight() };

    return { placeholderWidth, placeholderHeight };
}

void VantorHostSceneView::paint (juce::Graphics& g)
{
    // The view is declared opaque, so it has to fill its whole area itself.
    g.fillAll (getLookAndFeel().findColour (juce::TextEditor::backgroundColourId));
}

void VantorHostSceneView::resized()
{
    // Placed even while hidden, so that it fits when rebuild() shows it again.
    placeholder.setBounds (getLocalBounds());

    // The container follows the root's size in both directions.
    if (container != nullptr)
        container->setBounds (getLocalBounds());
}
