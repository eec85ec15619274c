#include "VantorConnectionLog.h"

#include <cstdio>
#include <mutex>
#include <syslog.h>

namespace
{
    std::mutex observerLock;
    std::function<void (const std::string&)> observer;
}

namespace VantorConnectionLog
{
    void systemLog (const std::string& text)
    {
        syslog (LOG_ERR, "%s", text.c_str());
        std::fprintf (stderr, "%s\n", text.c_str());

        std::lock_guard<std::mutex> l (observerLock);
        if (observer)
            observer (text);
    }

    void connectionError (const std::string& description)
    {
        systemLog ("Vantor connection error: " + description);
    }

    void setObserver (std::function<void (const std::string&)> o)
    {
        std::lock_guard<std::mutex> l (observerLock);
        observer = std::move (o);
    }
}
