#include "VTPluginEditorView.h"
#include "VantorLV2Editor.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <utility>

void VTEditorSizeWatcher::componentMovedOrResized (juce::Component&, bool, bool wasResized)
{
    if (wasResized && resizeCallback)
        resizeCallback();
}

//==============================================================================
VTPluginEditorView::VTPluginEditorView() = default;

std::shared_ptr<VTPluginEditorView> VTPluginEditorView::initWithEditor (std::unique_ptr<juce::AudioProcessorEditor>& editor)
{
    if (editor == nullptr)
        return nullptr;

    const auto bounds = editor->getLocalBounds();
    auto view = std::make_shared<VTPluginEditorView>();
    view->setBounds (0, 0, bounds.getWidth(), bounds.getHeight());
    view->_editor = std::move (editor);
    // Components draw through their window's own buffer; there is no separate layer to enable.

    std::weak_ptr<VTPluginEditorView> weakView = view;
    view->_editorSizeWatcher.resizeCallback = [weakView]
    {
        if (auto v = weakView.lock())
            v->handleEditorResized();
    };
    view->_editor->addComponentListener (&view->_editorSizeWatcher);

    if (auto* lv2 = dynamic_cast<VantorLV2Editor*> (view->_editor.get()))
        lv2->onSizeSettled = [weakView]
        {
            if (auto v = weakView.lock())
            {
                // Once only; the handler may replace itself.
                if (auto handler = std::exchange (v->_sizeSettledHandler, nullptr))
                    handler();
            }
        };

    // A child component rather than a separate native window: one window keeps keyboard
    // focus and painting in one place, which embedded editors on X11 otherwise lose.
    view->addChildComponent (*view->_editor);
    view->_editor->setTopLeftPosition (0, 0);
    view->_editor->setVisible (true);
    return view;
}

VTPluginEditorView::~VTPluginEditorView()
{
    teardownEditor();
    _sizeChangedHandler = nullptr;
}

void VTPluginEditorView::teardownEditor()
{
    if (_editor == nullptr)
        return;

    _editor->removeComponentListener (&_editorSizeWatcher);
    _editorSizeWatcher.resizeCallback = nullptr;

    if (auto* lv2 = dynamic_cast<VantorLV2Editor*> (_editor.get()))
        lv2->onSizeSettled = nullptr;

    _sizeSettledHandler = nullptr;
    removeChildComponent (_editor.get());
    _editor.reset();
}

void VTPluginEditorView::setSizeChangedHandler (std::function<void()> handler)
{
    _sizeChangedHandler = std::move (handler);
}

bool VTPluginEditorView::isSizeSettled() const
{
    const auto* lv2 = dynamic_cast<const VantorLV2Editor*> (_editor.get());
    return lv2 == nullptr || lv2->isSizeSettled();
}

void VTPluginEditorView::setSizeSettledHandler (std::function<void()> handler)
{
    _sizeSettledHandler = std::move (handler);
}

void VTPluginEditorView::handleEditorResized()
{
    if (_editor == nullptr)
        return;

    const auto bounds = _editor->getLocalBounds();
    setSize (bounds.getWidth(), bounds.getHeight());

    if (_sizeChangedHandler)
        _sizeChangedHandler();
}

namespace
{
    /** The constrainer an editor was given, or null. Every editor starts with a default
        constrainer of its own whose limits are unset; that one counts as none until its
        limits are set (setResizeLimits). */
    const juce::ComponentBoundsConstrainer* givenConstrainer (juce::AudioProcessorEditor& editor)
    {
        auto* c = editor.getConstrainer();

        if (c == nullptr)
            return nullptr;

        const juce::ComponentBoundsConstrainer untouched;

        if (c->getMinimumWidth() == untouched.getMinimumWidth()
            && c->getMinimumHeight() == untouched.getMinimumHeight()
            && c->getMaximumWidth() == untouched.getMaximumWidth()
            && c->getMaximumHeight() == untouched.getMaximumHeight())
            return nullptr;

        return c;
    }
}

namespace
{
    /** The X11 windows embedded in this component or its children. */
    void forEachEmbeddedWindow (juce::Component& c, const std::function<void (juce::XEmbedComponent&)>& f)
    {
        if (auto* embedded = dynamic_cast<juce::XEmbedComponent*> (&c))
            f (*embedded);

        for (auto* child : c.getChildren())
            forEachEmbeddedWindow (*child, f);
    }

    /** JUCE's VST3 window never raises its resizable flag: it asks the plug-in instead. */
    bool sizedByThePlugIn (juce::AudioProcessorEditor& editor)
    {
        if (auto* instance = dynamic_cast<juce::AudioPluginInstance*> (editor.getAudioProcessor()))
            return instance->getPluginDescription().pluginFormatName == "VST3";

        return false;
    }

    /** The native window that such a host window sizes to what the plug-in accepts, once it
        is attached. */
    juce::XEmbedComponent* pluginSizedWindow (juce::AudioProcessorEditor& editor)
    {
        for (auto* child : editor.getChildren())
            if (auto* embedded = dynamic_cast<juce::XEmbedComponent*> (child))
                return embedded;

        return nullptr;
    }
}

void VTPluginEditorView::placeNativeWindows()
{
    if (_editor != nullptr)
        forEachEmbeddedWindow (*_editor, [] (juce::XEmbedComponent& e) { e.updateEmbeddedBounds(); });
}

void VTPluginEditorView::setEditorSize (VantorSize size)
{
    if (_editor == nullptr)
        return;

    // Cut toward zero; sizes beyond int are not sizes any editor takes.
    const auto toPixels = [] (double v)
    {
        if (! std::isfinite (v))
            return 0;
        return static_cast<int> (juce::jlimit (-1.0e9, 1.0e9, v));
    };

    auto width = toPixels (size.width), height = toPixels (size.height);

    if (_editor->isResizable())
    {
        // Within the limits the host was told; without a constrainer only the caps bound it.
        const auto hasLimits = givenConstrainer (*_editor) != nullptr;
        const auto low = hasLimits ? minimumSize() : VantorSize { 1, 1 };
        const auto high = maximumSize();
        width = juce::jlimit ((int) low.width, (int) high.width, width);
        height = juce::jlimit ((int) low.height, (int) high.height, height);
        _editor->setSize (width, height);
    }
    else if (sizedByThePlugIn (*_editor))
    {
        // The plug-in decides; a size it refused leaves its window smaller or larger than
        // ours, and the editor takes back the size the plug-in kept. (Off screen JUCE's
        // window does not ask the plug-in, and the size asked for stands.)
        _editor->setSize (width, height);
        auto* native = pluginSizedWindow (*_editor);

        if (native != nullptr && getPeer() != nullptr && native->getWidth() > 0 && native->getHeight() > 0 && (native->getWidth() != _editor->getWidth() || native->getHeight() != _editor->getHeight()))
            _editor->setSize (native->getWidth(), native->getHeight());
    }
    // An editor that cannot be resized keeps its size: forcing one draws it cut off.

    const auto bounds = _editor->getLocalBounds();
    setSize (bounds.getWidth(), bounds.getHeight());
}

VantorSize VTPluginEditorView::editorSize() const
{
    const auto bounds = _editor->getLocalBounds();
    return { static_cast<double> (bounds.getWidth()), static_cast<double> (bounds.getHeight()) };
}

bool VTPluginEditorView::isResizable() const
{
    return _editor != nullptr && _editor->isResizable();
}

VantorSize VTPluginEditorView::minimumSize() const
{
    if (_editor == nullptr)
        return {};

    auto* constrainer = givenConstrainer (*_editor);

    if (! _editor->isResizable() || constrainer == nullptr)
        return editorSize();

    return { std::max (static_cast<double> (constrainer->getMinimumWidth()), constrainedMinimumFloor),
             std::max (static_cast<double> (constrainer->getMinimumHeight()), constrainedMinimumFloor) };
}

VantorSize VTPluginEditorView::maximumSize() const
{
    if (_editor == nullptr)
        return {};

    if (! _editor->isResizable())
        return editorSize();

    auto* constrainer = givenConstrainer (*_editor);

    if (constrainer == nullptr)
        return { maxWidthCap, maxHeightCap };

    return { std::min (static_cast<double> (constrainer->getMaximumWidth()), maxWidthCap),
             std::min (static_cast<double> (constrainer->getMaximumHeight()), maxHeightCap) };
}
