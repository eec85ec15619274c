/*
 * Opens an X connection of its own for one window and syncs after each change, so the server has
 * processed the request before the test goes on.
 */
#include "XWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>

namespace vantor::test
{
    void ForeignWindow::DisplayCloser::operator() (void* d) const
    {
        XCloseDisplay (static_cast<Display*> (d));
    }

    ForeignWindow::ForeignWindow (juce::Rectangle<int> area, juce::Colour colour) : bounds (area)
    {
        // Uses the display named by DISPLAY. Without one, window stays 0 and isValid() returns
        // false.
        auto* d = XOpenDisplay (nullptr);

        if (d == nullptr)
            return;

        display.reset (d);
        // Drops the alpha byte, so 0xffff8000 becomes 0xff8000.
        const auto pixel = (unsigned long) colour.getARGB() & 0xffffff;
        const auto w = XCreateSimpleWindow (d, DefaultRootWindow (d), area.getX(), area.getY(),
                                            (unsigned) area.getWidth(), (unsigned) area.getHeight(), 0, 0, pixel);
        XStoreName (d, w, "Vantor test host window");
        XMapWindow (d, w);
        XSync (d, False);
        window = static_cast<std::uintptr_t> (w);
    }

    ForeignWindow::~ForeignWindow()
    {
        // Runs before the display member is destroyed, so the connection is still open here.
        if (window != 0)
        {
            auto* d = static_cast<Display*> (display.get());
            XDestroyWindow (d, static_cast<Window> (window));
            XSync (d, False);
        }
    }

    // Needs a valid window, as it uses the connection without checking it.
    void ForeignWindow::resize (int width, int height)
    {
        auto* d = static_cast<Display*> (display.get());
        XResizeWindow (d, static_cast<Window> (window), (unsigned) width, (unsigned) height);
        XSync (d, False);
        bounds.setSize (width, height);
    }
}
