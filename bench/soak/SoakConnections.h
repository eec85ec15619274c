#pragma once

#include "SoakContext.h"

namespace vantor::soak
{
    /** Every 2 s until stopActivity, in its turn with the loads (changeLock): a client that
        connects, asks and goes, and then a new listening connection. Notifications go to the
        connection the extension accepted last, so the next listener opens before the one
        before it closes. Runs on a thread of its own. */
    class SoakConnections
    {
    public:
        explicit SoakConnections (SoakContext& context) : c (context) {}

        void run();

    private:
        SoakContext& c;   // not owned
    };
}
