#pragma once

#include "VantorScreenCapture.h"

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace vantor::test
{
    using VantorScreenCapture::findWindowOf;
    using VantorScreenCapture::countDescendants;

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
