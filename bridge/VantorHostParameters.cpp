// Parameters set by the host, found by their texts, presets, and the changes the plug-in
// reports.

#include "VantorParameterWatch.h"

#include "VantorBridgeText.h"
#include "VantorLV2Instance.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

using Keys = VantorHost::ParameterKeys;

namespace
{
    constexpr const char* errorKey = "error";
    constexpr const char* uriKey = "uri";

    VantorValue::Map failure (std::string text)
    {
        return { { errorKey, VantorValue (std::move (text)) } };
    }

    // Returns a pointer that belongs to the plug-in, or null with error filled in; error is
    // untouched on success. Also accepts a null plug-in, so callers can pass on whatever the
    // engine holds.
    juce::AudioProcessorParameter* parameterAt (juce::AudioPluginInstance* plugin, std::int64_t index, std::string& error)
    {
        if (plugin == nullptr)
        {
            error = "no plug-in is loaded";
            return nullptr;
        }

        const auto& parameters = plugin->getParameters();
        // The range is checked on the 64-bit index, before the cast to int: the cast can then lose
        // nothing. A hole in the list is refused like an index out of range.
        if (index < 0 || index >= parameters.size() || parameters[(int) index] == nullptr)
        {
            error = "no parameter at index " + std::to_string (index) + " (the plug-in has "
                  + std::to_string (parameters.size()) + (parameters.size() == 1 ? " parameter)" : " parameters)");
            return nullptr;
        }

        return parameters[(int) index];
    }

    // Describes the value passed in, not the one the parameter has now, so
    // findPluginParameterValue can show what a value would read as without setting it.
    VantorValue::Map entryFor (juce::AudioProcessorParameter& p, float value)
    {
        return { { Keys::value, VantorValue (static_cast<double> (value)) },
                 { Keys::valueText, VantorValue (VantorBridgeText::sanitise (p.getText (value, VantorHost::parameterValueTextLength))) } };
    }

    /** A number and what follows it ("-6 dB" -> -6, "db"); the unit lower-cased, spaces gone. */
    struct Quantity
    {
        double number = 0.0;
        std::string unit;
    };

    // Gives nothing for text that does not start with a finite number, so "Sine" and "-inf dB"
    // both yield none. "2.5kHz" is read as 2.5 and "khz", then becomes 2500 and "hz"; "250 ms"
    // becomes 0.25 and "s". After that, numbers of equal unit can be compared directly.
    std::optional<Quantity> quantityOf (const std::string& text)
    {
        const char* start = text.c_str();
        while (std::isspace ((unsigned char) *start))
            ++start;

        char* end = nullptr;
        const double number = std::strtod (start, &end);
        if (end == start || ! std::isfinite (number))
            return std::nullopt;

        Quantity q { number, {} };
        for (const char* c = end; *c != 0; ++c)
            if (! std::isspace ((unsigned char) *c))
                q.unit += (char) std::tolower ((unsigned char) *c);

        // Plug-ins show kHz where a user types Hz, ms where s, and the other way round.
        if (q.unit.size() > 1 && q.unit[0] == 'k')
        {
            // Needs a unit longer than the prefix, so a lone "k" stays a unit in its own right and
            // its number is not scaled.
            q.number *= 1000.0;
            q.unit.erase (0, 1);
        }
        else if (q.unit == "ms")
        {
            q.number *= 0.001;
            q.unit = "s";
        }
        return q;
    }

    // Makes texts comparable without regard to case or spacing: "Low Pass" and "lowpass" come out
    // equal.
    std::string lowered (const std::string& s)
    {
        std::string out;
        for (char c : s)
            if (! std::isspace ((unsigned char) c))
                out += (char) std::tolower ((unsigned char) c);
        return out;
    }
}

//==============================================================================
VantorHost::ParameterWatch::ParameterWatch (juce::AudioPluginInstance& p, std::function<void (int, float)> h)
    : plugin (p), handler (std::move (h))
{
    const auto& parameters = plugin.getParameters();
    numSlots = parameters.size();
    slots = std::make_unique<Slot[]> ((size_t) numSlots);

    for (int i = 0; i < numSlots; ++i)
        if (auto* parameter = parameters[i])
        {
            slots[(size_t) i].lastSent = parameter->getValue();
            parameter->addListener (this);
        }

    tick.startHz (30);
}

VantorHost::ParameterWatch::~ParameterWatch()
{
    tick.stop();
    for (auto* parameter : plugin.getParameters())
        if (parameter != nullptr)
            parameter->removeListener (this);
}

// May be called on whichever thread changes the parameter, so it only stores and leaves the
// handler to the timer. Several changes between two ticks collapse into one report.
void VantorHost::ParameterWatch::parameterValueChanged (int index, float value)
{
    if (index < 0 || index >= numSlots)
        return;

    slots[(size_t) index].value.store (value, std::memory_order_relaxed);
    // Stored after the value and with release order: a timer tick that sees the flag also sees a
    // value at least as new.
    slots[(size_t) index].moved.store (true, std::memory_order_release);
}

void VantorHost::ParameterWatch::compare()
{
    // Not every change reaches the listeners (an LV2 editor's property travels through the
    // plug-in and comes back on the audio thread): the values are compared as well.
    const auto& parameters = plugin.getParameters();

    for (int i = 0; i < numSlots && i < parameters.size(); ++i)
    {
        auto& slot = slots[(size_t) i];
        const bool moved = slot.moved.exchange (false, std::memory_order_acquire);
        const float now = parameters[i] != nullptr ? parameters[i]->getValue() : slot.value.load (std::memory_order_relaxed);

        if (moved || now != slot.lastSent)
        {
            slot.lastSent = now;
            handler (i, now);
        }
    }
}

//==============================================================================
void VantorHost::setParameterChangedHandler (std::function<void (int, float)> handler)
{
    _parameterChangedHandler = std::move (handler);
    // The watch holds its own copy of the handler, so it is built anew for a new one. An empty
    // handler leaves no watch, and with it no timer.
    watchParameters (_graph != nullptr ? _graph->getPlugin() : nullptr);
}

void VantorHost::watchParameters (juce::AudioPluginInstance* plugin)
{
    // The old watch goes first, in every case, so two are never listening at once. Passing null is
    // how the callers stop watching while the old plug-in still exists.
    _parameterWatch.reset();

    if (plugin != nullptr && _parameterChangedHandler)
        _parameterWatch = std::make_unique<ParameterWatch> (*plugin, _parameterChangedHandler);
}

VantorValue::Map VantorHost::setPluginParameter (std::int64_t index, double value)
{
    std::string error;
    auto* parameter = parameterAt (_graph != nullptr ? _graph->getPlugin() : nullptr, index, error);

    if (parameter == nullptr)
        return failure (error);

    // Checked before the clamp because NaN compares false with both limits and would pass through
    // jlimit unchanged. Infinity is refused too, whereas a finite 1.7 is simply clamped to 1.
    if (! std::isfinite (value))
        return failure ("the value must be a number from 0 to 1");

    // The plug-in takes it from here on its own terms (JUCE queues a VST3 change for the
    // audio thread; an LV2 port value is an atomic that run reads).
    parameter->beginChangeGesture();
    // Listeners include the host's own watch, so a value set here also reaches the parameter
    // handler on a later tick.
    parameter->setValueNotifyingHost (static_cast<float> (juce::jlimit (0.0, 1.0, value)));
    parameter->endChangeGesture();
    // Reads the value back instead of echoing the request, as the plug-in may have settled on
    // another one.
    return entryFor (*parameter, parameter->getValue());
}

// Searches by asking the parameter for its text at many values, without setting any. Text that
// starts with a number is matched by distance, anything else by equality. The result is the
// normalised value and the text shown there.
VantorValue::Map VantorHost::findPluginParameterValue (std::int64_t index, const std::string& text) const
{
    std::string error;
    auto* parameter = parameterAt (_graph != nullptr ? _graph->getPlugin() : nullptr, index, error);

    if (parameter == nullptr)
        return failure (error);

    const auto shown = [parameter] (float v) { return parameter->getText (v, parameterValueTextLength).toStdString(); };
    const auto wanted = quantityOf (text);
    const auto label = lowered (parameter->getLabel().toStdString());

    // Where the shown number comes closest: a coarse pass over the range, then halving the
    // step around the best point (texts rise or fall with the value over most ranges).
    std::optional<float> best;
    double bestDistance = 0.0;
    // A text names a range of values (a choice's step): its first run, taken at its middle.
    std::optional<float> runStart, runEnd;
    bool runOver = false;
    auto consider = [&] (float v)
    {
        const auto t = shown (v);
        if (! wanted.has_value())
        {
            // Only the first unbroken run of matches counts. If "Square" is shown at the probes
            // from 0.335 to 0.665, the run ends at 0.67, and its middle, 0.5, lies well away from
            // both neighbours.
            if (lowered (t) == lowered (text) && ! runOver)
            {
                runStart = runStart.value_or (v);
                runEnd = v;
            }
            else if (runStart.has_value())
            {
                runOver = true;
            }
            return;
        }

        auto q = quantityOf (t);
        if (! q.has_value())
            return;
        // Some parameters keep the unit in the label and show a bare number. Joining them turns
        // "2.5" with the label "kHz" into 2500 "hz", so the scaling and the unit check below work
        // as for any other text.
        if (q->unit.empty() && ! label.empty())
            q = quantityOf (t + " " + label);

        // Units are compared only when both sides have one: "440" is accepted for a parameter in
        // Hz, while "440 ms" is not.
        if (! wanted->unit.empty() && ! q->unit.empty() && q->unit != wanted->unit)
            return;

        const double distance = std::abs (q->number - wanted->number);
        // Strictly closer, so among probes that are equally near the first one tried stays.
        if (! best.has_value() || distance < bestDistance)
        {
            best = v;
            bestDistance = distance;
        }
    };

    // Gives 201 probes, 0.005 apart, with both ends of the range included.
    const int steps = 200;
    for (int i = 0; i <= steps; ++i)
        consider ((float) i / steps);

    if (runStart.has_value())
        best = 0.5f * (*runStart + *runEnd);

    if (wanted.has_value() && best.has_value())
    {
        // Starts at 0.0025, half the grid spacing, and halves down to about 0.0000012: 12 rounds
        // of two probes each. The steps add up to less than 0.005, so the search stays between the
        // grid points next to the best one.
        for (float step = 0.5f / steps; step > 1.0e-6f; step *= 0.5f)
        {
            // Copied before probing, since the first call to consider may move best and the second
            // probe would then be off centre.
            const float centre = *best;
            consider (juce::jlimit (0.0f, 1.0f, centre - step));
            consider (juce::jlimit (0.0f, 1.0f, centre + step));
        }

        // Far from every value it shows: not a value this parameter can take.
        const double tolerance = std::max (1.0e-3, std::abs (wanted->number) * 0.02);
        // The tolerance is 2 % of the wanted number, but at least 0.001 so that 0 can be matched:
        // 440 allows 8.8 and -6 allows 0.12. Asking for 100 where the highest value shown is 6
        // leaves a distance of 94 and is refused.
        if (bestDistance > tolerance)
            best.reset();
    }

    if (! best.has_value())
        return failure ("\"" + VantorBridgeText::sanitise (text) + "\" is not a value of " + VantorBridgeText::sanitise (parameter->getName (parameterNameLength))
                        + " (it shows values such as " + VantorBridgeText::sanitise (shown (0.0f)) + " to " + VantorBridgeText::sanitise (shown (1.0f)) + ")");

    return entryFor (*parameter, *best);
}

// Entries stand in the plug-in's own order, and loadPluginPreset relies on that order for
// programs. Only LV2 entries carry a URI.
VantorValue::Array VantorHost::pluginPresets()
{
    VantorValue::Array presets;
    auto* plugin = _graph != nullptr ? _graph->getPlugin() : nullptr;

    if (auto* lv2 = dynamic_cast<VantorLV2Instance*> (plugin))
    {
        for (const auto& preset : lv2->findPresets())
            presets.push_back (VantorValue::Map { { Keys::name, VantorValue (VantorBridgeText::sanitise (preset.name)) },
                                                  { uriKey, VantorValue (VantorBridgeText::sanitise (preset.uri)) } });
    }
    else if (plugin != nullptr)
    {
        // A plug-in's one unnamed program is no preset.
        const int count = plugin->getNumPrograms();
        // With more than one program even the nameless ones are listed, so a position in the array
        // is always the program's number.
        for (int i = 0; i < count; ++i)
            if (const auto name = plugin->getProgramName (i); count > 1 || name.isNotEmpty())
                presets.push_back (VantorValue::Map { { Keys::name, VantorValue (VantorBridgeText::sanitise (name)) } });
    }

    return presets;
}

std::optional<std::string> VantorHost::loadPluginPreset (const std::string& name)
{
    auto* plugin = _graph != nullptr ? _graph->getPlugin() : nullptr;
    if (plugin == nullptr)
        return std::string ("no plug-in is loaded");

    // Built afresh on each call and compared in sanitised form, so a name taken from pluginPresets
    // matches as it was given out.
    const auto presets = pluginPresets();
    std::optional<std::size_t> chosen;
    // Stops at the first match: where two presets share a name, the later one cannot be reached by
    // it.
    for (std::size_t i = 0; i < presets.size() && ! chosen; ++i)
        if (presets[i].asMap().at (Keys::name).asString() == name)
            chosen = i;

    if (! chosen.has_value())
        return "the plug-in has no preset named \"" + VantorBridgeText::sanitise (name) + "\""
             + (presets.empty() ? std::string (" (it has no presets)") : std::string());

    if (auto* lv2 = dynamic_cast<VantorLV2Instance*> (plugin))
    {
        if (const auto error = lv2->loadPreset (presets[*chosen].asMap().at (uriKey).asString()); ! error.empty())
            return error;
    }
    else
    {
        // The position serves as the program number. setCurrentProgram returns nothing, so on this
        // path success means that the program was requested.
        plugin->setCurrentProgram ((int) *chosen);
    }

    return std::nullopt;
}
