#pragma once

#include "ExtensionRig.h"

#include <cstdlib>
#include <string>

namespace vantor::test
{
    const std::string fragileVst3 = VANTOR_TEST_FRAGILE_VST3;

    /** DISPLAY unset while it lives, so the extensions started meanwhile are headless. With a
        display the fragile plug-in makes its editor, and its framework forks a settings reader
        from a thread of the extension; under the sanitizer's allocator that child can hang
        before it execs, holding the extension's connection and audio server descriptors, so a
        crash is not seen as one and the server keeps the dead client. */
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
        std::string previous;
    };

    /** What the fragile test plug-in does when a state sets it. */
    enum Trouble { none, crash, hang, slow, heavy };

    /** The fragile plug-in's state with its gain and trouble set (message thread). */
    inline VantorValue::Bytes fragileState (float gain, Trouble trouble)
    {
        return vst3StateWith (fragileVst3, { gain, (float) trouble / 4.0f });
    }
}
