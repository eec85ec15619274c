#include "VantorSceneWindow.h"

#include <X11/Xlib.h>

#include <optional>

namespace
{
    class TopLevel : public juce::DocumentWindow
    {
    public:
        TopLevel()
            : juce::DocumentWindow ("Vantor Host", juce::Colours::black, juce::DocumentWindow::minimiseButton, true)
        {
            setUsingNativeTitleBar (true);
            setResizable (true, false);
        }

        // The process ends when it is told to, not when the window is closed.
        void closeButtonPressed() override {}
    };

    /** The size of a foreign X11 window, or an empty rectangle when it is gone. */
    juce::Rectangle<int> foreignWindowSize (std::uintptr_t xid)
    {
        std::unique_ptr<Display, int (*) (Display*)> display (XOpenDisplay (nullptr), XCloseDisplay);

        if (display == nullptr)
            return {};

        Window root;
        int x, y;
        unsigned w = 0, h = 0, border, depth;

        // A window that went away would raise BadDrawable through the default handler.
        auto previous = XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
        const auto ok = XGetGeometry (display.get(), static_cast<Window> (xid), &root, &x, &y, &w, &h, &border, &depth);
        XSync (display.get(), False);
        XSetErrorHandler (previous);

        if (! ok)
            return {};

        return { static_cast<int> (w), static_cast<int> (h) };
    }

    /** A window's paint timer follows the rate of its display, as JUCE's display list gives it
        when the window is made or moved. */
    void capRepaintRate (double maxHz)
    {
        auto& displays = const_cast<juce::Displays&> (juce::Desktop::getInstance().getDisplays());

        for (auto& display : displays.displays)
            if (display.verticalFrequencyHz.value_or (0.0) <= 0.0 || *display.verticalFrequencyHz > maxHz)
                display.verticalFrequencyHz = maxHz;
    }
}

VantorSceneWindow::VantorSceneWindow (std::unique_ptr<VantorHostSceneView> c, std::uintptr_t embedInto)
    : content (std::move (c)), parentWindow (embedInto)
{
    capRepaintRate (maxRepaintRateHz);

    if (parentWindow != 0)
    {
        const auto foreign = foreignWindowSize (parentWindow);
        const auto size = foreign.isEmpty() ? content->preferredSize() : foreign;
        content->setBounds (0, 0, size.getWidth(), size.getHeight());
        content->addToDesktop (0, reinterpret_cast<void*> (parentWindow));
        content->setVisible (true);
        watchParent();
        return;
    }

    window = std::make_unique<TopLevel>();
    window->setContentNonOwned (content.get(), false);
    const auto size = content->preferredSize();
    window->centreWithSize (size.getWidth(), size.getHeight());
    window->setContentComponentSize (size.getWidth(), size.getHeight());
    window->setVisible (true);

    // The window takes the editor's size, also when the editor resizes itself.
    content->onPreferredSizeChanged = [this]
    {
        const auto s = content->preferredSize();
        window->setContentComponentSize (s.getWidth(), s.getHeight());

        // A larger editor keeps the window on the screen where it can.
        if (const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (window->getScreenBounds()))
            if (! display->userArea.contains (window->getScreenBounds()))
                window->setBounds (window->getBounds().constrainedWithin (display->userArea));
    };
}

VantorSceneWindow::~VantorSceneWindow()
{
    if (parentDisplay != nullptr)
    {
        juce::LinuxEventLoop::unregisterFdCallback (ConnectionNumber (parentDisplay));
        XCloseDisplay (parentDisplay);
    }

    // Focus leaves an embedded plug-in window while its peer still exists: JUCE's embedding
    // component reaches for the peer it knew when it loses focus.
    juce::Component::unfocusAllComponents();

    content->onPreferredSizeChanged = nullptr;

    if (window != nullptr)
        window->clearContentComponent();

    // The content goes first, taking the editor view out while the window is still there.
    content.reset();
    window.reset();
}

void VantorSceneWindow::watchParent()
{
    // A foreign parent tells its children nothing when it is resized: its structure events
    // come on a connection of our own, read when they arrive (no polling).
    parentDisplay = XOpenDisplay (nullptr);

    if (parentDisplay == nullptr)
        return;

    auto previous = XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    XSelectInput (parentDisplay, static_cast<Window> (parentWindow), StructureNotifyMask);
    XSync (parentDisplay, False);
    XSetErrorHandler (previous);

    juce::LinuxEventLoop::registerFdCallback (ConnectionNumber (parentDisplay), [this] (int) { readParentEvents(); });
}

void VantorSceneWindow::readParentEvents()
{
    std::optional<juce::Rectangle<int>> size;

    while (XPending (parentDisplay) > 0)
    {
        XEvent event;
        XNextEvent (parentDisplay, &event);

        if (event.type == ConfigureNotify && event.xconfigure.window == static_cast<Window> (parentWindow))
            size = juce::Rectangle<int> (event.xconfigure.width, event.xconfigure.height);
    }

    if (size && ! size->isEmpty() && *size != content->getLocalBounds())
        content->setSize (size->getWidth(), size->getHeight());
}

bool VantorSceneWindow::displayAvailable()
{
    if (auto* display = XOpenDisplay (nullptr))
    {
        XCloseDisplay (display);
        return true;
    }

    return false;
}
