// vantorctl's scripts (run) and shell: each line parsed with the command table and run on the
// one connection.
#include "VantorCtlCommand.h"

#include "VantorCtlShell.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

namespace VantorCtl
{
namespace
{
    /** Parses one line of a script or the shell and runs it on the context's connection, with
        the options the program was given. where: the line's place, before its errors. */
    int runLine (Context& ctx, const std::string& line, const std::string& where, const Invocation& globals)
    {
        std::string error;
        // A quoting or splitting failure comes back through error rather than as an exception, so
        // it has to be checked before words is used.
        auto words = splitLine (line, error);

        if (! error.empty())
        {
            ctx.out.usageError (where + error);
            return usage;
        }

        // A line without words counts as a success, so a script runs on past it.
        if (words.empty())
            return success;

        // The line is parsed into its own copy of the program's options: what one line sets does
        // not carry over to the next.
        Invocation lineInvocation = globals;
        CommandLine commandLine (lineInvocation);
        // Exactly one subcommand per line; none or two makes the parse throw.
        commandLine.app.require_subcommand (1, 1);

        CLI::App* within = nullptr;
        if (const auto unknown = commandLine.unknownCommand (words, within); ! unknown.empty())
        {
            ctx.out.usageError (where + unknown);
            return usage;
        }

        try
        {
            commandLine.parse (words);
        }
        catch (const CLI::CallForHelp&)
        {
            // Asking for help is not a failure, so a script goes on after printing it. Without a
            // chosen subcommand the help is that of the whole program.
            auto* asked = commandLine.chosenParser();
            std::cout << (asked != nullptr ? asked : &commandLine.app)->help() << std::flush;
            return success;
        }
        catch (const CLI::ParseError& e)
        {
            ctx.out.usageError (where + e.what());
            return usage;
        }

        // Checked after the parse, since only then is the command known, and before anything runs
        // on the connection.
        const auto* command = commandLine.chosen();
        if (command == nullptr || ! command->inScripts)
        {
            ctx.out.usageError (where + (command != nullptr ? command->name : std::string ("run")) + " cannot be used inside a script");
            return usage;
        }

        // Each line's arguments, on the one connection this context holds.
        std::swap (ctx.invocation, lineInvocation);
        // The command reads its arguments from ctx.invocation, so the line's are swapped in for
        // the call and the program's are put back after it.
        const auto code = ctx.run (*command);
        std::swap (ctx.invocation, lineInvocation);
        return code;
    }
}

//==============================================================================
int Commands::runScript (Context& ctx)
{
    // Set by both runScript and shell and not cleared by either, so neither can start within the
    // other.
    if (ctx.insideScript)
    {
        ctx.out.usageError ("run cannot be used inside a script");
        return usage;
    }

    std::ifstream file;
    const bool fromStdin = ctx.invocation.file.empty() || ctx.invocation.file == "-";
    if (! fromStdin)
    {
        file.open (ctx.invocation.file);
        if (! file)
            return ctx.requestFailed ("run", "cannot read " + ctx.invocation.file + ": " + std::strerror (errno));
    }

    // The cast gives both branches the type std::istream, so input refers to one of the two
    // streams; a stream cannot be copied.
    auto& input = fromStdin ? std::cin : static_cast<std::istream&> (file);
    const auto scriptName = fromStdin ? std::string ("standard input") : ctx.invocation.file;
    const auto globals = ctx.invocation;
    ctx.insideScript = true;

    std::string line;
    int lineNumber = 0;

    // The interrupt is looked at after the read, so a line that was read as it came is not run.
    while (std::getline (input, line) && ! ctx.interruptRequested.load())
    {
        ++lineNumber;
        const auto code = runLine (ctx, line, scriptName + ":" + std::to_string (lineNumber) + ": ", globals);

        if (code != success)
        {
            // The first failing line ends the script and its code becomes the script's. runLine
            // has already printed its usage errors with their place, and an interrupt is no error,
            // so neither gets this note.
            if (code != interrupted && code != usage)
                ctx.out.note (scriptName + ":" + std::to_string (lineNumber) + ": stopped at: " + line);
            return code;
        }
    }

    return ctx.interruptRequested.load() ? interrupted : success;
}

int Commands::shell (Context& ctx)
{
    if (ctx.insideScript)
    {
        ctx.out.usageError ("shell cannot be used inside a script");
        return usage;
    }

    ctx.insideScript = true;
    ctx.secondInterruptEnds = false;
    const auto globals = ctx.invocation;

    VantorCtlShell::Options options;
    options.interrupt = &ctx.interruptRequested;
    // Holds references to ctx and to the local globals, which is enough because the shell runs to
    // its end before this function returns. The empty place leaves errors without a prefix.
    options.runLine = [&ctx, &globals] (const std::string& line) { return runLine (ctx, line, {}, globals); };

    // The shell is given just the names that runLine would accept.
    for (const auto& command : commandTable())
        if (command.inScripts)
            options.commandNames.push_back (command.name);

    return VantorCtlShell::run (options);
}

// Sleeps in steps of 10 ms so that an interrupt is noticed within about one step. 1.5 seconds
// become 1500 ms, and a fraction of a millisecond is cut off. The steady clock keeps a change of
// the system time from stretching the wait.
int Commands::sleep (Context& ctx)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds ((long long) (ctx.invocation.seconds * 1000));
    while (std::chrono::steady_clock::now() < until && ! ctx.interruptRequested.load())
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    return ctx.interruptRequested.load() ? interrupted : success;
}
}
