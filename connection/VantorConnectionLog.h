#pragma once

#include <functional>
#include <string>

/** The system log for connection errors: one line to syslog(3) and the same line to standard
    error. Any thread.
*/
namespace VantorConnectionLog
{
    /** Writes text as one line, unchanged. */
    void systemLog (const std::string& text);

    /** Writes "Vantor connection error: " followed by the description. */
    void connectionError (const std::string& description);

    /** Lets a test see every line written; pass nullptr to stop. The observer runs on the
        writing thread and must not write to this log itself. */
    void setObserver (std::function<void (const std::string&)> observer);
}
