// vantor-host-extension: the process a host application starts. It listens on a Unix socket,
// shows the scene (in its own window, inside the host application's X11 window, or not at all
// without a display) and runs until SIGTERM or SIGINT.

#include "VantorEngineBootstrap.h"
#include "VantorJuceRuntime.h"
#include "VantorHostExtension.h"
#include "VantorHostServer.h"
#include "VantorSceneWindow.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <chrono>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <variant>

#include <CLI/CLI.hpp>

namespace
{
    struct Options
    {
        std::string socketPath;
        std::uintptr_t embedWindow = 0;
        bool genericEditor = false;
    };

    /** The options, or the exit code to end with (0 after --help, 2 for wrong usage), having
        written the help or the error. */
    std::variant<Options, int> parse (int argc, char** argv)
    {
        CLI::App app { "Hosts one audio plug-in for a host application, which connects to the socket.",
                       "vantor-host-extension" };
        app.footer ("Ends cleanly on SIGTERM or SIGINT. Without a display everything but the scene works.");

        Options options;
        options.socketPath = VantorListener::defaultSocketPath();
        app.add_option ("--socket", options.socketPath,
                        "the Unix socket to listen on (default: $XDG_RUNTIME_DIR/vantor-host/extension.sock, "
                        "or /tmp/vantor-host-<uid>/extension.sock without XDG_RUNTIME_DIR)")
            ->option_text ("PATH")
            ->check ([] (const std::string& path) { return path.empty() ? std::string ("--socket needs a path") : std::string(); });

        std::string window;
        app.add_option ("--embed-window", window,
                        "show the scene inside this X11 window (decimal or 0x hex) instead of a window of its own")
            ->option_text ("XID")
            ->check ([&options] (const std::string& value)
            {
                char* end = nullptr;
                errno = 0;
                const auto xid = std::strtoull (value.c_str(), &end, 0);

                if (value.empty() || *end != '\0' || errno != 0 || xid == 0)
                    return "--embed-window needs an X11 window id, not \"" + value + "\"";

                options.embedWindow = static_cast<std::uintptr_t> (xid);
                return std::string();
            });

        app.add_flag ("--generic-editor", options.genericEditor,
                      "give a plug-in with parameters and no editor of its own a plain editor of sliders, "
                      "toggles and menus (counts as its editor)");

        try
        {
            app.parse (argc, argv);
            return options;
        }
        catch (const CLI::CallForHelp&)
        {
            std::cout << app.help();
            return 0;
        }
        catch (const CLI::ParseError& e)
        {
            std::string error = e.what();

            if (dynamic_cast<const CLI::ExtrasError*> (&e) != nullptr)
                error = "unknown option \"" + app.remaining().front() + "\"";
            else if (dynamic_cast<const CLI::ArgumentMismatch*> (&e) != nullptr)
                error = error.substr (0, error.find (':')) + " needs a value";
            else if (dynamic_cast<const CLI::ValidationError*> (&e) != nullptr && error.find (": ") != std::string::npos)
                error = error.substr (error.find (": ") + 2);   // our own text, which names the option

            std::cerr << "vantor-host-extension: " << error << "\n\n" << app.help();
            return 2;
        }
    }
}

int main (int argc, char** argv)
{
    const auto parsed = parse (argc, argv);

    if (const auto* exitCode = std::get_if<int> (&parsed))
        return *exitCode;

    const auto* options = &std::get<Options> (parsed);

    // Every thread inherits the mask, so only the waiter below ever sees these signals.
    sigset_t endSignals;
    sigemptyset (&endSignals);
    sigaddset (&endSignals, SIGTERM);
    sigaddset (&endSignals, SIGINT);
    pthread_sigmask (SIG_BLOCK, &endSignals, nullptr);
    static constexpr int endTimeoutSeconds = 20;

    VantorJuceRuntime::start();

    // Not JUCE's stopDispatchLoop: after it the message loop never runs again, and the orderly
    // end below still needs it (queued units, the facade's wait for a load in flight).
    std::atomic<bool> endRequested { false };
    std::thread signalWaiter ([endSignals, &endRequested]
    {
        pthread_setname_np (pthread_self(), "vantor-signals");
        int received = 0;
        sigwait (&endSignals, &received);

        // The orderly end is bounded: a plug-in thread that will not stop (or that the
        // framework had to cancel inside the allocator) must not keep an orphaned extension
        // alive, spinning, after its host application has gone. Made before anything is
        // stopped, and it allocates nothing once it sleeps.
        std::thread ([]
        {
            std::this_thread::sleep_for (std::chrono::seconds (endTimeoutSeconds));
            static const char message[] = "vantor-host-extension: the orderly end took too long; ending now\n";
            [[maybe_unused]] const auto written = write (STDERR_FILENO, message, sizeof (message) - 1);
            _exit (1);
        }).detach();

        endRequested = true;
        juce::MessageManager::callAsync ([] {}); // wakes the loop
    });

    auto configuration = VantorHostExtension::makeConfiguration();
    configuration.scene->engine->showsGenericEditors = options->genericEditor;
    std::unique_ptr<VantorSceneWindow> window;

    if (VantorSceneWindow::displayAvailable())
        window = std::make_unique<VantorSceneWindow> (configuration.makeContent(), options->embedWindow);
    else
    {
        // Plug-in editors need the X server as much as the scene does.
        configuration.scene->engine->showsEditors = false;
        std::cerr << "vantor-host-extension: no display; the scene \"" << VantorHostScene::identifier << "\" is not shown" << std::endl;
    }

    auto listening = VantorListener::listen (options->socketPath, configuration.connectionHandler);
    int status = 0;

    if (listening.listener == nullptr)
    {
        std::cerr << "vantor-host-extension: cannot listen on " << options->socketPath << ": " << listening.error << std::endl;
        status = 1;
        pthread_kill (signalWaiter.native_handle(), SIGTERM);
    }
    else
    {
        std::cerr << "vantor-host-extension: listening on " << listening.listener->getSocketPath() << std::endl;
        // Blocks until something arrives; JUCE's runDispatchLoopUntil polls with 1 ms sleeps,
        // which put a millisecond into every request's round trip.
        VantorEngineBootstrap::takeOverMessageLoop();

        while (! endRequested)
            VantorEngineBootstrap::runMessageRound();
    }

    signalWaiter.join();

    // Orderly end: requests still waiting for the main thread are dropped, not run (a flood
    // would otherwise hold the end for as long as it takes to run them all); no new
    // connections; every delivery thread finished; then the engine is released here on the
    // main thread (its facade unloads the plug-in), then the framework.
    if (const auto dropped = VantorHostServer::mainThreadQueue().close(); dropped > 0)
        std::cerr << "vantor-host-extension: ending; " << dropped << " queued request(s) dropped" << std::endl;
    listening.listener.reset();
    VantorHostExtension::endAllConnections();

    // Let what the framework still has queued run, then stop the facade, which supersedes a
    // load in flight and waits for it (at most 5 s), so that nothing of the engine outlives
    // this function.
    bool drained = false;
    juce::MessageManager::callAsync ([&drained] { drained = true; });

    while (! drained)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

    if (auto host = configuration.scene->engine->host())
        host->shutdown();

    VantorEngineBootstrap::releasePluginsLeft();

    window.reset();
    configuration.scene->engine->client = nullptr;
    configuration.scene->connection = nullptr;
    configuration = {};

    while (VantorJuceRuntime::startCount() > 0)
        VantorJuceRuntime::stop();

    return status;
}
