#pragma once

#include "ExtensionRig.h"

namespace vantor::test
{
    const std::string fragileVst3 = VANTOR_TEST_FRAGILE_VST3;

    /** What the fragile test plug-in does when a state sets it. */
    enum Trouble { none, crash, hang, slow, heavy };

    /** The fragile plug-in's state with its gain and trouble set (message thread). */
    inline VantorValue::Bytes fragileState (float gain, Trouble trouble)
    {
        return vst3StateWith (fragileVst3, { gain, (float) trouble / 4.0f });
    }
}
