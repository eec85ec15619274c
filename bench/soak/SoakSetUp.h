#pragma once

#include "SoakContext.h"

namespace vantor::soak
{
    /** Everything up to a playing stream: our recorder, the extension started and connected,
        booted on JACK's device with output pair 1, the test effect loaded and its output
        patched to the recorder. An error text or empty. The main thread: the extension ends
        with the thread that launched it. */
    std::string setUpSoak (SoakContext& c);
}
