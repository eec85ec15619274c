#pragma once

#include <cstdlib>
#include <string>

namespace vantor::test
{
    /** DISPLAY unset while it lives, so that the processes started meanwhile are headless. */
    struct ScopedNoDisplay
    {
        ScopedNoDisplay()
        {
            if (const char* d = std::getenv ("DISPLAY"))
                previous = d;

            unsetenv ("DISPLAY");
        }

        ~ScopedNoDisplay()
        {
            if (! previous.empty())
                setenv ("DISPLAY", previous.c_str(), 1);
        }

        ScopedNoDisplay (const ScopedNoDisplay&) = delete;
        ScopedNoDisplay& operator= (const ScopedNoDisplay&) = delete;

        std::string previous;
    };
}
