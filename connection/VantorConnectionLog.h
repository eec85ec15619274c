#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

/** The system log for connection errors: one line to syslog(3) and the same line to standard
    error. Any thread.
*/
namespace VantorConnectionLog
{
    /** The most of one peer's text that a log line or a failure sent back carries. */
    constexpr std::size_t peerTextLimitBytes = 256;

    /** Writes text as one line; control characters and bytes that are not UTF-8 are written as
        escapes (\n, \x1b), so that nothing in it can start a line of its own. */
    void systemLog (const std::string& text);

    /** Writes "Vantor connection error: " followed by the description. */
    void connectionError (const std::string& description);

    /** Text that came from a peer, made fit for a log line or a failure sent back: escaped as
        systemLog does, and cut to peerTextLimitBytes with a mark that says so. */
    std::string peerText (std::string_view text);

    /** Lets a test see every line written; pass nullptr to stop. The observer runs on the
        writing thread and must not write to this log itself. */
    void setObserver (std::function<void (const std::string&)> observer);
}
