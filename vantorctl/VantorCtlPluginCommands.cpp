// vantorctl's commands for the plug-in: loading it, its parameters, presets and state, and the
// list of the installed ones.
#include "VantorCtlCommand.h"

#include "VantorCtlPlugins.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace VantorCtl
{
namespace
{
    using json = nlohmann::json;
    using Names = VantorHostEngineXPC::Names;

    // A missing key and a value of another kind both give an empty text. Callers rely on that: an
    // empty "error" means the reply carries no error.
    std::string mapText (const VantorValue::Map& m, const char* key)
    {
        auto i = m.find (key);
        return i != m.end() && i->second.is (VantorValue::Kind::string) ? i->second.asString() : std::string();
    }

    // Accepts any of the three numeric kinds, so a value sent as the integer 1 and one sent as 1.0
    // read the same. Anything else gives 0.
    double mapNumber (const VantorValue::Map& m, const char* key)
    {
        auto i = m.find (key);
        if (i == m.end()) return 0.0;
        if (i->second.is (VantorValue::Kind::float32)) return (double) i->second.asFloat();
        if (i->second.is (VantorValue::Kind::float64)) return i->second.asDouble();
        if (i->second.is (VantorValue::Kind::integer)) return (double) i->second.asInteger();
        return 0.0;
    }

    // One parameter as the extension listed it. Its position in the vector is the index that the
    // commands print and accept.
    struct ParameterEntry
    {
        std::string name, valueText;
        double value = 0;
    };

    // A map that lacks a field still makes an entry, with an empty text or 0 in its place.
    std::vector<ParameterEntry> parameterEntries (const VantorValue::Array& listed)
    {
        std::vector<ParameterEntry> entries;
        for (const auto& entry : listed)
            if (entry.is (VantorValue::Kind::map))
                entries.push_back ({ mapText (entry.asMap(), "name"), mapText (entry.asMap(), "valueText"), mapNumber (entry.asMap(), "value") });
        return entries;
    }

    // The characters pass through unsigned char because std::tolower is undefined for negative
    // values, which a plain char can hold.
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

        // Digits are tried as an index first. One that is out of range falls through to the names,
        // so "12" can still find "Band 12" in a plug-in with five parameters.
        if (! typed.empty() && std::all_of (typed.begin(), typed.end(), [] (unsigned char c) { return std::isdigit (c); }))
        {
            // A number too large for the type comes back as the largest value, which fails the
            // range check below like any other index that is too high.
            const auto index = std::strtoull (typed.c_str(), nullptr, 10);
            if (index < entries.size())
                return (std::size_t) index;
        }

        // Partial matches are only collected here, because an exact name further on still wins.
        // With "Gain L" and "Gain", typing "gain" picks the second; with "Low Gain" and "High
        // Gain" it ends in the error that names both.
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

    /** A path for the extension, which may run elsewhere: made absolute here. URIs pass. */
    std::string pluginLocation (const std::string& text)
    {
        // rfind from position 0 can match only at the very start, which makes it a prefix test.
        if (text.find ("://") != std::string::npos || text.rfind ("urn:", 0) == 0)
            return text;

        std::error_code ec;
        // Resolved against this process's working directory, then tidied without touching the
        // disk: "../b.lv2" typed in /home/u/x becomes /home/u/b.lv2. If that fails, the text is
        // passed on as typed.
        const auto absolute = std::filesystem::absolute (text, ec);
        return ec ? text : absolute.lexically_normal().string();
    }
}

//==============================================================================
int Commands::load (Context& ctx)
{
    if (const auto connected = ctx.connectIfNeeded(); connected != success)
        return connected;

    const auto location = pluginLocation (ctx.invocation.text);
    // Both counts are taken before the request goes out, so a load result or a loss that arrives
    // before the waiting starts still counts as new.
    const auto before = ctx.session->notifications().loadsSeen();
    const auto lossesBefore = ctx.session->notifications().lossesSeen();

    // Success here means only that the request went through; how the load went arrives later as a
    // notification. If the extension was lost during the call, the message also names the plug-in,
    // as the likely cause.
    if (const auto requested = ctx.session->host().loadPlugin (location); ! requested.ok())
        return ctx.requestFailed (Names::loadPlugin, ctx.session->notifications().lossesSeen() > lossesBefore
                                                         ? requested.error + " while loading " + location : requested.error);

    // A path by its bundle's name, a URI as it is.
    const auto shownName = location.find ("://") == std::string::npos && location.rfind ("urn:", 0) != 0
                             ? std::filesystem::path (location).filename().string() : location;
    const auto started = std::chrono::steady_clock::now();
    std::optional<VantorCtlNotifications::LoadResult> result;
    int secondsShown = 0;

    // Waits in slices of at most 100 ms, so the timeout, an interrupt and the progress text each
    // get their turn in between.
    while (! result.has_value())
    {
        const auto elapsed = std::chrono::steady_clock::now() - started;
        if (elapsed >= ctx.session->timeout())
            return ctx.requestFailed (Names::loadPlugin, "no load result within " + std::to_string (ctx.session->timeout().count() / 1000) + " s for " + location);

        // Only the waiting ends here; nothing is sent to call the load off.
        if (ctx.interruptRequested.load())
            return interrupted;

        // The cast drops fractions, so nothing is shown during the first second and each later
        // second is reported once, although the loop turns about ten times in it.
        if (const auto seconds = (int) std::chrono::duration_cast<std::chrono::seconds> (elapsed).count(); seconds > secondsShown)
        {
            secondsShown = seconds;
            ctx.out.progress ("load", json { { "plugin", location }, { "seconds", seconds } },
                              "loading " + shownName + "\u2026 " + std::to_string (seconds) + " s");
        }

        result = ctx.session->notifications().waitForLoadAfter (before, std::chrono::milliseconds (100), lossesBefore);
    }

    // Checked ahead of the plug-in's own error, because a loss may carry an error text too and
    // needs the plug-in's name added to make sense.
    if (result->extensionLost)
        return ctx.requestFailed (Names::loadPlugin, result->error.value_or ("the extension ended") + " while loading " + location);

    if (result->error.has_value())
        return ctx.requestFailed (Names::loadPlugin, *result->error);

    // A missing name stays null in the JSON reply; only the text for people says "(no name)".
    json reply { { "path", location }, { "name", result->name.has_value() ? json (*result->name) : json (nullptr) },
                 { "editorWidth", result->width }, { "editorHeight", result->height }, { "resizable", result->resizable } };

    std::ostringstream text;
    text << "loaded " << result->name.value_or ("(no name)");
    if (result->width > 0 && result->height > 0)
        text << " (editor " << result->width << " x " << result->height << (result->resizable ? ", resizable)" : ")");
    else
        text << " (no editor)";

    ctx.out.reply (Names::loadPlugin, reply, text.str());
    return success;
}

int Commands::unload (Context& ctx)
{
    int code = success;
    if (! ctx.request (Names::unloadPlugin, [] (VantorHostSession& host) { return host.unloadPlugin(); }, code))
        return code;

    // Done only after the unload succeeded, so a failed request leaves the known editor in place.
    ctx.session->notifications().forgetEditor();
    ctx.out.reply (Names::unloadPlugin, json::object(), "unloaded");
    return success;
}

int Commands::parameters (Context& ctx)
{
    int code = success;
    const auto listed = ctx.request (Names::fetchParameters, [] (VantorHostSession& host) { return host.fetchParameters(); }, code);
    if (! listed.has_value())
        return code;

    json list = json::array();
    std::ostringstream text;
    const auto entries = parameterEntries (*listed);

    for (std::size_t index = 0; index < entries.size(); ++index)
    {
        const auto& e = entries[index];
        // The JSON entries carry no index of their own: the position in the array is the index, as
        // printed in the text below.
        list.push_back ({ { "name", e.name }, { "value", e.value }, { "valueText", e.valueText } });
        if (index > 0)
            text << "\n";
        text << index << "  " << e.name << " = " << e.value << "  (" << e.valueText << ")";
    }

    ctx.out.reply (Names::fetchParameters, json { { "parameters", list } }, entries.empty() ? "no parameters" : text.str());
    return success;
}

// Works in four steps: fetch the current list, turn the typed name into an index, turn the typed
// value into a normalised one, then set it. The list is fetched on each call, so the index belongs
// to the plug-in loaded now.
int Commands::setParameter (Context& ctx)
{
    int code = success;
    const auto listed = ctx.request (Names::fetchParameters, [] (VantorHostSession& host) { return host.fetchParameters(); }, code);
    if (! listed.has_value())
        return code;

    const auto entries = parameterEntries (*listed);
    std::string error;
    const auto index = findParameter (entries, ctx.invocation.parameter, error);
    if (! index.has_value())
        return ctx.requestFailed (Names::setPluginParameter, error);

    // A bare number is the normalised value; anything else is a value as the plug-in shows it.
    double value = 0;
    const auto& typed = ctx.invocation.value;
    char* end = nullptr;
    // strtod leaves end at the first character it did not use. "0.5" is used up and counts as
    // bare; "-6dB" stops at the "d" and goes to the plug-in as text.
    const double number = std::strtod (typed.c_str(), &end);
    const bool bare = ! typed.empty() && end != nullptr && *end == 0;

    if (bare)
    {
        // strtod also reads "nan" and "inf" as whole numbers. A NaN would pass both range
        // comparisons, hence the separate test for finite values.
        if (! std::isfinite (number) || number < 0.0 || number > 1.0)
        {
            ctx.out.usageError ("a bare number is the normalised value, from 0 to 1 (got " + typed
                                + "); for a value in the plug-in's own units add the unit, such as -6dB or 440Hz");
            return usage;
        }
        value = number;
    }
    else
    {
        // The extension translates a text such as "440Hz" into the normalised value. This can fail
        // in two ways: the call itself, which check handles, or a reply that holds an "error"
        // text.
        const auto found = ctx.session->host().findPluginParameterValue ((std::int64_t) *index, typed);
        if (! ctx.check (Names::findPluginParameterValue, found, code))
            return code;
        if (const auto failed = mapText (*found.value, "error"); ! failed.empty())
            return ctx.requestFailed (Names::setPluginParameter, failed);
        value = mapNumber (*found.value, "value");
    }

    const auto outcome = ctx.session->host().setPluginParameter ((std::int64_t) *index, value);
    if (! ctx.check (Names::setPluginParameter, outcome, code))
        return code;
    if (const auto failed = mapText (*outcome.value, "error"); ! failed.empty())
        return ctx.requestFailed (Names::setPluginParameter, failed);

    // What gets reported is the value from the reply, not the one sent, so the line shows what the
    // plug-in says it took.
    const auto taken = mapNumber (*outcome.value, "value");
    const auto text = mapText (*outcome.value, "valueText");
    std::ostringstream line;
    line << entries[*index].name << " = " << taken << "  (" << text << ")";
    ctx.out.reply (Names::setPluginParameter,
                   json { { "index", *index }, { "name", entries[*index].name }, { "value", taken }, { "valueText", text } }, line.str());
    return success;
}

int Commands::presets (Context& ctx)
{
    int code = success;
    const auto listed = ctx.request (Names::fetchPluginPresets, [] (VantorHostSession& host) { return host.fetchPluginPresets(); }, code);
    if (! listed.has_value())
        return code;

    json list = json::array();
    std::string text;
    for (const auto& entry : *listed)
    {
        if (! entry.is (VantorValue::Kind::map))
            continue;

        json item { { "name", mapText (entry.asMap(), "name") } };
        // The uri key is left out when there is none, instead of being sent empty.
        if (const auto uri = mapText (entry.asMap(), "uri"); ! uri.empty())
            item["uri"] = uri;
        text += (text.empty() ? "" : "\n") + mapText (entry.asMap(), "name");
        list.push_back (std::move (item));
    }

    ctx.out.reply (Names::fetchPluginPresets, json { { "presets", list } }, list.empty() ? "no presets" : text);
    return success;
}

int Commands::loadPreset (Context& ctx)
{
    int code = success;
    // The result is nested: no outer value means the request failed and code says how, an inner
    // text is the reason for a refusal, and an empty inner value means the preset was loaded.
    const auto refused = ctx.request (Names::loadPluginPreset, [&] (VantorHostSession& host) { return host.loadPluginPreset (ctx.invocation.text); }, code);
    if (! refused.has_value())
        return code;
    if (refused->has_value())
        return ctx.requestFailed (Names::loadPluginPreset, **refused);

    ctx.out.reply (Names::loadPluginPreset, json { { "name", ctx.invocation.text } }, "preset loaded: " + ctx.invocation.text);
    return success;
}

int Commands::watch (Context& ctx)
{
    int code = success;
    if (! ctx.request (Names::subscribeToParameterChanges, [] (VantorHostSession& host) { return host.subscribeToParameterChanges(); }, code))
        return code;

    std::vector<ParameterEntry> entries;
    // A failure here does not end the command: until a later fetch succeeds, changes are shown as
    // "parameter 3" and so on.
    if (const auto listed = ctx.session->host().fetchParameters(); listed.ok())
        entries = parameterEntries (*listed.value);

    ctx.out.note ("watching parameter changes" + std::string (ctx.invocation.seconds > 0 ? "" : " until interrupted (Ctrl-C)"));
    // Fractions of a second count, so 1.5 becomes 1500 ms. With 0 or less the loop below never
    // looks at this time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds ((long long) (ctx.invocation.seconds * 1000));

    while (! ctx.interruptRequested.load() && (ctx.invocation.seconds <= 0 || std::chrono::steady_clock::now() < until))
    {
        // Tested on every turn, so that a lost extension ends the command with an error instead of
        // looking like a plug-in that is merely quiet.
        if (! ctx.session->host().isAlive())
            return ctx.requestFailed (Names::subscribeToParameterChanges, "the extension is gone");

        const auto changes = ctx.session->notifications().takeParameterChanges (std::chrono::milliseconds (100));
        // Quiet turns stop here, so the list is fetched once per batch of changes and not ten
        // times a second.
        if (changes.empty())
            continue;

        // The texts as the plug-in shows them now; a parameter list that changed is read again.
        if (const auto listed = ctx.session->host().fetchParameters(); listed.ok())
            entries = parameterEntries (*listed.value);

        for (const auto& change : changes)
        {
            // The sign is tested before the cast, since a negative index would turn into a huge
            // unsigned one. Index 7 with five entries is unknown and shows as "parameter 7".
            const bool known = change.index >= 0 && (std::size_t) change.index < entries.size();
            const auto name = known ? entries[(std::size_t) change.index].name : "parameter " + std::to_string (change.index);
            const auto text = known ? entries[(std::size_t) change.index].valueText : std::string();
            std::ostringstream line;
            line << name << " = " << change.value << (text.empty() ? "" : "  (" + text + ")");
            ctx.out.notification (VantorHostClientXPC::Names::pluginParameterChanged,
                                  json { { "index", change.index }, { "name", name }, { "value", change.value }, { "valueText", text } }, line.str());
        }
    }

    // Running out of time is a success; only an interrupt gives the other code.
    return ctx.interruptRequested.load() ? interrupted : success;
}

int Commands::stateSave (Context& ctx)
{
    int code = success;
    // Two levels again: without an outer value the request failed, while an empty inner one means
    // the extension answered but had no state to give.
    const auto state = ctx.request (Names::capturePluginState, [] (VantorHostSession& host) { return host.capturePluginState(); }, code);
    if (! state.has_value())
        return code;

    if (! state->has_value())
        return ctx.requestFailed (Names::capturePluginState, "no state to save (no plug-in loaded, or it gave none)");

    // Written beside the file and renamed over it, so an old state is never left half-replaced.
    const auto& bytes = **state;
    // Being in the same folder keeps the rename below on one file system, where it replaces the
    // target in a single step.
    const auto temporary = ctx.invocation.file + ".partial";
    {
        std::ofstream f (temporary, std::ios::binary | std::ios::trunc);
        f.write (reinterpret_cast<const char*> (bytes.data()), (std::streamsize) bytes.size());
        // Closed before the test, because buffered bytes may be written only now and a full disk
        // would show up no earlier.
        f.close();
        if (! f)
        {
            std::remove (temporary.c_str());
            return ctx.requestFailed (Names::capturePluginState, "cannot write " + ctx.invocation.file + ": " + std::strerror (errno));
        }
    }

    // With an error code the rename reports a failure instead of throwing, so the partial file can
    // be removed.
    std::error_code ec;
    std::filesystem::rename (temporary, ctx.invocation.file, ec);
    if (ec)
    {
        std::remove (temporary.c_str());
        return ctx.requestFailed (Names::capturePluginState, "cannot write " + ctx.invocation.file + ": " + ec.message());
    }

    ctx.out.reply (Names::capturePluginState, json { { "file", ctx.invocation.file }, { "bytes", bytes.size() } },
                   "state saved to " + ctx.invocation.file + " (" + std::to_string (bytes.size()) + " bytes)");
    return success;
}

int Commands::stateApply (Context& ctx)
{
    // The file is read and checked before any request, so a missing or empty one never reaches the
    // extension.
    std::ifstream f (ctx.invocation.file, std::ios::binary);
    if (! f)
        return ctx.requestFailed (Names::applyPluginState, "cannot read " + ctx.invocation.file + ": " + std::strerror (errno));

    // The extra parentheses around the first argument are needed: without them this line would
    // declare a function.
    VantorValue::Bytes bytes ((std::istreambuf_iterator<char> (f)), std::istreambuf_iterator<char>());

    if (bytes.empty())
        return ctx.requestFailed (Names::applyPluginState, ctx.invocation.file + " is empty");

    int code = success;
    const auto applied = ctx.request (Names::applyPluginState, [&] (VantorHostSession& host) { return host.applyPluginState (bytes); }, code);
    if (! applied.has_value())
        return code;

    // The request itself went through here; false is the extension's answer that it did not take
    // the state.
    if (! *applied)
        return ctx.requestFailed (Names::applyPluginState, "the state in " + ctx.invocation.file + " was not applied (no plug-in loaded, or it is too large)");

    ctx.out.reply (Names::applyPluginState, json { { "file", ctx.invocation.file }, { "applied", true } }, "state applied from " + ctx.invocation.file);
    return success;
}

int Commands::plugins (Context& ctx)
{
    // This command makes no use of the session: the scan runs in child processes, and its exit
    // code is passed on as it is.
    return VantorCtlPlugins::command (ctx.out, ctx.invocation.timeoutSeconds, ctx.interruptRequested);
}
}
