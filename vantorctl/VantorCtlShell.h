#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

/** The interactive loop of `vantorctl shell`: one command per line until end of input or
    "exit" / "quit".

    On a terminal the lines are edited with GNU readline (history, kept between sessions in
    $XDG_STATE_HOME/vantorctl/history, by default ~/.local/state/vantorctl/history; completion
    of command names and files) after the prompt "vantorctl> " on standard error; Ctrl-C at the
    prompt drops the line typed so far. From a pipe or a file the lines are read as they come,
    without a prompt; Ctrl-C while waiting for one ends the shell.

    A line's failure does not end the loop. Ctrl-C while a line runs reaches that line's
    command (through the interrupt flag, which the loop clears again afterwards).
*/
namespace VantorCtlShell
{
    struct Options
    {
        /** Runs one line (already free of "help", which arrives as "--help" or "COMMAND --help");
            returns its exit code. */
        std::function<int (const std::string& line)> runLine;
        /** Set by the program's SIGINT handler. */
        std::atomic<bool>* interrupt = nullptr;
        /** Completed at the start of a line. */
        std::vector<std::string> commandNames;
    };

    /** Runs the loop; the exit code of the last line that failed (lines stopped by Ctrl-C
        aside), 0 when none did, or 130 when Ctrl-C ended input from a pipe. */
    int run (const Options&);
}
