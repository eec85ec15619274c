/*
 * Saves images where a person can look at them, and measures how much of an area shows a given
 * colour, so a test can check drawing without comparing exact pixels.
 */
#include "Screenshot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <memory>

namespace vantor::test
{
    std::string saveScreenshot (const juce::Image& image, const std::string& name)
    {
        // Goes up from the executable's directory to its parent: /b/tests/app gives
        // /b/screenshots.
        auto dir = juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                       .getParentDirectory().getParentDirectory().getChildFile ("screenshots");
        dir.createDirectory();
        auto file = dir.getChildFile (juce::String (name) + ".png");
        // JUCE's file stream appends to an existing file, so an old picture has to go first.
        file.deleteFile();

        if (auto stream = file.createOutputStream())
            juce::PNGImageFormat().writeImageToStream (image, *stream);

        return file.getFullPathName().toStdString();
    }

    double fractionNear (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance)
    {
        // Pixels outside the image leave the total too: a 10 x 10 area with half of it outside is
        // judged on 50 pixels, and 25 matches give 0.5.
        area = area.getIntersection (image.getBounds());

        if (area.isEmpty())
            return 0.0;

        int near = 0;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const auto c = image.getPixelAt (x, y);

                if (std::abs (c.getRed() - colour.getRed()) <= tolerance
                    && std::abs (c.getGreen() - colour.getGreen()) <= tolerance
                    && std::abs (c.getBlue() - colour.getBlue()) <= tolerance)
                    ++near;
            }

        return static_cast<double> (near) / (area.getWidth() * area.getHeight());
    }
}
