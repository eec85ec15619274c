#pragma once

#include "VantorAudioThreadWatch.h"
#include "VantorHost.h"
#include "VantorHostClientXPC.h"
#include "VantorHostEngineXPC.h"
#include "VantorHostMessages.h"
#include "VantorMidi.h"
#include "VantorObservable.h"
#include "VantorValue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

/** Where pushed audio finds the host facade without passing through the main thread: the
    facade, written once at boot, read by the connection's thread, both under the lock. */
class AudioTarget
{
public:
    /** Any thread; holds the lock only for the read. */
    std::shared_ptr<VantorHost> host() const
    {
        std::lock_guard<std::mutex> guard (lock);
        return _host;
    }

    /** Main thread, at boot. */
    void setHost (std::shared_ptr<VantorHost> newHost)
    {
        std::lock_guard<std::mutex> guard (lock);
        _host = std::move (newHost);
    }

private:
    mutable std::mutex lock;
    std::shared_ptr<VantorHost> _host;
};

//==============================================================================
/** The extension's live state: the facades once booted, the client that hears the
    notifications, and what the scene shows (the editor view, its size, the plug-in's name).

    Every endpoint drives it, the scene observes it. Main thread only, except audioTarget(),
    which the connection's thread may read at any time.
*/
class VantorHostEngine : public std::enable_shared_from_this<VantorHostEngine>
{
public:
    static std::shared_ptr<VantorHostEngine> create();

    /** Creates the facades, switches to the remote input and sends engineBooted, once. */
    void boot();

    /** Starts a load of the path made absolute; the outcome arrives as the load notification.
        Without a facade it fails at once with "Engine not booted". */
    void load (const std::string& path);

    /** Unloads and clears the editor state; sends nothing. */
    void unload();

    /** The eight-entry inventory, or an empty map before boot. */
    VantorValue::Map deviceInventory() const;

    /** Clears the editor state and the name and sends the failure notification. */
    void failLoad (const std::string& error);

    /** A host application sizes its window from the load notification, so it waits until the
        editor's size has settled (an LV2 UI is made only once the scene shows it), for at most
        editorSizeDeadlineMs; a newer load or an unload drops it. */
    void handleLoadCompletion (std::shared_ptr<VTPluginEditorView> view, std::optional<std::string> name,
                               std::optional<std::string> error, const std::shared_ptr<VantorHost>& facade);
    void handleEditorSizeChange();
    void handleDeviceListChange();

    /** The answers to the requests that the endpoint passes on unchanged, one per entry of the
        message list whose endpoint column reads "engine", with VantorHostEngineXPC's
        signatures (VantorHostEngineRequests.cpp). Main thread; each calls its reply once. */
    using Requests = VantorHostEngineXPC;
    #define VANTOR_ENGINE_REQUEST(method, name, R, clientForm, serverSide, ...) \
        VANTOR_MESSAGE_IF_##serverSide (void method (VANTOR_MESSAGE_PARAMETERS (__VA_ARGS__) __VA_OPT__ (,) Requests::R reply);)
    VANTOR_HOST_REQUESTS (VANTOR_ENGINE_REQUEST)
    #undef VANTOR_ENGINE_REQUEST

    /** A connection was accepted: its proxy takes the four notifications. */
    void acceptClient (std::shared_ptr<VantorHostClientXPC> proxy);
    /** A connection that only watches gives the four notifications back to the latest live
        connection accepted before it. */
    void handClientBack (const std::shared_ptr<VantorHostClientXPC>& proxy);
    /** The connection of this proxy hears parameter changes from now on (until it ends). */
    void subscribeToParameterChanges (const std::shared_ptr<VantorHostClientXPC>& proxy);

    //==============================================================================
    VantorObservable<std::shared_ptr<VTPluginEditorView>> editorView;
    VantorObservable<VantorSize> editorSize;
    VantorObservable<std::optional<std::string>> loadedPluginName;

    /** False without a display: the facade then makes no editors (set before boot). */
    bool showsEditors = true;
    bool showsGenericEditors = false;

    /** The notification proxy of the connection accepted last; none skips notifications. */
    std::shared_ptr<VantorHostClientXPC> client;

    std::shared_ptr<VantorMidi> midi() const noexcept { return _midi; }
    std::shared_ptr<VantorHost> host() const noexcept { return _host; }
    AudioTarget& audioTarget() noexcept { return _audioTarget; }
    std::shared_ptr<VTPluginEditorView> pendingEditorView() const noexcept { return _pendingEditorView; }

    /** A plug-in whose editor never settles its size must not hold its load notification
        for longer. */
    static constexpr int editorSizeDeadlineMs = 2000;
    /** Whether a load notification waits for its editor's size. */
    bool isLoadNotificationWaiting() const noexcept { return _waitingLoad.has_value(); }

    VantorHostEngine() = default;
    ~VantorHostEngine();

    VantorHostEngine (const VantorHostEngine&) = delete;
    VantorHostEngine& operator= (const VantorHostEngine&) = delete;

private:
    /** A load whose notification waits for its editor's size. */
    struct WaitingLoad
    {
        std::uint64_t id = 0;
        std::optional<std::string> name;
        std::shared_ptr<VTPluginEditorView> view;
        std::shared_ptr<VantorHost> facade;
    };

    struct DeadlineTimer : juce::Timer
    {
        void timerCallback() override
        {
            stopTimer();
            if (callback)
                callback();
        }

        std::function<void()> callback;
    };

    void sendLoadNotification (std::uint64_t id);
    void sendLoadNotificationIfNeverShown (std::uint64_t id);
    void dropWaitingLoad();
    void clearEditorState();
    void watchParameters();
    void sendParameterChange (int index, float value);

    std::vector<std::weak_ptr<VantorHostClientXPC>> _clients, _parameterSubscribers;

    std::shared_ptr<VantorMidi> _midi;
    std::shared_ptr<VantorHost> _host;
    AudioTarget _audioTarget;
    std::shared_ptr<VTPluginEditorView> _pendingEditorView;
    std::unique_ptr<VantorAudioThreadWatch> _audioThreadWatch;
    std::optional<WaitingLoad> _waitingLoad;
    std::uint64_t _lastWaitingLoadId = 0;
    DeadlineTimer _editorSizeDeadline;
};
