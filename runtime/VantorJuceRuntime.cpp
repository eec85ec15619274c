#include "VantorJuceRuntime.h"

#include <juce_events/juce_events.h>

#include <X11/Xlib.h>
#include <alsa/asoundlib.h>

namespace
{
    std::int64_t count = 0;

    // ALSA prints a line to standard error for each failed device check; on a machine
    // without sound hardware the MIDI device poll would bury every real message.
    void quietAlsaError (const char*, int, const char*, int, const char*, ...) {}

    // JUCE sets up Xlib only for its own applications. We are not one, and a hosted plug-in's
    // editor brings a JUCE (or toolkit) of its own that talks to the X server from its own
    // thread: Xlib must be thread-safe before its first call, and an X error (a window manager
    // property that does not exist, a window already gone) must not end the process, which is
    // what Xlib's default handler does.
    int ignoreXError (Display*, XErrorEvent*) { return 0; }

    void prepareXlib()
    {
        XInitThreads();
        XSetErrorHandler (ignoreXError);
    }
}

void VantorJuceRuntime::start()
{
    if (count++ == 0)
    {
        snd_lib_error_set_handler (quietAlsaError);
        prepareXlib();
        juce::initialiseJuce_GUI();
    }
}

void VantorJuceRuntime::stop()
{
    if (count == 0)
        return;

    if (--count == 0)
        juce::shutdownJuce_GUI();
}

std::int64_t VantorJuceRuntime::startCount() noexcept
{
    return count;
}
