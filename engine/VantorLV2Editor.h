#pragma once

#include "VantorLV2Instance.h"
#include "VantorMessageTick.h"

#include <juce_gui_extra/juce_gui_extra.h>
#include <lv2/data-access/data-access.h>
#include <lv2/options/options.h>
#include <lv2/ui/ui.h>
#include <suil/suil.h>

#include <functional>
#include <optional>
#include <vector>

/** An LV2 plug-in's own editor, made through suil inside a native child window of this
    component: an X11 editor takes the window as its ui:parent, a GTK 2 editor comes in a
    GTK plug that embeds itself there. The editor's idle interface and the plug-in's port
    changes are served on the message thread at the display rate; nothing else polls.
    Message thread only. The editor is freed before the plug-in instance. */
class VantorLV2Editor : public juce::AudioProcessorEditor
{
public:
    VantorLV2Editor (VantorLV2Instance&, const VantorLV2Instance::EditorChoice&);
    ~VantorLV2Editor() override;

    /** The first X11 editor of the plug-in that can be shown here, or nothing. */
    static std::optional<VantorLV2Instance::EditorChoice> findEditor (LilvWorld*, const LilvPlugin*);

    bool isUiAttached() const noexcept { return ui != nullptr; }

    /** True once the first attempt to attach the UI is over: the UI is attached and has
        taken its first size, or it could not be attached. Until then the editor has the size
        it was made with, not the UI's. */
    bool isSizeSettled() const noexcept { return sizeSettled; }
    /** Called once, at the end of the first attempt to attach the UI. */
    std::function<void()> onSizeSettled;
    /** Frees the editor's UI while the plug-in is made again (a new sample rate), and makes it
        again afterwards. */
    void detachUi();
    void attachUi();

    void resized() override;
    void parentHierarchyChanged() override { attachWhenShown(); }
    void visibilityChanged() override { attachWhenShown(); }

private:
    /** One display tick: port changes to the UI, GTK's events, the UI's idle call. */
    void serveUi();
    void attachWhenShown();
    void tryAttachUi();
    void sendPortChanges (bool all);
    void sizeFromEditor (int width, int height);
    void mapEmbeddedClients();

    static void portWrite (SuilController, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer);
    static uint32_t portIndex (SuilController, const char* symbol);
    static int resizeRequest (LV2UI_Feature_Handle, int width, int height);

    VantorLV2Instance& plugin;
    VantorLV2Instance::EditorChoice choice;
    juce::XEmbedComponent embedded { true, false };
    SuilHost* host = nullptr;
    SuilInstance* ui = nullptr;
    void* plug = nullptr; // a GTK 2 editor's plug
    const LV2UI_Idle_Interface* idle = nullptr;
    bool idleEnded = false;
    bool sizedByEditor = false;
    bool attachFailed = false;
    bool sizeSettled = false;
    bool inEditorResize = false;
    int mappingChecks = 0;

    std::vector<float> lastSent;
    std::vector<char> eventScratch;

    LV2UI_Resize resizeFeature {};
    LV2_Extension_Data_Feature dataAccess {};
    float sampleRateOption = 0.0f, updateRateOption = 30.0f;
    std::vector<LV2_Options_Option> options;
    std::vector<LV2_Feature> featureStore;
    std::vector<const LV2_Feature*> features;

    // Last, so that it stops first.
    VantorMessageTick tick { [this] { serveUi(); } };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VantorLV2Editor)
};
