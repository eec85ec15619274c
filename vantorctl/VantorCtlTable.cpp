// vantorctl's command table, and the parser made from it.
#include "VantorCtlCommand.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace VantorCtl
{
namespace
{
    /** A finite number above 0 (or from 0) and at most atMost, refused in a few words. */
    CLI::Validator numberOf (const std::string& what, bool zeroAllowed, double atMost = 1e6)
    {
        // Captures by copy, because the validator runs during a later parse, when the arguments of
        // numberOf are gone. Returning an empty string accepts the text; anything else is the
        // error message. With "seconds" and zero refused, the text 5s gives "expected seconds
        // above 0, at most 1000000, not 5s".
        return CLI::Validator ([=] (std::string& text) -> std::string
        {
            char* end = nullptr;
            const double v = std::strtod (text.c_str(), &end);
            // The whole text has to be a number. If end is still at the start, nothing was read
            // (empty text, or "abc"); if a character is left at end, there is a tail, like the s
            // of "5s". strtod also reads "inf" and "nan", which isfinite turns away. The limit
            // itself passes.
            if (end != text.c_str() && *end == 0 && std::isfinite (v) && (zeroAllowed ? v >= 0 : v > 0) && v <= atMost)
                return {};
            // The limit is printed as a whole number, so a fraction in atMost would be cut off in
            // the message.
            return "expected " + what + (zeroAllowed ? " from 0" : " above 0") + ", at most "
                   + std::to_string ((long long) atMost) + ", not " + text;
        }, zeroAllowed ? "NON-NEGATIVE" : "POSITIVE");
    }

    // The options are bound by reference to fields of inv and written during the parse, so inv has
    // to outlive the parser. A field whose option is not given keeps the value it had before.
    void addGlobalOptions (CLI::App& app, Invocation& inv)
    {
        app.description ("Drives a Vantor Host extension: starts one (or connects to a running one with --socket), "
                         "boots it, and sends it requests.");
        // None or one: a line with options but no command passes the parser, and chosen() then
        // returns null. The upper bound of one is also what lets several commands share a field of
        // Invocation.
        app.require_subcommand (0, 1);
        // CLI11 hands this setting down to a subcommand when it is created. The CommandLine
        // constructor therefore turns it off for the top-level commands after adding them.
        app.fallthrough();
        app.set_help_all_flag ("--help-all", "Print the help of every subcommand");
        app.add_option ("--socket", inv.socket, "Connect to the extension listening on this socket instead of starting one");
        app.add_option ("--extension", inv.extension, "The extension executable to start (default: $VANTOR_HOST_EXTENSION, else vantor-host-extension beside vantorctl, then in ../libexec/vantor-host/, then on PATH)");
        app.add_option ("--extension-log", inv.extensionLog, "Append the started extension's output to this file (default: this program's standard error)");
        app.add_flag ("--json", inv.json, "Print every reply and notification as one JSON object per line");
        app.add_flag ("--no-boot", inv.noBoot, "Do not boot the engine on connecting");
        // Zero is refused here, so it cannot be given to mean "no limit".
        app.add_option ("--timeout", inv.timeoutSeconds, "Seconds to wait for a reply or a load")->check (numberOf ("seconds", false));
        app.add_flag ("--no-generic-editor", inv.noGenericEditor, "Show no editor for a plug-in without one of its own (by default the extension shows a plain one of its parameters)");
        app.add_flag ("--no-recover", inv.noRecover, "Do not restart a crashed or hung extension (stream, live and run restart it by default)");
        app.add_option ("--hang-timeout", inv.pingTimeoutSeconds, "Seconds without an answer after which the extension counts as hung")->check (numberOf ("seconds", false));
        app.add_option ("--state-interval", inv.stateIntervalSeconds, "Seconds between captures of the plug-in's state for a restart")->check (numberOf ("seconds", false));
    }

    using App = CLI::App;
    using Inv = Invocation;

    // Builds the table that drives both the parser and the lookup of what to run: CommandLine::add
    // turns each entry into a CLI11 subcommand. The designated initialisers have to follow the
    // order in which Command declares its fields, or the entry does not compile. A group such as
    // state has subcommands and no run of its own.
    std::vector<Command> makeTable()
    {
        // What more than one command takes.
        using Arguments = std::function<void (App&, Inv&)>;
        // These lambdas only say how to declare an argument; they run when CommandLine::add calls
        // them with the new subparser. Different commands write to the same field (inv.text serves
        // load, both device commands and preset), which works because a parse accepts one
        // top-level command at most.
        const Arguments deviceName = [] (App& c, Inv& inv) { c.add_option ("name", inv.text, "Device name")->required(); };
        const Arguments pair = [] (App& c, Inv& inv) { c.add_option ("pair", inv.pair, "Index or name")->required(); };
        const Arguments onOff = [] (App& c, Inv& inv) { c.add_option ("state", inv.onOff, "on or off")->required(); };
        const Arguments file = [] (App& c, Inv& inv) { c.add_option ("file", inv.file, "File")->required(); };

        return {
            { .name = "boot", .help = "Boot the engine (done on connecting unless --no-boot)", .run = Commands::boot },
            { .name = "load", .help = "Load a plug-in from its .vst3 or .lv2 bundle path, or an LV2 plug-in by its URI",
              .arguments = [] (App& c, Inv& inv) { c.add_option ("plugin", inv.text, "Bundle path or LV2 URI")->required(); },
              .run = Commands::load },
            { .name = "unload", .help = "Unload the plug-in", .run = Commands::unload },
            { .name = "devices", .help = "List the audio devices and pairs, the current ones marked *", .run = Commands::devices },
            { .name = "output-device", .help = "Choose the output device by name", .arguments = deviceName, .run = Commands::outputDevice },
            { .name = "input-device", .help = "Choose the input device by name (the service keeps its remote input)", .arguments = deviceName, .run = Commands::inputDevice },
            { .name = "output-pair", .help = "Choose the output pair by index or name (1/2, 3/4...)", .arguments = pair, .run = Commands::outputPair },
            { .name = "input-pair", .help = "Choose the input pair by index or name (1/2, 3/4...)", .arguments = pair, .run = Commands::inputPair },
            { .name = "gain", .help = "Set the output gain: a linear factor from 0 to 1 (0.5), or decibels up to 0 dB (-6dB); "
                                      "the output cannot amplify",
              .arguments = [] (App& c, Inv& inv) { c.add_option ("gain", inv.words, "Factor, or decibels with dB")->required()->expected (1, 2); },
              .run = Commands::gain },
            { .name = "mute", .help = "Mute or unmute the output", .arguments = onOff, .run = Commands::mute },
            { .name = "monitoring", .help = "Pass the input to the output or not", .arguments = onOff, .run = Commands::monitoring },
            { .name = "midi-inputs", .help = "Open these MIDI inputs (none closes them all)",
              .arguments = [] (App& c, Inv& inv) { c.add_option ("names", inv.words, "MIDI device names"); },
              .run = Commands::midiInputs },
            { .name = "resize", .help = "Resize the plug-in's editor",
              .arguments = [] (App& c, Inv& inv)
              {
                  // The check sees the text before it is converted. 0 is refused and 100000 is the
                  // largest size that passes.
                  c.add_option ("width", inv.width, "Width")->required()->check (numberOf ("pixels", false, 100000));
                  c.add_option ("height", inv.height, "Height")->required()->check (numberOf ("pixels", false, 100000));
              },
              .run = Commands::resize },
            { .name = "parameters", .help = "List the plug-in's parameters", .run = Commands::parameters },
            { .name = "set", .help = "Set a parameter, by its name or index: a bare number is the normalised value (0 to 1); "
                                     "a value with a unit (-6dB, 440Hz, 250ms) or a choice's name is looked up among the values the plug-in shows",
              .arguments = [] (App& c, Inv& inv)
              {
                  c.add_option ("parameter", inv.parameter, "Name (or a unique part of it) or index, as `parameters` lists them")->required();
                  // A negative value would be read as an option, so prepareArguments puts "--"
                  // before it: "set Gain -6dB" reaches the parser as set, Gain, --, -6dB.
                  c.add_option ("value", inv.value, "0 to 1, or a value as the plug-in shows it")->required();
              },
              .run = Commands::setParameter },
            { .name = "presets", .help = "List the plug-in's presets (LV2 presets, the user's own in ~/.lv2 among them; VST3 factory programs)",
              .run = Commands::presets },
            { .name = "preset", .help = "Load one of the plug-in's presets by its name",
              .arguments = [] (App& c, Inv& inv) { c.add_option ("name", inv.text, "Preset name")->required(); },
              .run = Commands::loadPreset },
            { .name = "watch", .help = "Print each parameter change that the plug-in or its editor makes, until interrupted (Ctrl-C); "
                                       "with --socket, the host application keeps the extension's other notifications",
              .arguments = [] (App& c, Inv& inv) { c.add_option ("--for", inv.seconds, "Stop after this many seconds")->check (CLI::NonNegativeNumber); },
              .run = Commands::watch, .onlyListens = true },
            { .name = "stats", .help = "Show how the engine runs: DSP load, xruns, latency, the remote input's figures",
              .arguments = [] (App& c, Inv& inv) { c.add_flag ("--watch", inv.watch, "Show them again every second until Ctrl-C"); },
              .run = Commands::stats },
            { .name = "state", .help = "Save the plug-in's state to a file, or apply a saved one",
              .subcommands = {
                  { .name = "save", .help = "Save the state to FILE", .arguments = file, .run = Commands::stateSave },
                  { .name = "apply", .help = "Apply the state saved in FILE", .arguments = file, .run = Commands::stateApply },
              } },
            { .name = "stream", .help = "Play a WAV file through the plug-in at real-time pace",
              .arguments = [] (App& c, Inv& inv)
              {
                  c.add_option ("file", inv.file, "Sound file (WAV, any rate and channel count)")->required();
                  c.add_option ("--rate", inv.rate, "Rate to play at (default: the JACK server's rate, else the file's)")->check (numberOf ("a rate in Hz", false));
                  // A size outside the range is a usage error here, whereas streamAudio would
                  // quietly clamp it to 1 to maxStreamBlock.
                  c.add_option ("--block", inv.block, "Frames per push (at most 1024: the extension keeps at most 2048 waiting)")
                      ->check (CLI::Range (16, maxStreamBlock));
                  c.add_option ("--record", inv.record, "Also record what the extension plays on its output pair to this WAV file, "
                                                        "and report levels and the delay from push to output");
              },
              .run = Commands::stream, .recovers = true },
            { .name = "live", .help = "Capture a local input pair and stream it until interrupted (Ctrl-C)",
              .arguments = [] (App& c, Inv& inv)
              {
                  c.add_option ("--input-device", inv.inputDevice, "Capture device (default: the default input)");
                  c.add_option ("--pair", inv.pair, "Input pair by index or name (default: 1/2)");
                  // Shares inv.seconds with watch and sleep. Zero is refused here but accepted by
                  // sleep.
                  c.add_option ("--seconds", inv.seconds, "Stop after this many seconds")->check (numberOf ("seconds", false));
              },
              .run = Commands::live, .recovers = true },
            { .name = "run", .help = "Run subcommands from SCRIPT (or standard input), one per line, on one connection",
              .footer = "Scripts: one command per line, written as on the command line without \"vantorctl\"\n"
                        "and the options before the command, for example:\n"
                        "\n"
                        "  # play a take through an effect\n"
                        "  load http://drobilla.net/plugins/mda/Overdrive   # an LV2 URI, or a .lv2 or .vst3 bundle\n"
                        "  mute off\n"
                        "  gain -6dB\n"
                        "  stream \"my take.wav\" --record out.wav\n"
                        "  sleep 2\n"
                        "  state save effect.state\n"
                        "\n"
                        "Words are split at blanks; quotes ('...' or \"...\") keep blanks in a word, and a\n"
                        "backslash takes the next character as it is. # starts a comment (at the start of a\n"
                        "word); blank lines are skipped. Every line runs on the one extension and connection,\n"
                        "with the options given before run. The script stops at the first line that fails,\n"
                        "with that line's exit code (1 for a failed request, 2 for wrong usage); Ctrl-C stops\n"
                        "it with 130. run cannot be used inside a script.\n",
              .arguments = [] (App& c, Inv& inv) { c.add_option ("script", inv.file, "Script file; - or nothing reads standard input"); },
              .run = Commands::runScript, .inScripts = false, .recovers = true },
            { .name = "screenshot", .help = "Save what the extension's window shows (its scene with the plug-in's editor) as a PNG; "
                                            "a picture in which the editor is not drawn is refused",
              .arguments = [] (App& c, Inv& inv)
              {
                  c.add_option ("file", inv.file, "PNG file")->required();
                  c.add_option ("--refused-to", inv.refusedTo, "Save a refused picture to this PNG file (the command still fails)");
              },
              .run = Commands::screenshot },
            { .name = "shell", .help = "Type subcommands one per line on one connection (with history), until end of input, exit or quit; "
                                       "a failing line does not end it, Ctrl-C stops the running line only",
              .footer = "Lines are those of a script (see run). On a terminal: the prompt \"vantorctl> \", line editing, "
                        "completion of commands and files, and history (kept in $XDG_STATE_HOME/vantorctl/history, by default "
                        "~/.local/state/vantorctl/history); Ctrl-C at the prompt drops the line typed. \"help\" or \"help COMMAND\" "
                        "shows help. Without a terminal the lines are read as they come, without a prompt. Exit code: that of the "
                        "last line that failed (lines stopped by Ctrl-C aside), 0 when none did.",
              .run = Commands::shell, .inScripts = false, .recovers = true },
            { .name = "plugins", .help = "List the installed LV2 and VST3 plug-ins with their audio inputs and outputs, MIDI and "
                                         "editors; needs no extension and no audio server",
              .footer = "LV2: every plug-in lilv finds on LV2_PATH, or without it in lilv's default folders (~/.lv2, "
                        "/usr/local/lib/lv2, /usr/lib/lv2); editors are its UI types (X11, GTK2, GTK3, Qt5, external...). VST3: every "
                        "*.vst3 bundle under the folders of VST3_PATH (colon-separated), or without it under ~/.vst3, /usr/lib/vst3 "
                        "and /usr/local/lib/vst3; its editor is \"VST3\" when it has one. Each binary is opened in a child process: "
                        "one that is damaged, crashes or does not answer within --timeout seconds is listed with its error and the "
                        "others still are. With --json: one {\"reply\": \"plugins\", \"plugins\": [...]} line, each plug-in with format, "
                        "name, uri and library (LV2), path (the bundle), vendor, audioInputs, audioOutputs, midiInput, midiOutput, instrument, editors and, "
                        "when it cannot be used, error (null for what could not be read). Exits 0 whatever the entries' errors.",
              .run = Commands::plugins },
            { .name = "sleep", .help = "Wait (in scripts)",
              .arguments = [] (App& c, Inv& inv) { c.add_option ("seconds", inv.seconds, "Seconds")->required()->check (numberOf ("seconds", true)); },
              .run = Commands::sleep },
        };
    }

    // Levenshtein distance: the fewest insertions, deletions and replacements of one character
    // that turn a into b. One row of the usual table is kept and overwritten for each character of
    // a. For "st" and "set" the row goes from 0 1 2 3 to 1 0 1 2 to 2 1 1 1, so the distance is 1.
    // Two swapped neighbours, as in "mtue" for "mute", count as 2.
    std::size_t editDistance (const std::string& a, const std::string& b)
    {
        std::vector<std::size_t> row (b.size() + 1);
        // The row for an empty a: reaching the first j characters of b takes j insertions. If a is
        // empty, this row already holds the answer, the length of b.
        for (std::size_t j = 0; j <= b.size(); ++j)
            row[j] = j;

        for (std::size_t i = 1; i <= a.size(); ++i)
        {
            // Saved before row[0] is overwritten, since the first replacement step needs the value
            // from the previous row.
            auto diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= b.size(); ++j)
            {
                // At this point row[j] still belongs to the previous character of a, while row[j -
                // 1] is already the new value. The old one is kept because the next column needs
                // it as its diagonal.
                const auto above = row[j];
                // In order: drop a character of a, insert one of b, or go on from the diagonal,
                // which is free when the two characters match.
                row[j] = std::min ({ row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1) });
                diagonal = above;
            }
        }

        return row[b.size()];
    }

    /** Gain arguments as typed ("-6dB") would read as options: the number and the unit are
        split apart, and a negative number is kept as a value. */
    std::vector<std::string> prepareArguments (std::vector<std::string> args)
    {
        std::vector<std::string> out;
        bool afterGain = false;
        // -1 until the word "set" has been seen, then the number of words after it: 1 is the
        // parameter, 2 its value.
        int wordsAfterSet = -1;

        for (auto& a : args)
        {
            // A minus followed by a digit or a point, so "-6", "-.5" and "-6dB" count, but "-h",
            // "--json" and a lone "-" do not. The size test comes first because a[1] is read after
            // it. The cast is needed because isdigit is undefined for negative char values.
            const bool negativeNumber = a.size() > 1 && a[0] == '-' && (std::isdigit ((unsigned char) a[1]) || a[1] == '.');

            // A parameter's value ("set Gain -6dB") is taken whole: the plug-in's texts decide.
            if (wordsAfterSet >= 0 && ++wordsAfterSet == 2 && negativeNumber)
                out.push_back ("--");
            // Tested after the count above, so "set" does not count itself, and only the first
            // "set" starts the count.
            if (a == "set" && wordsAfterSet < 0)
                wordsAfterSet = 0;

            // A negative gain would read as an option.
            if (afterGain && negativeNumber)
                out.push_back ("--");

            // A word of two characters or fewer has no room for both a number and the unit, so
            // "dB" typed on its own stays whole.
            if (afterGain && a.size() > 2)
            {
                auto lower = a;
                // The lower-case copy serves only the comparison, so "-6DB" and "-6db" are
                // recognised too. The number is cut from the word as typed.
                std::transform (lower.begin(), lower.end(), lower.begin(), [] (unsigned char c) { return (char) std::tolower (c); });

                if (lower.size() > 2 && lower.compare (lower.size() - 2, 2, "db") == 0)
                {
                    // "gain -6dB" becomes gain, --, -6, dB. The two last words fit the one or two
                    // that the gain option expects, and the unit goes on as "dB" however it was
                    // typed.
                    out.push_back (a.substr (0, a.size() - 2));
                    out.push_back ("dB");
                    continue;
                }
            }

            // Has to come before the next line, which moves the text out of a.
            afterGain = (a == "gain");
            out.push_back (std::move (a));
        }

        return out;
    }
}

//==============================================================================
const std::vector<Command>& commandTable()
{
    // Built on the first call and kept until the program ends. CommandLine stores pointers to
    // these entries, nested ones included, so the table must not be copied or changed once it has
    // been handed out.
    static const auto table = makeTable();
    return table;
}

// Keeps references to the fields of invocation inside the parser, so the caller has to keep that
// object alive as long as this one is used for parsing.
CommandLine::CommandLine (Invocation& invocation, const std::string& programName) : app ("", programName)
{
    // Comes before the commands are added, because CLI11 subcommands take over settings such as
    // --help-all from their parent at the moment they are created.
    addGlobalOptions (app, invocation);

    for (const auto& command : commandTable())
        add (app, command, invocation);

    // With a filter, get_subcommands returns the registered subcommands; without one it returns
    // those found by the last parse, and there are none yet. Once fallthrough is off, a command no
    // longer passes options it does not know up to the global ones, so "--json load X" works and
    // "load X --json" is refused. The loop reaches the direct children only, not save and apply
    // below state.
    for (auto* sub : app.get_subcommands ([] (CLI::App*) { return true; }))
        sub->fallthrough (false);
}

// Adds one entry and, by calling itself, those nested in it. The command passed in has to be the
// table's own entry, not a copy, because its address is kept.
void CommandLine::add (CLI::App& parent, const Command& command, Invocation& invocation)
{
    auto* sub = parent.add_subcommand (command.name, command.help);
    // Nested commands are recorded here as well, which is how chosen() gets from the parser of
    // "state save" to its entry. The parent owns the subparser, so the pointer stays good as long
    // as app does.
    commandsByParser.emplace_back (sub, &command);

    if (! command.footer.empty())
        sub->footer (command.footer);

    // A group such as state has no arguments, and calling an empty std::function would throw.
    if (command.arguments)
        command.arguments (*sub, invocation);

    // Exactly one: "state" without save or apply is a usage error.
    if (! command.subcommands.empty())
        sub->require_subcommand (1);

    for (const auto& nested : command.subcommands)
        add (*sub, nested, invocation);
}

// Takes the words without the program name. Wrong usage, and also a request for help, leave as
// CLI11 exceptions for the caller to handle.
void CommandLine::parse (const std::vector<std::string>& words)
{
    // Has to run before the reversal, since it decides by which word comes after "gain" or "set".
    auto args = prepareArguments (words);
    // CLI11's parse for a vector takes the words from the back, so it expects them in reverse
    // order.
    std::reverse (args.begin(), args.end());
    app.parse (args);
}

// The parser of the innermost command found by the last parse: for "state save x" that of save,
// for "load x" that of load. Null when the line named no command. It looks two levels deep, as
// deep as the table goes.
CLI::App* CommandLine::chosenParser()
{
    // Without a filter this gives only the subcommands that were parsed. There is one at most, so
    // both loops return on their first element.
    for (auto* sub : app.get_subcommands())
    {
        for (auto* leaf : sub->get_subcommands())
            return leaf;
        return sub;
    }
    return nullptr;
}

// Finds the entry by the address of its parser. The result points into the static table and so
// stays valid after this CommandLine is gone.
const Command* CommandLine::chosen()
{
    const auto* parser = chosenParser();
    for (const auto& [p, command] : commandsByParser)
        if (p == parser)
            return command;
    return nullptr;
}

// Walks the words without parsing them and returns a message for the first one that should name a
// command but does not; an empty string means none was found. For "state sav" it gives "unknown
// command 'state sav'; did you mean 'state save'?". within is set in every case, to the innermost
// command reached, or to app.
std::string CommandLine::unknownCommand (const std::vector<std::string>& words, CLI::App*& within)
{
    within = &app;
    std::string path;

    for (std::size_t i = 0; i < words.size(); ++i)
    {
        const auto& w = words[i];

        // What follows "--" is a plain argument, so no command name can come after it.
        if (w == "--")
            return {};

        // In "--timeout 5 lod" the 5 has to be skipped, or it would be reported as the unknown
        // command. "--timeout=5" carries its value in the same word, and a flag such as --json
        // takes none. A lone "-" is not treated as an option.
        if (w.size() > 1 && w[0] == '-')
        {
            // An option's value is no command.
            if (w.find ('=') == std::string::npos)
                if (const auto* option = within->get_option_no_throw (w))
                    if (option->get_expected_max() > 0 && option->get_type_size_max() > 0)
                        ++i;
            continue;
        }

        // The filter makes this the list of registered subcommands; no parse has to have happened.
        const auto commands = within->get_subcommands ([] (CLI::App*) { return true; });
        // A command without subcommands has been reached, so the remaining words are its
        // arguments.
        if (commands.empty())
            return {};

        CLI::App* named = nullptr;
        for (auto* c : commands)
            if (c->get_name() == w)
                named = c;

        if (named != nullptr)
        {
            within = named;
            // The path is used only in the message, so that a nested name is shown with its group.
            path += w + " ";
            continue;
        }

        // The nearest name within two edits, or one that the word begins.
        std::string nearest;
        // npos is larger than any distance and stands for "no candidate yet".
        auto best = std::string::npos;
        for (auto* c : commands)
        {
            const auto& name = c->get_name();
            auto d = editDistance (w, name);
            // A beginning of three letters or more counts as one edit however much is missing:
            // "mon" is seven insertions away from "monitoring" but is still suggested. Shorter
            // beginnings have to pass on their edit distance.
            if (w.size() >= 3 && name.rfind (w, 0) == 0)
                d = std::min<std::size_t> (d, 1);
            // Strictly smaller, so on a tie the command that comes first in the table wins: "out"
            // begins both output-device and output-pair, and output-device is suggested.
            if (d <= 2 && d < best)
            {
                best = d;
                nearest = name;
            }
        }

        // The scan ends at the first unknown word. With no name close enough, the message goes
        // without a suggestion.
        return "unknown command '" + path + w + "'" + (nearest.empty() ? std::string() : "; did you mean '" + path + nearest + "'?");
    }

    // The words ran out with nothing unknown, as for an empty line, options alone, or "state"
    // without its subcommand; the last case is left for parse() to refuse.
    return {};
}
}
