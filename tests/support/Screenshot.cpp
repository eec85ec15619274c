#include "Screenshot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <memory>

namespace vantor::test
{
    juce::Image captureScreen (juce::Rectangle<int> area)
    {
        std::unique_ptr<Display, int (*) (Display*)> display (XOpenDisplay (nullptr), XCloseDisplay);

        if (display == nullptr || area.isEmpty())
            return {};

        XSync (display.get(), False);
        auto root = DefaultRootWindow (display.get());
        auto* ximage = XGetImage (display.get(), root, area.getX(), area.getY(),
                                  static_cast<unsigned> (area.getWidth()), static_cast<unsigned> (area.getHeight()),
                                  AllPlanes, ZPixmap);

        if (ximage == nullptr)
            return {};

        juce::Image image (juce::Image::RGB, area.getWidth(), area.getHeight(), false);

        for (int y = 0; y < area.getHeight(); ++y)
        {
            for (int x = 0; x < area.getWidth(); ++x)
            {
                const auto pixel = XGetPixel (ximage, x, y);
                image.setPixelAt (x, y, juce::Colour (static_cast<juce::uint8> ((pixel >> 16) & 0xff),
                                                      static_cast<juce::uint8> ((pixel >> 8) & 0xff),
                                                      static_cast<juce::uint8> (pixel & 0xff)));
            }
        }

        XDestroyImage (ximage);
        return image;
    }

    std::string saveScreenshot (const juce::Image& image, const std::string& name)
    {
        auto dir = juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                       .getParentDirectory().getParentDirectory().getChildFile ("screenshots");
        dir.createDirectory();
        auto file = dir.getChildFile (juce::String (name) + ".png");
        file.deleteFile();

        if (auto stream = file.createOutputStream())
            juce::PNGImageFormat().writeImageToStream (image, *stream);

        return file.getFullPathName().toStdString();
    }

    double fractionNear (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance)
    {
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
