// vantorctl shell: lines from a pipe, and typed on a pseudo-terminal (prompt, history,
// Ctrl-C), against a real extension; and each command alike from the command line, a script
// and the shell.
#include "CtlProcess.h"
#include "ExtensionRig.h"

#include <gtest/gtest.h>

#include <pty.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace vantor::test;
namespace fs = std::filesystem;

namespace
{
    /** An extension of its own, booted, for vantorctl to reach with --socket. */
    struct BootedExtension
    {
        // The rig is told not to connect itself, so the vantorctl started below can be the one
        // that talks to the extension. The lambda just lets one option be changed inside the
        // initialiser.
        BootedExtension() : rig ([] { ExtensionRig::Options o; o.connect = false; return o; }())
        {
            // Leaves `ready` false and `socket` empty. Constructors cannot return a result, so
            // each test asserts `ready` before it uses the socket.
            if (! rig.ready())
                return;
            socket = rig.process->socketPath();
            Ctl boot ({ "--socket", socket, "boot" });
            ready = boot.wait() == 0;
        }

        // Declared first and so destroyed last: the process behind `socket` lives as long as this
        // struct does.
        ExtensionRig rig;
        std::string socket;
        bool ready = false;
    };

    // Counts matches that do not overlap, as the search goes on after the end of each one: "aa" is
    // found once in "aaa". `what` must not be empty, or the search would never move forward.
    int count (const std::string& text, const std::string& what)
    {
        int n = 0;
        for (auto at = text.find (what); at != std::string::npos; at = text.find (what, at + what.size()))
            ++n;
        return n;
    }

    /** vantorctl on a pseudo-terminal, as typed at. */
    class Terminal
    {
    public:
        // Takes the arguments by value because the program's path goes in front of them and execve
        // wants pointers to writable text. The vectors are filled before the fork, which leaves
        // the child nothing to do but execve.
        Terminal (std::vector<std::string> arguments, const std::vector<std::string>& environment)
        {
            arguments.insert (arguments.begin(), VANTORCTL_EXECUTABLE);
            // Holds pointers into the strings of `arguments`, as `envp` does into those of `env`.
            // Neither may change or go away before execve, and both need the closing null pointer.
            std::vector<char*> argv;
            for (auto& a : arguments)
                argv.push_back (a.data());
            argv.push_back (nullptr);
            auto env = VantorSpawn::environmentWith (environment);
            std::vector<char*> envp;
            for (auto& e : env)
                envp.push_back (e.data());
            envp.push_back (nullptr);

            winsize size {};
            size.ws_row = 40;
            size.ws_col = 200;
            // The child gets the new terminal as its standard input, output and error and as its
            // controlling terminal, while the test keeps the master end. Bytes written to `master`
            // are therefore keys pressed, and a Ctrl-C byte can become a SIGINT.
            pid = forkpty (&master, nullptr, nullptr, &size);
            if (pid == 0)
            {
                execve (argv[0], argv.data(), envp.data());
                // Reached just when execve fails. _exit skips the exit handlers and buffers copied
                // from the test process, and wait() then reports 127.
                _exit (127);
            }
        }

        ~Terminal()
        {
            // An exit code means that wait() has already reaped the child, and its number may
            // belong to another process by now. Otherwise the child is killed and waited for, so a
            // failed assertion leaves no process or zombie behind.
            if (pid > 0 && ! exitCode.has_value())
            {
                kill (pid, SIGKILL);
                waitpid (pid, nullptr, 0);
            }
            if (master >= 0)
                close (master);
        }

        // The result of the write is dropped: keys that did not arrive show up as a timeout in the
        // next waitFor.
        void type (const std::string& keys) { [[maybe_unused]] auto n = write (master, keys.data(), keys.size()); }

        /** Types keys once a prompt has appeared after `from`, as a person would; where that
            prompt ends, or npos. */
        std::size_t typeAtPrompt (const std::string& keys, std::size_t from)
        {
            const auto at = waitFor ("vantorctl> ", from);
            if (at != std::string::npos)
                type (keys);
            // One past the start of the prompt is enough for the next search to miss this prompt
            // and see whatever follows it. With the prompt found at 120, the next search starts at
            // 121.
            return at == std::string::npos ? at : at + 1;
        }

        /** Waits until what appeared from `from` on holds text; where it starts, or npos. */
        std::size_t waitFor (const std::string& text, std::size_t from = 0, int timeoutMs = 60000)
        {
            // Text that is already on the screen is found without reading. Otherwise each turn
            // reads at most one chunk and searches again from `from`, so a text split between two
            // reads is still found. The loop gives up at the deadline or when the terminal closes.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
            for (;;)
            {
                if (const auto at = screen.find (text, from); at != std::string::npos)
                    return at;
                if (std::chrono::steady_clock::now() > until || ! drain (100))
                    return screen.find (text, from);
            }
        }

        std::optional<int> wait (int timeoutMs = 60000)
        {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
            while (! exitCode.has_value() && std::chrono::steady_clock::now() < until)
            {
                // Reading goes on while waiting, since a child that fills the terminal's buffer
                // would block in its write and never exit.
                drain (50);
                int status = 0;
                // A child ended by a signal is reported as a shell does, 128 plus the signal:
                // SIGKILL, 9, gives 137. If the time runs out first, the result stays empty.
                if (waitpid (pid, &status, WNOHANG) == pid)
                    exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
            }
            return exitCode;
        }

        const std::string& text() const { return screen; }

    private:
        /** False once the terminal is closed. */
        bool drain (int timeoutMs)
        {
            pollfd p { master, POLLIN, 0 };
            // A quiet terminal counts as still open, so the callers go on until their own
            // deadline.
            if (poll (&p, 1, timeoutMs) <= 0)
                return true;
            char buffer[4096];
            const auto n = read (master, buffer, sizeof buffer);
            // Linux fails the read with EIO once the last user of the child's end has closed it,
            // so an error and an end of file both mean closed.
            if (n <= 0)
                return false;
            screen.append (buffer, (size_t) n);
            return true;
        }

        pid_t pid = -1;
        int master = -1;
        std::string screen;
        // Set once by wait(), and also the destructor's sign that the child has been reaped.
        std::optional<int> exitCode;
    };
}

TEST (VantorCtlShell, FromAPipeEveryLineRunsUntilExitAndAFailureDoesNotEndIt)
{
    BootedExtension ext;
    ASSERT_TRUE (ext.ready);
    const std::string effect = VANTOR_TEST_EFFECT_VST3;

    // The unknown `lod` is a usage error, which alone would exit with 2. The load that fails after
    // it exits with 1, so the 1 expected below shows that the later failure replaces the earlier
    // one, and that the lines which then succeed do not clear it.
    Ctl ctl ({ "--socket", ext.socket, "shell" },
             "lod x\n"
             "load /no/such.lv2\n"
             "load " + effect + "\n"
             "\n"
             "parameters\n"
             "unload\n"
             "quit\n"
             "load " + effect + "\n");

    // The last line that failed gives the exit code.
    EXPECT_EQ (ctl.wait(), 1);
    const auto out = ctl.out();
    EXPECT_EQ (count (out, "loaded Vantor Test Effect"), 1) << out << "(the line after quit must not run)";
    EXPECT_NE (out.find ("Gain"), std::string::npos) << out;
    EXPECT_NE (out.find ("unloaded"), std::string::npos) << out;

    const auto errors = ctl.errorLines();
    // One line each for `lod` and the missing plug-in, in that order. The empty line is skipped
    // without an error.
    ASSERT_EQ (errors.size(), 2u) << ::testing::PrintToString (errors);
    EXPECT_NE (errors[1].find ("/no/such.lv2"), std::string::npos) << errors[1];
    // No prompt without a terminal.
    EXPECT_EQ (out.find ("vantorctl>"), std::string::npos);
    for (const auto& e : errors)
        EXPECT_EQ (e.find ("vantorctl>"), std::string::npos);
}

TEST (VantorCtlShell, OnATerminalItPromptsKeepsHistoryAndCtrlCStopsOnlyTheLine)
{
    BootedExtension ext;
    ASSERT_TRUE (ext.ready);
    const std::string effect = VANTOR_TEST_EFFECT_VST3;
    const auto state = fs::temp_directory_path() / ("vantorctl-shell-" + std::to_string (getpid()));
    // Clears what an earlier process with the same number may have left, as the Up keys and the
    // check of the history file below both need a history that starts empty.
    fs::remove_all (state);

    // The state folder keeps the user's own history out of the test and the test out of that
    // history. INPUTRC stops personal key bindings from changing what the keys do, and a dumb
    // terminal mixes few control sequences into the text searched.
    Terminal term ({ "--socket", ext.socket, "shell" }, { "XDG_STATE_HOME=" + state.string(), "TERM=dumb", "INPUTRC=/dev/null" });
    const auto npos = std::string::npos;
    // Moves forward with each step, so output of an earlier command cannot satisfy a later wait:
    // "loaded" and "unloaded" each appear twice in this session.
    std::size_t at = 0;

    // Enter sends a carriage return on a terminal, hence \r and not \n.
    ASSERT_NE (at = term.typeAtPrompt ("load " + effect + "\r", at), npos) << term.text();
    ASSERT_NE (at = term.waitFor ("loaded Vantor Test Effect", at), npos) << term.text();
    ASSERT_NE (at = term.typeAtPrompt ("unload\r", at), npos) << term.text();
    ASSERT_NE (at = term.waitFor ("unloaded", at), npos) << term.text();

    // Up twice brings back the load.
    ASSERT_NE (at = term.typeAtPrompt ("\x1b[A\x1b[A\r", at), npos) << term.text();
    // The history held the load and then the unload, so the first Up shows the unload and the
    // second the load. The echo of the recalled line cannot match, as it says "load " and not
    // "loaded".
    ASSERT_NE (at = term.waitFor ("loaded Vantor Test Effect", at), npos) << term.text();

    // Ctrl-C ends a command that runs until interrupted, and the shell goes on.
    ASSERT_NE (at = term.typeAtPrompt ("stats --watch\r", at), npos) << term.text();
    // The figures must be showing before Ctrl-C is typed, or it might reach the shell before the
    // command has started.
    ASSERT_NE (at = term.waitFor ("DSP load", at), npos) << term.text();
    term.type ("\x03");

    // Ctrl-C at the prompt drops what was typed: the next line is a clean one.
    ASSERT_NE (at = term.typeAtPrompt ("typed-then-dropped", at), npos) << term.text();
    // Waiting for the echo makes sure there is text on the line for Ctrl-C to drop.
    ASSERT_NE (at = term.waitFor ("typed-then-dropped", at), npos) << term.text();
    term.type ("\x03");
    ASSERT_NE (at = term.waitFor ("^C", at), npos) << term.text();
    ASSERT_NE (at = term.typeAtPrompt ("unload\r", at), npos) << term.text();
    ASSERT_NE (at = term.waitFor ("unloaded", at), npos) << term.text();

    // Ctrl-D ends it; nothing failed.
    ASSERT_NE (at = term.typeAtPrompt ("\x04", at), npos) << term.text();
    EXPECT_EQ (term.wait(), 0) << term.text();
    // Error lines start with "vantorctl: " while the prompt is "vantorctl> ", so the prompts on
    // the screen do not match.
    EXPECT_EQ (term.text().find ("vantorctl: "), npos) << "no line failed:\n" << term.text();

    // The history is kept for the next session, without the dropped line.
    std::ifstream file (state / "vantorctl" / "history");
    // Read after the shell has exited, so whatever it writes on its way out is in the file too.
    std::stringstream history;
    history << file.rdbuf();
    EXPECT_NE (history.str().find ("load " + effect), std::string::npos) << history.str();
    EXPECT_NE (history.str().find ("stats --watch"), std::string::npos) << history.str();
    EXPECT_EQ (history.str().find ("typed-then-dropped"), std::string::npos) << history.str();
}

namespace
{
    /** Lines without the figures that change from one run to the next (the engine's load) and
        without progress lines. */
    std::vector<std::string> comparable (const std::vector<std::string>& lines)
    {
        std::vector<std::string> kept;
        for (auto line : lines)
        {
            // How many progress lines appear depends on timing, so they are left out before two
            // runs are compared.
            if (line.rfind ("scanning ", 0) == 0)
                continue;
            // Each number, whole or decimal, as one #.
            std::string masked;
            for (std::size_t i = 0; i < line.size(); ++i)
            {
                if (! std::isdigit ((unsigned char) line[i]))
                {
                    masked += line[i];
                    continue;
                }
                // Stops on the last character of the number, and the outer loop steps past it.
                // "-6.5 dB" becomes "-# dB" and "1/2" becomes "#/#"; a full stop right after a
                // digit is swallowed too. Wrong figures therefore pass this comparison, and `says`
                // in the table has to catch them.
                while (i + 1 < line.size() && (std::isdigit ((unsigned char) line[i + 1]) || line[i + 1] == '.'))
                    ++i;
                masked += '#';
            }
            kept.push_back (masked);
        }
        return kept;
    }

    std::vector<std::string> linesOf (const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream s (text);
        for (std::string line; std::getline (s, line);)
            lines.push_back (line);
        return lines;
    }
}

TEST (VantorCtlShell, EachCommandDoesTheSameOnTheCommandLineInAScriptAndInTheShell)
{
    BootedExtension ext;
    ASSERT_TRUE (ext.ready);
    const auto dir = fs::temp_directory_path() / ("vantorctl-alike-" + std::to_string (getpid()));
    fs::remove_all (dir);
    fs::create_directories (dir);
    const auto missing = (dir / "missing").string();
    // No plug-in folders to scan: `plugins` lists none, at once.
    const std::vector<std::string> environment { "LV2_PATH=" + dir.string(), "VST3_PATH=" + dir.string() };

    // Each command that runs without a plug-in, in every group: how it ends and what it says.
    struct Row { std::vector<std::string> words; int exitCode; std::string says; };
    // Each row runs three times against the same extension: directly, as a script and in the
    // shell. A command added here must answer the same when repeated, and must not change what the
    // rows after it say. An empty `says` matches any output, so `sleep` is checked by its exit
    // code alone.
    const Row rows[] = {
        { { "boot" }, 0, "engine booted" },
        { { "devices" }, 0, "output devices:" },
        { { "output-pair", "1/2" }, 0, "output pair: 1/2" },
        { { "output-pair", "9" }, 1, "no output pair 9" },
        { { "gain", "-6dB" }, 0, "(-6 dB)" },
        { { "mute", "on" }, 0, "mute on" },
        { { "monitoring", "off" }, 0, "monitoring off" },
        { { "midi-inputs" }, 0, "MIDI inputs: none" },
        { { "stats" }, 0, "DSP load" },
        { { "unload" }, 0, "unloaded" },
        { { "load", missing + ".vst3" }, 1, "No suitable plugin format found" },
        { { "parameters" }, 0, "no parameters" },
        { { "set", "Gain", "0.5" }, 1, "the plug-in has no parameters" },
        { { "presets" }, 0, "no presets" },
        { { "watch", "--for", "0.1" }, 0, "watching parameter changes" },
        { { "state", "save", missing }, 1, "no state to save" },
        { { "state", "apply", missing }, 1, "cannot read " + missing },
        { { "stream", missing }, 1, "cannot read " + missing },
        { { "screenshot", missing }, 1, "only an extension that vantorctl started" },
        { { "plugins" }, 0, "0 plug-ins" },
        { { "sleep", "0" }, 0, "" },
    };

    std::string allLines, allOut;
    std::vector<std::string> allErrors;
    int lastFailure = 0;

    for (const auto& row : rows)
    {
        // The words are joined without quotes, so none may hold a blank, a quote or a # at its
        // start: the script and the shell would split the line differently from `args`.
        std::string line;
        for (const auto& w : row.words)
            line += (line.empty() ? "" : " ") + w;
        SCOPED_TRACE (line);

        auto args = row.words;
        args.insert (args.begin(), { "--socket", ext.socket });
        Ctl direct (args, {}, environment);
        ASSERT_EQ (direct.wait(), row.exitCode) << direct.out() << direct.err();
        const auto out = direct.out();
        const auto errors = direct.errorLines();
        // Both streams together, so a row need not say on which of them its text appears.
        std::string all = out;
        for (const auto& e : errors)
            all += e + "\n";
        EXPECT_NE (all.find (row.says), std::string::npos) << all;

        // A script stops at a failed line, and says where.
        Ctl script ({ "--socket", ext.socket, "run" }, line + "\n", environment);
        EXPECT_EQ (script.wait(), row.exitCode) << script.out() << script.err();
        auto scriptErrors = script.errorLines();
        if (row.exitCode == 1)
        {
            ASSERT_FALSE (scriptErrors.empty());
            // The script's extra last line is checked and taken off, which leaves exactly the
            // errors that the direct run should have printed.
            EXPECT_EQ (scriptErrors.back(), "vantorctl: standard input:1: stopped at: " + line);
            scriptErrors.pop_back();
        }
        EXPECT_EQ (comparable (linesOf (script.out())), comparable (linesOf (out)));
        EXPECT_EQ (comparable (scriptErrors), comparable (errors));

        allLines += line + "\n";
        allOut += out;
        allErrors.insert (allErrors.end(), errors.begin(), errors.end());
        // The last failing row is followed by `plugins` and `sleep`, which succeed, so the shell
        // has to remember the failure past them.
        if (row.exitCode != 0)
            lastFailure = row.exitCode;
    }

    // The shell runs them all on one connection, a failure not ending it.
    Ctl shell ({ "--socket", ext.socket, "shell" }, allLines, environment);
    EXPECT_EQ (shell.wait(), lastFailure) << shell.out() << shell.err();
    EXPECT_EQ (comparable (linesOf (shell.out())), comparable (linesOf (allOut)));
    EXPECT_EQ (comparable (shell.errorLines()), comparable (allErrors));
    fs::remove_all (dir);
}
