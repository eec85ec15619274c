#pragma once

#include "VantorSize.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>

/** Tells its callback when the component it watches changes size; moves alone say nothing.
    Message thread. */
class VTEditorSizeWatcher : public juce::ComponentListener
{
public:
    ~VTEditorSizeWatcher() override = default;

    void componentMovedOrResized (juce::Component& component, bool wasMoved, bool wasResized) override;

    std::function<void()> resizeCallback;
};

//==============================================================================
/** Shows one plug-in editor: owns it, holds it as its only child at the origin, keeps its own
    size equal to the editor's, reports every resize of the editor and answers the size limits
    a host window needs.

    The host facade makes one per loaded plug-in with an editor and tears it down before the
    next load; the scene embeds it. Everything runs on the message thread.
*/
class VTPluginEditorView : public juce::Component,
                           public std::enable_shared_from_this<VTPluginEditorView>
{
public:
    /** Takes the editor and shows it. Returns null (the editor stays with the caller) only
        when there is no editor to show. */
    static std::shared_ptr<VTPluginEditorView> initWithEditor (std::unique_ptr<juce::AudioProcessorEditor>& editor);

    ~VTPluginEditorView() override;

    /** Coordinates start at the top left and grow downwards, as a component's always do. */
    bool isFlipped() const noexcept { return true; }

    /** Detaches and destroys the editor; the plug-in may then make a new one. The view keeps
        its last size. A second call does nothing. */
    void teardownEditor();

    /** Called after every resize of the editor, inside the resize. */
    void setSizeChangedHandler (std::function<void()> handler);

    void handleEditorResized();

    /** Whether the editor has the size it will show at. Always, except for an LV2 editor until
        its UI is attached and has taken its first size (or could not be attached), which
        happens only once the view is shown in a window. */
    bool isSizeSettled() const;

    /** Called once, when an unsettled editor's size settles (inside the UI's attach). */
    void setSizeSettledHandler (std::function<void()> handler);

    /** Asks the editor for this size, cut to whole pixels; the view then takes whatever size
        the editor settled on. Nothing without an editor. */
    void setEditorSize (VantorSize size);

    bool isResizable() const;
    VantorSize minimumSize() const;
    VantorSize maximumSize() const;

    /** The editor while the view owns it, for tests and diagnostics. */
    juce::AudioProcessorEditor* getEditor() const noexcept { return _editor.get(); }

    /** Moves the native windows that editors embed (X11 child windows) to where their
        components now sit. Called on every move of the view or of any ancestor: such a window
        only follows its own component's moves by itself. */
    void placeNativeWindows();

    /** The caps on a resizable editor's maximum, and the floor on a constrained minimum. */
    static constexpr double maxWidthCap = 8192.0, maxHeightCap = 4096.0, constrainedMinimumFloor = 100.0;

    /** Use initWithEditor. */
    VTPluginEditorView();

private:
    /** Watches the view's position within its window, which every ancestor's move changes. */
    struct AncestorWatcher : juce::ComponentMovementWatcher
    {
        explicit AncestorWatcher (VTPluginEditorView& v) : juce::ComponentMovementWatcher (&v), view (v) {}
        void componentMovedOrResized (bool, bool) override { view.placeNativeWindows(); }
        void componentPeerChanged() override { view.placeNativeWindows(); }
        void componentVisibilityChanged() override { view.placeNativeWindows(); }
        using juce::ComponentMovementWatcher::componentMovedOrResized;
        using juce::ComponentMovementWatcher::componentVisibilityChanged;

        VTPluginEditorView& view;
    };

    VantorSize editorSize() const;

    std::unique_ptr<juce::AudioProcessorEditor> _editor;
    VTEditorSizeWatcher _editorSizeWatcher;
    std::function<void()> _sizeChangedHandler;
    std::function<void()> _sizeSettledHandler;
    AncestorWatcher _ancestorWatcher { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VTPluginEditorView)
};
