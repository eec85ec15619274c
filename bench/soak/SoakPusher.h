#pragma once

#include "SoakContext.h"

namespace vantor::soak
{
    /** Pushes frame-numbered audio at the pace of JACK's clock, leadFrames ahead of it, until
        stopPushing, through the shared input (or as messages); records each block's push time
        for the checker. With injectDropAt set it
        leaves out one block that far into the check, on purpose. Runs on a thread of its own. */
    class SoakPusher
    {
    public:
        explicit SoakPusher (SoakContext& context) : c (context) {}

        void run();

    private:
        SoakContext& c;   // not owned
    };
}
