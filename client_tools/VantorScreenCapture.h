#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

/** What a host application sees of the extension's windows on an X display. */
namespace VantorScreenCapture
{
    /** Where a process's top-level window titled `title` is on the screen (root coordinates),
        or none while it has none mapped (or there is no display). */
    std::optional<juce::Rectangle<int>> findWindowOf (pid_t pid, const std::string& title);

    /** How many windows lie below a window in the X server's tree (children, grandchildren...). */
    int countDescendants (std::uintptr_t window);

    /** What the X server shows in an area of the root window, native child windows of other
        clients included (a component snapshot would miss an embedded plug-in window).
        A null image when there is no display. */
    juce::Image captureScreen (juce::Rectangle<int> area);
}
