#include "VantorCtlSession.h"

#include <unistd.h>

#include <iostream>

using json = nlohmann::json;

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
    if (progressShown)
    {
        std::cerr << "\n";
        progressShown = false;
    }

    if (jsonLines)
    {
        json line = { { "reply", name } };
        line.update (fields);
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
        std::cerr << "\r" << text << "\033[K" << std::flush;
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
    out.notification (Names::loadCompleted,
                      { { "name", name.has_value() ? json (*name) : json (nullptr) },
                        { "editorWidth", editorWidth }, { "editorHeight", editorHeight }, { "resizable", resizable },
                        { "minWidth", minWidth }, { "minHeight", minHeight }, { "maxWidth", maxWidth }, { "maxHeight", maxHeight },
                        { "error", error.has_value() ? json (*error) : json (nullptr) } },
                      {});

    const std::lock_guard l (lock);
    lastLoad = { std::move (name), std::move (error), editorWidth, editorHeight, resizable };
    ++loads;
    changed.notify_all();
}

void VantorCtlNotifications::editorSizeChangedWithWidth (double width, double height)
{
    out.notification (Names::editorSizeChanged, { { "width", width }, { "height", height } }, {});
}

void VantorCtlNotifications::deviceListChanged()
{
    out.notification (Names::deviceListChanged, json::object(), "the audio device list changed");
}

std::uint64_t VantorCtlNotifications::loadsSeen()
{
    const std::lock_guard l (lock);
    return loads;
}

std::optional<VantorCtlNotifications::LoadResult> VantorCtlNotifications::waitForLoadAfter (std::uint64_t seen, std::chrono::milliseconds timeout)
{
    std::unique_lock l (lock);
    if (! changed.wait_for (l, timeout, [&] { return loads > seen; }))
        return std::nullopt;
    return lastLoad;
}

//==============================================================================
Session::OpenResult Session::open (const Options& options, Output& out)
{
    std::unique_ptr<Session> session (new Session());
    session->waitLimit = options.timeout;
    session->notes = std::make_shared<VantorCtlNotifications> (out);

    VantorHostClient::Options clientOptions;
    clientOptions.blockingTimeout = options.timeout;

    auto onLost = [&out] (const std::string& what)
    {
        out.notification ("connectionLost", { { "what", what } }, {});
        if (! out.isJson())
            out.note ("the connection to the extension was lost: " + what);
    };

    if (options.socketPath.empty())
    {
        VantorExtensionProcess::Options launch;
        launch.executable = options.executable;
        launch.logPath = options.logPath;
        auto launched = VantorExtensionProcess::launch (launch);

        if (launched.process == nullptr)
            return { nullptr, "cannot start the extension: " + launched.error };

        session->process = std::move (launched.process);
        auto connected = session->process->connect (session->notes, onLost, clientOptions);

        if (connected.client == nullptr)
            return { nullptr, "cannot connect to the extension: " + connected.error };

        session->hostClient = std::move (connected.client);
    }
    else
    {
        clientOptions.onConnectionLost = [onLost] { onLost ("the extension ended or closed the connection"); };
        auto connected = VantorHostClient::connect (options.socketPath, session->notes, clientOptions);

        if (connected.client == nullptr)
            return { nullptr, "cannot connect to " + options.socketPath + ": " + connected.error };

        session->hostClient = std::move (connected.client);
    }

    return { std::move (session), {} };
}

Session::~Session()
{
    if (hostClient != nullptr)
        hostClient->disconnect();

    hostClient.reset();

    if (process != nullptr)
        process->terminate();
}
