#pragma once

#include "VantorCtl.h"
#include "VantorCtlSession.h"
#include "VantorCtlStream.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/** vantorctl's commands: the table that declares each one once (its name, help, arguments and
    what runs it), the parser made from that table, and the context a command runs in (the
    program's one connection to the extension). Used on the main thread only, but for the
    interrupt flags and what the session reports when it gives up. */
namespace VantorCtl
{
    /** What the parser fills in; one per parsed line. */
    struct Invocation
    {
        // Global options
        std::string socket, extension, extensionLog;
        bool json = false, noBoot = false, noRecover = false, noGenericEditor = false;
        double timeoutSeconds = 60, pingTimeoutSeconds = 5, stateIntervalSeconds = 10;

        // Arguments of the subcommands
        std::string text, file, onOff, pair, inputDevice, record, parameter, value, refusedTo;
        std::vector<std::string> words;
        double width = 0, height = 0, rate = 0, seconds = 0;
        bool watch = false;
        int block = maxStreamBlock;
    };

    class Context;

    /** One entry of the command table. */
    struct Command
    {
        std::string name {}, help {}, footer {};
        /** Adds the command's arguments and options to its parser, bound to the invocation. */
        std::function<void (CLI::App&, Invocation&)> arguments {};
        /** What runs it; none for a group (state), whose subcommands run. */
        int (*run) (Context&) = nullptr;
        std::vector<Command> subcommands {};
        /** False for run and shell, which cannot be lines of a script. */
        bool inScripts = true;
        /** Started first, it restarts a crashed or hung extension (unless --no-recover). */
        bool recovers = false;
        /** Started first on a running extension (--socket), it asks for nothing, not even a boot. */
        bool onlyListens = false;
    };

    /** Every command, in the order the help lists them. */
    const std::vector<Command>& commandTable();

    /** The parser of the program's arguments or of one script line, made from the table. */
    class CommandLine
    {
    public:
        /** The parser writes into invocation, which must outlive it. */
        explicit CommandLine (Invocation& invocation, const std::string& programName = {});

        /** Parses words as typed (a gain's "-6dB" included); throws CLI11's errors. */
        void parse (const std::vector<std::string>& words);

        /** "unknown command 'lod'; did you mean 'load'?" when the word that should name a
            command names none ("state sav" for a nested one); empty when the words name one,
            or none. within: the parser of the last command named. */
        std::string unknownCommand (const std::vector<std::string>& words, CLI::App*& within);

        /** After a parse: the command chosen (the leaf, for state) and its parser; none when
            the words named none. */
        CLI::App* chosenParser();
        const Command* chosen();

        CLI::App app;

    private:
        void add (CLI::App& parent, const Command&, Invocation&);

        std::vector<std::pair<const CLI::App*, const Command*>> commandsByParser;
    };

    /** One run of the program: its options, its output and the one connection every command
        of a script shares. */
    class Context
    {
    public:
        Context (Invocation& inv, Output& output, std::atomic<bool>& interrupt, std::atomic<bool>& secondInterruptEndsProgram)
            : invocation (inv), out (output), interruptRequested (interrupt), secondInterruptEnds (secondInterruptEndsProgram) {}

        /** Runs a command; the first one run decides how the connection is made. */
        int run (const Command&);

        /** Connects (starting an extension unless --socket) and boots, once. */
        int connectIfNeeded();

        int requestFailed (const char* name, const std::string& error)
        {
            out.error (name, error);
            return failure;
        }

        template <typename T>
        bool check (const char* name, const VantorHostClient::Outcome<T>& outcome, int& code)
        {
            if (outcome.ok())
                return true;

            code = requestFailed (name, outcome.error);
            return false;
        }

        /** Connects if needed and sends one request, which send makes of the host session: the
            reply's value, or none once the failure has been printed, its exit code in code. */
        template <typename Send>
        auto request (const char* name, Send&& send, int& code) -> decltype (send (std::declval<VantorHostSession&>()).value)
        {
            if (code = connectIfNeeded(); code != success)
                return std::nullopt;

            auto outcome = send (session->host());
            if (! check (name, outcome, code))
                return std::nullopt;

            return std::move (outcome.value);
        }

        /** Why the session gave up, once it has. Any thread. */
        std::optional<std::string> gaveUp()
        {
            const std::lock_guard l (gaveUpLock);
            return gaveUpWhy;
        }

        /** The arguments of the line that runs (a script swaps each line's in). */
        Invocation& invocation;
        Output& out;
        std::unique_ptr<Session> session;
        /** Set by Ctrl-C (the signal handler), or when the session gives up. */
        std::atomic<bool>& interruptRequested;
        /** Whether a second Ctrl-C ends the program at once (not in the shell). */
        std::atomic<bool>& secondInterruptEnds;
        bool insideScript = false;

    private:
        const Command* firstCommand = nullptr;
        std::mutex gaveUpLock;
        std::optional<std::string> gaveUpWhy;
    };

    /** What runs each command of the table, by group and file. */
    namespace Commands
    {
        // The engine, its devices and its output (VantorCtlEngineCommands.cpp)
        int boot (Context&);
        int devices (Context&);
        int outputDevice (Context&);
        int inputDevice (Context&);
        int outputPair (Context&);
        int inputPair (Context&);
        int gain (Context&);
        int mute (Context&);
        int monitoring (Context&);
        int midiInputs (Context&);
        int stats (Context&);

        // The plug-in, its parameters, presets and state (VantorCtlPluginCommands.cpp)
        int load (Context&);
        int unload (Context&);
        int parameters (Context&);
        int setParameter (Context&);
        int presets (Context&);
        int loadPreset (Context&);
        int watch (Context&);
        int stateSave (Context&);
        int stateApply (Context&);
        int plugins (Context&);

        // Audio through the extension (VantorCtlAudioCommands.cpp)
        int stream (Context&);
        int live (Context&);

        // The extension's window and the plug-in's editor (VantorCtlEditorCommands.cpp)
        int resize (Context&);
        int screenshot (Context&);

        // Scripts and the shell (VantorCtlScriptCommands.cpp)
        int runScript (Context&);
        int shell (Context&);
        int sleep (Context&);
    }
}
