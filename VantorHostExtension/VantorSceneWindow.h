#pragma once

#include "VantorHostScene.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

struct _XDisplay;
#include <memory>

/** Puts the scene on screen: in a top-level window of its own, or inside a host
    application's X11 window whose size it follows. Main thread. */
class VantorSceneWindow
{
public:
    /** embedInto 0 gives a top-level window. */
    VantorSceneWindow (std::unique_ptr<VantorHostSceneView> content, std::uintptr_t embedInto);
    ~VantorSceneWindow();

    VantorHostSceneView& getContent() noexcept { return *content; }

    /** True when the X server can be reached; without one the scene is not shown. */
    static bool displayAvailable();

private:
    void watchParent();
    void readParentEvents();

    std::unique_ptr<VantorHostSceneView> content;
    std::unique_ptr<juce::DocumentWindow> window;
    std::uintptr_t parentWindow = 0;
    _XDisplay* parentDisplay = nullptr;
};
