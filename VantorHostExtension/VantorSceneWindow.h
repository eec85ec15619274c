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

    /** JUCE paints a window only from a timer at the display's refresh rate (100 Hz where the
        display reports none, as Xvfb does), which wakes the process whether or not anything
        changed. The scene's windows take at most this rate: the rate our editors update at. */
    static constexpr double maxRepaintRateHz = 30.0;

private:
    void watchParent();
    void readParentEvents();

    std::unique_ptr<VantorHostSceneView> content;
    std::unique_ptr<juce::DocumentWindow> window;
    std::uintptr_t parentWindow = 0;
    _XDisplay* parentDisplay = nullptr;
};
