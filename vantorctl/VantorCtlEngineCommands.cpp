// vantorctl's commands for the engine, its audio devices and its output.
#include "VantorCtlCommand.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <thread>

namespace VantorCtl
{
namespace
{
    using json = nlohmann::json;
    using Names = VantorHostEngineXPC::Names;

    // Shared by both device commands. Two layers of result come back: an empty outer optional
    // means the request itself failed and ctx.request has already printed it, while a filled inner
    // one carries the reason the device was refused.
    int selectDevice (Context& ctx, bool output)
    {
        const auto* name = output ? Names::selectOutputDevice : Names::selectInputDevice;
        const auto& device = ctx.invocation.text;
        int code = success;
        const auto refused = ctx.request (name, [&] (VantorHostSession& host) { return output ? host.selectOutputDevice (device) : host.selectInputDevice (device); }, code);
        if (! refused.has_value())
            return code;

        // The request went through but the device was not taken; the inner string is printed as
        // the error.
        if (refused->has_value())
            return ctx.requestFailed (name, **refused);

        ctx.out.reply (name, json { { "device", ctx.invocation.text } }, std::string (output ? "output" : "input") + " device: " + ctx.invocation.text);
        return success;
    }

    // Parses the pair, checks it against the current device's list, and only then sends the
    // selection. Indexes count from 0, so a device with two pairs accepts 0 and 1.
    int selectPair (Context& ctx, bool output)
    {
        const auto* name = output ? Names::selectOutputPair : Names::selectInputPair;

        // An index as listed by `devices`, or a pair's name ("3/4").
        const auto& t = ctx.invocation.pair;
        // An empty argument becomes -1 here and so shares the usage error with text that does not
        // parse.
        const auto index = t.empty() ? -1 : parsePair (t);

        if (index < 0)
        {
            ctx.out.usageError ("not a pair: " + t + " (give its index as `devices` lists it, or its name such as 3/4)");
            return usage;
        }

        // The engine ignores a pair it does not have; say so instead of claiming success.
        int code = success;
        // Going through ctx.request also makes the connection, which the direct use of ctx.session
        // further down depends on.
        const auto inventory = ctx.request (Names::fetchDeviceInventory, [] (VantorHostSession& host) { return host.fetchDeviceInventory(); }, code);
        if (! inventory.has_value())
            return code;

        // The upper bound is checked only when the reply decodes to an inventory; otherwise the
        // selection is sent without it.
        if (const auto inv = VantorDeviceInventory::fromMap (*inventory))
        {
            const auto& pairs = output ? inv->outputPairNames : inv->inputPairNames;
            if (index >= (std::int64_t) pairs.size())
                return ctx.requestFailed (name, "no " + std::string (output ? "output" : "input") + " pair " + t
                                                  + " on this device (it has " + std::to_string (pairs.size()) + ")");
        }

        const auto outcome = output ? ctx.session->host().selectOutputPair (index) : ctx.session->host().selectInputPair (index);
        if (! ctx.check (name, outcome, code))
            return code;

        // Pair n covers channels 2n + 1 and 2n + 2, so index 1 is printed as 3/4.
        ctx.out.reply (name, json { { "pairIndex", index } },
                       std::string (output ? "output" : "input") + " pair: " + std::to_string (2 * index + 1) + "/" + std::to_string (2 * index + 2));
        return success;
    }

    // Shared by mute and monitoring: isMute picks the host call, the JSON key and the wording, and
    // must agree with the name passed in. The argument is parsed before anything connects, so a
    // mistyped word starts no extension.
    int onOffRequest (Context& ctx, const char* name, bool isMute)
    {
        bool on = false;
        if (! parseOnOff (ctx.invocation.onOff, on))
        {
            ctx.out.usageError ("expected on or off, not: " + ctx.invocation.onOff);
            return usage;
        }

        int code = success;
        // This tests whether a reply came, not what it holds; on failure the error is already
        // printed and code is set.
        if (! ctx.request (name, [&] (VantorHostSession& host) { return isMute ? host.setMuted (on) : host.setInputMonitoring (on); }, code))
            return code;

        ctx.out.reply (name, json { { isMute ? "muted" : "enabled", on } }, std::string (isMute ? "mute " : "monitoring ") + (on ? "on" : "off"));
        return success;
    }
}

//==============================================================================
int Commands::boot (Context& ctx)
{
    int code = success;
    // The request is sent each time the command runs, even when an earlier line of a script has
    // already connected.
    if (! ctx.request (Names::boot, [] (VantorHostSession& host) { return host.boot(); }, code))
        return code;

    ctx.out.reply (Names::boot, json::object(), "engine booted");
    return success;
}

int Commands::devices (Context& ctx)
{
    int code = success;
    const auto listed = ctx.request (Names::fetchDeviceInventory, [] (VantorHostSession& host) { return host.fetchDeviceInventory(); }, code);
    if (! listed.has_value())
        return code;

    const auto inventory = VantorDeviceInventory::fromMap (*listed);
    // A reply that does not decode to an inventory is reported as an engine that has not been
    // booted.
    if (! inventory.has_value())
        return ctx.requestFailed (Names::fetchDeviceInventory, "the engine is not booted");

    const auto& inv = *inventory;
    json reply { { "inputDeviceNames", inv.inputDeviceNames }, { "outputDeviceNames", inv.outputDeviceNames },
                 { "currentInputDevice", inv.currentInputDevice }, { "currentOutputDevice", inv.currentOutputDevice },
                 { "inputPairNames", inv.inputPairNames }, { "selectedInputPair", inv.selectedInputPair },
                 { "outputPairNames", inv.outputPairNames }, { "selectedOutputPair", inv.selectedOutputPair } };

    std::ostringstream text;
    // Prints one titled list with a star on the current entry. isCurrent gets both index and name
    // because devices are matched by name and pairs by index; the index printed beside a pair is
    // the one selectPair accepts.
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
    // Each list ends in a newline, so the text is never empty here and the last character can be
    // dropped.
    s.pop_back();
    ctx.out.reply (Names::fetchDeviceInventory, reply, s);
    return success;
}

int Commands::outputDevice (Context& ctx) { return selectDevice (ctx, true); }
int Commands::inputDevice (Context& ctx) { return selectDevice (ctx, false); }
int Commands::outputPair (Context& ctx) { return selectPair (ctx, true); }
int Commands::inputPair (Context& ctx) { return selectPair (ctx, false); }

int Commands::gain (Context& ctx)
{
    auto text = ctx.invocation.words.empty() ? std::string() : ctx.invocation.words[0];
    // A gain typed with a space arrives as two words: "-6" and "dB" are joined to "-6dB" before
    // parsing.
    if (ctx.invocation.words.size() == 2)
        text += ctx.invocation.words[1];

    float value = 0;
    if (ctx.invocation.words.empty() || ctx.invocation.words.size() > 2 || ! parseGain (text, value))
    {
        ctx.out.usageError ("not a gain: " + text + " (a factor from 0 to 1 such as 0.5, or decibels up to 0 dB such as -6dB)");
        return usage;
    }

    int code = success;
    if (! ctx.request (Names::setMasterGain, [&] (VantorHostSession& host) { return host.setMasterGain (value); }, code))
        return code;

    std::ostringstream line;
    line << "gain " << value;
    // Zero has no finite decibel value, so it is printed as a bare factor. Otherwise 20 * log10 is
    // rounded to a tenth: 0.5 gives -60.2, rounded to -60, then -6 dB.
    if (value > 0)
        line << " (" << std::round (200.0 * std::log10 (value)) / 10.0 << " dB)";
    ctx.out.reply (Names::setMasterGain, json { { "gain", value } }, line.str());
    return success;
}

int Commands::mute (Context& ctx) { return onOffRequest (ctx, Names::setMuted, true); }
int Commands::monitoring (Context& ctx) { return onOffRequest (ctx, Names::setInputMonitoring, false); }

int Commands::midiInputs (Context& ctx)
{
    int code = success;
    // The whole list goes out in one request, and an empty list is sent too, shown as "none"
    // below.
    if (! ctx.request (Names::setMidiInputDevices, [&] (VantorHostSession& host) { return host.setMidiInputDevices (ctx.invocation.words); }, code))
        return code;

    std::string text = "MIDI inputs:";
    for (const auto& n : ctx.invocation.words)
        text += " " + n;
    if (ctx.invocation.words.empty())
        text += " none";
    ctx.out.reply (Names::setMidiInputDevices, json { { "deviceNames", ctx.invocation.words } }, text);
    return success;
}

// Connects once, then fetches and prints the figures, one time or, with watch, about every second
// until interrupted. An interrupt ends it with success; a failed fetch ends it with that request's
// code.
int Commands::stats (Context& ctx)
{
    if (const auto connected = ctx.connectIfNeeded(); connected != success)
        return connected;

    using K = VantorHostEngineXPC::StatsKeys;
    const char* name = VantorHostEngineXPC::Names::fetchEngineStats;

    do
    {
        int code = success;
        const auto outcome = ctx.session->host().fetchEngineStats();
        if (! ctx.check (name, outcome, code))
            return code;

        // The check above returned on failure, so the value is present. The reference points into
        // outcome, which lives until the end of this pass.
        const auto& m = *outcome.value;
        if (m.empty())
            return ctx.requestFailed (name, "the engine is not booted");

        // Reads an entry as a double for the printed text. A missing key or a kind not handled
        // here gives 0, so every field of the text has a number; the JSON reply holds only the
        // keys that were received.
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
        // The loads are fractions, so 0.125 is shown as 12.5 %. snprintf cuts the text to the
        // buffer and ends it with a null.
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
        ctx.out.reply (name, reply, text);

        // The one-second pause is split into 100 sleeps of 10 ms, so an interrupt is noticed
        // within about one of them instead of after the full second.
        if (ctx.invocation.watch)
            for (int i = 0; i < 100 && ! ctx.interruptRequested.load(); ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    while (ctx.invocation.watch && ! ctx.interruptRequested.load());

    return success;
}
}
