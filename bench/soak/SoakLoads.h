#pragma once

#include "SoakContext.h"

namespace vantor::soak
{
    /** Round after round until stopActivity: captures the effect's state and applies it again,
        checks its parameters, and then makes one change inside a load window (unload and
        reload, a load over it, or a spell of a Debian LV2 plug-in and back), taking its turn
        with the connections (changeLock). Runs on a thread of its own. */
    class SoakLoads
    {
    public:
        explicit SoakLoads (SoakContext& context) : c (context) {}

        void run();

        /** The window kinds, as the summary names them. */
        static constexpr int changeKinds = 3;

    private:
        void openWindow();
        void closeWindow (int change);

        /** Loads and waits for the notification; false (with a fault) on failure. */
        bool load (const std::string& path);

        SoakContext& c;   // not owned
    };
}
