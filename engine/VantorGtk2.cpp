/*
 * Resolves a fixed set of GTK and GDK functions by name at run time and wraps them in calls that
 * do nothing, or return null or zero sizes, when the toolkit could not be set up. The table is
 * filled on first use, and every wrapper that touches a widget checks its ready flag before
 * calling through it. Creating and destroying widgets also runs the pending events, while later
 * ones arrive through the X connection's descriptor or a direct call.
 */
#include "VantorGtk2.h"

#include <juce_events/juce_events.h>

#include <X11/Xlib.h>
#include <dlfcn.h>

namespace
{
    struct Requisition { int width, height; };

    struct Gtk
    {
        void (*disableSetlocale)() = nullptr;
        int (*initCheck) (int*, char***) = nullptr;
        void* (*plugNew) (unsigned long) = nullptr;
        void (*containerAdd) (void*, void*) = nullptr;
        void (*showAll) (void*) = nullptr;
        void (*destroy) (void*) = nullptr;
        void (*sizeRequest) (void*, Requisition*) = nullptr;
        void (*setSizeRequest) (void*, int, int) = nullptr;
        int (*eventsPending)() = nullptr;
        int (*mainIterationDo) (int) = nullptr;
        void* (*displayGetDefault)() = nullptr;
        Display* (*xDisplayOf) (void*) = nullptr;

        // Set only at the end of a complete set-up. A failed load can leave some pointers filled
        // in, so this flag decides, not the pointers.
        bool ready = false;
    };

    XErrorHandler gdkHandler = nullptr, ownHandler = nullptr;
    Display* gdkDisplay = nullptr;

    // GDK's handler ends the process on any X error, also one of another display's (a
    // plug-in's window gone under JUCE's feet): it sees only its own.
    int forwardError (Display* display, XErrorEvent* event)
    {
        if (display == gdkDisplay && gdkHandler != nullptr)
            return gdkHandler (display, event);

        return ownHandler != nullptr ? ownHandler (display, event) : 0;
    }

    template <typename F>
    bool bind (void* library, const char* name, F& f)
    {
        // F comes from the struct member, so the signature declared there is the one the call will
        // use; nothing checks it against the library.
        f = reinterpret_cast<F> (dlsym (library, name));
        return f != nullptr;
    }

    Gtk load()
    {
        Gtk g;
        auto* library = dlopen ("libgtk-x11-2.0.so.0", RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);

        if (library == nullptr)
            return g;

        const bool all = bind (library, "gtk_disable_setlocale", g.disableSetlocale)
                      && bind (library, "gtk_init_check", g.initCheck)
                      && bind (library, "gtk_plug_new", g.plugNew)
                      && bind (library, "gtk_container_add", g.containerAdd)
                      && bind (library, "gtk_widget_show_all", g.showAll)
                      && bind (library, "gtk_widget_destroy", g.destroy)
                      && bind (library, "gtk_widget_size_request", g.sizeRequest)
                      && bind (library, "gtk_widget_set_size_request", g.setSizeRequest)
                      && bind (library, "gtk_events_pending", g.eventsPending)
                      && bind (library, "gtk_main_iteration_do", g.mainIterationDo)
                      && bind (library, "gdk_display_get_default", g.displayGetDefault)
                      && bind (library, "gdk_x11_display_get_xdisplay", g.xDisplayOf);

        if (! all)
            return g;

        // Has to come before gtk_init_check, which would otherwise set the process locale.
        g.disableSetlocale();
        // Xlib hands out the current handler only when another is set, so it is swapped out and
        // put straight back.
        ownHandler = XSetErrorHandler (nullptr);
        XSetErrorHandler (ownHandler);

        if (! g.initCheck (nullptr, nullptr))
        {
            XSetErrorHandler (ownHandler);
            return g;
        }

        // Set before forwardError is installed, so that the first error on GDK's connection
        // already finds its display.
        gdkDisplay = g.xDisplayOf (g.displayGetDefault());
        gdkHandler = XSetErrorHandler (forwardError);

        // Forwarding to itself would recurse without end.
        if (gdkHandler == forwardError)
            gdkHandler = nullptr;

        // GDK's X events arrive on its own connection: serve them as they come.
        if (gdkDisplay != nullptr)
            juce::LinuxEventLoop::registerFdCallback (ConnectionNumber (gdkDisplay), [] (int) { VantorGtk2::serveEvents(); });

        g.ready = true;
        return g;
    }

    // The first call runs load(), and its result stays for the life of the process: a failed
    // set-up is not tried again.
    Gtk& gtk()
    {
        static Gtk g = load();
        return g;
    }
}

bool VantorGtk2::installed()
{
    static const bool found = dlopen ("libgtk-x11-2.0.so.0", RTLD_LAZY | RTLD_GLOBAL | RTLD_NODELETE) != nullptr;
    return found;
}

bool VantorGtk2::available()
{
    return gtk().ready;
}

void* VantorGtk2::makePlug (unsigned long parentWindow, void* widget)
{
    if (! available() || widget == nullptr)
        return nullptr;

    auto* plug = gtk().plugNew (parentWindow);

    if (plug == nullptr)
        return nullptr;

    gtk().containerAdd (plug, widget);
    gtk().showAll (plug);
    serveEvents();
    return plug;
}

void VantorGtk2::destroy (void* widget)
{
    if (available() && widget != nullptr)
    {
        gtk().destroy (widget);
        serveEvents();
    }
}

void VantorGtk2::requestedSize (void* widget, int& width, int& height)
{
    // Stays 0 by 0 when there is no toolkit or no widget, so the caller's variables are always
    // written.
    Requisition r { 0, 0 };

    if (available() && widget != nullptr)
        gtk().sizeRequest (widget, &r);

    width = r.width;
    height = r.height;
}

void VantorGtk2::setSize (void* widget, int width, int height)
{
    if (available() && widget != nullptr)
        gtk().setSizeRequest (widget, width, height);
}

// Work beyond the limit stays queued: if each iteration clears one of 250 pending events, 50 wait
// for the next call.
void VantorGtk2::serveEvents()
{
    if (! available())
        return;

    // Bounded: a UI that keeps posting work must not hold the message thread.
    for (int i = 0; i < 200 && gtk().eventsPending(); ++i)
        gtk().mainIterationDo (0);
}
