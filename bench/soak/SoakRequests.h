#pragma once

#include "SoakContext.h"

namespace vantor::soak
{
    /** Parameters, device inventory and engine stats (with the ring's counts), round and
        round every 0.2 s until stopActivity. Runs on a thread of its own. */
    class SoakRequests
    {
    public:
        explicit SoakRequests (SoakContext& context) : c (context) {}

        void run();

    private:
        SoakContext& c;   // not owned
    };
}
