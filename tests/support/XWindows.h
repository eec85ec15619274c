#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace vantor::test
{
    /** Where a process's top-level window titled `title` is on the screen (root coordinates),
        or none while it has none mapped. */
    std::optional<juce::Rectangle<int>> findWindowOf (pid_t pid, const std::string& title);

    /** How many windows lie below a window in the X server's tree (children, grandchildren...). */
    int countDescendants (std::uintptr_t window);

    /** A plain X11 window of the test's own, standing in for a host application's window:
        mapped at a place on the screen, filled with one colour. */
    class ForeignWindow
    {
    public:
        ForeignWindow (juce::Rectangle<int> area, juce::Colour colour);
        ~ForeignWindow();

        ForeignWindow (const ForeignWindow&) = delete;
        ForeignWindow& operator= (const ForeignWindow&) = delete;

        bool isValid() const noexcept { return window != 0; }
        std::uintptr_t id() const noexcept { return window; }
        juce::Rectangle<int> area() const noexcept { return bounds; }

        void resize (int width, int height);

    private:
        struct DisplayCloser { void operator() (void*) const; };
        std::unique_ptr<void, DisplayCloser> display;
        std::uintptr_t window = 0;
        juce::Rectangle<int> bounds;
    };
}
