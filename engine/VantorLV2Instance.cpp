/*
 * Runs one LV2 plug-in as a JUCE plug-in instance. create checks the binary, derives the buses,
 * describes ports and properties as parameters, instantiates, applies a declared default state and
 * starts the service. On the audio side processBlock hands pieces of a block to runChunk, which
 * copies between JUCE's buffers and the port memory given to the plug-in by connectPorts. Host,
 * editor and state write atomic port values that the next piece picks up, while events to and from
 * the editor pass through byte rings. A new sample rate means save, free, instantiate and restore,
 * in that order. ScopedRunPause keeps the audio side out of the plug-in where the two must not
 * overlap.
 */
#include "VantorLV2Instance.h"
#include "VantorLV2Editor.h"
#include "VantorBinaryCheck.h"
#include "VantorConnectionLog.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/port-groups/port-groups.h>
#include <lv2/port-props/port-props.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/units/units.h>
#include <lv2/worker/worker.h>

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <thread>

namespace
{
    // Raised in the constructor and lowered at the end of the destructor, so an instance is
    // counted until its plug-in has been freed.
    std::atomic<int> liveInstances { 0 };

    // Enough for every block a host here hands over; longer blocks run in pieces.
    constexpr int maxBlockLength = 4096;
    // The smallest atom buffer a port gets, in bytes; a port's declared minimumSize can raise it
    // but not lower it.
    constexpr size_t minimumAtomCapacity = 8192;

    struct NodeDeleter  { void operator() (LilvNode* n) const noexcept  { lilv_node_free (n); } };
    struct NodesDeleter { void operator() (LilvNodes* n) const noexcept { lilv_nodes_free (n); } };
    using Node = std::unique_ptr<LilvNode, NodeDeleter>;
    using Nodes = std::unique_ptr<LilvNodes, NodesDeleter>;

    // lilv's queries take nodes instead of strings. The returned owner frees the node at the end
    // of its scope, so the world has to outlive it.
    Node uri (LilvWorld* w, const char* text) { return Node (lilv_new_uri (w, text)); }

    // Copies the text, so the result outlasts the node; a null node gives an empty string.
    juce::String textOf (const LilvNode* n) { return n != nullptr ? juce::String::fromUTF8 (lilv_node_as_string (n)) : juce::String(); }

    bool hasValue (const LilvPlugin* p, const LilvPort* port, const LilvNode* predicate)
    {
        const Nodes values { lilv_port_get_value (p, port, predicate) };
        return values != nullptr && lilv_nodes_size (values.get()) > 0;
    }

    /** The symbol of a unit given by URI in the units ontology (which a bundle's own world does
        not load), or by a unit description of the plug-in's own. */
    juce::String unitSymbol (LilvWorld* w, const LilvNode* unit)
    {
        if (unit == nullptr)
            return {};

        // A URI in the units namespace is looked up by the part after the prefix: "db" gives "dB"
        // and "hz" gives "Hz". A name that is not in the table falls through to the query below.
        if (lilv_node_is_uri (unit))
        {
            static const std::pair<const char*, const char*> known[] = {
                { "bar", "bars" }, { "beat", "beats" }, { "bpm", "BPM" }, { "cent", "ct" }, { "cm", "cm" },
                { "db", "dB" }, { "degree", "\xc2\xb0" }, { "frame", "frames" }, { "hz", "Hz" }, { "inch", "in" },
                { "khz", "kHz" }, { "km", "km" }, { "m", "m" }, { "mhz", "MHz" }, { "midiNote", "note" },
                { "mile", "mi" }, { "min", "min" }, { "mm", "mm" }, { "ms", "ms" }, { "oct", "oct" }, { "pc", "%" },
                { "s", "s" }, { "semitone12TET", "semi" },
            };
            const juce::String text (juce::String::fromUTF8 (lilv_node_as_uri (unit)));

            if (text.startsWith (LV2_UNITS_PREFIX))
                for (const auto& [name, symbol] : known)
                    if (text.substring ((int) std::strlen (LV2_UNITS_PREFIX)) == name)
                        return juce::String::fromUTF8 (symbol);
        }

        // Covers a unit the plug-in describes itself. With no symbol there either, the result is
        // empty and textFor shows the bare number.
        const auto symbolPredicate = uri (w, LV2_UNITS__symbol);
        const Node symbol { lilv_world_get (w, unit, symbolPredicate.get(), nullptr) };
        return symbol != nullptr ? textOf (symbol.get()) : juce::String();
    }

    /** Appends an event to a sequence of capacity bytes (header included); false when full. */
    bool appendEvent (LV2_Atom_Sequence* seq, uint32_t capacity, int64_t frames, LV2_URID type,
                      const void* data, uint32_t size) noexcept
    {
        // Events are padded to 8 bytes: a 3-byte MIDI message takes 16 for the event header plus
        // 3, which is 19, rounded up to 24.
        const auto total = (uint32_t) lv2_atom_pad_size ((uint32_t) sizeof (LV2_Atom_Event) + size);

        // atom.size leaves out the sequence's own 8-byte header, so that is added before comparing
        // with the capacity. On false the sequence is unchanged and the event is left out whole.
        if (sizeof (LV2_Atom) + seq->atom.size + total > capacity)
            return false;

        auto* event = lv2_atom_sequence_end (&seq->body, seq->atom.size);
        event->time.frames = frames;
        event->body.type = type;
        event->body.size = size;
        std::memcpy (LV2_ATOM_BODY (&event->body), data, size);
        // Advanced last, because lv2_atom_sequence_end above works out the write position from the
        // old size.
        seq->atom.size += total;
        return true;
    }

    // Leads each record in a fromEditor ring. The body's length is not stored, since it follows
    // from the length of the record.
    struct EditorEventHeader { uint32_t type; };
}

//==============================================================================
float VantorLV2Instance::Port::toNormalised (float v) const noexcept
{
    // An empty or reversed range has no positions to tell apart, and the divisions below would be
    // by zero.
    if (maximum <= minimum)
        return 0.0f;

    v = juce::jlimit (minimum, maximum, v);

    // Equal ratios take equal distances: on a range of 20 to 20000, 200 lies at log(10) /
    // log(1000), about 0.33. A range that starts at zero or below has no such scale and is treated
    // as linear.
    if (logarithmic && minimum > 0.0f)
        return std::log (v / minimum) / std::log (maximum / minimum);

    return (v - minimum) / (maximum - minimum);
}

float VantorLV2Instance::Port::fromNormalised (float n) const noexcept
{
    // The inverse of toNormalised, plus rounding for ports that take whole values.
    n = juce::jlimit (0.0f, 1.0f, n);
    // Halfway on a logarithmic 20 to 20000 is 20 * 1000^0.5, about 632; on a linear range it is
    // the midpoint.
    float v = logarithmic && minimum > 0.0f ? minimum * std::pow (maximum / minimum, n)
                                            : minimum + n * (maximum - minimum);

    // A toggle goes to one end of its range, with exactly 0.5 counting as on.
    if (toggled)
        v = n >= 0.5f ? maximum : minimum;
    else if (integer || enumeration)
        v = std::round (v);

    // Clamped again because rounding can leave the range: with a maximum of 2.5, a value of 2.5
    // rounds to 3 and is brought back.
    return juce::jlimit (minimum, maximum, v);
}

void VantorLV2Instance::Port::settleScalePoints()
{
    // textFor takes the first matching label, so a stable sort keeps labels on the same value in
    // their declared order.
    std::stable_sort (scalePoints.begin(), scalePoints.end(), [] (const auto& a, const auto& b) { return a.first < b.first; });

    // JUCE-made plug-ins declare a choice over min..max with scale points at the normalised
    // positions (0, 0.5, 1 for three choices): one label per whole value, in order.
    const auto steps = (size_t) std::llround (maximum - minimum) + 1;
    // Tells real positions from normalised ones. On a range of 0 to 2, points at 0, 1, 2 match at
    // each index, while 0, 0.5, 1 fail at the second.
    bool onWholeValues = true;

    for (size_t i = 0; i < scalePoints.size(); ++i)
        onWholeValues = onWholeValues && scalePoints[i].first == minimum + (float) i;

    // The points are read by index only for an enumeration with exactly one label per whole value;
    // in other cases their own values count.
    scalePointsByIndex = enumeration && maximum > minimum && scalePoints.size() == steps && ! onWholeValues;
}

juce::String VantorLV2Instance::Port::textFor (float v) const
{
    // Scales with the range, since float steps grow with it: 0.2 on a range of 20000, 0.00001 on a
    // range of 1, and not below 0.000001.
    const auto tolerance = std::max (1.0e-6f, std::abs (maximum - minimum) * 1.0e-5f);

    // With choices 0 to 2 and points at 0, 0.5 and 1, the value 1 shows the second label, though
    // that point's own value is 0.5.
    if (scalePointsByIndex)
    {
        const auto index = (size_t) juce::jlimit (0, (int) scalePoints.size() - 1, (int) std::lround (v - minimum));
        return scalePoints[index].second;
    }

    // A label beats the on/off wording and the number, so a toggle with named positions shows
    // those names.
    for (const auto& [point, label] : scalePoints)
        if (std::abs (point - v) <= tolerance)
            return label;

    if (toggled)
        return v > (minimum + maximum) * 0.5f ? "on" : "off";

    juce::String number;

    if (integer || enumeration)
        number = juce::String ((juce::int64) std::llround (v));
    else
    {
        const auto magnitude = std::abs (v);
        // Fewer decimals as the number grows: three below 1, two below 100, one below 1000. So 0.5
        // reads 0.500 and 440 reads 440.0.
        number = juce::String (v, magnitude >= 1000.0f ? 0 : magnitude >= 100.0f ? 1 : magnitude >= 1.0f ? 2 : 3);
    }

    return unit.isEmpty() ? number : number + " " + unit;
}

//==============================================================================
namespace
{
    /** One input control port as a parameter: normalised over its range, shown with its unit. */
    class PortParameter : public juce::AudioPluginInstance::HostedParameter
    {
    public:
        // Keeps a reference to a port the instance owns through a unique_ptr, so the reference
        // holds when the owning vector grows.
        explicit PortParameter (VantorLV2Instance::Port& p) : port (p) {}

        // A control port's symbol, or the whole URI for a patch property. Saved automation finds
        // the parameter by this, so it must not change.
        juce::String getParameterID() const override { return juce::String::fromUTF8 (port.symbol.c_str()); }
        // Reads the shared value directly, so a change from the editor, a restored state or the
        // plug-in itself shows here without further steps.
        float getValue() const override { return port.toNormalised (port.value.load (std::memory_order_relaxed)); }
        void setValue (float newValue) override
        {
            // Stored as a plain value in the port's own units. A control port needs no more, since
            // runChunk copies it at the next piece.
            port.value.store (port.fromNormalised (newValue), std::memory_order_relaxed);
            // A property travels as a message, so it is flagged as well. The flag is set after the
            // value, with release order, so the audio side that sees the flag also sees this value
            // or a newer one.
            if (port.property != 0)
                port.changedByHost.store (true, std::memory_order_release);
        }
        float getDefaultValue() const override { return port.toNormalised (port.defaultValue); }
        juce::String getName (int maximumLength) const override { return port.name.substring (0, maximumLength); }
        juce::String getLabel() const override { return port.unit; }
        juce::String getText (float normalised, int maximumLength) const override
        {
            return port.textFor (port.fromNormalised (normalised)).substring (0, maximumLength);
        }
        float getValueForText (const juce::String& text) const override
        {
            // Labels are matched exactly before numbers are tried. When the points are read by
            // index, label i stands for minimum + i, as in textFor.
            for (size_t i = 0; i < port.scalePoints.size(); ++i)
                if (port.scalePoints[i].second == text)
                    return port.toNormalised (port.scalePointsByIndex ? port.minimum + (float) i : port.scalePoints[i].first);

            // Takes the leading number, so "440 Hz" gives 440. Text without a number gives 0, and
            // toNormalised brings values outside the range to its nearest end.
            return port.toNormalised (text.getFloatValue());
        }
        int getNumSteps() const override
        {
            // The order decides for a port with several properties: a toggle has two steps even
            // when it is also declared integer.
            if (port.toggled)
                return 2;
            if (port.enumeration && ! port.scalePoints.empty())
                return (int) port.scalePoints.size();
            // An integer port counts both ends, so 0 to 127 has 128 steps; a range without width
            // is still reported as 2.
            if (port.integer)
                return juce::jlimit (2, 0x7fffffff, (int) (port.maximum - port.minimum) + 1);
            return AudioProcessorParameter::getNumSteps();
        }
        bool isDiscrete() const override { return port.toggled || port.integer || port.enumeration; }
        bool isBoolean() const override { return port.toggled; }

    private:
        VantorLV2Instance::Port& port;
    };
}

//==============================================================================
VantorLV2Instance::BusesProperties VantorLV2Instance::busesFor (LilvWorld* w, const LilvPlugin* p, std::vector<bool>& mainInputs)
{
    const auto audio = uri (w, LV2_CORE__AudioPort);
    const auto input = uri (w, LV2_CORE__InputPort);
    const auto output = uri (w, LV2_CORE__OutputPort);
    const auto group = uri (w, LV2_PORT_GROUPS__group);
    const auto mainInputGroup = uri (w, LV2_PORT_GROUPS__mainInput);
    const auto sideChainOf = uri (w, LV2_PORT_GROUPS__sideChainOf);
    const auto sideChain = uri (w, LV2_CORE_PREFIX "isSideChain");
    const auto optional = uri (w, LV2_CORE__connectionOptional);
    const auto defaultValue = uri (w, LV2_CORE__default);
    const auto minimum = uri (w, LV2_CORE__minimum);
    const auto maximum = uri (w, LV2_CORE__maximum);
    const auto designation = uri (w, LV2_CORE__designation);

    // The node below points into this collection, which therefore has to live through the loop
    // over the ports.
    const Nodes declaredMain { lilv_plugin_get_value (p, mainInputGroup.get()) };
    const auto* mainGroup = declaredMain != nullptr && lilv_nodes_size (declaredMain.get()) > 0
                                ? lilv_nodes_get_first (declaredMain.get()) : nullptr;

    // A modulation input declares a default or a range beyond the sample range.
    const auto beyondSampleRange = [&] (const LilvPort* port, const LilvNode* predicate)
    {
        // A port from -5 to 5 counts as modulation, one from -1 to 1 does not. A value that is no
        // number counts as beyond the range, a missing one as within it.
        const Nodes values { lilv_port_get_value (p, port, predicate) };
        const auto* v = values != nullptr ? lilv_nodes_get_first (values.get()) : nullptr;
        return v != nullptr && (! (lilv_node_is_float (v) || lilv_node_is_int (v)) || std::abs (lilv_node_as_float (v)) > 1.0f);
    };

    int numInputs = 0, numOutputs = 0, numMain = 0;
    bool designated = false;
    const auto numPorts = lilv_plugin_get_num_ports (p);
    // Indexed by port index over ports of every kind and true for main audio inputs. describePorts
    // numbers its channels from the same list.
    mainInputs.assign (numPorts, false);

    for (uint32_t i = 0; i < numPorts; ++i)
    {
        const auto* port = lilv_plugin_get_port_by_index (p, i);

        if (! lilv_port_is_a (p, port, audio.get()))
            continue;

        if (lilv_port_is_a (p, port, output.get()))
        {
            ++numOutputs;
            continue;
        }

        if (! lilv_port_is_a (p, port, input.get()))
            continue;

        ++numInputs;
        bool main;

        // When the plug-in names its main input group, membership in it decides alone and the
        // hints in the other branch are not consulted.
        if (mainGroup != nullptr)
        {
            const Nodes groups { lilv_port_get_value (p, port, group.get()) };
            main = groups != nullptr && lilv_nodes_contains (groups.get(), mainGroup);
        }
        else
        {
            bool sideGroup = false;
            const Nodes groups { lilv_port_get_value (p, port, group.get()) };

            // A port is on the side when one of its groups is declared as the side chain of
            // another.
            LILV_FOREACH (nodes, g, groups.get())
            {
                const Node of { lilv_world_get (w, lilv_nodes_get (groups.get(), g), sideChainOf.get(), nullptr) };
                sideGroup = sideGroup || of != nullptr;
            }

            // With no declared group, an input is main unless something speaks against it: a
            // side-chain mark, being optional, a default value, or a range beyond the sample
            // range.
            main = ! sideGroup && ! lilv_port_has_property (p, port, sideChain.get())
                && ! lilv_port_has_property (p, port, optional.get())
                && ! hasValue (p, port, defaultValue.get())
                && ! beyondSampleRange (port, minimum.get()) && ! beyondSampleRange (port, maximum.get());
            // Remembered over the ports, for the correction after the loop.
            designated = designated || hasValue (p, port, designation.get());
        }

        mainInputs[i] = main;
        numMain += main ? 1 : 0;
    }

    // Designated channels (left, right, left, right) with no group to tell the pairs apart:
    // the first as many as the plug-in has outputs are the main ones.
    if (designated && numOutputs > 0 && numMain > numOutputs)
    {
        // Four designated inputs with two outputs: the first two stay main and the other two move
        // to the side bus.
        int kept = 0;
        for (size_t i = 0; i < mainInputs.size(); ++i)
            if (mainInputs[i] && ++kept > numOutputs)
                mainInputs[i] = false;
        numMain = numOutputs;
    }

    // Three channels or more have no speaker meaning that can be read from the ports, so they
    // become discrete channels.
    const auto setOf = [] (int n) { return n == 1 ? juce::AudioChannelSet::mono()
                                         : n == 2 ? juce::AudioChannelSet::stereo()
                                                  : juce::AudioChannelSet::discreteChannels (n); };
    // A bus is added only when it has channels. Main comes before side, and describePorts numbers
    // the channels in that order; withInput and withOutput return a changed copy, hence the
    // assignments.
    BusesProperties buses;

    if (numMain > 0)
        buses = buses.withInput ("Input", setOf (numMain), true);
    if (numInputs > numMain)
        buses = buses.withInput ("Side", setOf (numInputs - numMain), true);
    if (numOutputs > 0)
        buses = buses.withOutput ("Output", setOf (numOutputs), true);

    return buses;
}

VantorLV2Instance::VantorLV2Instance (std::shared_ptr<LilvWorld> w, const LilvPlugin* p,
                                      const juce::PluginDescription& d, BusesProperties buses)
    : juce::AudioPluginInstance (buses), world (std::move (w)), plugin (p), description (d)
{
    ++liveInstances;
    // Made before the plug-in exists, because it can log while it is being instantiated.
    log = std::make_unique<VantorLV2::PluginLog> (description.name.toStdString(), urids);
    log->wake = [this] { service.post(); };
    // Two workers: this one hands its jobs to the service, where serviceWake runs them, while the
    // other serves restores.
    worker = std::make_unique<VantorLV2::Worker> (&service, false);
    restoreWorker = std::make_unique<VantorLV2::Worker> (nullptr, true);
    // Set well before create starts the service as its last step.
    service.onWake = [this] { serviceWake(); };

    const auto m = [this] (const char* s) { return urids.map (s); };
    // The URIDs are mapped once here, so the audio side compares integers instead of looking up
    // strings. The order must match the order of the fields in u, since they are filled by
    // position.
    u = { m (LV2_ATOM__Sequence), m (LV2_ATOM__Chunk), m (LV2_ATOM__Float), m (LV2_ATOM__Int), m (LV2_ATOM__Long),
          m (LV2_ATOM__Double), m (LV2_ATOM__Object), m (LV2_ATOM__Blank), m (LV2_ATOM__eventTransfer),
          m (LV2_MIDI__MidiEvent), m (LV2_TIME__Position), m (LV2_TIME__frame), m (LV2_TIME__speed), m (LV2_TIME__beatsPerMinute),
          m (LV2_TIME__bar), m (LV2_TIME__barBeat), m (LV2_TIME__beatsPerBar), m (LV2_TIME__beatUnit),
          m (LV2_PARAMETERS__sampleRate), m (LV2_BUF_SIZE__minBlockLength), m (LV2_BUF_SIZE__maxBlockLength),
          m (LV2_BUF_SIZE__nominalBlockLength), m (LV2_BUF_SIZE__sequenceSize),
          m (LV2_ATOM__Bool), m (LV2_ATOM__URID), m (LV2_PATCH__Set), m (LV2_PATCH__property), m (LV2_PATCH__value) };
    // Shared by writePropertyChanges and writeTimePosition. Each builds one message at a time and
    // copies it out before the next begins.
    forgeBuffer.resize (512);
    lv2_atom_forge_init (&forge, &urids.mapFeature);

    stateFolder = std::make_unique<VantorLV2::StateFolder>();
    // A failure here is logged and does not stop the plug-in; instantiate then leaves makePath
    // out, and states are saved without files.
    if (! stateFolder->isValid())
        VantorConnectionLog::systemLog ("LV2 plugin " + VantorConnectionLog::peerText (description.name.toStdString())
                                        + ": its state can hold no files, " + stateFolder->error());
    else
        scratchFolder = stateFolder->scratch();

    scratchMakePath = VantorLV2::StateFolder::makePathInto (scratchFolder);
    // saveFolder is still empty here; saveState fills it for the length of one save.
    saveMakePath = VantorLV2::StateFolder::makePathInto (saveFolder);
    saveMakePathFeature = { LV2_STATE__makePath, &saveMakePath };
    freePath = VantorLV2::StateFolder::freePath();
}

VantorLV2Instance::~VantorLV2Instance()
{
    // A latency update may still be waiting in the message queue; it checks this flag before it
    // touches the instance.
    alive->store (false);
    freeInstance();
    // freeInstance returns early when there is no plug-in instance, so the service is stopped here
    // too, before the members it works on go.
    service.stop();
    stateFolder.reset(); // the plug-in may use its files until it is freed
    --liveInstances;
}

int VantorLV2Instance::numLiveInstances() noexcept { return liveInstances.load(); }

VantorLV2Instance::Port* VantorLV2Instance::findPort (const char* symbol) const noexcept
{
    // A linear search that compares text, used by the editor and the state callbacks. The symbol
    // must not be null. Patch properties are kept in their own list and are not found here.
    for (const auto& port : ports)
        if (port->symbol == symbol)
            return port.get();

    return nullptr;
}

//==============================================================================
void VantorLV2Instance::describePorts (double sampleRate, const std::vector<bool>& mainInputs)
{
    auto* w = world.get();
    const auto audio = uri (w, LV2_CORE__AudioPort), cv = uri (w, LV2_CORE__CVPort), control = uri (w, LV2_CORE__ControlPort);
    const auto atomPort = uri (w, LV2_ATOM__AtomPort), input = uri (w, LV2_CORE__InputPort);
    const auto integer = uri (w, LV2_CORE__integer), toggled = uri (w, LV2_CORE__toggled), enumeration = uri (w, LV2_CORE__enumeration);
    const auto srRelative = uri (w, LV2_CORE__sampleRate), logarithmic = uri (w, LV2_PORT_PROPS__logarithmic);
    const auto reportsLatency = uri (w, LV2_CORE__reportsLatency), designation = uri (w, LV2_CORE__designation);
    const auto latency = uri (w, LV2_CORE__latency), unitPredicate = uri (w, LV2_UNITS__unit);
    const auto supports = uri (w, LV2_ATOM__supports), midiEvent = uri (w, LV2_MIDI__MidiEvent), position = uri (w, LV2_TIME__Position);
    const auto minimumSize = uri (w, LV2_RESIZE_PORT__minimumSize), controlDesignation = uri (w, LV2_CORE__control);
    const auto freeWheeling = uri (w, LV2_CORE__freeWheeling);

    const auto numPorts = lilv_plugin_get_num_ports (plugin);
    std::vector<float> mins (numPorts), maxs (numPorts), defs (numPorts);
    // lilv writes NaN for a bound or default a port does not declare, which is what the isnan
    // tests below look for.
    lilv_plugin_get_port_ranges_float (plugin, mins.data(), maxs.data(), defs.data());
    int mainChannel = 0, sideChannel = 0, outChannel = 0;
    int numMain = 0;

    // Side channels are numbered after the main ones, so the number of main channels is needed
    // before the loop.
    for (bool b : mainInputs)
        numMain += b ? 1 : 0;

    // One Port is added per plug-in port, whatever its kind, so ports[i] has index i.
    // writeFromEditor and the editor's lastSent table depend on that.
    for (uint32_t i = 0; i < numPorts; ++i)
    {
        const auto* lp = lilv_plugin_get_port_by_index (plugin, i);
        auto port = std::make_unique<Port>();
        port->index = i;
        port->isInput = lilv_port_is_a (plugin, lp, input.get());
        port->symbol = lilv_node_as_string (lilv_port_get_symbol (plugin, lp));
        const Node name { lilv_port_get_name (plugin, lp) };
        port->name = name != nullptr ? textOf (name.get()) : juce::String::fromUTF8 (port->symbol.c_str());

        if (lilv_port_is_a (plugin, lp, audio.get()))
        {
            port->kind = Port::Kind::audio;
            // Sized once for the longest piece runChunk hands over; the plug-in keeps a pointer to
            // it, so it must not be resized while connected.
            port->samples.assign ((size_t) maxBlockLength, 0.0f);
            // The position in the block's buffer: with two main inputs and one side input the
            // channels are 0, 1 and 2, wherever the side port stands among them. Outputs count
            // from 0 on their own.
            port->channel = ! port->isInput ? outChannel++ : mainInputs[i] ? mainChannel++ : numMain + sideChannel++;
            (port->isInput ? audioInputs : audioOutputs).push_back (port.get());
        }
        else if (lilv_port_is_a (plugin, lp, cv.get()))
        {
            port->kind = Port::Kind::cv;
            // CV ports belong to no bus, so they get memory but no channel; runChunk feeds the
            // inputs silence.
            port->samples.assign ((size_t) maxBlockLength, 0.0f);
            cvPorts.push_back (port.get());
        }
        else if (lilv_port_is_a (plugin, lp, control.get()))
        {
            port->kind = Port::Kind::control;
            // Bounds relative to the sample rate are multiplied out: a maximum of 0.5 at 48000 Hz
            // becomes 24000.
            const float scale = lilv_port_has_property (plugin, lp, srRelative.get()) ? (float) sampleRate : 1.0f;
            // A missing minimum is 0. A missing maximum is 1, or the minimum when that is higher,
            // so the range does not turn round.
            port->minimum = std::isnan (mins[i]) ? 0.0f : mins[i] * scale;
            port->maximum = std::isnan (maxs[i]) ? std::max (1.0f, port->minimum) : maxs[i] * scale;
            // Some declare relative bounds beside an absolute default (analogue_osc's 440 Hz): a
            // default outside the relative bounds is taken as it stands.
            const bool relativeDefault = ! std::isnan (defs[i]) && (std::isnan (mins[i]) || defs[i] >= mins[i])
                                      && (std::isnan (maxs[i]) || defs[i] <= maxs[i]);
            // With relative bounds 0 to 0.5 at 48000 Hz, a default of 0.25 becomes 12000, while
            // 440 lies outside the bounds and stays 440. A missing default is the minimum.
            port->defaultValue = std::isnan (defs[i]) ? port->minimum : defs[i] * (relativeDefault ? scale : 1.0f);
            port->integer = lilv_port_has_property (plugin, lp, integer.get());
            port->toggled = lilv_port_has_property (plugin, lp, toggled.get());
            port->enumeration = lilv_port_has_property (plugin, lp, enumeration.get());
            port->logarithmic = lilv_port_has_property (plugin, lp, logarithmic.get());
            // Latency can be declared by either of two port properties or by a designation, which
            // is read next.
            port->reportsLatency = ! port->isInput && (lilv_port_has_property (plugin, lp, reportsLatency.get())
                                                       || lilv_port_has_property (plugin, lp, latency.get()));
            {
                const Nodes designations { lilv_port_get_value (plugin, lp, designation.get()) };
                if (designations != nullptr && ! port->isInput && lilv_nodes_contains (designations.get(), latency.get()))
                    port->reportsLatency = true;
                // A free-wheeling input is marked as the host's own, so it gets no parameter, and
                // writeFromEditor has to leave it out when it counts.
                if (designations != nullptr && port->isInput && lilv_nodes_contains (designations.get(), freeWheeling.get()))
                    port->setByHost = true;
            }
            {
                const Nodes units { lilv_port_get_value (plugin, lp, unitPredicate.get()) };
                if (units != nullptr && lilv_nodes_size (units.get()) > 0)
                    port->unit = unitSymbol (w, lilv_nodes_get_first (units.get()));
            }

            if (auto* points = lilv_port_get_scale_points (plugin, lp))
            {
                LILV_FOREACH (scale_points, s, points)
                {
                    const auto* sp = lilv_scale_points_get (points, s);
                    // Scaled like the bounds, so that the labels stay on their positions in the
                    // range.
                    port->scalePoints.emplace_back (lilv_node_as_float (lilv_scale_point_get_value (sp)) * scale,
                                                    textOf (lilv_scale_point_get_label (sp)));
                }
                lilv_scale_points_free (points);
            }

            // Comes after the range and the enumeration flag are known, since it decides from
            // both.
            port->settleScalePoints();
            // The shared value and the float the plug-in reads both begin at the default, so the
            // first run sees it even before a parameter is touched.
            port->value = port->connected = port->defaultValue;
            (port->isInput ? controlInputs : controlOutputs).push_back (port.get());

            // When several ports report latency, the first one counts.
            if (port->reportsLatency && latencyPort == nullptr)
                latencyPort = port.get();
        }
        else if (lilv_port_is_a (plugin, lp, atomPort.get()))
        {
            port->kind = Port::Kind::atom;
            size_t capacity = minimumAtomCapacity;
            const Nodes sizes { lilv_port_get_value (plugin, lp, minimumSize.get()) };
            if (sizes != nullptr && lilv_nodes_size (sizes.get()) > 0)
                capacity = std::max (capacity, (size_t) lilv_node_as_int (lilv_nodes_get_first (sizes.get())));
            // Held in 8-byte words to give atoms the alignment they need, rounded up: 8193 bytes
            // take 1025 words.
            port->atoms.assign ((capacity + 7) / 8, 0);
            port->supportsMidi = lilv_port_supports_event (plugin, lp, midiEvent.get());
            port->supportsTime = lilv_port_supports_event (plugin, lp, position.get());
            // Grows to the largest atom port, and instantiate passes it to the plug-in as the
            // sequence size; this is one reason the ports are described first.
            sequenceSizeOption = std::max (sequenceSizeOption, (int32_t) capacity);

            if (port->isInput)
            {
                // Room for twice the port's buffer, since the editor can send several events
                // before the audio side drains them.
                port->fromEditor = std::make_unique<VantorLV2::ByteRing> (capacity * 2);
                atomInputs.push_back (port.get());
                const Nodes designations { lilv_port_get_value (plugin, lp, designation.get()) };
                const bool isControl = designations != nullptr && lilv_nodes_contains (designations.get(), controlDesignation.get());
                // The first input that takes MIDI is used unless one designated for control takes
                // it too.
                if (port->supportsMidi && (midiInput == nullptr || isControl))
                    midiInput = port.get();
            }
            else
            {
                // Larger than the input ring because the editor reads at its display rate, and
                // many blocks can run between two reads.
                port->toEditor = std::make_unique<VantorLV2::ByteRing> (capacity * 4);
                atomOutputs.push_back (port.get());
            }
        }
        else
        {
            // Unknown kinds (the old event ports) still get memory of their own.
            port->atoms.assign (minimumAtomCapacity / 8, 0);
        }

        // Moving the owner does not move the Port, so the raw pointers stored in the lists above
        // stay valid.
        ports.push_back (std::move (port));
    }

    // Patch messages go to the input designated for control, else to the first that takes them.
    const auto patchMessage = uri (w, LV2_PATCH__Message);
    // A designated input wins even after an earlier one was taken for its patch support. With
    // neither, controlInput stays null and describeProperties makes no parameters.
    for (auto* port : atomInputs)
    {
        const auto* lp = lilv_plugin_get_port_by_index (plugin, port->index);
        const Nodes designations { lilv_port_get_value (plugin, lp, designation.get()) };
        if (designations != nullptr && lilv_nodes_contains (designations.get(), controlDesignation.get()))
            controlInput = port;
        else if (controlInput == nullptr && lilv_port_supports_event (plugin, lp, patchMessage.get()))
            controlInput = port;
    }

    // The first parameters: one per input control port in port order (the parameters and the
    // editor find each other by this order).
    for (auto* port : controlInputs)
        if (! port->setByHost)
            addHostedParameter (std::make_unique<PortParameter> (*port));

    // Properties come after the ports so that their parameters do not shift the positions
    // writeFromEditor counts on.
    describeProperties();
}

void VantorLV2Instance::describeProperties()
{
    // A property is set by a message to this input, so without one a parameter would have no way
    // to reach the plug-in.
    if (controlInput == nullptr)
        return;

    auto* w = world.get();
    const auto writable = uri (w, LV2_PATCH__writable), label = uri (w, LILV_NS_RDFS "label"), range = uri (w, LILV_NS_RDFS "range");
    const auto def = uri (w, LV2_CORE__default), min = uri (w, LV2_CORE__minimum), max = uri (w, LV2_CORE__maximum);
    const auto portProperty = uri (w, LV2_CORE__portProperty), scalePoint = uri (w, LV2_CORE__scalePoint), value = uri (w, LILV_NS_RDF "value");
    const auto integer = uri (w, LV2_CORE__integer), toggled = uri (w, LV2_CORE__toggled), enumeration = uri (w, LV2_CORE__enumeration);
    const auto logarithmic = uri (w, LV2_PORT_PROPS__logarithmic), unitPredicate = uri (w, LV2_UNITS__unit);

    const auto number = [w] (const LilvNode* subject, const LilvNode* predicate, float fallback)
    {
        // A missing value or one that is not a number gives the fallback, so a text in the
        // plug-in's data cannot become a bound.
        const Node n { lilv_world_get (w, subject, predicate, nullptr) };
        return n != nullptr && (lilv_node_is_float (n.get()) || lilv_node_is_int (n.get())) ? lilv_node_as_float (n.get()) : fallback;
    };

    const Nodes declared { lilv_plugin_get_value (plugin, writable.get()) };

    LILV_FOREACH (nodes, i, declared.get())
    {
        const auto* subject = lilv_nodes_get (declared.get(), i);
        // The declared range of a property is the type of its value, and it decides both whether a
        // parameter is made and how a change is written.
        const Node type { lilv_world_get (w, subject, range.get(), nullptr) };
        const auto typeUri = type != nullptr && lilv_node_is_uri (type.get()) ? std::string (lilv_node_as_uri (type.get())) : std::string();

        // Only numbers make parameters; paths and the rest are the editor's business.
        if (typeUri != LV2_ATOM__Float && typeUri != LV2_ATOM__Double && typeUri != LV2_ATOM__Int
            && typeUri != LV2_ATOM__Long && typeUri != LV2_ATOM__Bool)
            continue;

        // Uses the Port type for its value, range and text, but goes into the properties list
        // instead of ports: it has no port index, and connectPorts does not see it.
        auto p = std::make_unique<Port>();
        p->kind = Port::Kind::control;
        p->isInput = true;
        // The URID names the property in messages in both directions. A non-zero one also tells
        // PortParameter to flag host changes.
        p->property = urids.map (lilv_node_as_uri (subject));
        p->propertyType = urids.map (typeUri.c_str());
        // The full URI stands in for a symbol and so becomes the parameter's ID.
        p->symbol = lilv_node_as_uri (subject);
        const Node name { lilv_world_get (w, subject, label.get(), nullptr) };
        p->name = name != nullptr ? textOf (name.get()) : juce::String::fromUTF8 (p->symbol.c_str());
        p->toggled = typeUri == LV2_ATOM__Bool || lilv_world_ask (w, subject, portProperty.get(), toggled.get());
        p->integer = typeUri == LV2_ATOM__Int || typeUri == LV2_ATOM__Long || lilv_world_ask (w, subject, portProperty.get(), integer.get());
        p->enumeration = lilv_world_ask (w, subject, portProperty.get(), enumeration.get());
        p->logarithmic = lilv_world_ask (w, subject, portProperty.get(), logarithmic.get());
        p->minimum = number (subject, min.get(), 0.0f);
        // Kept from falling below the minimum. With a minimum of 2 and no declared maximum both
        // become 2, a range without width that toNormalised reports as 0.
        p->maximum = std::max (p->minimum, number (subject, max.get(), 1.0f));
        // Brought into the range, so the parameter starts at a position it can return to.
        p->defaultValue = juce::jlimit (p->minimum, p->maximum, number (subject, def.get(), p->minimum));
        p->value = p->defaultValue;

        {
            const Node unit { lilv_world_get (w, subject, unitPredicate.get(), nullptr) };
            p->unit = unitSymbol (w, unit.get());
        }

        const Nodes points { lilv_world_find_nodes (w, subject, scalePoint.get(), nullptr) };
        LILV_FOREACH (nodes, j, points.get())
        {
            const auto* point = lilv_nodes_get (points.get(), j);
            const Node pointLabel { lilv_world_get (w, point, label.get(), nullptr) };
            p->scalePoints.emplace_back (number (point, value.get(), 0.0f), textOf (pointLabel.get()));
        }

        // Needs the range, the enumeration flag and the full list of points, so it comes last.
        p->settleScalePoints();
        properties.push_back (std::move (p));
    }

    for (auto& p : properties)
        addHostedParameter (std::make_unique<PortParameter> (*p));
}

void VantorLV2Instance::writePropertyChanges (LV2_Atom_Sequence* seq, uint32_t capacity) noexcept
{
    for (auto& p : properties)
    {
        // The flag is cleared before the value is read. A change that arrives in between sets it
        // again and is sent with the next block, so the newest value is not lost.
        if (! p->changedByHost.exchange (false, std::memory_order_acq_rel))
            continue;

        // The forge starts over at the front of its buffer for each message, which is why
        // appendEvent copies the message out before the next round.
        lv2_atom_forge_set_buffer (&forge, forgeBuffer.data(), forgeBuffer.size());
        LV2_Atom_Forge_Frame frame;
        const float v = p->value.load (std::memory_order_relaxed);
        // Builds a patch:Set object with two entries, the property's URID and its new value.
        lv2_atom_forge_object (&forge, &frame, 0, u.patchSet);
        lv2_atom_forge_key (&forge, u.patchProperty);
        lv2_atom_forge_urid (&forge, p->property);
        lv2_atom_forge_key (&forge, u.patchValue);

        // The value is written in the type the property declares, because a plug-in may ignore
        // another one. Whole-number types are rounded, and a Bool is true above 0.5.
        if (p->propertyType == u.atomDouble)      lv2_atom_forge_double (&forge, v);
        else if (p->propertyType == u.atomInt)    lv2_atom_forge_int (&forge, (int32_t) std::lround (v));
        else if (p->propertyType == u.atomLong)   lv2_atom_forge_long (&forge, std::llround (v));
        else if (p->propertyType == u.atomBool)   lv2_atom_forge_bool (&forge, v > 0.5f);
        else                                      lv2_atom_forge_float (&forge, v);

        lv2_atom_forge_pop (&forge, &frame);
        const auto* atom = reinterpret_cast<const LV2_Atom*> (forgeBuffer.data());
        // The forged atom is split into type, body and size, since appendEvent writes an event
        // header of its own. Frame 0 puts the change at the start of the block.
        appendEvent (seq, capacity, 0, atom->type, LV2_ATOM_BODY_CONST (atom), atom->size);
    }
}

void VantorLV2Instance::readPropertyChanges (const LV2_Atom_Sequence* seq) noexcept
{
    // runChunk marks the output buffers as Chunk before the run, so a port the plug-in did not
    // write to is turned away here.
    if (properties.empty() || seq->atom.type != u.atomSequence)
        return;

    LV2_ATOM_SEQUENCE_FOREACH (seq, ev)
    {
        // Blank is the older name for an object without an ID, and plug-ins still send it.
        if (ev->body.type != u.atomObject && ev->body.type != u.atomBlank)
            continue;

        const auto* object = reinterpret_cast<const LV2_Atom_Object*> (&ev->body);
        if (object->body.otype != u.patchSet)
            continue;

        const LV2_Atom* property = nullptr;
        const LV2_Atom* value = nullptr;
        // Finds both keys in one pass; the 0 ends the list, and a key the object lacks leaves its
        // pointer null.
        lv2_atom_object_get (object, u.patchProperty, &property, u.patchValue, &value, 0);

        if (property == nullptr || value == nullptr || property->type != u.atomUrid)
            continue;

        const auto id = reinterpret_cast<const LV2_Atom_URID*> (property)->body;
        float v;
        // Numbers of the five known types become a float. Other values, such as paths, make no
        // parameter and are skipped.
        if (value->type == u.atomFloat)       v = reinterpret_cast<const LV2_Atom_Float*> (value)->body;
        else if (value->type == u.atomDouble) v = (float) reinterpret_cast<const LV2_Atom_Double*> (value)->body;
        else if (value->type == u.atomInt)    v = (float) reinterpret_cast<const LV2_Atom_Int*> (value)->body;
        else if (value->type == u.atomLong)   v = (float) reinterpret_cast<const LV2_Atom_Long*> (value)->body;
        else if (value->type == u.atomBool)   v = reinterpret_cast<const LV2_Atom_Bool*> (value)->body != 0 ? 1.0f : 0.0f;
        else continue;

        // Stores the value without setting changedByHost, so the plug-in's own change is not sent
        // back to it. Bounds are not applied here; toNormalised applies them when the host reads.
        for (auto& p : properties)
            if (p->property == id)
                p->value.store (v, std::memory_order_relaxed);
    }
}

//==============================================================================
bool VantorLV2Instance::instantiate (double sampleRate, juce::String& error)
{
    // The options hand out pointers to these members, so the values have to stay in place as long
    // as the plug-in may read them.
    sampleRateOption = (float) sampleRate;
    minBlockOption = 0;
    // The length processBlock cuts longer blocks to, so the promise holds whatever size the host
    // uses.
    maxBlockOption = maxBlockLength;
    sequenceSizeOption = std::max (sequenceSizeOption, (int32_t) minimumAtomCapacity);

    const auto opt = [] (LV2_URID key, LV2_URID type, uint32_t size, const void* value)
    {
        return LV2_Options_Option { LV2_OPTIONS_INSTANCE, 0, key, size, type, value };
    };
    // nominalBlockOption is set by the callers, create and prepareToPlay, before they come here.
    // The entry of zeros ends the list.
    options = {
        opt (u.paramSampleRate, u.atomFloat, sizeof (float), &sampleRateOption),
        opt (u.bufMinBlock, u.atomInt, sizeof (int32_t), &minBlockOption),
        opt (u.bufMaxBlock, u.atomInt, sizeof (int32_t), &maxBlockOption),
        opt (u.bufNominalBlock, u.atomInt, sizeof (int32_t), &nominalBlockOption),
        opt (u.bufSequenceSize, u.atomInt, sizeof (int32_t), &sequenceSizeOption),
        LV2_Options_Option { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
    };

    // Filled completely before pointers into it are taken, since a later push_back could move its
    // entries.
    featureStore = {
        { LV2_URID__map, &urids.mapFeature },
        { LV2_URID__unmap, &urids.unmapFeature },
        { LV2_OPTIONS__options, options.data() },
        { LV2_BUF_SIZE__boundedBlockLength, nullptr },
        { LV2_LOG__log, &log->feature },
        { LV2_WORKER__schedule, &worker->scheduleFeature },
        { LV2_CORE__isLive, nullptr },
        { LV2_STATE__loadDefaultState, nullptr },
        { LV2_STATE__freePath, &freePath },
    };
    // Offered only when the folder exists. A plug-in that requires makePath is otherwise refused
    // below, with that feature named in the error.
    if (stateFolder->isValid())
        featureStore.push_back ({ LV2_STATE__makePath, &scratchMakePath });
    featureStore.push_back ({ LV2_WORKER__schedule, &restoreWorker->scheduleFeature });  // last: the restore's

    // Three lists over one store, for instantiation, restore and save. They are cleared because a
    // change of sample rate comes through here again.
    features.clear();
    restoreFeatures.clear();
    saveFeatures.clear();
    const auto isMakePath = [] (const LV2_Feature& f) { return std::strcmp (f.URI, LV2_STATE__makePath) == 0; };

    // Stops one short of the end: the last entry is the restore's worker, and the plug-in should
    // find a single worker feature, the normal one.
    for (size_t i = 0; i + 1 < featureStore.size(); ++i)
        features.push_back (&featureStore[i]);
    features.push_back (nullptr);

    // A restore's own work runs at once, on the restoring thread. lilv adds mapPath to what a
    // save and a restore get; makePath points into the save's own folder while saving (lilv
    // adds one too, but makes none of the folders a path asks for), and restore gets none.
    for (size_t i = 0; i + 1 < featureStore.size(); ++i)
        if (std::strcmp (featureStore[i].URI, LV2_WORKER__schedule) != 0 && ! isMakePath (featureStore[i]))
            restoreFeatures.push_back (&featureStore[i]);
    // The normal worker was left out above, so this is the one worker a restore sees.
    restoreFeatures.push_back (&featureStore.back());
    restoreFeatures.push_back (nullptr);

    for (size_t i = 0; i + 1 < featureStore.size(); ++i)
        if (! isMakePath (featureStore[i]))
            saveFeatures.push_back (&featureStore[i]);
    // The save's own makePath takes the place of the one offered at instantiation, which was
    // filtered out above.
    if (stateFolder->isValid())
        saveFeatures.push_back (&saveMakePathFeature);
    saveFeatures.push_back (nullptr);

    // What the plug-in cannot run without, named before it is asked to run.
    {
        const Nodes required { lilv_plugin_get_required_features (plugin) };

        LILV_FOREACH (nodes, i, required.get())
        {
            const auto* feature = lilv_node_as_uri (lilv_nodes_get (required.get(), i));
            // Three features pass without being in the store. hardRTCapable asks nothing of the
            // host, mapPath arrives with a save or restore, and inPlaceBroken is met because each
            // audio port has memory of its own, so inputs and outputs do not share a buffer.
            const bool provided = std::any_of (featureStore.begin(), featureStore.end(),
                                               [&] (const LV2_Feature& f) { return std::strcmp (f.URI, feature) == 0; })
                               || std::strcmp (feature, LV2_CORE__hardRTCapable) == 0
                               || std::strcmp (feature, LV2_STATE__mapPath) == 0  // given to save and restore
                               || std::strcmp (feature, LV2_CORE__inPlaceBroken) == 0;

            if (! provided)
            {
                error = "The plugin needs a host feature that is not provided here: " + juce::String::fromUTF8 (feature);
                return false;
            }
        }
    }

    // On null the function returns with no instance, and processBlock then gives silence.
    instance = lilv_plugin_instantiate (plugin, sampleRate, features.data());

    if (instance == nullptr)
    {
        error = "The plugin refused to start (its instantiate returned nothing): " + description.fileOrIdentifier;
        return false;
    }

    // The rate this instance is tied to; prepareToPlay compares against it to decide whether a new
    // one is needed.
    instanceRate = sampleRate;
    const auto* descriptor = VantorLV2::descriptorOf (instance);
    // extension_data is optional in LV2, so a null function means no worker interface. The pointer
    // belongs to the plug-in and must not be used after it is freed.
    workerInterface = descriptor->extension_data != nullptr
                          ? static_cast<const LV2_Worker_Interface*> (descriptor->extension_data (LV2_WORKER__interface))
                          : nullptr;
    // Both workers need the new handle, since the one they had belonged to an instance that is
    // gone.
    worker->setInterface (workerInterface, VantorLV2::handleOf (instance));
    restoreWorker->setInterface (workerInterface, VantorLV2::handleOf (instance));
    // Ports are connected before a state is restored or the plug-in is activated.
    connectPorts();
    return true;
}

void VantorLV2Instance::connectPorts() noexcept
{
    for (auto& port : ports)
    {
        void* where = nullptr;

        switch (port->kind)
        {
            case Port::Kind::audio:
            case Port::Kind::cv:      where = port->samples.data(); break;
            // Controls are connected to a plain float instead of the atomic value, so the plug-in
            // sees one steady number through a run while the host goes on writing.
            case Port::Kind::control: where = &port->connected; break;
            case Port::Kind::atom:
            case Port::Kind::other:   where = port->atoms.data(); break;
        }

        // Unknown kinds are connected as well, because LV2 expects each port that is not optional
        // to have memory before run.
        VantorLV2::connect (instance, port->index, where);
    }
}

void VantorLV2Instance::freeInstance()
{
    if (instance == nullptr)
        return;

    // LV2 asks for deactivate before cleanup once a plug-in has been activated.
    if (active)
        VantorLV2::deactivate (instance);

    active = false;
    // Stopped before the interface is cleared and the instance freed, so no scheduled job is
    // working in the plug-in when it goes. Whoever makes a new instance has to start the service
    // again.
    service.stop();
    worker->setInterface (nullptr, nullptr);
    restoreWorker->setInterface (nullptr, nullptr);
    lilv_instance_free (instance);
    instance = nullptr;
}

std::unique_ptr<VantorLV2Instance> VantorLV2Instance::create (std::shared_ptr<LilvWorld> world, const LilvPlugin* plugin,
                                                              const juce::PluginDescription& description, double sampleRate,
                                                              int initialBlockSize, juce::String& error)
{
    // Opened here first so that a binary that cannot load says why.
    if (const auto* library = lilv_plugin_get_library_uri (plugin))
    {
        // lilv allocates the path; it is copied into the File and freed at once. A URI that is no
        // file gives an empty path, reported below as not found.
        char* path = lilv_file_uri_parse (lilv_node_as_uri (library), nullptr);
        const juce::File binary (juce::String::fromUTF8 (path != nullptr ? path : ""));
        lilv_free (path);

        if (! binary.existsAsFile())
        {
            error = "Plugin binary not found: " + binary.getFullPathName();
            return nullptr;
        }

        // Comes before dlopen, which maps the file and runs its initialisers, so a damaged binary
        // is reported without being opened.
        if (const auto damage = VantorBinaryCheck::checkBeforeLoading (binary); damage.isNotEmpty())
        {
            error = damage;
            return nullptr;
        }

        // RTLD_NOW resolves the symbols at once, so a missing one shows up here with its name
        // instead of in the middle of a run. RTLD_LOCAL keeps the plug-in's symbols from other
        // libraries.
        void* handle = dlopen (binary.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);

        if (handle == nullptr)
        {
            // Read straight after the failure, since a later dl call can replace the message.
            const char* why = dlerror();
            error = "Plugin was located, but could not be opened: " + juce::String::fromUTF8 (why != nullptr ? why : "");
            return nullptr;
        }

        // lilv opens it again for the instance; this reference only had to tell why not.
        struct Closer { void* h; ~Closer() { dlclose (h); } } closer { handle };

        using DescriptorFunction = const LV2_Descriptor* (*) (uint32_t);
        const auto descriptors = reinterpret_cast<DescriptorFunction> (dlsym (handle, "lv2_descriptor"));
        const auto* uriText = lilv_node_as_uri (lilv_plugin_get_uri (plugin));

        // A library may export either of two entry points. With lv2_lib_descriptor alone, the
        // search by URI below is skipped and instantiation has to tell whether the plug-in is
        // there.
        if (descriptors == nullptr && dlsym (handle, "lv2_lib_descriptor") == nullptr)
        {
            error = "Plugin was located, but its binary is not an LV2 plug-in library (it exports no lv2_descriptor): "
                  + binary.getFullPathName();
            return nullptr;
        }

        if (descriptors != nullptr)
        {
            bool holdsIt = false;

            // The index runs up until the library returns null, which is how LV2 ends its list of
            // descriptors, or until the URI matches.
            for (uint32_t i = 0; ! holdsIt; ++i)
            {
                const auto* d = descriptors (i);
                if (d == nullptr)
                    break;
                holdsIt = d->URI != nullptr && std::strcmp (d->URI, uriText) == 0;
            }

            if (! holdsIt)
            {
                error = "Plugin was located, but its binary does not hold it: " + binary.getFullPathName()
                      + " has no plug-in " + juce::String::fromUTF8 (uriText);
                return nullptr;
            }
        }

        std::vector<bool> mainInputs;
        // Has to run before the next line moves the world away. mainInputs is filled here and read
        // by describePorts, so the buses and the channel numbers agree.
        auto buses = busesFor (world.get(), plugin, mainInputs);
        std::unique_ptr<VantorLV2Instance> result (new VantorLV2Instance (std::move (world), plugin, description, std::move (buses)));
        // Set before instantiate, which passes it to the plug-in through the options.
        result->nominalBlockOption = initialBlockSize;
        // Comes before instantiate because the ports' memory is connected there and the largest
        // atom buffer goes into the options.
        result->describePorts (sampleRate, mainInputs);
        // Asked once and kept; restoreStateText reads it to decide whether audio must pause.
        result->threadSafeRestore = [&]
        {
            const auto feature = uri (result->world.get(), LV2_STATE__threadSafeRestore);
            return lilv_plugin_has_feature (plugin, feature.get());
        }();

        // On failure the unique_ptr destroys the partly built object, whose destructor copes with
        // having no instance.
        if (! result->instantiate (sampleRate, error))
            return nullptr;

        // A plug-in that declares a default state of its own expects the host to apply it.
        const auto stateNode = uri (result->world.get(), LV2_STATE__state);
        const Nodes declaredState { lilv_plugin_get_value (plugin, stateNode.get()) };
        if (auto* defaults = declaredState != nullptr && lilv_nodes_size (declaredState.get()) > 0
                                 ? lilv_state_new_from_world (result->world.get(), &result->urids.mapFeature, lilv_plugin_get_uri (plugin))
                                 : nullptr)
        {
            // The default state is turned into text and sent through restoreStateText, the way a
            // saved plain state goes, so there is one path for restoring.
            char* text = lilv_state_to_string (result->world.get(), &result->urids.mapFeature, &result->urids.unmapFeature,
                                               defaults, "urn:vantor:state", nullptr);
            lilv_state_free (defaults);
            if (text != nullptr)
                result->restoreStateText (text);
            lilv_free (text);
        }

        result->setRateAndBufferSizeDetails (sampleRate, initialBlockSize);
        result->editorChoice = VantorLV2Editor::findEditor (result->world.get(), plugin);
        // Started last, when the plug-in is instantiated and its default state applied.
        result->service.start();
        return result;
    }

    error = "The plugin names no binary: " + description.fileOrIdentifier;
    return nullptr;
}

//==============================================================================
bool VantorLV2Instance::isBusesLayoutSupported (const BusesLayout& layout) const
{
    // The ports are what they are.
    return layout == getBusesLayout();
}

void VantorLV2Instance::prepareToPlay (double sampleRate, int newBlockSize)
{
    setRateAndBufferSizeDetails (sampleRate, newBlockSize);

    // LV2 takes the rate at instantiation only: a new rate needs a new instance, which takes
    // over what the old one holds.
    if (instance != nullptr && sampleRate > 0 && std::abs (sampleRate - instanceRate) > 0.5)
    {
        // Reached when the rate moved by more than half a hertz; smaller differences keep the
        // instance. The UI may hold the plug-in's handle through instance access, so it must go
        // before the instance does.
        auto* editor = dynamic_cast<VantorLV2Editor*> (getActiveEditor());
        const bool editorShown = editor != nullptr && editor->isUiAttached();
        if (editorShown)
            editor->detachUi();

        // Saving needs the old instance, so it comes before the free; the text carries the port
        // values and the plug-in's own data across.
        const auto state = saveState();
        freeInstance();
        nominalBlockOption = newBlockSize;
        juce::String error;

        if (instantiate (sampleRate, error))
        {
            // freeInstance stopped the service, so it is started again before the restore.
            service.start();
            restoreState (state.data(), state.size());
        }
        else
        {
            // The instance stays null after a failure: the steps below skip it and processBlock
            // clears its buffers.
            log->feature.printf (log->feature.handle, urids.map (LV2_LOG__Error), "%s", error.toRawUTF8());
        }

        if (editorShown && instance != nullptr)
            editor->attachUi();
    }

    // A second prepare without a release finds active already set and does not activate twice.
    if (instance != nullptr && ! active)
    {
        connectPorts();
        VantorLV2::activate (instance);
        active = true;
    }

    // No real position matches -1, so a playing transport is written out at the next block.
    // runChunk leaves a negative value alone.
    expectedFrame = -1;
}

void VantorLV2Instance::releaseResources()
{
    if (instance != nullptr && active)
    {
        // Waits for a running block to finish. Once active is false, processBlock turns back on
        // its own and the pause can end.
        ScopedRunPause pause (*this);
        VantorLV2::deactivate (instance);
        active = false;
    }
}

//==============================================================================
VantorLV2Instance::ScopedRunPause::ScopedRunPause (VantorLV2Instance& o) : owner (o)
{
    // The flag goes up first and then the wait begins. processBlock does the reverse, raising
    // inRun and then reading this flag, so with sequentially consistent atomics at least one side
    // sees the other and the two cannot both go ahead.
    owner.runPaused.store (true);

    // Spins until the current block is done, so it must not be used from inside processBlock,
    // where inRun would not drop.
    while (owner.inRun.load())
        std::this_thread::yield();
}

VantorLV2Instance::ScopedRunPause::~ScopedRunPause()
{
    // A plain flag and no count: pauses must not nest or overlap, as the first to end would let
    // audio in again.
    owner.runPaused.store (false);
}

void VantorLV2Instance::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const VantorLV2::PluginLog::AudioThreadScope onAudio;
    const auto numFrames = buffer.getNumSamples();

    // Raised before runPaused is read; in the other order a pause could begin between the test and
    // the run.
    inRun.store (true);

    if (instance == nullptr || ! active || runPaused.load())
    {
        // Lowered at once so that a waiting pause can proceed, and the block comes out silent
        // instead of passing its input through.
        inRun.store (false);
        buffer.clear();
        midi.clear();
        return;
    }

    // A block of 10000 frames runs as 4096, 4096 and 1808. A block of no frames runs nothing.
    for (int start = 0; start < numFrames; start += maxBlockLength)
        runChunk (buffer, start, std::min (maxBlockLength, numFrames - start), midi, start == 0);

    inRun.store (false);
    midi.clear();

    if (latencyPort != nullptr)
    {
        // The port holds a float, so it is rounded: 63.6 becomes 64 samples.
        const auto latency = (int) std::lround (latencyPort->value.load (std::memory_order_relaxed));
        if (latency != reportedLatency.load (std::memory_order_relaxed))
        {
            // The host is not told from here: the number is stored and the service woken, and
            // serviceWake passes it on by way of the message thread.
            reportedLatency.store (latency);
            service.post();
        }
    }
}

void VantorLV2Instance::runChunk (juce::AudioBuffer<float>& buffer, int start, int frames,
                                  const juce::MidiBuffer& midi, bool firstChunk) noexcept
{
    const int channels = buffer.getNumChannels();

    // One snapshot per piece. A value written by the host or the editor while the plug-in runs
    // waits for the next piece.
    for (auto* port : controlInputs)
        port->connected = port->value.load (std::memory_order_relaxed);

    for (auto* port : audioInputs)
    {
        // The input is copied into the port's own memory, since JUCE uses the same buffer for
        // input and output. A port beyond the buffer's channels gets silence.
        if (port->channel < channels)
            std::memcpy (port->samples.data(), buffer.getReadPointer (port->channel, start), sizeof (float) * (size_t) frames);
        else
            std::fill_n (port->samples.data(), frames, 0.0f);
    }

    for (auto* port : cvPorts)
        if (port->isInput)
            std::fill_n (port->samples.data(), frames, 0.0f);

    for (auto* port : atomInputs)
    {
        const auto capacity = (uint32_t) (port->atoms.size() * sizeof (uint64_t));
        auto* seq = reinterpret_cast<LV2_Atom_Sequence*> (port->atoms.data());
        seq->atom.type = u.atomSequence;
        // An empty sequence is not size 0: it counts the 8 bytes of its own body header.
        // appendEvent adds to this, so it has to be set before the first event.
        seq->atom.size = sizeof (LV2_Atom_Sequence_Body);
        seq->body.unit = 0;
        seq->body.pad = 0;

        if (! firstChunk)
            continue;

        // Position, property changes and editor events all stand at frame 0 and come before the
        // MIDI, which is in ascending order, so the times in the sequence do not run backwards.
        if (port->supportsTime)
            writeTimePosition (*port);

        // Properties are set through this one input, the one describeProperties required before it
        // made them.
        if (port == controlInput)
            writePropertyChanges (seq, capacity);

        // What the editor sent, at the start of the block.
        alignas (8) uint8_t event[4096];
        for (;;)
        {
            // Empties the ring, which writeFromEditor fills; -1 means nothing is left, and a
            // record too short for its 4-byte type is skipped.
            const auto size = port->fromEditor->read (event, sizeof (event));
            if (size == -1)
                break;
            if (size < (int64_t) sizeof (EditorEventHeader))
                continue;

            EditorEventHeader header;
            std::memcpy (&header, event, sizeof (header));
            // What remains after the 4-byte type is the event's body, so a 20-byte record holds 16
            // bytes of it.
            appendEvent (seq, capacity, 0, header.type, event + sizeof (header), (uint32_t) (size - (int64_t) sizeof (header)));
        }

        if (port == midiInput)
        {
            for (const auto meta : midi)
            {
                if (meta.samplePosition >= frames)
                    break;
                appendEvent (seq, capacity, meta.samplePosition, u.midiEvent, meta.data, (uint32_t) meta.numBytes);
            }
        }
    }

    for (auto* port : atomOutputs)
    {
        auto* seq = reinterpret_cast<LV2_Atom_Sequence*> (port->atoms.data());
        // LV2's way of telling the plug-in how much space an output has: type Chunk and the bytes
        // after the header, 8184 for a buffer of 8192. It must be set anew before each run, as the
        // plug-in overwrites it.
        seq->atom.type = u.atomChunk;
        seq->atom.size = (uint32_t) (port->atoms.size() * sizeof (uint64_t) - sizeof (LV2_Atom));
    }

    VantorLV2::run (instance, (uint32_t) frames);
    // Worker responses are due after run and before end_run in the same cycle, so these lines must
    // keep their order.
    worker->deliverResponses();
    restoreWorker->deliverResponses();

    // One end of the cycle, whichever worker had responses.
    if (workerInterface != nullptr && workerInterface->end_run != nullptr)
        workerInterface->end_run (VantorLV2::handleOf (instance));

    for (auto* port : audioOutputs)
        if (port->channel < channels)
            std::memcpy (buffer.getWritePointer (port->channel, start), port->samples.data(), sizeof (float) * (size_t) frames);

    // JUCE's buffer is as wide as the larger side. With four inputs and two outputs, channels 2
    // and 3 still hold input and are cleared.
    for (int ch = (int) audioOutputs.size(); ch < channels; ++ch)
        buffer.clear (ch, start, frames);

    // Publishes what the plug-in wrote, so the editor and the latency check read the atomic value
    // and not the float the plug-in may be writing.
    for (auto* port : controlOutputs)
        port->value.store (port->connected, std::memory_order_relaxed);

    // Runs whether or not an editor is open, so parameters follow the plug-in's own changes either
    // way.
    for (auto* port : atomOutputs)
        readPropertyChanges (reinterpret_cast<const LV2_Atom_Sequence*> (port->atoms.data()));

    // Without an attached editor nobody reads the rings, so nothing is put in them.
    if (editorAttached.load (std::memory_order_relaxed))
    {
        for (auto* port : atomOutputs)
        {
            const auto* seq = reinterpret_cast<const LV2_Atom_Sequence*> (port->atoms.data());

            // A type other than Sequence, such as the Chunk set before the run, means there are no
            // events to walk through.
            if (seq->atom.type != u.atomSequence)
                continue;

            // Passes on the 8-byte atom header and the body. The event's time is left out, since
            // the editor receives events as they come.
            LV2_ATOM_SEQUENCE_FOREACH (seq, ev)
                port->toEditor->write (&ev->body, (uint32_t) (sizeof (LV2_Atom) + ev->body.size));
        }
    }

    // Moves the expected transport position along with the audio, so writeTimePosition can tell
    // steady playback from a jump.
    if (expectedFrame >= 0)
        expectedFrame += frames;
}

void VantorLV2Instance::writeTimePosition (Port& port) noexcept
{
    auto* head = getPlayHead();
    if (head == nullptr)
        return;

    const auto position = head->getPosition();
    if (! position.hasValue())
        return;

    // A host may leave out parts of the position; tempo then counts as 120 and the frame as 0.
    const bool playing = position->getIsPlaying();
    const double bpm = position->getBpm().orFallback (120.0);
    const int64_t frame = position->getTimeInSamples().orFallback (0);

    // Writes only on news. After a block of 512 at frame 48000, playback is expected at 48512, and
    // another frame means a jump. While stopped the frame is ignored.
    if (playing == lastPlaying && bpm == lastBpm && (! playing || frame == expectedFrame))
        return;

    lastPlaying = playing;
    lastBpm = bpm;
    expectedFrame = frame;

    lv2_atom_forge_set_buffer (&forge, forgeBuffer.data(), forgeBuffer.size());
    LV2_Atom_Forge_Frame objectFrame;
    const auto signature = position->getTimeSignature().orFallback (juce::AudioPlayHead::TimeSignature {});
    const double quarters = position->getPpqPosition().orFallback (0.0);
    // The host counts quarter notes and LV2 counts beats of the signature: in 6/8, 4.5 quarters
    // are 4.5 * 8 / 4 = 9 beats.
    const double beats = quarters * signature.denominator / 4.0;
    // The place within the bar: 9 beats in 6/8 leave 3.
    const double barBeat = std::fmod (beats, (double) signature.numerator);

    lv2_atom_forge_object (&forge, &objectFrame, 0, u.timePosition);
    // LV2 takes the frame and the bar as Long and the beat unit as Int, so the forge calls differ
    // on purpose.
    lv2_atom_forge_key (&forge, u.timeFrame);        lv2_atom_forge_long (&forge, frame);
    lv2_atom_forge_key (&forge, u.timeSpeed);        lv2_atom_forge_float (&forge, playing ? 1.0f : 0.0f);
    lv2_atom_forge_key (&forge, u.timeBpm);          lv2_atom_forge_float (&forge, (float) bpm);
    lv2_atom_forge_key (&forge, u.timeBarBeat);      lv2_atom_forge_float (&forge, (float) barBeat);
    // Whole bars from zero, fraction dropped: 9 beats of a six-beat bar are in bar 1. It reckons
    // as if the current signature had held from the start.
    lv2_atom_forge_key (&forge, u.timeBar);          lv2_atom_forge_long (&forge, (int64_t) (beats / signature.numerator));
    lv2_atom_forge_key (&forge, u.timeBeatsPerBar);  lv2_atom_forge_float (&forge, (float) signature.numerator);
    lv2_atom_forge_key (&forge, u.timeBeatUnit);     lv2_atom_forge_int (&forge, signature.denominator);
    lv2_atom_forge_pop (&forge, &objectFrame);

    const auto* atom = reinterpret_cast<const LV2_Atom*> (forgeBuffer.data());
    auto* seq = reinterpret_cast<LV2_Atom_Sequence*> (port.atoms.data());
    appendEvent (seq, (uint32_t) (port.atoms.size() * sizeof (uint64_t)), 0, atom->type, LV2_ATOM_BODY_CONST (atom), atom->size);
}

//==============================================================================
void VantorLV2Instance::serviceWake()
{
    // Runs when the service is woken, away from the audio side, so the plug-in's scheduled work
    // and the log output may take their time here.
    worker->doScheduledWork();
    log->drain();

    const auto latency = reportedLatency.load();
    if (latency != getLatencySamples())
    {
        // The latency is set on the message thread. The callback holds the shared alive flag by
        // value, so the flag can still be read after the instance is gone.
        juce::MessageManager::callAsync ([this, latency, token = alive]
        {
            if (token->load())
                setLatencySamples (latency);
        });
    }
}

void VantorLV2Instance::writeFromEditor (uint32_t portIndex, uint32_t size, uint32_t protocol, const void* data)
{
    // Index and data come from the UI's code, so both are checked before use. The index works
    // directly because ports[i] has index i.
    if (portIndex >= ports.size() || data == nullptr)
        return;

    auto& port = *ports[portIndex];

    // Protocol 0 is LV2's plain float for a control port. Writes to outputs or with another size
    // are ignored.
    if (protocol == 0)
    {
        if (port.kind != Port::Kind::control || ! port.isInput || size != sizeof (float))
            return;

        float v;
        std::memcpy (&v, data, sizeof (v));
        port.value.store (v);

        // Parameters were made in the order of the control inputs the host does not set.
        const auto& parameters = getParameters();
        // Counts as describePorts did when it added the parameters, leaving out inputs set by the
        // host. If one of the two loops changes, the other has to follow, or the wrong parameter
        // is reported.
        int index = 0;
        for (auto* input : controlInputs)
        {
            if (input->setByHost)
                continue;
            // The value is already stored, so the listeners are told without going through
            // setValue.
            if (input == &port && index < parameters.size())
                parameters[index]->sendValueChangedMessageToListeners (port.toNormalised (v));
            ++index;
        }
        return;
    }

    if (protocol == u.eventTransfer && port.kind == Port::Kind::atom && port.isInput && size >= sizeof (LV2_Atom))
    {
        LV2_Atom atom;
        // Copied because the UI's buffer need not be aligned for an atom.
        std::memcpy (&atom, data, sizeof (atom));

        // An atom that claims more bytes than were handed over is dropped, since the write below
        // would read past the buffer.
        if (sizeof (LV2_Atom) + atom.size > size)
            return;

        // The record keeps the type and the body; runChunk gets the size back from the record's
        // length.
        const EditorEventHeader header { atom.type };
        port.fromEditor->write (&header, sizeof (header), static_cast<const uint8_t*> (data) + sizeof (LV2_Atom), atom.size);
    }
}

//==============================================================================
std::string VantorLV2Instance::saveState()
{
    if (instance == nullptr)
        return {};

    const auto getValue = [] (const char* symbol, void* user, uint32_t* size, uint32_t* type) -> const void*
    {
        auto& self = *static_cast<VantorLV2Instance*> (user);
        auto* port = self.findPort (symbol);

        // lilv asks by symbol; what is not an input control is answered with null and a size and
        // type of 0.
        if (port == nullptr || port->kind != Port::Kind::control || ! port->isInput)
        {
            *size = *type = 0;
            return nullptr;
        }

        // lilv reads through the returned pointer after this function is done, so the atomic value
        // is copied to a field that stays put.
        port->savedForState = port->value.load();
        *size = sizeof (float);
        *type = self.u.atomFloat;
        return &port->savedForState;
    };

    // What the plug-in makes while saving goes to a folder of this save's own. lilv names files
    // there relative to it, and files elsewhere in the private folder (made earlier, or restored)
    // relative to the private folder; no file is copied, since the blob takes their bytes now.
    // Files outside keep their absolute paths.
    std::string error;
    saveFolder = stateFolder->isValid() ? stateFolder->makeSubfolder ("save", error) : std::string();
    // Without the folder the save goes on: port values and data that need no files are still kept.
    if (stateFolder->isValid() && saveFolder.empty())
        VantorConnectionLog::systemLog ("LV2 plugin " + VantorConnectionLog::peerText (description.name.toStdString())
                                        + ": its state is saved without files, " + error);

    struct SaveFolderRemover
    {
        std::string& folder;
        // Runs on each way out of the function, after the return value is built, so the archive
        // has taken the files' bytes by then. Clearing the name ends the save for makePath too.
        ~SaveFolderRemover() { if (! folder.empty()) VantorLV2::removeFolder (folder); folder.clear(); }
    } remover { saveFolder };

    const auto& root = stateFolder->path();
    const auto* folder = saveFolder.empty() ? nullptr : saveFolder.c_str();
    // The two nulls after the private folder are the copy and link folders. getValue is called
    // back for the port values during this call.
    auto* state = lilv_state_new_from_instance (plugin, instance, &urids.mapFeature, folder != nullptr ? root.c_str() : nullptr,
                                                nullptr, nullptr, folder, getValue, this,
                                                LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, saveFeatures.data());

    // With the private folder as the base, paths into it are written relative to it.
    std::string turtle;
    if (state != nullptr)
    {
        const auto base = folder != nullptr ? VantorLV2::fileUri (root + "/") : std::string();
        char* text = lilv_state_to_string (world.get(), &urids.mapFeature, &urids.unmapFeature, state, "urn:vantor:state",
                                           base.empty() ? nullptr : base.c_str());
        lilv_state_free (state);
        // A null text from lilv becomes empty, which the test below returns as an empty state.
        turtle = text != nullptr ? text : "";
        lilv_free (text);
    }

    if (folder == nullptr || turtle.empty())
        return turtle;

    // From here a problem gives up the whole state instead of storing one that refers to files it
    // does not carry.
    const auto failed = [&] (const std::string& why)
    {
        VantorConnectionLog::systemLog ("LV2 plugin " + VantorConnectionLog::peerText (description.name.toStdString())
                                        + ": state not saved, " + VantorConnectionLog::peerText (why));
        return std::string();
    };

    // Plain Turtle, as before, unless the plug-in's own files are in it.
    std::string relocated;
    std::vector<std::pair<std::string, std::string>> files;
    // Rewrites references to files under the private folder and lists those files, since the
    // folder's path will mean nothing when the state is loaded elsewhere.
    if (! VantorLV2::relocateReferences (turtle, root, relocated, files, error))
        return failed (error);
    if (files.empty())
        return turtle;

    std::vector<VantorLV2::StateArchive::Entry> entries;
    // A deque keeps its elements in place as it grows, where a vector would move them.
    std::deque<std::string> storage;
    if (! VantorLV2::StateArchive::collect (files, entries, storage, error))
        return failed (error);

    return VantorLV2::StateArchive::write (relocated, entries);
}

void VantorLV2Instance::logStateRefused (const std::string& why)
{
    VantorConnectionLog::systemLog ("LV2 plugin " + VantorConnectionLog::peerText (description.name.toStdString())
                                    + ": state refused, " + VantorConnectionLog::peerText (why));
}

void VantorLV2Instance::restoreState (const void* data, size_t size)
{
    // Nothing to restore into or from; the plug-in keeps what it has.
    if (instance == nullptr || data == nullptr || size == 0)
        return;

    // saveState returns one of two forms, an archive with files or plain Turtle, and this tells
    // them apart.
    if (! VantorLV2::StateArchive::isArchive (data, size))
    {
        restoreStateText (std::string (static_cast<const char*> (data), size));
        return;
    }

    // Everything is checked before anything is written; the files go to a new folder of their
    // own, where they stay while the plug-in may use them.
    std::string turtle, error;
    std::vector<VantorLV2::StateArchive::Entry> entries;

    if (! VantorLV2::StateArchive::read (data, size, turtle, entries, error))
        return logStateRefused (error);

    const auto folder = stateFolder->makeSubfolder ("restore", error);
    if (folder.empty())
        return logStateRefused ("its files cannot be written: " + error);

    if (! VantorLV2::StateArchive::extract (entries, folder, error))
    {
        // A partly written folder is removed, so a refused state leaves no files behind.
        VantorLV2::removeFolder (folder);
        return logStateRefused (error);
    }

    // The saved text names its files by relative paths; the base line in front makes them resolve
    // inside the new folder. If the text is refused the folder has no user and is removed.
    if (! restoreStateText ("@base <" + VantorLV2::fileUri (folder + "/") + "> .\n" + turtle))
        VantorLV2::removeFolder (folder);
}

bool VantorLV2Instance::restoreStateText (const std::string& text)
{
    // False means that nothing reached the plug-in. True means the state was handed over, not that
    // the plug-in accepted what is in it.
    if (instance == nullptr || text.empty())
        return false;

    // Read by serd first, so that what a broken blob holds reaches our log escaped and cut
    // short instead of lilv's raw complaint on standard error.
    if (const auto problem = VantorLV2::turtleError (text, false); ! problem.empty())
    {
        logStateRefused ("it does not parse: " + problem);
        return false;
    }

    // Makes URIDs through this instance's own map, so the types compared below have the same
    // numbers as those in u.
    auto* state = lilv_state_new_from_string (world.get(), &urids.mapFeature, text.c_str());
    if (state == nullptr)
        return false;

    const auto setValue = [] (const char* symbol, void* user, const void* value, uint32_t size, uint32_t type)
    {
        auto& self = *static_cast<VantorLV2Instance*> (user);
        auto* port = self.findPort (symbol);

        // A state may name ports this plug-in lacks or that are not input controls; these are
        // skipped and the rest still applied.
        if (port == nullptr || port->kind != Port::Kind::control || ! port->isInput || value == nullptr)
            return;

        float v;
        // Accepts four number types when the size fits the type; other combinations leave the port
        // as it is. memcpy is used because the value need not be aligned.
        if (type == self.u.atomFloat && size == sizeof (float))       std::memcpy (&v, value, sizeof (v));
        else if (type == self.u.atomDouble && size == sizeof (double)) { double d; std::memcpy (&d, value, sizeof (d)); v = (float) d; }
        else if (type == self.u.atomInt && size == sizeof (int32_t))   { int32_t i; std::memcpy (&i, value, sizeof (i)); v = (float) i; }
        else if (type == self.u.atomLong && size == sizeof (int64_t))  { int64_t i; std::memcpy (&i, value, sizeof (i)); v = (float) i; }
        else return;

        // Goes to the atomic value, and the plug-in sees it when runChunk takes its next snapshot.
        port->value.store (v);
    };

    {
        // Held only when the plug-in does not declare threadSafeRestore. Blocks that arrive
        // meanwhile come out silent, so the scope ends right after the restore.
        std::optional<ScopedRunPause> pause;
        if (! threadSafeRestore)
            pause.emplace (*this);

        // setValue is called back for the port values within this call. The feature list is the
        // restore's own, so scheduled work goes to restoreWorker.
        lilv_state_restore (state, instance, setValue, this, 0, restoreFeatures.data());
    }

    lilv_state_free (state);
    return true;
}

void VantorLV2Instance::getStateInformation (juce::MemoryBlock& data)
{
    const auto blob = saveState();
    // A failed save gives an empty block, which setStateInformation later ignores.
    data.replaceAll (blob.data(), blob.size());
}

void VantorLV2Instance::setStateInformation (const void* data, int size)
{
    // The size is signed; a negative one would turn into a huge size_t in the cast below.
    if (data == nullptr || size <= 0)
        return;

    restoreState (data, (size_t) size);
}

//==============================================================================
bool VantorLV2Instance::hasEditor() const { return editorChoice.has_value(); }

juce::AudioProcessorEditor* VantorLV2Instance::createEditor()
{
    // The instance can be missing although a UI was found, when making it again at a new sample
    // rate failed.
    if (! editorChoice.has_value() || instance == nullptr)
        return nullptr;

    // Its UI is made when it is first shown.
    return new VantorLV2Editor (*this, *editorChoice);
}
