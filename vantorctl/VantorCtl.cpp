#include "VantorCtl.h"

#include "VantorCtlAudioFile.h"
#include "VantorCtlLive.h"
#include "VantorCtlPlugins.h"
#include "VantorCtlSession.h"
#include "VantorCtlRecord.h"
#include "VantorCtlShell.h"
#include "VantorCtlStream.h"
#include "VantorScreenCapture.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <cerrno>
#include <signal.h>

namespace VantorCtl
{
namespace
{
    using json = nlohmann::json;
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

    //==============================================================================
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

    std::string mapText (const VantorValue::Map& m, const char* key)
    {
        auto i = m.find (key);
        return i != m.end() && i->second.is (VantorValue::Kind::string) ? i->second.asString() : std::string();
    }

    double mapNumber (const VantorValue::Map& m, const char* key)
    {
        auto i = m.find (key);
        if (i == m.end()) return 0.0;
        if (i->second.is (VantorValue::Kind::float32)) return (double) i->second.asFloat();
        if (i->second.is (VantorValue::Kind::float64)) return i->second.asDouble();
        if (i->second.is (VantorValue::Kind::integer)) return (double) i->second.asInteger();
        return 0.0;
    }

    struct ParameterEntry
    {
        std::string name, valueText;
        double value = 0;
    };

    std::vector<ParameterEntry> parameterEntries (const VantorValue::Array& listed)
    {
        std::vector<ParameterEntry> entries;
        for (const auto& entry : listed)
            if (entry.is (VantorValue::Kind::map))
                entries.push_back ({ mapText (entry.asMap(), "name"), mapText (entry.asMap(), "valueText"), mapNumber (entry.asMap(), "value") });
        return entries;
    }

    std::string lowerCase (std::string t)
    {
        std::transform (t.begin(), t.end(), t.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
        return t;
    }

    /** By index, by name (any case), or by the one name that contains what was typed. */
    std::optional<std::size_t> findParameter (const std::vector<ParameterEntry>& entries, const std::string& typed, std::string& error)
    {
        if (entries.empty())
        {
            error = "the plug-in has no parameters (is one loaded?)";
            return std::nullopt;
        }

        if (! typed.empty() && std::all_of (typed.begin(), typed.end(), [] (unsigned char c) { return std::isdigit (c); }))
        {
            const auto index = std::strtoull (typed.c_str(), nullptr, 10);
            if (index < entries.size())
                return (std::size_t) index;
        }

        std::vector<std::size_t> containing;
        for (std::size_t i = 0; i < entries.size(); ++i)
        {
            if (lowerCase (entries[i].name) == lowerCase (typed))
                return i;
            if (lowerCase (entries[i].name).find (lowerCase (typed)) != std::string::npos)
                containing.push_back (i);
        }

        if (containing.size() == 1)
            return containing.front();

        if (containing.empty())
        {
            error = "no parameter named \"" + typed + "\" (the plug-in has " + std::to_string (entries.size())
                  + "; `parameters` lists them, by index or name)";
        }
        else
        {
            error = "\"" + typed + "\" names more than one parameter:";
            for (auto i : containing)
                error += " \"" + entries[i].name + "\"";
        }
        return std::nullopt;
    }

    bool parseOnOff (const std::string& text, bool& value)
    {
        auto t = text;
        std::transform (t.begin(), t.end(), t.begin(), [] (unsigned char c) { return (char) std::tolower (c); });

        if (t == "on" || t == "true" || t == "yes" || t == "1") { value = true; return true; }
        if (t == "off" || t == "false" || t == "no" || t == "0") { value = false; return true; }
        return false;
    }

    bool sameImage (const juce::Image& a, const juce::Image& b)
    {
        for (int y = 0; y < a.getHeight(); y += 2)
            for (int x = 0; x < a.getWidth(); x += 2)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;
        return true;
    }

    /** The share of an area that its most common colour covers (every other pixel counted). */
    double dominantColourShare (const juce::Image& image, juce::Rectangle<int> area)
    {
        area = area.getIntersection (image.getBounds());

        if (area.isEmpty())
            return 1.0;

        std::unordered_map<juce::uint32, int> counts;
        int most = 0, all = 0;

        for (int y = area.getY(); y < area.getBottom(); y += 2)
            for (int x = area.getX(); x < area.getRight(); x += 2, ++all)
                most = std::max (most, ++counts[image.getPixelAt (x, y).getARGB()]);

        return most / double (all);
    }

    /** A finite number above 0 (or from 0) and at most atMost, refused in a few words. */
    CLI::Validator numberOf (const std::string& what, bool zeroAllowed, double atMost = 1e6)
    {
        return CLI::Validator ([=] (std::string& text) -> std::string
        {
            char* end = nullptr;
            const double v = std::strtod (text.c_str(), &end);
            if (end != text.c_str() && *end == 0 && std::isfinite (v) && (zeroAllowed ? v >= 0 : v > 0) && v <= atMost)
                return {};
            return "expected " + what + (zeroAllowed ? " from 0" : " above 0") + ", at most "
                   + std::to_string ((long long) atMost) + ", not " + text;
        }, zeroAllowed ? "NON-NEGATIVE" : "POSITIVE");
    }

    /** A path for the extension, which may run elsewhere: made absolute here. URIs pass. */
    std::string pluginLocation (const std::string& text)
    {
        if (text.find ("://") != std::string::npos || text.rfind ("urn:", 0) == 0)
            return text;

        std::error_code ec;
        const auto absolute = std::filesystem::absolute (text, ec);
        return ec ? text : absolute.lexically_normal().string();
    }

    /** Gain arguments as typed ("-6dB") would read as options: the number and the unit are
        split apart, and a negative number is kept as a value. */
    std::vector<std::string> prepareArguments (std::vector<std::string> args)
    {
        std::vector<std::string> out;
        bool afterGain = false;
        int wordsAfterSet = -1;

        for (auto& a : args)
        {
            const bool negativeNumber = a.size() > 1 && a[0] == '-' && (std::isdigit ((unsigned char) a[1]) || a[1] == '.');

            // A parameter's value ("set Gain -6dB") is taken whole: the plug-in's texts decide.
            if (wordsAfterSet >= 0 && ++wordsAfterSet == 2 && negativeNumber)
                out.push_back ("--");
            if (a == "set" && wordsAfterSet < 0)
                wordsAfterSet = 0;

            // A negative gain would read as an option.
            if (afterGain && negativeNumber)
                out.push_back ("--");

            if (afterGain && a.size() > 2)
            {
                auto lower = a;
                std::transform (lower.begin(), lower.end(), lower.begin(), [] (unsigned char c) { return (char) std::tolower (c); });

                if (lower.size() > 2 && lower.compare (lower.size() - 2, 2, "db") == 0)
                {
                    out.push_back (a.substr (0, a.size() - 2));
                    out.push_back ("dB");
                    continue;
                }
            }

            afterGain = (a == "gain");
            out.push_back (std::move (a));
        }

        return out;
    }

    //==============================================================================
    class Runner
    {
    public:
        Runner (Invocation& inv, Output& output) : invocation (inv), out (output) {}

        int run (CLI::App& command);

        /** Why the session gave up, once it has. */
        std::optional<std::string> gaveUp()
        {
            const std::lock_guard l (gaveUpLock);
            return gaveUpWhy;
        }

    private:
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

        int boot();
        int load();
        int unload();
        int devices();
        int selectDevice (bool output);
        int selectPair (bool output);
        int gain();
        int onOffRequest (const char* name, bool muted);
        int midiInputs();
        int resize();
        int parameters();
        int setParameter();
        int presets();
        int loadPreset();
        int watch();
        int stats();
        int stateSave();
        int stateApply();
        int stream();
        int live();
        int requireRunningOutput (const char* name);
        int sleep();
        int screenshot();
        int script();
        int runLine (const std::string& line, const std::string& where, const Invocation& globals);
        int shell();

        Invocation& invocation;
        Output& out;
        std::unique_ptr<Session> session;
        bool insideScript = false;
        std::string topCommand;
        std::mutex gaveUpLock;
        std::optional<std::string> gaveUpWhy;
    };

    int Runner::connectIfNeeded()
    {
        if (session != nullptr)
            return success;

        Session::Options options;
        options.socketPath = invocation.socket;
        options.executable = invocation.extension;
        options.logPath = invocation.extensionLog;
        options.timeout = std::chrono::milliseconds ((long long) (invocation.timeoutSeconds * 1000));
        // Long-running commands outlive a crashing plug-in: their extension is restarted.
        options.recover = invocation.socket.empty() && ! invocation.noRecover
                       && (topCommand == "stream" || topCommand == "live" || topCommand == "run" || topCommand == "shell");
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
        const bool onlyWatches = topCommand == "watch" && ! invocation.socket.empty();

        if (! invocation.noBoot && ! onlyWatches)
        {
            const auto booted = session->host().boot();
            if (! booted.ok())
                return requestFailed (Names::boot, booted.error);
        }

        return success;
    }

    int Runner::boot()
    {
        if (const auto connected = connectIfNeeded(); connected != success)
            return connected;

        int code = success;
        const auto outcome = session->host().boot();
        if (! check (Names::boot, outcome, code))
            return code;

        out.reply (Names::boot, json::object(), "engine booted");
        return success;
    }

    int Runner::load()
    {
        if (const auto connected = connectIfNeeded(); connected != success)
            return connected;

        const auto location = pluginLocation (invocation.text);
        const auto before = session->notifications().loadsSeen();
        const auto lossesBefore = session->notifications().lossesSeen();

        if (const auto requested = session->host().loadPlugin (location); ! requested.ok())
            return requestFailed (Names::loadPlugin, session->notifications().lossesSeen() > lossesBefore
                                                         ? requested.error + " while loading " + location : requested.error);

        // A path by its bundle's name, a URI as it is.
        const auto shownName = location.find ("://") == std::string::npos && location.rfind ("urn:", 0) != 0
                                 ? std::filesystem::path (location).filename().string() : location;
        const auto started = std::chrono::steady_clock::now();
        std::optional<VantorCtlNotifications::LoadResult> result;
        int secondsShown = 0;

        while (! result.has_value())
        {
            const auto elapsed = std::chrono::steady_clock::now() - started;
            if (elapsed >= session->timeout())
                return requestFailed (Names::loadPlugin, "no load result within " + std::to_string (session->timeout().count() / 1000) + " s for " + location);

            if (interruptRequested.load())
                return interrupted;

            if (const auto seconds = (int) std::chrono::duration_cast<std::chrono::seconds> (elapsed).count(); seconds > secondsShown)
            {
                secondsShown = seconds;
                out.progress ("load", json { { "plugin", location }, { "seconds", seconds } },
                              "loading " + shownName + "\u2026 " + std::to_string (seconds) + " s");
            }

            result = session->notifications().waitForLoadAfter (before, std::chrono::milliseconds (100), lossesBefore);
        }

        if (result->extensionLost)
            return requestFailed (Names::loadPlugin, result->error.value_or ("the extension ended") + " while loading " + location);

        if (result->error.has_value())
            return requestFailed (Names::loadPlugin, *result->error);

        json reply { { "path", location }, { "name", result->name.has_value() ? json (*result->name) : json (nullptr) },
                     { "editorWidth", result->width }, { "editorHeight", result->height }, { "resizable", result->resizable } };

        std::ostringstream text;
        text << "loaded " << result->name.value_or ("(no name)");
        if (result->width > 0 && result->height > 0)
            text << " (editor " << result->width << " x " << result->height << (result->resizable ? ", resizable)" : ")");
        else
            text << " (no editor)";

        out.reply (Names::loadPlugin, reply, text.str());
        return success;
    }

    int Runner::unload()
    {
        if (const auto connected = connectIfNeeded(); connected != success)
            return connected;

        int code = success;
        if (! check (Names::unloadPlugin, session->host().unloadPlugin(), code))
            return code;

        session->notifications().forgetEditor();
        out.reply (Names::unloadPlugin, json::object(), "unloaded");
        return success;
    }

    int Runner::devices()
    {
        if (const auto connected = connectIfNeeded(); connected != success)
            return connected;

        int code = success;
        const auto outcome = session->host().fetchDeviceInventory();
        if (! check (Names::fetchDeviceInventory, outcome, code))
            return code;

        const auto inventory = VantorDeviceInventory::fromMap (*outcome.value);
        if (! inventory.has_value())
            return requestFailed (Names::fetchDeviceInventory, "the engine is not booted");

        const auto& inv = *inventory;
        json reply { { "inputDeviceNames", inv.inputDeviceNames }, { "outputDeviceNames", inv.outputDeviceNames },
                     { "currentInputDevice", inv.currentInputDevice }, { "currentOutputDevice", inv.currentOutputDevice },
                     { "inputPairNames", inv.inputPairNames }, { "selectedInputPair", inv.selectedInputPair },
                     { "outputPairNames", inv.outputPairNames }, { "selectedOutputPair", inv.selectedOutputPair } };

        std::ostringstream text;
        auto list = [&text] (const char* title, const std::vector<std::string>& names, auto isCurrent)
        {
            text << title << ":";
            if (names.empty())
                text << " (none)";
            for (std::size_t i = 0; i < names.size(); ++i)
                text << "\n  " << i << "  " << names[i] << (isCurrent (i, names[i]) ? "  *" : "");
            text << "\n";
        };
        list ("output devices", inv.outputDeviceNames, [&] (std::size_t, const std::string& n) { return n == inv.currentOutputDevice; });
        list ("output pairs", inv.outputPairNames, [&] (std::size_t i, const std::string&) { return (std::int64_t) i == inv.selectedOutputPair; });
        list ("input devices", inv.inputDeviceNames, [&] (std::size_t, const std::string& n) { return n == inv.currentInputDevice; });
        list ("input pairs", inv.inputPairNames, [&] (std::size_t i, const std::string&) { return (std::int64_t) i == inv.selectedInputPair; });
        auto s = text.str();
        s.pop_back();
        out.reply (Names::fetchDeviceInventory, reply, s);
        return success;
    }

    int Runner::selectDevice (bool output)
    {
        if (const auto connected = connectIfNeeded(); connected != success)
            return connected;

        const auto* name = output ? Names::selectOutputDevice : Names::selectInputDevice;
        int code = success;
        const auto outcome = output ? session->host().selectOutputDevice (invocation.text)
                                    : session->host().selectInputDevice (invocation.text);
        if (! check (name, outcome, code))
            return code;

        if (outcome.value->has_value())
            return requestFailed (name, **outcome.value);

        out.reply (name, json { { "device", invocation.text } }, std::string (output ? "output" : "input") + " device: " + invocation.text);
        return success;
    }

    int Runner::selectPair (bool output)
    {
        const auto* name = output ? Names::selectOutputPair : Names::selectInputPair;

        // An index as listed by `devices`, or a pair's name ("3/4").
        const auto& t = invocation.pair;
        const auto index = t.empty() ? -1 : parsePair (t);

        if (index < 0)
        {
            out.usageError ("not a pair: " + t + " (give its index as `devices` lists it, or its name such as 3/4)");
            return usage;
        }

        if (const auto connected = connectIfNeeded(); connected != success)
            return connected;

        // The engine ignores a pair it does not have; say so instead of claiming success.
        int code = success;
        const auto inventory = session->host().fetchDeviceInventory();
        if (! check (Names::fetchDeviceInventory, inventory, code))
            return code;

        if (const auto inv = VantorDeviceInventory::fromMap (*inventory.value))
        {
            const auto& pairs = output ? inv->outputPairNames : inv->inputPairNames;
            if (index >= (std::int64_t) pairs.size())
                return requestFailed (name, "no " + std::string (output ? "output" : "input") + " pair " + t
                                              + " on this device (it has " + std::to_string (pairs.size()) + ")");
        }

        const auto outcome = output ? session->host().selectOutputPair (index) : session->host().selectInputPair (index);
        if (! check (name, outcome, code))
            return code;

        out.reply (name, json { { "pairIndex", index } },
                   std::string (output ? "output" : "input") + " pair: " + std::to_string (2 * index + 1) + "/" + std::to_string (2 * index + 2));
        return success;
    }

    int Runner::gain()
    {
        auto text = invocation.words.empty() ? std::string() : invocation.words[0];
        if (invocation.words.size() == 2)
            text += invocation.words[1];

        float value = 0;
        if (invocation.words.empty() || invocation.words.size() > 2 || ! parseGain (text, value))
        {
            out.usageError ("not a gain: " + text + " (a factor from 0 to 1 such as 0.5, or decibels up to 0 dB such as -6dB)");
            return usage;
        }

        if (const auto connected = connectIfNeeded(); connected != success)
            return connected;

        int code = success;
        if (! check (Names::setMasterGain, session->host().setMasterGain (value), code))
            return code;

        std::ostringstream line;
        line << "gain " << value;
        if (value > 0)
            line << " (" << std::round (200.0 * std::log10 (value)) / 10.0 << " dB)";
        out.reply (Names::setMasterGain, json { { "gain", value } }, line.str());
        return success;
    }

    int Runner::onOffRequest (const char* name, bool isMute)
    {
        bool on = false;
        if (! parseOnOff (invocation.onOff, on))
        {
            out.usageError ("expected on or off, not: " + invocation.onOff);
            return usage;
        }

        if (const auto connected = connectIfNeeded(); connected != success)
            return connected;

        int code = success;
        const auto outcome = isMute ? session->host().setMuted (on) : session->host().setInputMonitoring (on);
        if (! check (name, outcome, code))
            return code;

        out.reply (name, json { { isMute ? "muted" : "enabled", on } }, std::string (isMute ? "mute " : "monitoring ") + (on ? "on" : "off"));
        return success;
    }

    int Runner::midiInputs()
    {
        if (const auto connected = connectIfNeeded(); connected != success)
            return connected;

        int code = success;
        if (! check (Names::setMidiInputDevices, session->host().setMidiInputDevices (invocation.words), code))
            return code;

        std::string text = "MIDI inputs:";
        for (const auto& n : invocation.words)
            text += " " + n;
        if (invocation.words.empty())
            text += " none";
        out.reply (Names::setMidiInputDevices, json { { "deviceNames", invocation.words } }, text);
        return success;
    }

    int Runner::resize()
    {
        if (! (invocation.width > 0 && invocation.height > 0))
        {
            out.usageError ("the width and height must be above 0");
            return usage;
        }

        if (const auto connected = connectIfNeeded(); connected != success)
            return connected;

        int code = success;
        const auto before = session->notifications().sizesSeen();
        if (! check (Names::resizeEditor, session->host().resizeEditor (invocation.width, invocation.height), code))
            return code;

        // The editor may keep its size or take another within its limits: say what it took.
        const auto taken = session->notifications().waitForSizeAfter (before, std::min (session->timeout(), std::chrono::milliseconds (5000)),
                                                                      std::chrono::milliseconds (300));
        if (! taken.has_value())
            return requestFailed (Names::resizeEditor, "the editor reported no size within 5 s (is a plug-in editor shown?)");

        std::ostringstream text;
        text << "editor is " << taken->first << " x " << taken->second;
        if (taken->first != std::floor (invocation.width) || taken->second != std::floor (invocation.height))
            text << " (asked for " << invocation.width << " x " << invocation.height << ")";
        out.reply (Names::resizeEditor, json { { "width", taken->first }, { "height", taken->second },
                                               { "askedWidth", invocation.width }, { "askedHeight", invocation.height } }, text.str());
        return success;
    }

    int Runner::parameters()
    {
        if (const auto connected = connectIfNeeded(); connected != success)
            return connected;

        int code = success;
        const auto outcome = session->host().fetchParameters();
        if (! check (Names::fetchParameters, outcome, code))
            return code;

        json list = json::array();
        std::ostringstream text;
        const auto entries = parameterEntries (*outcome.value);

        for (std::size_t index = 0; index < entries.size(); ++index)
        {
            const auto& e = entries[index];
            list.push_back ({ { "name", e.name }, { "value", e.value }, { "valueText", e.valueText } });
            if (index > 0)
                text << "\n";
            text << index << "  " << e.name << " = " << e.value << "  (" << e.valueText << ")";
        }

        out.reply (Names::fetchParameters, json { { "parameters", list } }, entries.empty() ? "no parameters" : text.str());
        return success;
    }

    int Runner::setParameter()
    {
        if (const auto connected = connectIfNeeded(); connected != success)
            return connected;

        int code = success;
        const auto listed = session->host().fetchParameters();
        if (! check (Names::fetchParameters, listed, code))
            return code;

        const auto entries = parameterEntries (*listed.value);
        std::string error;
        const auto index = findParameter (entries, invocation.parameter, error);
        if (! index.has_value())
            return requestFailed (Names::setPluginParameter, error);

        // A bare number is the normalised value; anything else is a value as the plug-in shows it.
        double value = 0;
        const auto& typed = invocation.value;
        char* end = nullptr;
        const double number = std::strtod (typed.c_str(), &end);
        const bool bare = ! typed.empty() && end != nullptr && *end == 0;

        if (bare)
        {
            if (! std::isfinite (number) || number < 0.0 || number > 1.0)
            {
                out.usageError ("a bare number is the normalised value, from 0 to 1 (got " + typed
                                + "); for a value in the plug-in's own units add the unit, such as -6dB or 440Hz");
                return usage;
            }
            value = number;
        }
        else
        {
            const auto found = session->host().findPluginParameterValue ((std::int64_t) *index, typed);
            if (! check (Names::findPluginParameterValue, found, code))
                return code;
            if (const auto failed = mapText (*found.value, "error"); ! failed.empty())
                return requestFailed (Names::setPluginParameter, failed);
            value = mapNumber (*found.value, "value");
        }

        const auto outcome = session->host().setPluginParameter ((std::int64_t) *index, value);
        if (! check (Names::setPluginParameter, outcome, code))
            return code;
        if (const auto failed = mapText (*outcome.value, "error"); ! failed.empty())
            return requestFailed (Names::setPluginParameter, failed);

        const auto taken = mapNumber (*outcome.value, "value");
        const auto text = mapText (*outcome.value, "valueText");
        std::ostringstream line;
        line << entries[*index].name << " = " << taken << "  (" << text << ")";
        out.reply (Names::setPluginParameter,
                   json { { "index", *index }, { "name", entries[*index].name }, { "value", taken }, { "valueText", text } }, line.str());
        return success;
    }

    int Runner::presets()
    {
        if (const auto connected = connectIfNeeded(); connected != success)
            return connected;

        int code = success;
        const auto outcome = session->host().fetchPluginPresets();
        if (! check (Names::fetchPluginPresets, outcome, code))
            return code;

        json list = json::array();
        std::string text;
        for (const auto& entry : *outcome.value)
        {
            if (! entry.is (VantorValue::Kind::map))
                continue;

            json item { { "name", mapText (entry.asMap(), "name") } };
            if (const auto uri = mapText (entry.asMap(), "uri"); ! uri.empty())
                item["uri"] = uri;
            text += (text.empty() ? "" : "\n") + mapText (entry.asMap(), "name");
            list.push_back (std::move (item));
        }

        out.reply (Names::fetchPluginPresets, json { { "presets", list } }, list.empty() ? "no presets" : text);
        return success;
    }

    int Runner::loadPreset()
    {
        if (const auto connected = connectIfNeeded(); connected != success)
            return connected;

        int code = success;
        const auto outcome = session->host().loadPluginPreset (invocation.text);
        if (! check (Names::loadPluginPreset, outcome, code))
            return code;
        if (outcome.value->has_value())
            return requestFailed (Names::loadPluginPreset, **outcome.value);

        out.reply (Names::loadPluginPreset, json { { "name", invocation.text } }, "preset loaded: " + invocation.text);
        return success;
    }

    int Runner::watch()
    {
        if (const auto connected = connectIfNeeded(); connected != success)
            return connected;

        int code = success;
        if (! check (Names::subscribeToParameterChanges, session->host().subscribeToParameterChanges(), code))
            return code;

        std::vector<ParameterEntry> entries;
        if (const auto listed = session->host().fetchParameters(); listed.ok())
            entries = parameterEntries (*listed.value);

        out.note ("watching parameter changes" + std::string (invocation.seconds > 0 ? "" : " until interrupted (Ctrl-C)"));
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds ((long long) (invocation.seconds * 1000));

        while (! interruptRequested.load() && (invocation.seconds <= 0 || std::chrono::steady_clock::now() < until))
        {
            if (! session->host().isAlive())
                return requestFailed (Names::subscribeToParameterChanges, "the extension is gone");

            const auto changes = session->notifications().takeParameterChanges (std::chrono::milliseconds (100));
            if (changes.empty())
                continue;

            // The texts as the plug-in shows them now; a parameter list that changed is read again.
            if (const auto listed = session->host().fetchParameters(); listed.ok())
                entries = parameterEntries (*listed.value);

            for (const auto& change : changes)
            {
                const bool known = change.index >= 0 && (std::size_t) change.index < entries.size();
                const auto name = known ? entries[(std::size_t) change.index].name : "parameter " + std::to_string (change.index);
                const auto text = known ? entries[(std::size_t) change.index].valueText : std::string();
                std::ostringstream line;
                line << name << " = " << change.value << (text.empty() ? "" : "  (" + text + ")");
                out.notification (VantorHostClientXPC::Names::pluginParameterChanged,
                                  json { { "index", change.index }, { "name", name }, { "value", change.value }, { "valueText", text } }, line.str());
            }
        }

        return interruptRequested.load() ? interrupted : success;
    }

    int Runner::stats()
    {
        if (const auto connected = connectIfNeeded(); connected != success)
            return connected;

        using K = VantorHostEngineXPC::StatsKeys;
        const char* name = VantorHostEngineXPC::Names::fetchEngineStats;

        do
        {
            int code = success;
            const auto outcome = session->host().fetchEngineStats();
            if (! check (name, outcome, code))
                return code;

            const auto& m = *outcome.value;
            if (m.empty())
                return requestFailed (name, "the engine is not booted");

            auto num = [&m] (const char* key)
            {
                auto i = m.find (key);
                if (i == m.end()) return 0.0;
                if (i->second.is (VantorValue::Kind::float64)) return i->second.asDouble();
                if (i->second.is (VantorValue::Kind::float32)) return (double) i->second.asFloat();
                if (i->second.is (VantorValue::Kind::integer)) return (double) i->second.asInteger();
                if (i->second.is (VantorValue::Kind::boolean)) return i->second.asBool() ? 1.0 : 0.0;
                return 0.0;
            };

            // Each entry as its kind: counts stay integers.
            json reply = json::object();
            for (const auto& [key, value] : m)
            {
                if (value.is (VantorValue::Kind::boolean))
                    reply[key] = value.asBool();
                else if (value.is (VantorValue::Kind::integer))
                    reply[key] = value.asInteger();
                else if (value.is (VantorValue::Kind::string))
                    reply[key] = value.asString();
                else
                    reply[key] = num (key.c_str());
            }

            char text[640];
            std::snprintf (text, sizeof (text),
                           "DSP load         %.1f %% (peak %.1f %%)\n"
                           "xruns            %.0f\n"
                           "plug-in latency  %.0f samples\n"
                           "remote input     %.0f waiting, %.0f dropped, %.0f padded with silence\n"
                           "device           %s, %.0f Hz, %.0f-sample blocks, %.0f blocks processed\n"
                           "output guard     %.0f non-finite samples replaced, %.0f held at the ceiling",
                           100.0 * num (K::dspLoad), 100.0 * num (K::dspLoadPeak), num (K::xruns), num (K::pluginLatencySamples),
                           num (K::remoteInputWaiting), num (K::remoteInputDropped), num (K::remoteInputPadded),
                           num (K::deviceRunning) > 0 ? "running" : "stopped", num (K::sampleRate), num (K::blockSize), num (K::blocksProcessed),
                           num (K::outputNonFiniteSamples), num (K::outputLimitedSamples));
            out.reply (name, reply, text);

            if (invocation.watch)
                for (int i = 0; i < 100 && ! interruptRequested.load(); ++i)
                    std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
        while (invocation.watch && ! interruptRequested.load());

        return success;
    }

    int Runner::stateSave()
    {
        if (const auto connected = connectIfNeeded(); connected != success)
            return connected;

        int code = success;
        const auto outcome = session->host().capturePluginState();
        if (! check (Names::capturePluginState, outcome, code))
            return code;

        if (! outcome.value->has_value())
            return requestFailed (Names::capturePluginState, "no state to save (no plug-in loaded, or it gave none)");

        // Written beside the file and renamed over it, so an old state is never left half-replaced.
        const auto& bytes = **outcome.value;
        const auto temporary = invocation.file + ".partial";
        {
            std::ofstream f (temporary, std::ios::binary | std::ios::trunc);
            f.write (reinterpret_cast<const char*> (bytes.data()), (std::streamsize) bytes.size());
            f.close();
            if (! f)
            {
                std::remove (temporary.c_str());
                return requestFailed (Names::capturePluginState, "cannot write " + invocation.file + ": " + std::strerror (errno));
            }
        }

        std::error_code ec;
        std::filesystem::rename (temporary, invocation.file, ec);
        if (ec)
        {
            std::remove (temporary.c_str());
            return requestFailed (Names::capturePluginState, "cannot write " + invocation.file + ": " + ec.message());
        }

        out.reply (Names::capturePluginState, json { { "file", invocation.file }, { "bytes", bytes.size() } },
                   "state saved to " + invocation.file + " (" + std::to_string (bytes.size()) + " bytes)");
        return success;
    }

    int Runner::stateApply()
    {
        std::ifstream f (invocation.file, std::ios::binary);
        if (! f)
            return requestFailed (Names::applyPluginState, "cannot read " + invocation.file + ": " + std::strerror (errno));

        VantorValue::Bytes bytes ((std::istreambuf_iterator<char> (f)), std::istreambuf_iterator<char>());

        if (bytes.empty())
            return requestFailed (Names::applyPluginState, invocation.file + " is empty");

        if (const auto connected = connectIfNeeded(); connected != success)
            return connected;

        int code = success;
        const auto outcome = session->host().applyPluginState (bytes);
        if (! check (Names::applyPluginState, outcome, code))
            return code;

        if (! *outcome.value)
            return requestFailed (Names::applyPluginState, "the state in " + invocation.file + " was not applied (no plug-in loaded, or it is too large)");

        out.reply (Names::applyPluginState, json { { "file", invocation.file }, { "applied", true } }, "state applied from " + invocation.file);
        return success;
    }

    int Runner::requireRunningOutput (const char* name)
    {
        using K = VantorHostEngineXPC::StatsKeys;
        int code = success;
        const auto inventory = session->host().fetchDeviceInventory();
        if (! check (Names::fetchDeviceInventory, inventory, code))
            return code;

        const auto device = VantorDeviceInventory::fromMap (*inventory.value);
        if (device.has_value() && device->currentOutputDevice.empty())
            return requestFailed (name, "no running output device: the engine has none (is a JACK server running?); nothing would be heard");

        // A device that opened may take a moment to run.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (10);
        for (;;)
        {
            const auto stats = session->host().fetchEngineStats();
            if (! check (Names::fetchEngineStats, stats, code))
                return code;

            if (stats.value->empty())
                return requestFailed (name, "the engine is not booted; nothing would be heard");

            const auto running = stats.value->find (K::deviceRunning);
            // An extension that does not tell is taken at its word.
            if (running == stats.value->end() || ! running->second.is (VantorValue::Kind::boolean) || running->second.asBool())
            {
                const auto muted = stats.value->find (K::outputMuted);
                if (muted != stats.value->end() && muted->second.is (VantorValue::Kind::boolean) && muted->second.asBool())
                    out.note ("the output is muted: nothing will be heard (`mute off` unmutes it)");
                return success;
            }

            if (interruptRequested.load())
                return interrupted;

            if (std::chrono::steady_clock::now() >= until)
                return requestFailed (name, "no running output device: " + (device.has_value() ? device->currentOutputDevice : std::string ("the output device"))
                                              + " does not run; nothing would be heard");

            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }
    }

    int Runner::stream()
    {
        const auto rate = invocation.rate > 0 ? invocation.rate : jackSampleRate().value_or (0.0);
        auto file = vantorCtlReadAudioFile (invocation.file, rate);

        if (! file.audio.has_value())
            return requestFailed ("stream", file.error);

        if (const auto connected = connectIfNeeded(); connected != success)
            return connected;

        if (const auto running = requireRunningOutput ("stream"); running != success)
            return running;

        const auto& audio = *file.audio;
        std::unique_ptr<VantorOutputRecorder> recorder;
        std::vector<PushStamp> stamps;
        std::int64_t pair = 0;

        if (! invocation.record.empty())
        {
            const auto inventory = session->host().fetchDeviceInventory();

            if (! inventory.ok())
                return requestFailed (Names::fetchDeviceInventory, inventory.error);

            if (const auto i = inventory.value->find (VantorDeviceInventory::Keys::selectedOutputPair);
                i != inventory.value->end() && i->second.is (VantorValue::Kind::integer))
                pair = std::max<std::int64_t> (0, i->second.asInteger());

            std::string error;
            // Room for the stream, the lead and the tail that plays out after it.
            recorder = VantorOutputRecorder::open (session->host().extensionPid(), (int) pair,
                                             (double) audio.left.size() / audio.sampleRate + 5.0, error);

            if (recorder == nullptr)
                return requestFailed ("stream", "cannot record: " + error);

            if (recorder->sampleRate() != audio.sampleRate)
                return requestFailed ("stream", "cannot record: JACK runs at " + std::to_string ((int) recorder->sampleRate())
                                                    + " Hz and the stream at " + std::to_string ((int) audio.sampleRate) + " Hz");

            stamps.reserve (audio.left.size() / (size_t) invocation.block + 2);
            recorder->start();
        }

        StreamHooks hooks;
        auto recoveriesFollowed = session->host().recoveryCount();
        auto nextFollow = std::chrono::steady_clock::now();

        if (recorder != nullptr)
            hooks.afterPush = [&] (std::int64_t frame)
            {
                // A restarted extension plays on ports of its own: the take follows it.
                if (const auto recoveries = session->host().recoveryCount();
                    recoveries != recoveriesFollowed && std::chrono::steady_clock::now() >= nextFollow)
                {
                    std::string error;
                    if (recorder->follow (session->host().extensionPid(), (int) pair, error))
                        recoveriesFollowed = recoveries;
                    else
                        nextFollow = std::chrono::steady_clock::now() + std::chrono::milliseconds (250);
                }

                stamps.push_back ({ frame, VantorOutputRecorder::now() });
            };

        const auto result = streamAudio (session->host(), audio.left, audio.right, audio.sampleRate, invocation.block,
                                         interruptRequested, out, invocation.file, hooks);

        if (! result.error.empty())
            return requestFailed (Names::pushAudioInput, result.error);

        json reply { { "file", invocation.file }, { "frames", result.framesPushed }, { "sampleRate", audio.sampleRate },
                     { "fileSampleRate", audio.fileSampleRate }, { "fileChannels", audio.fileChannels },
                     { "seconds", (double) result.framesPushed / audio.sampleRate }, { "interrupted", result.interrupted },
                     { "skippedFrames", result.framesSkipped }, { "paddedFrames", result.framesPadded },
                     { "droppedFrames", result.framesDropped } };
        std::ostringstream text;
        text << (result.interrupted ? "stream interrupted after " : "streamed ") << invocation.file << ": "
             << (double) result.framesPushed / audio.sampleRate << " s at " << audio.sampleRate << " Hz";
        if (audio.sampleRate != audio.fileSampleRate)
            text << " (converted from " << audio.fileSampleRate << " Hz)";
        if (result.framesSkipped > 0 || result.framesPadded > 0 || result.framesDropped > 0)
            text << "\n  late pushes: " << result.framesSkipped << " frames skipped; the extension padded " << result.framesPadded
                 << " frames with silence and dropped " << result.framesDropped;

        if (recorder != nullptr)
        {
            recorder->stop();
            const auto recorded = (std::size_t) recorder->numRecorded();
            auto recordedLeft = recorder->left(), recordedRight = recorder->right();
            recordedLeft.resize (recorded);
            recordedRight.resize (recorded);
            const auto delay = measurePushDelay (audio.left, recordedLeft, recorder->blockTimes(), stamps, audio.sampleRate);

            const auto input = measureLevel (audio.left, audio.right, 0, (std::size_t) result.framesPushed);
            // The output is measured where the stream played, when the delay tells where that is.
            std::size_t playedFrom = 0, playedCount = recorded;
            if (delay.measured)
            {
                playedFrom = (std::size_t) std::max<std::int64_t> (0, delay.firstPlayedAt);
                playedCount = (std::size_t) result.framesPushed;
            }
            const auto output = measureLevel (recordedLeft, recordedRight, playedFrom, playedCount);

            if (const auto failed = vantorCtlWriteAudioFile (invocation.record, recordedLeft, recordedRight, recorder->sampleRate(), recorded))
                return requestFailed ("stream", *failed);

            const auto ms = [&] (double samples) { return samples * 1000.0 / audio.sampleRate; };
            reply["record"] = invocation.record;
            reply["recordedFrames"] = recorded;
            reply["outputPorts"] = { recorder->sourceName (0), recorder->sourceName (1) };
            reply["inputRmsDb"] = input.rmsDb;
            reply["inputPeakDb"] = input.peakDb;
            reply["outputRmsDb"] = output.rmsDb;
            reply["outputPeakDb"] = output.peakDb;
            reply["deviceBlock"] = recorder->blockSize();
            reply["pushBlock"] = invocation.block;
            reply["recorderXruns"] = recorder->xruns();

            text << "\n  input level:  " << formatDb (input.rmsDb) << " RMS, " << formatDb (input.peakDb) << " peak"
                 << "\n  output level: " << formatDb (output.rmsDb) << " RMS, " << formatDb (output.peakDb) << " peak ("
                 << recorder->sourceName (0) << ", " << recorder->sourceName (1) << ")";

            if (input.rmsDb > -199 && output.rmsDb > -199)
            {
                char gain[64];
                std::snprintf (gain, sizeof (gain), "%+.1f dB", output.rmsDb - input.rmsDb);
                text << "\n  output / input: " << gain;
                reply["gainDb"] = output.rmsDb - input.rmsDb;
            }

            if (delay.measured)
            {
                char line[200];
                std::snprintf (line, sizeof (line), "\n  push to output: %.0f samples (%.1f ms) median, %.0f to %.0f; "
                                                    "device block %d, pushed block %d",
                               delay.median, ms (delay.median), delay.minimum, delay.maximum, recorder->blockSize(), invocation.block);
                text << line;
                reply["delaySamples"] = delay.median;
                reply["delayMs"] = ms (delay.median);
                reply["delayMinSamples"] = delay.minimum;
                reply["delayMaxSamples"] = delay.maximum;
            }
            else
            {
                text << "\n  push to output: not measurable (" << delay.why << ")";
                reply["delayError"] = delay.why;
            }

            text << "\n  recorded to " << invocation.record;
        }

        out.reply ("stream", reply, text.str());
        return result.interrupted ? interrupted : success;
    }

    int Runner::live()
    {
        if (const auto connected = connectIfNeeded(); connected != success)
            return connected;

        if (const auto running = requireRunningOutput ("live"); running != success)
            return running;

        LiveOptions options;
        options.inputDevice = invocation.inputDevice;
        options.pair = invocation.pair;
        options.seconds = invocation.seconds;

        const auto result = runLive (session->host(), options, interruptRequested, out);

        if (! result.error.empty())
            return requestFailed ("live", result.error);

        std::ostringstream text;
        text << "live input ended: " << (double) result.framesPushed / std::max (1.0, result.sampleRate) << " s from "
             << result.deviceName << " pair " << result.pairName;
        if (result.framesSkipped > 0 || result.framesPadded > 0)
            text << "\n  late pushes: " << result.framesSkipped << " frames skipped; the extension padded " << result.framesPadded
                 << " frames with silence";
        out.reply ("live", json { { "frames", result.framesPushed }, { "skippedFrames", result.framesSkipped },
                                  { "paddedFrames", result.framesPadded }, { "sampleRate", result.sampleRate },
                                  { "device", result.deviceName }, { "pair", result.pairName } }, text.str());
        return success;
    }

    int Runner::screenshot()
    {
        if (std::getenv ("DISPLAY") == nullptr)
            return requestFailed ("screenshot", "no display (DISPLAY is not set)");

        if (const auto connected = connectIfNeeded(); connected != success)
            return connected;

        const auto pid = session->host().extensionPid();

        if (pid <= 0)
            return requestFailed ("screenshot", "only an extension that vantorctl started can be found on the screen");

        // The window appears after the boot, and the editor paints after the load (an
        // embedded editor window of its own, some time later): wait until the picture has held
        // still for over a second. An editor counts as drawn when no single colour covers more
        // than 80 % of it (an unpainted window is one grey); a picture without it is refused.
        // An editor that never holds still (an animation) is taken once it has been drawn for
        // a few seconds. A scene without an editor is taken once it has held still.
        const auto start = std::chrono::steady_clock::now();
        const auto until = start + std::chrono::milliseconds ((long long) (invocation.timeoutSeconds * 1000));
        const auto editor = session->notifications().editorSize();
        const bool editorExpected = editor.first > 0 && editor.second > 0;
        juce::Image last, settled;
        int unchanged = 0;
        double share = 1.0;
        std::optional<std::chrono::steady_clock::time_point> drawnSince;
        bool moving = false;

        while (std::chrono::steady_clock::now() < until && ! interruptRequested.load())
        {
            if (kill (pid, 0) != 0 && errno == ESRCH)
                return requestFailed ("screenshot", "the extension is gone (it ended while its window was awaited)");

            if (const auto area = VantorScreenCapture::findWindowOf (pid, "Vantor Host"))
            {
                auto image = VantorScreenCapture::captureScreen (*area);
                const bool same = image.isValid() && last.isValid() && image.getBounds() == last.getBounds() && sameImage (image, last);
                unchanged = same ? unchanged + 1 : 0;
                last = image;

                if (! editorExpected)
                {
                    if (unchanged >= 4)
                    {
                        settled = image;
                        break;
                    }
                }
                else
                {
                    const auto w = (int) editor.first, h = (int) editor.second;
                    const juce::Rectangle<int> editorArea ((image.getWidth() - w) / 2, (image.getHeight() - h) / 2, w, h);
                    share = dominantColourShare (image, editorArea);

                    if (share > 0.8)
                        drawnSince.reset();
                    else if (! drawnSince)
                        drawnSince = std::chrono::steady_clock::now();

                    if (drawnSince && unchanged >= 4)
                    {
                        settled = image;
                        break;
                    }

                    if (drawnSince && std::chrono::steady_clock::now() - *drawnSince > std::chrono::seconds (4))
                    {
                        settled = image;
                        moving = true;
                        break;
                    }
                }
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (300));
        }

        if (! settled.isValid())
        {
            if (! last.isValid())
                return requestFailed ("screenshot", "the extension shows no window of its own (no display, or it is embedded)");

            if (editorExpected && share > 0.8)
            {
                // Kept apart from the picture asked for, so that what went wrong can be seen.
                std::string kept;
                if (! invocation.refusedTo.empty())
                {
                    const juce::File refused (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (invocation.refusedTo)));
                    refused.deleteFile();
                    auto stream = refused.createOutputStream();
                    kept = stream != nullptr && juce::PNGImageFormat().writeImageToStream (last, *stream)
                               ? "; what the window showed is in " + refused.getFullPathName().toStdString()
                               : "; cannot write " + invocation.refusedTo;
                }

                return requestFailed ("screenshot", "the plug-in's editor is not drawn (one colour covers "
                                                        + std::to_string ((int) std::lround (share * 100)) + " % of it); no picture saved" + kept);
            }

            return requestFailed ("screenshot", "the extension's window did not settle on a picture");
        }

        if (moving)
            out.note ("the editor keeps moving (an animation?): taken while it moved");

        const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (invocation.file)));
        file.deleteFile();
        auto stream = file.createOutputStream();

        if (stream == nullptr || ! juce::PNGImageFormat().writeImageToStream (settled, *stream))
            return requestFailed ("screenshot", "cannot write " + invocation.file);

        out.reply ("screenshot", json { { "file", file.getFullPathName().toStdString() }, { "width", settled.getWidth() },
                                        { "height", settled.getHeight() } },
                   "screenshot of the scene (" + std::to_string (settled.getWidth()) + " x " + std::to_string (settled.getHeight())
                       + ") saved to " + file.getFullPathName().toStdString());
        return success;
    }

    int Runner::sleep()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds ((long long) (invocation.seconds * 1000));
        while (std::chrono::steady_clock::now() < until && ! interruptRequested.load())
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        return interruptRequested.load() ? interrupted : success;
    }

    //==============================================================================
    CLI::App* buildParser (CLI::App& app, Invocation& inv)
    {
        app.description ("Drives a Vantor Host extension: starts one (or connects to a running one with --socket), "
                         "boots it, and sends it requests.");
        app.require_subcommand (0, 1);
        app.fallthrough();
        app.set_help_all_flag ("--help-all", "Print the help of every subcommand");
        app.add_option ("--socket", inv.socket, "Connect to the extension listening on this socket instead of starting one");
        app.add_option ("--extension", inv.extension, "The extension executable to start (default: $VANTOR_HOST_EXTENSION, else vantor-host-extension beside vantorctl, then in ../libexec/vantor-host/, then on PATH)");
        app.add_option ("--extension-log", inv.extensionLog, "Append the started extension's output to this file (default: this program's standard error)");
        app.add_flag ("--json", inv.json, "Print every reply and notification as one JSON object per line");
        app.add_flag ("--no-boot", inv.noBoot, "Do not boot the engine on connecting");
        app.add_option ("--timeout", inv.timeoutSeconds, "Seconds to wait for a reply or a load")->check (numberOf ("seconds", false));
        app.add_flag ("--no-generic-editor", inv.noGenericEditor, "Show no editor for a plug-in without one of its own (by default the extension shows a plain one of its parameters)");
        app.add_flag ("--no-recover", inv.noRecover, "Do not restart a crashed or hung extension (stream, live and run restart it by default)");
        app.add_option ("--hang-timeout", inv.pingTimeoutSeconds, "Seconds without an answer after which the extension counts as hung")->check (numberOf ("seconds", false));
        app.add_option ("--state-interval", inv.stateIntervalSeconds, "Seconds between captures of the plug-in's state for a restart")->check (numberOf ("seconds", false));

        app.add_subcommand ("boot", "Boot the engine (done on connecting unless --no-boot)");
        app.add_subcommand ("load", "Load a plug-in from its .vst3 or .lv2 bundle path, or an LV2 plug-in by its URI")
            ->add_option ("plugin", inv.text, "Bundle path or LV2 URI")->required();
        app.add_subcommand ("unload", "Unload the plug-in");
        app.add_subcommand ("devices", "List the audio devices and pairs, the current ones marked *");
        app.add_subcommand ("output-device", "Choose the output device by name")->add_option ("name", inv.text, "Device name")->required();
        app.add_subcommand ("input-device", "Choose the input device by name (the service keeps its remote input)")
            ->add_option ("name", inv.text, "Device name")->required();
        app.add_subcommand ("output-pair", "Choose the output pair by index or name (1/2, 3/4...)")->add_option ("pair", inv.pair, "Index or name")->required();
        app.add_subcommand ("input-pair", "Choose the input pair by index or name (1/2, 3/4...)")->add_option ("pair", inv.pair, "Index or name")->required();
        app.add_subcommand ("gain", "Set the output gain: a linear factor from 0 to 1 (0.5), or decibels up to 0 dB (-6dB); "
                                    "the output cannot amplify")
            ->add_option ("gain", inv.words, "Factor, or decibels with dB")->required()->expected (1, 2);
        app.add_subcommand ("mute", "Mute or unmute the output")->add_option ("state", inv.onOff, "on or off")->required();
        app.add_subcommand ("monitoring", "Pass the input to the output or not")->add_option ("state", inv.onOff, "on or off")->required();
        app.add_subcommand ("midi-inputs", "Open these MIDI inputs (none closes them all)")->add_option ("names", inv.words, "MIDI device names");
        auto* resize = app.add_subcommand ("resize", "Resize the plug-in's editor");
        resize->add_option ("width", inv.width, "Width")->required()->check (numberOf ("pixels", false, 100000));
        resize->add_option ("height", inv.height, "Height")->required()->check (numberOf ("pixels", false, 100000));
        app.add_subcommand ("parameters", "List the plug-in's parameters");
        auto* set = app.add_subcommand ("set", "Set a parameter, by its name or index: a bare number is the normalised value (0 to 1); "
                                                "a value with a unit (-6dB, 440Hz, 250ms) or a choice's name is looked up among the values the plug-in shows");
        set->add_option ("parameter", inv.parameter, "Name (or a unique part of it) or index, as `parameters` lists them")->required();
        set->add_option ("value", inv.value, "0 to 1, or a value as the plug-in shows it")->required();
        app.add_subcommand ("presets", "List the plug-in's presets (LV2 presets, the user's own in ~/.lv2 among them; VST3 factory programs)");
        app.add_subcommand ("preset", "Load one of the plug-in's presets by its name")->add_option ("name", inv.text, "Preset name")->required();
        app.add_subcommand ("watch", "Print each parameter change that the plug-in or its editor makes, until interrupted (Ctrl-C); "
                                     "with --socket, the host application keeps the extension's other notifications")
            ->add_option ("--for", inv.seconds, "Stop after this many seconds")->check (CLI::NonNegativeNumber);
        app.add_subcommand ("stats", "Show how the engine runs: DSP load, xruns, latency, the remote input's figures")
            ->add_flag ("--watch", inv.watch, "Show them again every second until Ctrl-C");

        auto* state = app.add_subcommand ("state", "Save the plug-in's state to a file, or apply a saved one");
        state->require_subcommand (1);
        state->add_subcommand ("save", "Save the state to FILE")->add_option ("file", inv.file, "File")->required();
        state->add_subcommand ("apply", "Apply the state saved in FILE")->add_option ("file", inv.file, "File")->required();

        auto* stream = app.add_subcommand ("stream", "Play a WAV file through the plug-in at real-time pace");
        stream->add_option ("file", inv.file, "Sound file (WAV, any rate and channel count)")->required();
        stream->add_option ("--rate", inv.rate, "Rate to play at (default: the JACK server's rate, else the file's)")->check (numberOf ("a rate in Hz", false));
        stream->add_option ("--block", inv.block, "Frames per push (at most 1024: the extension keeps at most 2048 waiting)")
            ->check (CLI::Range (16, maxStreamBlock));
        stream->add_option ("--record", inv.record, "Also record what the extension plays on its output pair to this WAV file, "
                                                    "and report levels and the delay from push to output");

        auto* live = app.add_subcommand ("live", "Capture a local input pair and stream it until interrupted (Ctrl-C)");
        live->add_option ("--input-device", inv.inputDevice, "Capture device (default: the default input)");
        live->add_option ("--pair", inv.pair, "Input pair by index or name (default: 1/2)");
        live->add_option ("--seconds", inv.seconds, "Stop after this many seconds")->check (numberOf ("seconds", false));

        auto* run = app.add_subcommand ("run", "Run subcommands from SCRIPT (or standard input), one per line, on one connection");
        run->add_option ("script", inv.file, "Script file; - or nothing reads standard input");
        run->footer ("Scripts: one command per line, written as on the command line without \"vantorctl\"\n"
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
                     "it with 130. run cannot be used inside a script.\n");
        auto* screenshot = app.add_subcommand ("screenshot", "Save what the extension's window shows (its scene with the plug-in's editor) as a PNG; "
                                                             "a picture in which the editor is not drawn is refused");
        screenshot->add_option ("file", inv.file, "PNG file")->required();
        screenshot->add_option ("--refused-to", inv.refusedTo, "Save a refused picture to this PNG file (the command still fails)");
        app.add_subcommand ("shell", "Type subcommands one per line on one connection (with history), until end of input, exit or quit; "
                                     "a failing line does not end it, Ctrl-C stops the running line only")
            ->footer ("Lines are those of a script (see run). On a terminal: the prompt \"vantorctl> \", line editing, "
                      "completion of commands and files, and history (kept in $XDG_STATE_HOME/vantorctl/history, by default "
                      "~/.local/state/vantorctl/history); Ctrl-C at the prompt drops the line typed. \"help\" or \"help COMMAND\" "
                      "shows help. Without a terminal the lines are read as they come, without a prompt. Exit code: that of the "
                      "last line that failed (lines stopped by Ctrl-C aside), 0 when none did.");
        app.add_subcommand ("plugins", "List the installed LV2 and VST3 plug-ins with their audio inputs and outputs, MIDI and "
                                       "editors; needs no extension and no audio server")
            ->footer ("LV2: every plug-in lilv finds on LV2_PATH, or without it in lilv's default folders (~/.lv2, "
                      "/usr/local/lib/lv2, /usr/lib/lv2); editors are its UI types (X11, GTK2, GTK3, Qt5, external...). VST3: every "
                      "*.vst3 bundle under the folders of VST3_PATH (colon-separated), or without it under ~/.vst3, /usr/lib/vst3 "
                      "and /usr/local/lib/vst3; its editor is \"VST3\" when it has one. Each binary is opened in a child process: "
                      "one that is damaged, crashes or does not answer within --timeout seconds is listed with its error and the "
                      "others still are. With --json: one {\"reply\": \"plugins\", \"plugins\": [...]} line, each plug-in with format, "
                      "name, uri and library (LV2), path (the bundle), vendor, audioInputs, audioOutputs, midiInput, midiOutput, instrument, editors and, "
                      "when it cannot be used, error (null for what could not be read). Exits 0 whatever the entries' errors.");
        app.add_subcommand ("sleep", "Wait (in scripts)")->add_option ("seconds", inv.seconds, "Seconds")->required()->check (numberOf ("seconds", true));

        for (auto* sub : app.get_subcommands ([] (CLI::App*) { return true; }))
            sub->fallthrough (false);

        return &app;
    }

    /** The subcommand chosen on the line (the leaf, for state). */
    CLI::App* chosenCommand (CLI::App& app)
    {
        for (auto* sub : app.get_subcommands())
        {
            for (auto* leaf : sub->get_subcommands())
                return leaf;
            return sub;
        }
        return nullptr;
    }

    std::size_t editDistance (const std::string& a, const std::string& b)
    {
        std::vector<std::size_t> row (b.size() + 1);
        for (std::size_t j = 0; j <= b.size(); ++j)
            row[j] = j;

        for (std::size_t i = 1; i <= a.size(); ++i)
        {
            auto diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= b.size(); ++j)
            {
                const auto above = row[j];
                row[j] = std::min ({ row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1) });
                diagonal = above;
            }
        }

        return row[b.size()];
    }

    /** "unknown command 'lod'; did you mean 'load'?" when the word that should name a command
        names none ("state sav" for a nested one); empty when the words name one, or none. */
    std::string unknownCommand (CLI::App& app, const std::vector<std::string>& words, CLI::App*& within)
    {
        within = &app;
        std::string path;

        for (std::size_t i = 0; i < words.size(); ++i)
        {
            const auto& w = words[i];

            if (w == "--")
                return {};

            if (w.size() > 1 && w[0] == '-')
            {
                // An option's value is no command.
                if (w.find ('=') == std::string::npos)
                    if (const auto* option = within->get_option_no_throw (w))
                        if (option->get_expected_max() > 0 && option->get_type_size_max() > 0)
                            ++i;
                continue;
            }

            const auto commands = within->get_subcommands ([] (CLI::App*) { return true; });
            if (commands.empty())
                return {};

            CLI::App* named = nullptr;
            for (auto* c : commands)
                if (c->get_name() == w)
                    named = c;

            if (named != nullptr)
            {
                within = named;
                path += w + " ";
                continue;
            }

            // The nearest name within two edits, or one that the word begins.
            std::string nearest;
            auto best = std::string::npos;
            for (auto* c : commands)
            {
                const auto& name = c->get_name();
                auto d = editDistance (w, name);
                if (w.size() >= 3 && name.rfind (w, 0) == 0)
                    d = std::min<std::size_t> (d, 1);
                if (d <= 2 && d < best)
                {
                    best = d;
                    nearest = name;
                }
            }

            return "unknown command '" + path + w + "'" + (nearest.empty() ? std::string() : "; did you mean '" + path + nearest + "'?");
        }

        return {};
    }

    int Runner::run (CLI::App& command)
    {
        const auto name = command.get_name();
        const auto parent = command.get_parent() != nullptr ? command.get_parent()->get_name() : std::string();

        if (topCommand.empty())
            topCommand = name;

        if (name == "run")
            return script();

        if (name == "shell")
            return shell();

        if (name == "plugins")
            return VantorCtlPlugins::command (out, invocation.timeoutSeconds, interruptRequested);

        if (name == "sleep")
            return sleep();

        if (name == "screenshot") return screenshot();

        if (name == "boot") return boot();
        if (name == "load") return load();
        if (name == "unload") return unload();
        if (name == "devices") return devices();
        if (name == "output-device") return selectDevice (true);
        if (name == "input-device") return selectDevice (false);
        if (name == "output-pair") return selectPair (true);
        if (name == "input-pair") return selectPair (false);
        if (name == "gain") return gain();
        if (name == "mute") return onOffRequest (Names::setMuted, true);
        if (name == "monitoring") return onOffRequest (Names::setInputMonitoring, false);
        if (name == "midi-inputs") return midiInputs();
        if (name == "resize") return resize();
        if (name == "parameters") return parameters();
        if (name == "set") return setParameter();
        if (name == "presets") return presets();
        if (name == "preset") return loadPreset();
        if (name == "watch") return watch();
        if (name == "stats") return stats();
        if (parent == "state" && name == "save") return stateSave();
        if (parent == "state" && name == "apply") return stateApply();
        if (name == "stream") return stream();
        if (name == "live") return live();

        out.usageError ("unknown command: " + name);
        return usage;
    }

    int Runner::script()
    {
        if (insideScript)
        {
            out.usageError ("run cannot be used inside a script");
            return usage;
        }

        std::ifstream file;
        const bool fromStdin = invocation.file.empty() || invocation.file == "-";
        if (! fromStdin)
        {
            file.open (invocation.file);
            if (! file)
                return requestFailed ("run", "cannot read " + invocation.file + ": " + std::strerror (errno));
        }

        auto& input = fromStdin ? std::cin : static_cast<std::istream&> (file);
        const auto scriptName = fromStdin ? std::string ("standard input") : invocation.file;
        const auto globals = invocation;
        insideScript = true;

        std::string line;
        int lineNumber = 0;

        while (std::getline (input, line) && ! interruptRequested.load())
        {
            ++lineNumber;
            const auto code = runLine (line, scriptName + ":" + std::to_string (lineNumber) + ": ", globals);

            if (code != success)
            {
                if (code != interrupted && code != usage)
                    out.note (scriptName + ":" + std::to_string (lineNumber) + ": stopped at: " + line);
                return code;
            }
        }

        return interruptRequested.load() ? interrupted : success;
    }

    int Runner::runLine (const std::string& line, const std::string& where, const Invocation& globals)
    {
        std::string error;
        auto words = splitLine (line, error);

        if (! error.empty())
        {
            out.usageError (where + error);
            return usage;
        }

        if (words.empty())
            return success;

        CLI::App lineApp;
        Invocation lineInvocation = globals;
        buildParser (lineApp, lineInvocation);
        lineApp.require_subcommand (1, 1);

        CLI::App* within = nullptr;
        if (const auto unknown = unknownCommand (lineApp, words, within); ! unknown.empty())
        {
            out.usageError (where + unknown);
            return usage;
        }

        try
        {
            auto args = prepareArguments (words);
            std::reverse (args.begin(), args.end());
            lineApp.parse (args);
        }
        catch (const CLI::CallForHelp&)
        {
            auto* asked = chosenCommand (lineApp);
            std::cout << (asked != nullptr ? asked : &lineApp)->help() << std::flush;
            return success;
        }
        catch (const CLI::ParseError& e)
        {
            out.usageError (where + e.what());
            return usage;
        }

        auto* command = chosenCommand (lineApp);
        if (command == nullptr || command->get_name() == "run" || command->get_name() == "shell")
        {
            out.usageError (where + (command != nullptr ? command->get_name() : std::string ("run")) + " cannot be used inside a script");
            return usage;
        }

        // Each line's arguments, on the one connection this runner holds.
        std::swap (invocation, lineInvocation);
        const auto code = run (*command);
        std::swap (invocation, lineInvocation);
        return code;
    }

    int Runner::shell()
    {
        if (insideScript)
        {
            out.usageError ("shell cannot be used inside a script");
            return usage;
        }

        insideScript = true;
        secondInterruptEnds = false;
        const auto globals = invocation;

        VantorCtlShell::Options options;
        options.interrupt = &interruptRequested;
        options.runLine = [this, &globals] (const std::string& line) { return runLine (line, {}, globals); };

        CLI::App names;
        Invocation unused;
        buildParser (names, unused);
        for (auto* sub : names.get_subcommands ([] (CLI::App*) { return true; }))
            if (sub->get_name() != "run" && sub->get_name() != "shell")
                options.commandNames.push_back (sub->get_name());

        return VantorCtlShell::run (options);
    }
}

//==============================================================================
std::vector<std::string> splitLine (const std::string& line, std::string& error)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;

    for (std::size_t i = 0; i < line.size(); ++i)
    {
        const char c = line[i];

        if (quote != 0)
        {
            if (c == quote)
                quote = 0;
            else if (c == '\\' && quote == '"' && i + 1 < line.size())
                word += line[++i];
            else
                word += c;
            continue;
        }

        if (c == '#' && ! inWord)
            break;

        if (c == ' ' || c == '\t' || c == '\r')
        {
            if (inWord)
                words.push_back (std::move (word));
            word.clear();
            inWord = false;
            continue;
        }

        inWord = true;

        if (c == '"' || c == '\'')
            quote = c;
        else if (c == '\\' && i + 1 < line.size())
            word += line[++i];
        else
            word += c;
    }

    if (quote != 0)
    {
        error = std::string ("unbalanced ") + quote;
        return {};
    }

    if (inWord)
        words.push_back (std::move (word));

    return words;
}

std::int64_t parsePair (const std::string& text)
{
    if (text.empty())
        return 0;

    int first = 0, second = 0;
    char extra = 0;
    if (std::sscanf (text.c_str(), "%d/%d%c", &first, &second, &extra) == 2)
        return first % 2 == 1 && second == first + 1 ? (first - 1) / 2 : -1;

    char* end = nullptr;
    const auto v = std::strtoll (text.c_str(), &end, 10);
    return end != text.c_str() && *end == 0 && v >= 0 ? v : -1;
}

bool parseGain (const std::string& text, float& gain)
{
    auto t = text;
    bool decibels = false;

    if (t.size() >= 2)
    {
        auto unit = t.substr (t.size() - 2);
        std::transform (unit.begin(), unit.end(), unit.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
        if (unit == "db")
        {
            decibels = true;
            t.resize (t.size() - 2);
            while (! t.empty() && t.back() == ' ')
                t.pop_back();
        }
    }

    if (t.empty())
        return false;

    char* end = nullptr;
    const double value = std::strtod (t.c_str(), &end);
    if (end == t.c_str() || *end != 0 || ! std::isfinite (value))
        return false;

    // The engine's range: it cannot amplify.
    const double linear = decibels ? std::pow (10.0, value / 20.0) : value;
    if (linear < 0 || linear > 1 || ! std::isfinite (linear))
        return false;

    gain = (float) linear;
    return true;
}

int main (const std::vector<std::string>& arguments)
{
    if (arguments.size() > 1 && arguments[1] == VantorCtlPlugins::childArgument)
        return VantorCtlPlugins::childMain (arguments);

    Invocation invocation;
    CLI::App app { "", "vantorctl" };
    buildParser (app, invocation);

    CLI::App* within = nullptr;
    if (const auto unknown = unknownCommand (app, { arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end() }, within);
        ! unknown.empty())
    {
        std::cerr << "vantorctl: " << unknown << "\n\n" << within->help() << std::flush;
        return usage;
    }

    try
    {
        auto args = prepareArguments ({ arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end() });
        std::reverse (args.begin(), args.end());
        app.parse (args);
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

    auto* command = chosenCommand (app);
    if (command == nullptr)
    {
        std::cerr << app.help() << std::flush;
        return usage;
    }

    std::signal (SIGINT, onInterrupt);
    std::signal (SIGPIPE, SIG_IGN);

    Output out (invocation.json);
    Runner runner (invocation, out);
    const auto code = runner.run (*command);

    if (const auto why = runner.gaveUp())
    {
        out.error (command->get_name(), *why);
        return failure;
    }

    return code;
}
}
