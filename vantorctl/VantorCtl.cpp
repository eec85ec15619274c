// vantorctl's entry point: parses the arguments with the command table and runs the command chosen.
#include "VantorCtl.h"

#include "VantorCtlCommand.h"
#include "VantorCtlPlugins.h"

#include <csignal>
#include <iostream>

#include <signal.h>

namespace VantorCtl
{
namespace
{
    using Names = VantorHostEngineXPC::Names;

    std::atomic<bool> interruptRequested { false };
    // Off in the shell, where Ctrl-C stops a line (or drops one typed) and the shell goes on.
    std::atomic<bool> secondInterruptEnds { true };

    extern "C" void onInterrupt (int)
    {
        interruptRequested.store (true);
        // A second Ctrl-C does not wait for the orderly end.
        if (secondInterruptEnds.load())
            std::signal (SIGINT, SIG_DFL);
    }
}

//==============================================================================
int Context::run (const Command& command)
{
    if (firstCommand == nullptr)
        firstCommand = &command;

    if (command.run == nullptr)
    {
        out.usageError ("unknown command: " + command.name);
        return usage;
    }

    return command.run (*this);
}

int Context::connectIfNeeded()
{
    if (session != nullptr)
        return success;

    Session::Options options;
    options.socketPath = invocation.socket;
    options.executable = invocation.extension;
    options.logPath = invocation.extensionLog;
    options.timeout = std::chrono::milliseconds ((long long) (invocation.timeoutSeconds * 1000));
    // Long-running commands outlive a crashing plug-in: their extension is restarted.
    options.recover = invocation.socket.empty() && ! invocation.noRecover && firstCommand != nullptr && firstCommand->recovers;
    options.pingTimeout = std::chrono::milliseconds ((long long) (invocation.pingTimeoutSeconds * 1000));
    options.stateInterval = std::chrono::milliseconds ((long long) (invocation.stateIntervalSeconds * 1000));
    options.genericEditor = ! invocation.noGenericEditor;
    // The work in hand stops, and the program fails with why.
    options.onGaveUp = [this] (const std::string& why)
    {
        {
            const std::lock_guard l (gaveUpLock);
            gaveUpWhy = why;
        }
        interruptRequested.store (true);
    };

    auto connected = Session::open (options, out);

    if (connected.session == nullptr)
    {
        out.error ("connect", connected.error);
        return failure;
    }

    session = std::move (connected.session);

    // Watching a running extension asks for nothing before it subscribes: the host
    // application that drives it keeps its notifications.
    const bool onlyListens = firstCommand != nullptr && firstCommand->onlyListens && ! invocation.socket.empty();

    if (! invocation.noBoot && ! onlyListens)
    {
        const auto booted = session->host().boot();
        if (! booted.ok())
            return requestFailed (Names::boot, booted.error);
    }

    return success;
}

//==============================================================================
int main (const std::vector<std::string>& arguments)
{
    if (arguments.size() > 1 && arguments[1] == VantorCtlPlugins::childArgument)
        return VantorCtlPlugins::childMain (arguments);

    Invocation invocation;
    CommandLine commandLine (invocation, "vantorctl");
    auto& app = commandLine.app;
    const std::vector<std::string> words (arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());

    CLI::App* within = nullptr;
    if (const auto unknown = commandLine.unknownCommand (words, within); ! unknown.empty())
    {
        std::cerr << "vantorctl: " << unknown << "\n\n" << within->help() << std::flush;
        return usage;
    }

    try
    {
        commandLine.parse (words);
    }
    catch (const CLI::CallForHelp& e)
    {
        return app.exit (e);
    }
    catch (const CLI::CallForAllHelp& e)
    {
        return app.exit (e);
    }
    catch (const CLI::ParseError& e)
    {
        // Wrong usage: the error, then the help of the command that was being used.
        CLI::App* used = &app;
        for (const auto& word : arguments)
            for (auto* sub : used->get_subcommands ([] (CLI::App*) { return true; }))
                if (sub->get_name() == word)
                {
                    used = sub;
                    break;
                }

        std::cerr << "vantorctl: " << e.what() << "\n\n" << used->help() << std::flush;
        return usage;
    }

    const auto* command = commandLine.chosen();
    if (command == nullptr)
    {
        std::cerr << app.help() << std::flush;
        return usage;
    }

    std::signal (SIGINT, onInterrupt);
    std::signal (SIGPIPE, SIG_IGN);

    Output out (invocation.json);
    Context context (invocation, out, interruptRequested, secondInterruptEnds);
    const auto code = context.run (*command);

    if (const auto why = context.gaveUp())
    {
        out.error (command->name, *why);
        return failure;
    }

    return code;
}
}
