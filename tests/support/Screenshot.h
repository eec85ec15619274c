#pragma once

#include "VantorScreenCapture.h"

#include <juce_graphics/juce_graphics.h>

#include <string>

namespace vantor::test
{
    using VantorScreenCapture::captureScreen;

    /** Writes a PNG next to the test binaries (build/<tree>/screenshots/name.png) and returns
        its path, so a person can look at what the test saw. */
    std::string saveScreenshot (const juce::Image& image, const std::string& name);

    /** Share of the pixels in an area whose colour lies within tolerance (per channel, 0..255)
        of the colour. */
    double fractionNear (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance = 12);
}
