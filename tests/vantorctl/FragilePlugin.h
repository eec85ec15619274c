#pragma once

#include "ExtensionRig.h"
#include "ScopedNoDisplay.h"

#include <string>

namespace vantor::test
{
    const std::string fragileVst3 = VANTOR_TEST_FRAGILE_VST3;

    // Extensions that load the fragile plug-in start under ScopedNoDisplay. With a display the
    // plug-in makes its editor, and its framework forks a settings reader from a thread of the
    // extension; under the sanitizer's allocator that child can hang before it execs, holding
    // the extension's connection and audio server descriptors, so a crash is not seen as one
    // and the server keeps the dead client.

    /** What the fragile test plug-in does when a state sets it. */
    enum Trouble { none, crash, hang, slow, heavy };

    /** The fragile plug-in's state with its gain and trouble set (message thread). */
    inline VantorValue::Bytes fragileState (float gain, Trouble trouble)
    {
        return vst3StateWith (fragileVst3, { gain, (float) trouble / 4.0f });
    }
}
