#pragma once

#include <juce_graphics/juce_graphics.h>

#include <string>

namespace vantor::test
{
    /** What the X server shows in an area of the root window, native child windows of other
        clients included (a component snapshot would miss an embedded plug-in window).
        A null image when there is no display. Message thread. */
    juce::Image captureScreen (juce::Rectangle<int> area);

    /** Writes a PNG next to the test binaries (build/<tree>/screenshots/name.png) and returns
        its path, so a person can look at what the test saw. */
    std::string saveScreenshot (const juce::Image& image, const std::string& name);

    /** Share of the pixels in an area whose colour lies within tolerance (per channel, 0..255)
        of the colour. */
    double fractionNear (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance = 12);
}
