/*  The descriptor proxy.

    lilv keeps the descriptor pointer in the instance and calls through it (connect_port, run,
    activate, ...) with the plug-in's own handle, so the proxy keeps that handle unchanged (the
    plug-in's extension interfaces are called with it too) and finds its record by the handle
    in a fixed table. A record is published with a release store once complete and removed in
    cleanup, when no thread runs the instance any more; the audio thread only reads the table.
*/

#include "VantorLV2InstanceGuard.h"
#include "VantorBinaryCheck.h"
#include "VantorLilvWorldOf.h"

#include <lilv/lilv.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <dlfcn.h>
#include <climits>
#include <cstdlib>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

extern "C" LilvInstance* __real_lilv_plugin_instantiate (const LilvPlugin*, double, const LV2_Feature* const*);
extern "C" LilvInstance* __wrap_lilv_plugin_instantiate (const LilvPlugin*, double, const LV2_Feature* const*);
extern "C" void __real_lilv_port_get_range (const LilvPlugin*, const LilvPort*, LilvNode**, LilvNode**, LilvNode**);
extern "C" void __wrap_lilv_port_get_range (const LilvPlugin*, const LilvPort*, LilvNode**, LilvNode**, LilvNode**);

namespace
{
    /** Scratch buffers hold at least this many samples, more when the host asks for larger
        blocks. */
    constexpr uint32_t minScratchSamples = 8192;

    enum class PortRole : uint8_t { other, signalInput, signalOutput };

    struct GuardedInstance
    {
        LV2_Descriptor proxy {};
        const LV2_Descriptor* real = nullptr;
        LV2_Handle handle = nullptr;
        std::vector<PortRole> roles;
        std::vector<float> silence, discard;
        uint32_t capacity = 0;
        bool activated = false;
    };

    std::array<std::atomic<GuardedInstance*>, 64> table {};
    static_assert (std::atomic<GuardedInstance*>::is_always_lock_free);

    VantorLV2InstanceGuard::Failure lastFailure;
    juce::File expectedLibrary;
    double creationSampleRate = 0.0;

    /** The file itself, through every symbolic link on its path. */
    juce::String realPathOf (const juce::File& f)
    {
        char resolved[PATH_MAX];
        return realpath (f.getFullPathName().toRawUTF8(), resolved) != nullptr ? juce::String::fromUTF8 (resolved)
                                                                                : f.getFullPathName();
    }

    GuardedInstance* find (LV2_Handle handle) noexcept
    {
        for (auto& slot : table)
            if (auto* g = slot.load (std::memory_order_acquire); g != nullptr && g->handle == handle)
                return g;

        return nullptr;
    }

    bool publish (GuardedInstance* g) noexcept
    {
        for (auto& slot : table)
        {
            GuardedInstance* empty = nullptr;

            if (slot.compare_exchange_strong (empty, g, std::memory_order_acq_rel))
                return true;
        }

        return false;
    }

    void withdraw (GuardedInstance* g) noexcept
    {
        for (auto& slot : table)
        {
            auto* expected = g;
            slot.compare_exchange_strong (expected, nullptr, std::memory_order_acq_rel);
        }
    }

    //==============================================================================
    // The proxy's entries. connect_port and run are real-time: no lock, no allocation.
    void connectPort (LV2_Handle handle, uint32_t port, void* data)
    {
        auto* g = find (handle);

        if (g == nullptr)
            return;

        if (data == nullptr && port < g->roles.size())
        {
            if (g->roles[port] == PortRole::signalInput)
                data = g->silence.data();
            else if (g->roles[port] == PortRole::signalOutput)
                data = g->discard.data();
        }

        g->real->connect_port (handle, port, data);
    }

    void run (LV2_Handle handle, uint32_t numSamples)
    {
        auto* g = find (handle);

        if (g == nullptr)
            return;

        // Larger blocks than prepared for never come from the graph; refusing one keeps a
        // plug-in from reading past a scratch buffer.
        if (numSamples > g->capacity)
        {
            jassertfalse;
            return;
        }

        // A plug-in may write into an input it believes it owns.
        std::fill_n (g->silence.data(), numSamples, 0.0f);
        g->real->run (handle, numSamples);
    }

    void activate (LV2_Handle handle)
    {
        if (auto* g = find (handle))
        {
            g->activated = true;

            if (g->real->activate != nullptr)
                g->real->activate (handle);
        }
    }

    void deactivate (LV2_Handle handle)
    {
        if (auto* g = find (handle))
            if (g->real->deactivate != nullptr)
                g->real->deactivate (handle);
    }

    void cleanup (LV2_Handle handle)
    {
        std::unique_ptr<GuardedInstance> g (find (handle));

        if (g == nullptr)
            return;

        // Many plug-ins free in cleanup what activate allocated; give them the lifecycle
        // they expect.
        if (! g->activated && g->real->activate != nullptr)
        {
            g->real->activate (handle);

            if (g->real->deactivate != nullptr)
                g->real->deactivate (handle);
        }

        g->real->cleanup (handle);
        withdraw (g.get());
    }

    //==============================================================================
    const void* findFeature (const LV2_Feature* const* features, const char* uri)
    {
        for (auto* const* f = features; f != nullptr && *f != nullptr; ++f)
            if (std::strcmp ((*f)->URI, uri) == 0)
                return (*f)->data;

        return nullptr;
    }

    uint32_t maxBlockLength (const LV2_Feature* const* features)
    {
        const auto* map = static_cast<const LV2_URID_Map*> (findFeature (features, LV2_URID__map));
        const auto* options = static_cast<const LV2_Options_Option*> (findFeature (features, LV2_OPTIONS__options));

        if (map == nullptr || options == nullptr)
            return 0;

        const auto key = map->map (map->handle, LV2_BUF_SIZE__maxBlockLength);

        for (auto* o = options; o->key != 0 || o->value != nullptr; ++o)
            if (o->key == key && o->size == sizeof (int32_t) && o->value != nullptr)
                return (uint32_t) std::max (0, *static_cast<const int32_t*> (o->value));

        return 0;
    }

    bool hasClass (const LilvNodes* classes, const char* uri)
    {
        LILV_FOREACH (nodes, i, classes)
            if (std::strcmp (lilv_node_as_uri (lilv_nodes_get (classes, i)), uri) == 0)
                return true;

        return false;
    }

    std::vector<PortRole> rolesOf (const LilvPlugin* plugin)
    {
        std::vector<PortRole> roles (lilv_plugin_get_num_ports (plugin), PortRole::other);

        for (uint32_t i = 0; i < roles.size(); ++i)
        {
            const auto* classes = lilv_port_get_classes (plugin, lilv_plugin_get_port_by_index (plugin, i));
            const bool signal = hasClass (classes, LV2_CORE__AudioPort) || hasClass (classes, LV2_CORE__CVPort);

            if (signal && hasClass (classes, LV2_CORE__InputPort))
                roles[i] = PortRole::signalInput;
            else if (signal && hasClass (classes, LV2_CORE__OutputPort))
                roles[i] = PortRole::signalOutput;
        }

        return roles;
    }

    juce::File libraryOf (const LilvPlugin* plugin)
    {
        const auto* uri = lilv_plugin_get_library_uri (plugin);
        auto* path = uri != nullptr ? lilv_file_uri_parse (lilv_node_as_uri (uri), nullptr) : nullptr;

        if (path == nullptr)
            return {};

        const juce::File file (juce::String::fromUTF8 (path));
        lilv_free (path);
        return file;
    }

    /** Opens the library as lilv will, so that a failure keeps the loader's words. The
        handle keeps the library loaded until lilv has opened it too. */
    struct LibraryProbe
    {
        explicit LibraryProbe (const juce::File& binary)
        {
            dlerror();
            handle = dlopen (binary.getFullPathName().toRawUTF8(), RTLD_NOW);

            if (handle == nullptr)
                if (const auto* reason = dlerror())
                    error = juce::String::fromUTF8 (reason);
        }

        ~LibraryProbe()
        {
            if (handle != nullptr)
                dlclose (handle);
        }

        void* handle = nullptr;
        juce::String error;
    };
}

extern "C" void __wrap_lilv_port_get_range (const LilvPlugin* plugin, const LilvPort* port,
                                            LilvNode** def, LilvNode** min, LilvNode** max)
{
    LilvNode* values[3] {};
    __real_lilv_port_get_range (plugin, port, &values[0], &values[1], &values[2]);

    auto* world = creationSampleRate > 0.0 ? vantorLilvWorldOf (plugin) : nullptr;
    bool relative = false;

    if (world != nullptr)
    {
        auto* property = lilv_new_uri (world, LV2_CORE__sampleRate);
        relative = lilv_port_has_property (plugin, port, property);
        lilv_node_free (property);
    }

    if (relative)
    {
        const auto isNumber = [] (const LilvNode* n) { return n != nullptr && (lilv_node_is_float (n) || lilv_node_is_int (n)); };
        const auto scaled = [&] (LilvNode*& n)
        {
            auto* replacement = lilv_new_float (world, (float) (lilv_node_as_float (n) * creationSampleRate));
            lilv_node_free (n);
            n = replacement;
        };

        // The default is often declared in the same units, but some plug-ins declare an
        // absolute one (440 beside bounds of 0..0.5); only one inside the bounds is relative.
        const bool defaultRelative = isNumber (values[0])
                                  && (! isNumber (values[1]) || lilv_node_as_float (values[0]) >= lilv_node_as_float (values[1]))
                                  && (! isNumber (values[2]) || lilv_node_as_float (values[0]) <= lilv_node_as_float (values[2]));

        if (defaultRelative)
            scaled (values[0]);

        for (auto* bound : { &values[1], &values[2] })
            if (isNumber (*bound))
                scaled (*bound);
    }

    LilvNode** wanted[3] { def, min, max };

    for (int i = 0; i < 3; ++i)
    {
        if (wanted[i] != nullptr)
            *wanted[i] = values[i];
        else
            lilv_node_free (values[i]);
    }
}

extern "C" LilvInstance* __wrap_lilv_plugin_instantiate (const LilvPlugin* plugin, double sampleRate,
                                                       const LV2_Feature* const* features)
{
    lastFailure = {};
    const auto expected = std::exchange (expectedLibrary, juce::File());
    const auto binary = libraryOf (plugin);

    if (expected != juce::File() && realPathOf (binary) != realPathOf (expected))
    {
        const auto uri = juce::String::fromUTF8 (lilv_node_as_uri (lilv_plugin_get_uri (plugin)));
        lastFailure = { "Not loaded: " + expected.getParentDirectory().getFullPathName() + " declares " + uri
                            + ", which is also installed in " + realPathOf (binary.getParentDirectory())
                            + "; that copy would run instead",
                        true };
        return nullptr;
    }

    // The same file by the path the user gave, where there is one, so that texts name it
    // rather than the link the world reads the bundle through.
    const auto named = expected != juce::File() ? expected : binary;

    if (binary != juce::File())
    {
        if (auto damage = VantorBinaryCheck::checkBeforeLoading (named); damage.isNotEmpty())
        {
            lastFailure = { damage, true };
            return nullptr;
        }
    }

    const LibraryProbe probe (named);

    if (binary != juce::File() && probe.handle == nullptr)
    {
        lastFailure = { probe.error.isNotEmpty() ? probe.error : "cannot open " + named.getFullPathName(), false };
        return nullptr;
    }

    auto* instance = __real_lilv_plugin_instantiate (plugin, sampleRate, features);

    if (instance == nullptr)
    {
        lastFailure = { "the plug-in could not be instantiated", false };
        return nullptr;
    }

    auto g = std::make_unique<GuardedInstance>();
    g->real = instance->lv2_descriptor;
    g->handle = instance->lv2_handle;
    g->roles = rolesOf (plugin);
    g->capacity = std::max (minScratchSamples, maxBlockLength (features));
    g->silence.assign (g->capacity, 0.0f);
    g->discard.assign (g->capacity, 0.0f);
    g->proxy = *g->real;
    g->proxy.connect_port = connectPort;
    g->proxy.run = run;
    g->proxy.activate = activate;
    g->proxy.deactivate = deactivate;
    g->proxy.cleanup = cleanup;

    // A full table leaves the instance as lilv made it: unguarded, but working as before.
    if (! publish (g.get()))
        return instance;

    instance->lv2_descriptor = &g.release()->proxy;

    // lilv connected every port to nothing; give the signal ports their scratch buffers now,
    // so that not even activate sees a null port.
    for (uint32_t i = 0; i < lilv_plugin_get_num_ports (plugin); ++i)
        instance->lv2_descriptor->connect_port (instance->lv2_handle, i, nullptr);

    return instance;
}

namespace VantorLV2InstanceGuard
{
    Failure takeLastFailure()
    {
        return std::exchange (lastFailure, {});
    }

    void expectLibrary (const juce::File& library)
    {
        expectedLibrary = library;
    }

    void setCreationSampleRate (double rate)
    {
        creationSampleRate = rate;
    }

    int numGuardedInstances() noexcept
    {
        return (int) std::count_if (table.begin(), table.end(), [] (const auto& slot) { return slot.load() != nullptr; });
    }
}
