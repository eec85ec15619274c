#include "XWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>

namespace vantor::test
{
    namespace
    {
        using DisplayPtr = std::unique_ptr<Display, int (*) (Display*)>;

        DisplayPtr open() { return DisplayPtr (XOpenDisplay (nullptr), XCloseDisplay); }

        std::optional<pid_t> pidOf (Display* d, Window w)
        {
            const Atom pidAtom = XInternAtom (d, "_NET_WM_PID", True);

            if (pidAtom == None)
                return std::nullopt;

            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;

            if (XGetWindowProperty (d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success || data == nullptr)
                return std::nullopt;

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

            std::string s (reinterpret_cast<const char*> (data), format == 8 ? count : 0);
            XFree (data);
            return s;
        }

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
            if (found || nameOf (d.get(), w) != title || pidOf (d.get(), w) != pid)
                return;

            XWindowAttributes attributes;

            if (! XGetWindowAttributes (d.get(), w, &attributes) || attributes.map_state != IsViewable)
                return;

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

        int count = -1; // the window itself
        forEachWindow (d.get(), static_cast<Window> (window), [&] (Window) { ++count; });
        return count;
    }

    void ForeignWindow::DisplayCloser::operator() (void* d) const
    {
        XCloseDisplay (static_cast<Display*> (d));
    }

    ForeignWindow::ForeignWindow (juce::Rectangle<int> area, juce::Colour colour) : bounds (area)
    {
        auto* d = XOpenDisplay (nullptr);

        if (d == nullptr)
            return;

        display.reset (d);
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
        if (window != 0)
        {
            auto* d = static_cast<Display*> (display.get());
            XDestroyWindow (d, static_cast<Window> (window));
            XSync (d, False);
        }
    }

    void ForeignWindow::resize (int width, int height)
    {
        auto* d = static_cast<Display*> (display.get());
        XResizeWindow (d, static_cast<Window> (window), (unsigned) width, (unsigned) height);
        XSync (d, False);
        bounds.setSize (width, height);
    }
}
