#pragma once

#include "VTPluginEditorView.h"
#include "VantorConnection.h"
#include "VantorHostEngine.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

/** The scene object: the engine the scene shows and the connection accepted last. Made by the
    extension's entry before any connection exists. Main thread. */
class VantorHostScene
{
public:
    static constexpr const char* identifier = "vantor-host.editor";

    explicit VantorHostScene (std::shared_ptr<VantorHostEngine> e) : engine (std::move (e)) {}

    const std::shared_ptr<VantorHostEngine> engine;
    std::shared_ptr<VantorConnection> connection;
};

//==============================================================================
/** Holds the editor view and keeps it centred; never changes its size. The origin may be
    negative when the editor is larger than the container, so it overhangs both sides alike. */
class EditorCenteringView : public juce::Component
{
public:
    EditorCenteringView();

    /** Places the editor view at ((W - w) / 2, (H - h) / 2); a 0 x 0 view is left where it is. */
    void resized() override;

    /** Not owned; the engine holds the view, and may let go of it before the next update. */
    juce::Component::SafePointer<juce::Component> editorView;
};

/** Embeds the native editor view in the scene: make creates the centring container around
    it, update hands it a view (re-adding only a view that is not already there). */
struct PluginEditorHostView
{
    std::shared_ptr<VTPluginEditorView> editorView;

    std::unique_ptr<EditorCenteringView> makeView() const;
    void updateView (juce::Component& view) const;
};

/** What shows while there is no editor to show: a dial symbol above the plug-in's name or
    "No plugin loaded". */
class VantorScenePlaceholder : public juce::Component
{
public:
    static constexpr int symbolSize = 56, spacing = 8;
    static constexpr float opacity = 0.6f;

    VantorScenePlaceholder();

    void setText (const juce::String& newText);
    const juce::String& getText() const noexcept { return text; }

    void paint (juce::Graphics&) override;

    /** The symbol's and the text's areas within the component, as painted. */
    juce::Rectangle<float> symbolArea() const;
    juce::Rectangle<float> textArea() const;

private:
    juce::Font font() const;

    juce::String text;
};

//==============================================================================
/** The scene's root view: fills what it is given with the text background colour and shows
    the engine's editor view centred, or the placeholder. Follows the engine's observable
    state; rebuilds on the next message-loop turn after a change. Main thread.
*/
class VantorHostSceneView : public juce::Component, private juce::AsyncUpdater
{
public:
    explicit VantorHostSceneView (std::shared_ptr<VantorHostEngine> engine);
    ~VantorHostSceneView() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** For tests: the pieces as they stand. */
    const VantorScenePlaceholder& getPlaceholder() const noexcept { return placeholder; }
    EditorCenteringView* getContainer() const noexcept { return container.get(); }

    /** Rebuilds now rather than on the next turn. */
    void rebuild();

    /** The size a window of its own should give the scene: the editor's, or the
        placeholder's when there is no editor to show. */
    juce::Rectangle<int> preferredSize() const;

    /** Told after a rebuild that changed preferredSize(). */
    std::function<void()> onPreferredSizeChanged;

    static constexpr int placeholderWidth = 640, placeholderHeight = 480;

private:
    void handleAsyncUpdate() override { rebuild(); }

    std::shared_ptr<VantorHostEngine> engine;
    int editorViewToken = 0, nameToken = 0, sizeToken = 0;
    juce::Rectangle<int> lastPreferredSize;
    VantorScenePlaceholder placeholder;
    std::unique_ptr<EditorCenteringView> container;
};
