#include "VantorCtlShell.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <readline/history.h>
#include <readline/readline.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

namespace VantorCtlShell
{
namespace
{
    constexpr int interruptedCode = 130;
    constexpr const char* prompt = "vantorctl> ";

    std::string trim (const std::string& s)
    {
        const auto begin = s.find_first_not_of (" \t\r");
        if (begin == std::string::npos)
            return {};
        return s.substr (begin, s.find_last_not_of (" \t\r") - begin + 1);
    }

    /** What a line asks of the loop itself. */
    enum class Builtin { none, leave };

    Builtin builtin (const std::string& line)
    {
        const auto t = trim (line);
        return t == "exit" || t == "quit" ? Builtin::leave : Builtin::none;
    }

    /** "help" and "help load" as the parser understands them. */
    std::string withHelp (const std::string& line)
    {
        const auto t = trim (line);
        if (t == "help" || t == "?")
            return "--help";
        if (t.rfind ("help ", 0) == 0 || t.rfind ("help\t", 0) == 0)
            return trim (t.substr (5)) + " --help";
        return line;
    }

    struct Loop
    {
        const Options& options;
        const bool onTerminal;
        int lastFailure = 0;

        bool interrupted() const { return options.interrupt != nullptr && options.interrupt->load(); }
        void clearInterrupt() const { if (options.interrupt != nullptr) options.interrupt->store (false); }

        /** Runs a line; false when it asks to leave. */
        bool runLine (const std::string& line)
        {
            if (builtin (line) == Builtin::leave)
                return false;

            clearInterrupt();
            const int code = options.runLine (withHelp (line));
            std::fflush (stdout);
            if (code != 0 && code != interruptedCode)
                lastFailure = code;
            // The terminal echoed ^C where the output stood; the prompt goes below it.
            if (onTerminal && interrupted())
                std::fputs ("\n", stderr);
            clearInterrupt();
            return true;
        }

        /** Waits until fd has input, up to 100 ms (the interrupt flag is looked at in
            between; the signal may reach another thread of the process). */
        static bool waitForInput (int fd)
        {
            pollfd p { fd, POLLIN, 0 };
            return poll (&p, 1, 100) > 0;
        }
    };

    //==============================================================================
    // Lines from a pipe or a file.
    int readPlainLines (Loop& loop)
    {
        std::string pending;
        char buffer[4096];

        for (;;)
        {
            for (auto nl = pending.find ('\n'); nl != std::string::npos; nl = pending.find ('\n'))
            {
                const auto line = pending.substr (0, nl);
                pending.erase (0, nl + 1);
                if (! loop.runLine (line))
                    return loop.lastFailure;
            }

            if (loop.interrupted())
                return interruptedCode;

            if (! Loop::waitForInput (STDIN_FILENO))
                continue;

            const auto got = read (STDIN_FILENO, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;

            if (got <= 0)
            {
                if (! trim (pending).empty())
                    loop.runLine (pending);
                return loop.lastFailure;
            }

            pending.append (buffer, (size_t) got);
        }
    }

    //==============================================================================
    // Lines typed on a terminal, edited by readline in its callback mode, so that the loop
    // can see Ctrl-C while readline waits for a key.
    std::optional<std::string> typedLine;
    bool typedEnd = false;
    const std::vector<std::string>* completionWords = nullptr;

    void onTypedLine (char* line)
    {
        if (line == nullptr)
            typedEnd = true;
        else
            typedLine = line;

        std::free (line);
        // Out of readline until the line has run: its output then owns the terminal.
        rl_callback_handler_remove();
    }

    char* nextCommandName (const char* text, int state)
    {
        static std::size_t index;
        if (state == 0)
            index = 0;

        const auto length = std::strlen (text);
        while (completionWords != nullptr && index < completionWords->size())
        {
            const auto& word = (*completionWords)[index++];
            if (word.compare (0, length, text) == 0)
                return strdup (word.c_str());
        }
        return nullptr;
    }

    char** complete (const char* text, int start, int)
    {
        // The first word is a command; the others are left to readline's file names.
        if (trim (std::string (rl_line_buffer, (size_t) start)).empty())
        {
            rl_attempted_completion_over = 1;
            return rl_completion_matches (text, nextCommandName);
        }
        return nullptr;
    }

    std::string historyFile()
    {
        namespace fs = std::filesystem;
        fs::path folder;
        if (const char* state = std::getenv ("XDG_STATE_HOME"); state != nullptr && *state == '/')
            folder = state;
        else if (const char* home = std::getenv ("HOME"); home != nullptr && *home != 0)
            folder = fs::path (home) / ".local" / "state";
        else
            return {};

        std::error_code ec;
        fs::create_directories (folder / "vantorctl", ec);
        return (folder / "vantorctl" / "history").string();
    }

    int readTypedLines (Loop& loop)
    {
        std::vector<std::string> words = loop.options.commandNames;
        for (const auto* extra : { "exit", "quit", "help" })
            words.push_back (extra);
        completionWords = &words;

        rl_readline_name = "vantorctl";
        rl_catch_signals = 0;          // SIGINT is the program's; the loop clears the line
        rl_outstream = stderr;         // the prompt is not part of the output
        rl_attempted_completion_function = complete;

        const auto history = historyFile();
        using_history();
        stifle_history (1000);
        // append_history only adds to a file that exists.
        if (! history.empty() && read_history (history.c_str()) != 0)
            write_history (history.c_str());

        typedEnd = false;
        int code = 0;

        for (;;)
        {
            typedLine.reset();
            loop.clearInterrupt();
            rl_callback_handler_install (prompt, onTypedLine);

            while (! typedLine.has_value() && ! typedEnd)
            {
                if (loop.interrupted())
                {
                    // Ctrl-C at the prompt: the line typed so far is dropped, a fresh prompt shown.
                    loop.clearInterrupt();
                    std::fputs ("^C", rl_outstream);
                    rl_replace_line ("", 0);
                    rl_crlf();
                    rl_on_new_line();
                    rl_redisplay();
                    continue;
                }

                if (Loop::waitForInput (STDIN_FILENO))
                    rl_callback_read_char();
            }

            if (typedEnd)
            {
                std::fputs ("\n", rl_outstream);
                code = loop.lastFailure;
                break;
            }

            const auto line = *typedLine;
            if (! trim (line).empty())
            {
                const auto* last = history_length > 0 ? history_get (history_base + history_length - 1) : nullptr;
                if (last == nullptr || line != last->line)
                {
                    add_history (line.c_str());
                    if (! history.empty())
                        append_history (1, history.c_str());
                }
            }

            if (! loop.runLine (line))
            {
                code = loop.lastFailure;
                break;
            }
        }

        rl_callback_handler_remove();
        if (! history.empty())
            history_truncate_file (history.c_str(), 1000);
        completionWords = nullptr;
        return code;
    }
}

int run (const Options& options)
{
    Loop loop { options, isatty (STDIN_FILENO) != 0 };
    if (loop.onTerminal)
        return readTypedLines (loop);
    return readPlainLines (loop);
}
}
