#include "VantorLV2Editor.h"
#include "VantorBinaryCheck.h"
#include "VantorGtk2.h"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/data-access/data-access.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/log/log.h>
#include <lv2/parameters/parameters.h>

#include <X11/Xlib.h>

#include <cstring>

namespace
{
    // Also the unit mappingChecks counts in: 3 * 30 = 90 timer ticks, about three seconds.
    constexpr int displayRateHz = 30;
    constexpr int defaultWidth = 400, defaultHeight = 300;

    juce::String pathOf (const LilvNode* fileUri)
    {
        // A null node and a URI that is not a file both end as an empty string, which existsAsFile
        // later turns down.
        if (fileUri == nullptr)
            return {};

        // lilv allocates this path, so it is copied into the result and then freed with lilv's own
        // function.
        char* path = lilv_file_uri_parse (lilv_node_as_uri (fileUri), nullptr);
        const auto result = juce::String::fromUTF8 (path != nullptr ? path : "");
        lilv_free (path);
        return result;
    }

    /** The size X11 gives a window now (0 x 0 when it cannot be asked). */
    juce::Rectangle<int> windowSize (unsigned long window)
    {
        if (window == 0)
            return {};

        // A connection of its own, opened and closed within the call, so JUCE's connection and its
        // event queue are left alone.
        auto* display = XOpenDisplay (nullptr);
        if (display == nullptr)
            return {};

        ::Window root;
        int x = 0, y = 0;
        unsigned int w = 0, h = 0, border = 0, depth = 0;
        const auto ok = XGetGeometry (display, (::Window) window, &root, &x, &y, &w, &h, &border, &depth);
        XCloseDisplay (display);
        return ok ? juce::Rectangle<int> (0, 0, (int) w, (int) h) : juce::Rectangle<int>();
    }
}

namespace
{
    /** Either feature, required or optional, says the UI keeps the size it makes. A UI's own
        description is read only when asked for. */
    bool declaresFixedSize (LilvWorld* world, const LilvNode* ui)
    {
        lilv_world_load_resource (world, ui);
        auto* optional = lilv_new_uri (world, LV2_CORE__optionalFeature);
        auto* required = lilv_new_uri (world, LV2_CORE__requiredFeature);
        bool fixed = false;

        // Two features under two predicates make up to four questions; once one answer is yes, the
        // short circuit skips the rest.
        for (const char* feature : { LV2_UI__noUserResize, LV2_UI__fixedSize })
        {
            auto* f = lilv_new_uri (world, feature);
            fixed = fixed || lilv_world_ask (world, ui, optional, f) || lilv_world_ask (world, ui, required, f);
            lilv_node_free (f);
        }

        lilv_node_free (optional);
        lilv_node_free (required);
        return fixed;
    }

    /** The first UI of this type whose binary can be loaded. */
    std::optional<VantorLV2Instance::EditorChoice> firstOfType (LilvWorld* world, const LilvUIs* uis, const char* type)
    {
        auto* wanted = lilv_new_uri (world, type);
        std::optional<VantorLV2Instance::EditorChoice> found;

        LILV_FOREACH (uis, i, uis)
        {
            const auto* ui = lilv_uis_get (uis, i);

            if (! lilv_ui_is_a (ui, wanted))
                continue;

            // The choice holds copies of the strings, because findEditor frees the UI collection
            // before the choice is used.
            VantorLV2Instance::EditorChoice choice;
            choice.uri = juce::String::fromUTF8 (lilv_node_as_uri (lilv_ui_get_uri (ui)));
            choice.type = type;
            // LV2 hands a UI its bundle path with a trailing separator, so that file names can be
            // appended to it directly.
            choice.bundle = juce::File::addTrailingSeparator (pathOf (lilv_ui_get_bundle_uri (ui)));
            choice.binary = pathOf (lilv_ui_get_binary_uri (ui));

            // A UI whose binary is missing or has a reported problem is passed over, which lets a
            // later UI of the same type be taken instead.
            if (! juce::File (choice.binary).existsAsFile()
                || VantorBinaryCheck::checkBeforeLoading (juce::File (choice.binary)).isNotEmpty())
                continue;

            // Asked last because it loads more data into the world; UIs that were passed over cost
            // nothing here.
            choice.fixedSize = declaresFixedSize (world, lilv_ui_get_uri (ui));
            found = choice;
            break;
        }

        lilv_node_free (wanted);
        return found;
    }
}

std::optional<VantorLV2Instance::EditorChoice> VantorLV2Editor::findEditor (LilvWorld* world, const LilvPlugin* plugin)
{
    auto* uis = lilv_plugin_get_uis (plugin);
    if (uis == nullptr)
        return std::nullopt;

    // An X11 editor draws into a window of ours directly; a GTK 2 one comes in a plug of its
    // own, and only when no X11 editor is there.
    auto found = firstOfType (world, uis, LV2_UI__X11UI);

    // GTK 2 counts as a fallback when its UI has a loadable binary and the toolkit is installed;
    // otherwise the plug-in has no editor.
    if (! found.has_value())
        if (auto gtk = firstOfType (world, uis, LV2_UI__GtkUI); gtk.has_value() && VantorGtk2::installed())
            found = gtk;

    lilv_uis_free (uis);
    return found;
}

//==============================================================================
VantorLV2Editor::VantorLV2Editor (VantorLV2Instance& p, const VantorLV2Instance::EditorChoice& c)
    : juce::AudioProcessorEditor (p), plugin (p), choice (c)
{
    setOpaque (true);
    embedded.setBounds (0, 0, defaultWidth, defaultHeight);
    addAndMakeVisible (embedded);
    setSize (defaultWidth, defaultHeight);
    // A host may resize the editor unless its UI says that it keeps its own size.
    setResizable (! choice.fixedSize, false);
    // 65536 bytes, the space sendPortChanges reads one atom event into.
    eventScratch.resize (1 << 16);
    // The two nulls are the port subscribe and unsubscribe callbacks: sendPortChanges sends its
    // updates without waiting for a subscription.
    host = suil_host_new (portWrite, portIndex, nullptr, nullptr);
}

void VantorLV2Editor::attachWhenShown()
{
    // Made once the editor sits in a window, as JUCE makes a VST3 editor's view: a UI made
    // into a host window that is reparented afterwards may never be shown.
    if (ui == nullptr && ! attachFailed && isShowing() && getPeer() != nullptr)
        attachUi();
}

VantorLV2Editor::~VantorLV2Editor()
{
    // The UI goes while the plug-in instance, this object and the suil host still exist, since it
    // can call back into them as it is torn down.
    detachUi();
    plugin.editorBeingDeleted (this);

    if (host != nullptr)
        suil_host_free (host);
}

void VantorLV2Editor::attachUi()
{
    tryAttachUi();

    // An attempt made before the native window existed is no verdict: a later one (or the
    // load notification's deadline) settles the size.
    const bool attemptOver = ui != nullptr || attachFailed || host == nullptr || plugin.getLilvInstance() == nullptr;

    if (sizeSettled || ! attemptOver)
        return;

    // Set before the callback so that isSizeSettled already answers true inside it. It stays set,
    // so a UI made again after a rate change does not report a second time.
    sizeSettled = true;

    if (onSizeSettled != nullptr)
        onSizeSettled();
}

void VantorLV2Editor::tryAttachUi()
{
    if (ui != nullptr || host == nullptr || plugin.getLilvInstance() == nullptr)
        return;

    const auto parent = embedded.getHostWindowID();
    if (parent == 0)
        return;

    auto* instance = plugin.getLilvInstance();
    const auto* descriptor = VantorLV2::descriptorOf (instance);
    auto& urids = plugin.getUrids();

    resizeFeature = { this, resizeRequest };
    dataAccess.data_access = descriptor->extension_data;
    sampleRateOption = (float) plugin.getSampleRate();
    options = {
        { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_PARAMETERS__sampleRate), sizeof (float), urids.map (LV2_ATOM__Float), &sampleRateOption },
        { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_UI__updateRate), sizeof (float), urids.map (LV2_ATOM__Float), &updateRateOption },
        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
    };
    const bool inGtk = choice.type == LV2_UI__GtkUI;

    if (inGtk && ! VantorGtk2::available())
    {
        attachFailed = true;
        return;
    }

    featureStore = {
        { LV2_UI__parent, (void*) (uintptr_t) parent },
        { LV2_UI__resize, &resizeFeature },
        { LV2_UI__idleInterface, nullptr },
        { LV2_INSTANCE_ACCESS_URI, VantorLV2::handleOf (instance) },
        { LV2_DATA_ACCESS_URI, &dataAccess },
        { LV2_URID__map, &urids.mapFeature },
        { LV2_URID__unmap, &urids.unmapFeature },
        { LV2_OPTIONS__options, options.data() },
        { LV2_LOG__log, &plugin.getLog().feature },
    };
    features.clear();
    for (auto& f : featureStore)
        if (! (inGtk && std::strcmp (f.URI, LV2_UI__parent) == 0))
            features.push_back (&f);
    features.push_back (nullptr);

    // What the plug-in sends from now on is kept for the UI: many UIs greet the plug-in while
    // they are made and take its answer (their settings) as the first thing they are sent.
    // What an earlier UI left unread is not theirs.
    for (const auto& port : plugin.getPorts())
        if (port->toEditor != nullptr)
            port->toEditor->clear();
    plugin.setEditorAttached (true);

    const auto pluginUri = juce::String::fromUTF8 (lilv_node_as_uri (lilv_plugin_get_uri (plugin.getLilvPlugin())));
    ui = suil_instance_new (host, this, inGtk ? LV2_UI__GtkUI : LV2_UI__X11UI, pluginUri.toRawUTF8(), choice.uri.toRawUTF8(), choice.type.toRawUTF8(),
                            choice.bundle.toRawUTF8(), choice.binary.toRawUTF8(), features.data());

    if (ui == nullptr)
    {
        plugin.setEditorAttached (false);
        attachFailed = true;
        return;
    }

    if (inGtk)
    {
        // The UI's widget goes into a GTK plug that embeds itself in our window.
        plug = VantorGtk2::makePlug (parent, suil_instance_get_widget (ui));

        if (plug == nullptr)
        {
            suil_instance_free (ui);
            ui = nullptr;
            plugin.setEditorAttached (false);
            attachFailed = true;
            return;
        }

        mappingChecks = 3 * displayRateHz;
        mapEmbeddedClients();

        int w = 0, h = 0;
        VantorGtk2::requestedSize (plug, w, h);
        if (w > 1 && h > 1)
            sizeFromEditor (w, h);
    }

    idle = static_cast<const LV2UI_Idle_Interface*> (suil_instance_extension_data (ui, LV2_UI__idleInterface));
    idleEnded = false;

    // An editor that did not ask for a size has the one its window was made with.
    if (! sizedByEditor)
    {
        const auto size = windowSize ((unsigned long) (uintptr_t) suil_instance_get_widget (ui));
        if (size.getWidth() > 1 && size.getHeight() > 1)
            sizeFromEditor (size.getWidth(), size.getHeight());
    }

    lastSent.assign (plugin.getPorts().size(), std::numeric_limits<float>::quiet_NaN());
    sendPortChanges (true);
    tick.startHz (displayRateHz);
}

void VantorLV2Editor::detachUi()
{
    tick.stop();
    plugin.setEditorAttached (false);

    // The plug and its widgets go first, as their toolkit expects, then the UI.
    VantorGtk2::destroy (plug);
    plug = nullptr;

    if (ui != nullptr)
        suil_instance_free (ui);

    ui = nullptr;
    idle = nullptr;
}

void VantorLV2Editor::resized()
{
    // A fixed-size UI keeps its window's size: the host then sees the size it refused.
    if (choice.fixedSize && sizedByEditor)
        return;

    // For a fixed-size UI this line is reached only until the UI has given its size.
    embedded.setBounds (getLocalBounds());

    // A size that came from the UI is not sent back to it; otherwise ui_resize and resizeRequest
    // could answer each other without end.
    if (ui != nullptr && ! inEditorResize)
        if (const auto* resize = static_cast<const LV2UI_Resize*> (suil_instance_extension_data (ui, LV2_UI__resize)))
            if (resize->ui_resize != nullptr)
                resize->ui_resize (suil_instance_get_handle (ui), getWidth(), getHeight());
}

void VantorLV2Editor::sizeFromEditor (int width, int height)
{
    sizedByEditor = true;
    width = juce::jmax (1, width);
    height = juce::jmax (1, height);
    const juce::ScopedValueSetter<bool> fromEditor (inEditorResize, true);
    // Set directly because resized() returns early for a fixed-size UI and would leave the
    // embedded window at its old size.
    embedded.setSize (width, height);
    setSize (width, height);
}

int VantorLV2Editor::resizeRequest (LV2UI_Feature_Handle handle, int width, int height)
{
    auto& editor = *static_cast<VantorLV2Editor*> (handle);

    // A non-zero result tells the UI that its request was refused.
    if (width <= 0 || height <= 0)
        return 1;

    // A request from another thread is passed to the message thread and answered with 0 before it
    // takes effect. The SafePointer drops it if the editor is gone by then.
    if (juce::MessageManager::existsAndIsCurrentThread())
        editor.sizeFromEditor (width, height);
    else
        juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<VantorLV2Editor> (&editor), width, height]
        {
            if (safe != nullptr)
                safe->sizeFromEditor (width, height);
        });

    return 0;
}

void VantorLV2Editor::serveUi()
{
    if (ui == nullptr)
        return;

    sendPortChanges (false);

    if (plug != nullptr)
    {
        VantorGtk2::serveEvents();

        if (mappingChecks > 0)
        {
            --mappingChecks;
            mapEmbeddedClients();
        }
    }

    if (idle != nullptr && ! idleEnded)
        idleEnded = idle->idle (suil_instance_get_handle (ui)) != 0;
}

void VantorLV2Editor::sendPortChanges (bool all)
{
    // Control ports are compared with lastSent, atom ports drain their ring; the all flag matters
    // to control ports alone.
    const auto eventTransfer = plugin.getUrids().map (LV2_ATOM__eventTransfer);

    for (const auto& port : plugin.getPorts())
    {
        if (port->kind == VantorLV2Instance::Port::Kind::control)
        {
            const float v = port->value.load (std::memory_order_relaxed);
            auto& last = lastSent[port->index];

            // Output ports pass here too, which is how meters move. A NaN value is unequal to
            // itself and is sent on each tick.
            if (all || ! (v == last))
            {
                last = v;
                suil_instance_port_event (ui, port->index, sizeof (float), 0, &v);
            }
        }
        else if (port->toEditor != nullptr)
        {
            for (;;)
            {
                // Reads until the ring reports -1 for empty; a record shorter than the 8-byte atom
                // header is dropped.
                const auto size = port->toEditor->read (eventScratch.data(), eventScratch.size());
                if (size == -1)
                    break;
                if (size >= (int64_t) sizeof (LV2_Atom))
                    suil_instance_port_event (ui, port->index, (uint32_t) size, eventTransfer, eventScratch.data());
            }
        }
    }
}

void VantorLV2Editor::mapEmbeddedClients()
{
    // A plug that says it wants to be shown (_XEMBED_INFO's mapped flag) before JUCE
    // watches its property stays unmapped: JUCE maps it only on a change it sees.
    std::unique_ptr<Display, int (*) (Display*)> display (XOpenDisplay (nullptr), XCloseDisplay);
    // This local is the X11 window and hides the member of the same name, which is the suil host.
    const auto host = (::Window) embedded.getHostWindowID();

    if (display == nullptr || host == 0)
        return;

    const auto info = XInternAtom (display.get(), "_XEMBED_INFO", False);
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;

    if (! XQueryTree (display.get(), host, &root, &parent, &children, &count))
        return;

    for (unsigned int i = 0; i < count; ++i)
    {
        XWindowAttributes attributes;
        // Windows that are already mapped, or that vanished since the query, need nothing.
        if (! XGetWindowAttributes (display.get(), children[i], &attributes) || attributes.map_state != IsUnmapped)
            continue;

        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;

        // The property holds a version and then flags, and bit 0 of the flags asks for mapping:
        // {0, 1} is mapped, {0, 0} is left alone. Xlib returns 32-bit items as longs, hence the
        // cast.
        if (XGetWindowProperty (display.get(), children[i], info, 0, 2, False, info, &type, &format, &items, &after, &data) == Success
            && data != nullptr && format == 32 && items >= 2 && (reinterpret_cast<long*> (data)[1] & 1) != 0)
            XMapWindow (display.get(), children[i]);

        if (data != nullptr)
            XFree (data);
    }

    if (children != nullptr)
        XFree (children);

    // Waits until the server has handled the map requests, before the connection closes.
    XSync (display.get(), False);
}

void VantorLV2Editor::portWrite (SuilController controller, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer)
{
    auto& editor = *static_cast<VantorLV2Editor*> (controller);
    editor.plugin.writeFromEditor (port, size, protocol, buffer);

    // What the editor set it already shows.
    if (protocol == 0 && port < editor.lastSent.size() && size == sizeof (float))
        std::memcpy (&editor.lastSent[port], buffer, sizeof (float));
}

uint32_t VantorLV2Editor::portIndex (SuilController controller, const char* symbol)
{
    auto& editor = *static_cast<VantorLV2Editor*> (controller);
    // Looks through real ports; a patch property has no port index and is not found here.
    const auto* port = editor.plugin.findPort (symbol);
    return port != nullptr ? port->index : LV2UI_INVALID_PORT_INDEX;
}
