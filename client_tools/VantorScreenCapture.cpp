/*
 * Asks the X server which windows exist and what the screen shows. Each of the three public
 * functions opens a display connection of its own and closes it on return, so calls share no
 * state. Two of them walk the window tree with one recursive visitor, one to match title, process
 * and visibility, the other to count. The third reads pixels from the root window and copies them
 * into an image of the size asked for.
 */
#include "VantorScreenCapture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>
#include <memory>

namespace VantorScreenCapture
{
    namespace
    {
        using DisplayPtr = std::unique_ptr<Display, int (*) (Display*)>;

        DisplayPtr open() { return DisplayPtr (XOpenDisplay (nullptr), XCloseDisplay); }

        std::optional<pid_t> pidOf (Display* d, Window w)
        {
            // True means "only if it exists": when no client has ever made this atom, no window
            // can carry the property, and the lookup ends here.
            const Atom pidAtom = XInternAtom (d, "_NET_WM_PID", True);

            if (pidAtom == None)
                return std::nullopt;

            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;

            if (XGetWindowProperty (d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success || data == nullptr)
                return std::nullopt;

            // Xlib hands out 32-bit property items as C longs, 8 bytes wide on 64-bit Linux, hence
            // the cast. A property of another type gives a count of 0, and -1 then stands for no
            // process.
            const auto pid = count > 0 ? static_cast<pid_t> (*reinterpret_cast<unsigned long*> (data)) : pid_t (-1);
            XFree (data);
            return pid;
        }

        /** WM_NAME whatever its encoding (JUCE writes UTF8_STRING, which XFetchName skips). */
        std::string nameOf (Display* d, Window w)
        {
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;

            if (XGetWindowProperty (d, w, XA_WM_NAME, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after, &data) != Success
                || data == nullptr)
                return {};

            // Only 8-bit data is text; other formats give an empty name. The request reads 1024
            // units of 4 bytes, so a title is cut at 4096 bytes.
            std::string s (reinterpret_cast<const char*> (data), format == 8 ? count : 0);
            XFree (data);
            return s;
        }

        // Depth first, each window before its children. The visitor cannot end the walk, so one
        // that has its answer must ignore later calls.
        void forEachWindow (Display* d, Window w, const std::function<void (Window)>& f)
        {
            f (w);
            Window root, parent, *children = nullptr;
            unsigned n = 0;

            if (XQueryTree (d, w, &root, &parent, &children, &n))
            {
                for (unsigned i = 0; i < n; ++i)
                    forEachWindow (d, children[i], f);

                if (children != nullptr)
                    XFree (children);
            }
        }
    }

    std::optional<juce::Rectangle<int>> findWindowOf (pid_t pid, const std::string& title)
    {
        auto d = open();

        if (d == nullptr)
            return std::nullopt;

        std::optional<juce::Rectangle<int>> found;
        forEachWindow (d.get(), DefaultRootWindow (d.get()), [&] (Window w)
        {
            // The first match wins, and testing found first spares the remaining windows their
            // server round trips. A window without a process id compares unequal to any pid.
            if (found || nameOf (d.get(), w) != title || pidOf (d.get(), w) != pid)
                return;

            XWindowAttributes attributes;

            // IsViewable needs every ancestor mapped too, so a mapped window inside an unmapped
            // parent is passed over.
            if (! XGetWindowAttributes (d.get(), w, &attributes) || attributes.map_state != IsViewable)
                return;

            // The attributes give a position relative to the parent, which may be a window
            // manager's frame, so the window's own origin is translated to root coordinates.
            int x = 0, y = 0;
            Window child;
            XTranslateCoordinates (d.get(), w, DefaultRootWindow (d.get()), 0, 0, &x, &y, &child);
            found = juce::Rectangle<int> (x, y, attributes.width, attributes.height);
        });
        return found;
    }

    int countDescendants (std::uintptr_t window)
    {
        auto d = open();

        if (d == nullptr)
            return 0;

        // With two children and one grandchild the visitor runs four times, which gives 3.
        int count = -1; // the window itself
        forEachWindow (d.get(), static_cast<Window> (window), [&] (Window) { ++count; });
        return count;
    }

    juce::Image captureScreen (juce::Rectangle<int> area)
    {
        std::unique_ptr<Display, int (*) (Display*)> display (XOpenDisplay (nullptr), XCloseDisplay);

        if (display == nullptr || area.isEmpty())
            return {};

        XSync (display.get(), False);
        auto root = DefaultRootWindow (display.get());

        // Only what lies on the screen can be read (X answers BadMatch, which ends the
        // process, for the rest); what lies off it stays black.
        const juce::Rectangle<int> screen (0, 0, DisplayWidth (display.get(), DefaultScreen (display.get())),
                                           DisplayHeight (display.get(), DefaultScreen (display.get())));
        const auto visible = area.getIntersection (screen);
        juce::Image image (juce::Image::RGB, area.getWidth(), area.getHeight(), true);

        if (visible.isEmpty())
            return image;

        auto* ximage = XGetImage (display.get(), root, visible.getX(), visible.getY(),
                                  static_cast<unsigned> (visible.getWidth()), static_cast<unsigned> (visible.getHeight()),
                                  AllPlanes, ZPixmap);

        if (ximage == nullptr)
            return {};

        // An area starting at x = -10 has its visible part start at 0, so the offset is 10 and the
        // first captured column lands in image column 10.
        const auto offset = visible.getPosition() - area.getPosition();

        for (int y = 0; y < visible.getHeight(); ++y)
        {
            for (int x = 0; x < visible.getWidth(); ++x)
            {
                const auto pixel = XGetPixel (ximage, x, y);
                // Reads 8 bits per channel with red highest: 0x336699 becomes red 0x33, green
                // 0x66, blue 0x99.
                image.setPixelAt (x + offset.x, y + offset.y,
                                  juce::Colour (static_cast<juce::uint8> ((pixel >> 16) & 0xff),
                                                static_cast<juce::uint8> ((pixel >> 8) & 0xff),
                                                static_cast<juce::uint8> (pixel & 0xff)));
            }
        }

        XDestroyImage (ximage);
        return image;
    }
}
