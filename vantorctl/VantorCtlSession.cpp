/*
 * Prints results, errors and progress as text or JSON lines, keeps what the extension reports for
 * the commands that wait, and opens the connection that feeds both. Loads and editor sizes are
 * printed first, then stored under a separate lock, with a counter raised and the waiters woken.
 * The waits compare that counter with a count the caller read earlier, so it has to be read before
 * the request is sent for an answer in between to count. Session::open ties the host's callbacks
 * to the Output and the shared notifications object before it starts or attaches to an extension.
 */
#include "VantorCtlSession.h"
#include <utility>

#include <unistd.h>

#include <iostream>

namespace VantorCtl
{
using json = nlohmann::json;

// Each CR or LF becomes one space, so "a\r\nb" gets two, and a message with line breaks still
// takes a single line of output.
std::string Output::oneLine (std::string text)
{
    for (auto& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

void Output::reply (const std::string& name, json fields, const std::string& text)
{
    const std::lock_guard l (lock);
    // A progress line has no newline yet; it is ended first, or the result would be written onto
    // it on a terminal.
    if (progressShown)
    {
        std::cerr << "\n";
        progressShown = false;
    }

    if (jsonLines)
    {
        json line = { { "reply", name } };
        line.update (fields);
        // Text that is not valid UTF-8 gets replacement characters; by default dump would throw on
        // it. The endl flushes, so a program reading a pipe gets each object at once.
        std::cout << line.dump (-1, ' ', false, json::error_handler_t::replace) << std::endl;
    }
    else if (! text.empty())
    {
        std::cout << text << std::endl;
    }
}

void Output::notification (const std::string& name, json fields, const std::string& text)
{
    const std::lock_guard l (lock);

    if (jsonLines)
    {
        json line = { { "notification", name } };
        line.update (fields);
        std::cout << line.dump (-1, ' ', false, json::error_handler_t::replace) << std::endl;
    }
    else if (! text.empty())
    {
        std::cout << text << std::endl;
    }
}

void Output::error (const std::string& name, const std::string& text)
{
    const std::lock_guard l (lock);
    if (progressShown)
    {
        std::cerr << "\n";
        progressShown = false;
    }

    if (jsonLines)
        std::cout << json { { "reply", name }, { "error", oneLine (text) } }.dump (-1, ' ', false, json::error_handler_t::replace) << std::endl;
    else
        std::cerr << "vantorctl: " << oneLine (text) << std::endl;
}

// Plain text on standard error in JSON mode too, which keeps it apart from the objects on standard
// output.
void Output::usageError (const std::string& text)
{
    const std::lock_guard l (lock);
    std::cerr << "vantorctl: " << oneLine (text) << std::endl;
}

void Output::note (const std::string& text)
{
    const std::lock_guard l (lock);
    if (progressShown)
    {
        std::cerr << "\n";
        progressShown = false;
    }
    std::cerr << "vantorctl: " << oneLine (text) << std::endl;
}

void Output::progress (const std::string& name, json fields, const std::string& text)
{
    const std::lock_guard l (lock);

    if (jsonLines)
    {
        json line = { { "progress", name } };
        line.update (fields);
        std::cerr << line.dump (-1, ' ', false, json::error_handler_t::replace) << std::endl;
    }
    else if (isatty (STDERR_FILENO))
    {
        // The carriage return goes back to the start of the line and the escape sequence erases
        // the rest, so a shorter text leaves no tail of a longer one. Without a newline it needs
        // the explicit flush.
        std::cerr << "\r" << text << "\033[K" << std::flush;
        // Set for a terminal alone: JSON and redirected progress lines are already complete and
        // need no closing newline.
        progressShown = true;
    }
    else
    {
        std::cerr << text << std::endl;
    }
}

void Output::endProgress()
{
    const std::lock_guard l (lock);
    if (progressShown)
        std::cerr << "\n";
    progressShown = false;
}

//==============================================================================
void VantorCtlNotifications::engineBooted()
{
    out.notification (Names::engineBooted, json::object(), {});
}

void VantorCtlNotifications::loadCompletedWithName (std::optional<std::string> name, double editorWidth, double editorHeight, bool resizable,
                                                    double minWidth, double minHeight, double maxWidth, double maxHeight,
                                                    std::optional<std::string> error)
{
    // Printed before the lock is taken, so this lock and Output's are not held together, and the
    // notification is out before a waiting command wakes and prints its reply.
    out.notification (Names::loadCompleted,
                      { { "name", name.has_value() ? json (*name) : json (nullptr) },
                        { "editorWidth", editorWidth }, { "editorHeight", editorHeight }, { "resizable", resizable },
                        { "minWidth", minWidth }, { "minHeight", minHeight }, { "maxWidth", maxWidth }, { "maxHeight", maxHeight },
                        { "error", error.has_value() ? json (*error) : json (nullptr) } },
                      {});

    const std::lock_guard l (lock);
    // name and error are moved from here on, which is why the next line asks lastLoad.error
    // instead. A failed load leaves the size at 0 x 0.
    lastLoad = { std::move (name), std::move (error), editorWidth, editorHeight, resizable };
    lastSize = lastLoad.error.has_value() ? std::pair { 0.0, 0.0 } : std::pair { editorWidth, editorHeight };
    ++loads;
    // All waiters are woken, because loads, sizes, losses and parameter changes share one
    // condition variable and each wait checks its own condition.
    changed.notify_all();
}

void VantorCtlNotifications::editorSizeChangedWithWidth (double width, double height)
{
    out.notification (Names::editorSizeChanged, { { "width", width }, { "height", height } }, {});

    const std::lock_guard l (lock);
    lastSize = { width, height };
    ++sizes;
    changed.notify_all();
}

std::pair<double, double> VantorCtlNotifications::editorSize()
{
    const std::lock_guard l (lock);
    return lastSize;
}

// Clears the size but not the counter, so counts that callers already hold stay comparable.
void VantorCtlNotifications::forgetEditor()
{
    const std::lock_guard l (lock);
    lastSize = {};
}

std::uint64_t VantorCtlNotifications::sizesSeen()
{
    const std::lock_guard l (lock);
    return sizes;
}

std::optional<std::pair<double, double>> VantorCtlNotifications::waitForSizeAfter (std::uint64_t seen, std::chrono::milliseconds timeout,
                                                                                    std::chrono::milliseconds quiet)
{
    std::unique_lock l (lock);
    // The time-out covers the first notification alone; after it, each further one restarts the
    // quiet period. With seen = 3 and quiet = 100 ms, notifications 4 and 5 coming 20 ms apart
    // give the size of 5, about 100 ms after it came.
    if (! changed.wait_for (l, timeout, [&] { return sizes > seen; }))
        return std::nullopt;

    // A plug-in may answer the host's size with one of its own.
    for (auto count = sizes; changed.wait_for (l, quiet, [&] { return sizes > count; }); count = sizes) {}
    return lastSize;
}

void VantorCtlNotifications::deviceListChanged()
{
    out.notification (Names::deviceListChanged, json::object(), "the audio device list changed");
}

void VantorCtlNotifications::pluginParameterChangedAtIndex (std::int64_t index, double value)
{
    const std::lock_guard l (lock);
    // A watcher that falls behind keeps the latest value of each parameter.
    for (auto& change : parameterChanges)
        if (change.index == index)
        {
            // No wake-up is needed: the list was already not empty, and adding this entry woke the
            // waiters. Changes (3, 0.1), (5, 0.7), (3, 0.4) leave (3, 0.4), (5, 0.7), in the order
            // of first change.
            change.value = value;
            return;
        }
    parameterChanges.push_back ({ index, value });
    changed.notify_all();
}

std::vector<VantorCtlNotifications::ParameterChange> VantorCtlNotifications::takeParameterChanges (std::chrono::milliseconds timeout)
{
    std::unique_lock l (lock);
    // The result is not needed: after a time-out the list is empty, and so is what is returned.
    changed.wait_for (l, timeout, [&] { return ! parameterChanges.empty(); });
    // Taken and emptied under the same lock, so no change is lost or handed out twice.
    return std::exchange (parameterChanges, {});
}

std::uint64_t VantorCtlNotifications::loadsSeen()
{
    const std::lock_guard l (lock);
    return loads;
}

std::optional<VantorCtlNotifications::LoadResult> VantorCtlNotifications::waitForLoadAfter (std::uint64_t seen, std::chrono::milliseconds timeout,
                                                                                          std::optional<std::uint64_t> lossesSeen)
{
    std::unique_lock l (lock);
    // Without lossesSeen a loss does not end the wait, which then runs until a load or the
    // time-out.
    const auto lostSince = [&] { return lossesSeen.has_value() && losses > *lossesSeen; };
    if (! changed.wait_for (l, timeout, [&] { return loads > seen || lostSince(); }))
        return std::nullopt;

    // A load result wins when a loss was counted as well.
    if (loads > seen)
        return lastLoad;

    LoadResult lostLoad;
    lostLoad.error = lastLoss;
    lostLoad.extensionLost = true;
    return lostLoad;
}

void VantorCtlNotifications::extensionLost (const std::string& cause)
{
    const std::lock_guard l (lock);
    // Stored with the count under one lock, so a waiter that sees the new count also sees its
    // cause.
    lastLoss = cause;
    ++losses;
    changed.notify_all();
}

std::uint64_t VantorCtlNotifications::lossesSeen()
{
    const std::lock_guard l (lock);
    return losses;
}

//==============================================================================
Session::OpenResult Session::open (const Options& options, Output& out)
{
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<Session> session (new Session());
    session->waitLimit = options.timeout;
    session->notes = std::make_shared<VantorCtlNotifications> (out);

    VantorHostSession::Options hostOptions;
    hostOptions.notifications = session->notes;
    hostOptions.client.blockingTimeout = options.timeout;
    hostOptions.loadTimeout = options.timeout;
    hostOptions.recover = options.recover;
    hostOptions.pingTimeout = options.pingTimeout;
    hostOptions.stateInterval = options.stateInterval;
    hostOptions.launch.executable = options.executable;
    hostOptions.launch.logPath = options.logPath;
    if (options.genericEditor)
        hostOptions.launch.arguments.push_back ("--generic-editor");

    // The callbacks keep a reference to out, so the Output has to outlive the session.
    hostOptions.onConnectionLost = [&out] (const std::string& what)
    {
        if (out.isJson())
            out.notification ("connectionLost", { { "what", what } }, {});
        else
            out.note ("the connection to the extension was lost: " + what);
    };

    // notes is held by shared pointer and recover by value, so the callback does not depend on
    // options, which may be gone once open has returned.
    hostOptions.onExtensionLost = [&out, notes = session->notes, recover = options.recover] (const std::string& cause)
    {
        // Comes before the test of recover, so a command waiting for a load ends with or without a
        // restart.
        notes->extensionLost (cause);

        // Without a restart, the lost connection is told below.
        if (! recover)
            return;

        // Told now; the recovery is told when it is done (none when the program ends first).
        if (out.isJson())
            out.notification ("extensionLost", { { "cause", cause } }, {});
        else
            out.note (cause);
    };

    // limit is copied here, while hostOptions is still intact; it is moved away below.
    hostOptions.onRecovery = [&out, onGaveUp = options.onGaveUp, limit = hostOptions.quickCrashLimit] (const VantorRecoveryReport& r)
    {
        json fields { { "cause", r.cause }, { "hung", r.hung }, { "recoverySeconds", r.recoverySeconds },
                      { "plugin", r.pluginPath }, { "pluginRestored", r.pluginRestored }, { "pluginFailing", r.pluginFailing },
                      { "stateAgeSeconds", r.stateAgeSeconds.has_value() ? json (*r.stateAgeSeconds) : json (nullptr) },
                      { "error", r.error.empty() ? json (nullptr) : json (r.error) } };
        if (r.exit.has_value())
        {
            // When the exit is known, one of the two is null: an exit with code 1 gives
            // "exitCode": 1 and "signal": null. When it is not known, both keys are left out.
            fields["signal"] = r.exit->signalled ? json (r.exit->signal) : json (nullptr);
            fields["exitCode"] = r.exit->signalled ? json (nullptr) : json (r.exit->code);
        }

        if (out.isJson())
            out.notification ("sessionRecovered", fields, {});
        else
            out.note ("recovered: " + r.describe());

        // Runs after the report is printed. The callback is optional, and calling an empty
        // std::function would throw.
        if (r.pluginFailing && onGaveUp)
            onGaveUp ("gave up: " + r.pluginPath + " crashed the extension " + std::to_string (limit)
                      + " times in a row, each soon after it was loaded (last: " + r.cause + ")");
    };

    // Just one branch is evaluated, so hostOptions is moved once.
    auto started = options.socketPath.empty() ? VantorHostSession::start (std::move (hostOptions))
                                              : VantorHostSession::attach (options.socketPath, std::move (hostOptions));
    // The half-built session is destroyed on return, and the caller gets a null session with the
    // reason. host() dereferences hostSession, so it relies on no session being handed out without
    // one.
    if (started.session == nullptr)
        return { nullptr, started.error };

    session->hostSession = std::move (started.session);
    return { std::move (session), {} };
}
} // namespace VantorCtl
