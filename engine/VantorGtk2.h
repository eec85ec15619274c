#pragma once

#include <cstdint>

/** GTK 2, loaded when the first GTK 2 editor is shown (never linked: most sessions need no
    toolkit, and GTK 3 in the same process must stay possible). Runs on the message thread:
    GTK's events are served from JUCE's event loop (the X connection's descriptor, and a call
    from the editor's display tick for GLib's own time-outs). GTK does not touch the locale, and the
    process keeps its own X error handler for every display but GDK's. */
namespace VantorGtk2
{
    /** True when GTK 2 can be loaded (nothing is initialised). */
    bool installed();

    /** Loads and initialises GTK 2 once; false when it is not installed or has no display. */
    bool available();

    /** A plug (an XEmbed client) inside this X window holding the widget; null on failure. */
    void* makePlug (unsigned long parentWindow, void* widget);
    void destroy (void* widget);

    /** The size the widget asks for. */
    void requestedSize (void* widget, int& width, int& height);
    void setSize (void* widget, int width, int height);

    /** Serves whatever GTK has pending, without blocking. */
    void serveEvents();
}
