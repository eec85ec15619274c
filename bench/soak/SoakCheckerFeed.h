#pragma once

#include "SoakContext.h"

namespace vantor::soak
{
    /** Drains the recorder's ring into the stream checker, holding blocks back while a load
        window is open (the checker must know a window before it reaches its frames), and
        passes on the windows and xruns as they come. Checks from checkFrom to checkUntil, and
        returns once stopChecking is set and it has checked up to checkUntil. Runs on a thread
        of its own: the ring's one consumer. */
    class SoakCheckerFeed
    {
    public:
        explicit SoakCheckerFeed (SoakContext& context) : c (context) {}

        void run();

    private:
        SoakContext& c;   // not owned
    };
}
