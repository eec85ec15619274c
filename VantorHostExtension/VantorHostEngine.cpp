/*  The engine state object. Everything here runs on the main thread; only the AudioTarget
    is shared with the connection's delivery thread, under its lock.

    Handlers given to the facade hold the engine weakly: the facade may call them after the
    engine has gone (a posted device-list task), and then they do nothing.
*/

#include "VantorHostEngine.h"

#include "VantorDeviceInventory.h"
#include "VantorJuceRuntime.h"
#include "VantorGenericEditor.h"

#include <cstdio>

namespace
{
    /** An absolute file path, as a file URL's path would give it. Plug-in URIs, which the
        engine also loads, pass unchanged. */
    std::string normalisePath (const std::string& path)
    {
        if (VantorHost::namesAPluginUri (path))
            return path;

        const auto text = juce::String::fromUTF8 (path.c_str());

        auto absolute = juce::File::isAbsolutePath (text) || text.isEmpty()
                            ? text
                            : juce::File::getCurrentWorkingDirectory().getChildFile (text).getFullPathName();

        while (absolute.length() > 1 && absolute.endsWithChar ('/'))
            absolute = absolute.dropLastCharacters (1);

        return absolute.toStdString();
    }

    VantorSize frameSize (const std::shared_ptr<VTPluginEditorView>& view)
    {
        if (view == nullptr)
            return {};

        return { static_cast<double> (view->getWidth()), static_cast<double> (view->getHeight()) };
    }

    /** Which editor a load brought, for the log: own, generic (ours) or none. */
    const char* editorKind (const std::shared_ptr<VTPluginEditorView>& view)
    {
        if (view == nullptr || view->getEditor() == nullptr)
            return "none";

        return dynamic_cast<VantorGenericEditor*> (view->getEditor()) != nullptr ? "generic" : "own";
    }
}

std::shared_ptr<VantorHostEngine> VantorHostEngine::create()
{
    return std::make_shared<VantorHostEngine>();
}

VantorHostEngine::~VantorHostEngine()
{
    // The views go before the facade that made them; the facade's destruction shuts it down.
    dropWaitingLoad();
    _audioThreadWatch.reset();
    _pendingEditorView.reset();
    editorView = nullptr;
    _audioTarget.setHost (nullptr);
    _host.reset();
    _midi.reset();
}

void VantorHostEngine::boot()
{
    if (_host != nullptr)
        return;

    VantorJuceRuntime::start();
    _midi = VantorMidi::init();
    // The extension's input is always the remote input: the engine starts on it.
    auto facade = VantorHost::initWithMidiOnRemoteInput (_midi);
    facade->setCreatesEditors (showsEditors);
    facade->setCreatesGenericEditors (showsGenericEditors);

    std::weak_ptr<VantorHostEngine> weakSelf = weak_from_this();
    facade->setDeviceListChangedHandler ([weakSelf]
    {
        if (auto self = weakSelf.lock())
            self->handleDeviceListChange();
    });
    facade->setEditorSizeChangedHandler ([weakSelf]
    {
        if (auto self = weakSelf.lock())
            self->handleEditorSizeChange();
    });

    _host = facade;
    _audioTarget.setHost (facade);
    _audioThreadWatch = std::make_unique<VantorAudioThreadWatch> (facade, [] (const std::string& line)
    {
        std::fprintf (stderr, "%s\n", line.c_str());
    });

    watchParameters();

    if (client != nullptr)
        client->engineBooted();
}

void VantorHostEngine::acceptClient (std::shared_ptr<VantorHostClientXPC> proxy)
{
    std::erase_if (_clients, [] (const auto& c) { return c.expired(); });
    _clients.push_back (proxy);
    client = std::move (proxy);
}

void VantorHostEngine::handClientBack (const std::shared_ptr<VantorHostClientXPC>& proxy)
{
    std::erase_if (_clients, [&] (const auto& c) { return c.expired() || c.lock() == proxy; });

    if (client == proxy && ! _clients.empty())
        client = _clients.back().lock();
}

void VantorHostEngine::subscribeToParameterChanges (const std::shared_ptr<VantorHostClientXPC>& proxy)
{
    std::erase_if (_parameterSubscribers, [&] (const auto& c) { return c.expired() || c.lock() == proxy; });
    _parameterSubscribers.push_back (proxy);
    watchParameters();
}

void VantorHostEngine::watchParameters()
{
    if (_host == nullptr || _parameterSubscribers.empty())
        return;

    std::weak_ptr<VantorHostEngine> weakSelf = weak_from_this();
    _host->setParameterChangedHandler ([weakSelf] (int index, float value)
    {
        if (auto self = weakSelf.lock())
            self->sendParameterChange (index, value);
    });
}

void VantorHostEngine::sendParameterChange (int index, float value)
{
    // Inside the facade's watch: an ended subscriber is dropped here, the watch stays (its
    // checks cost nothing while no parameter moves).
    std::erase_if (_parameterSubscribers, [] (const auto& c) { return c.expired(); });

    for (const auto& weak : _parameterSubscribers)
        if (auto subscriber = weak.lock())
            subscriber->pluginParameterChangedAtIndex (index, static_cast<double> (value));
}

void VantorHostEngine::load (const std::string& path)
{
    const auto normalised = normalisePath (path);

    if (_host == nullptr)
    {
        failLoad ("Engine not booted");
        return;
    }

    // The facade drops the loaded plug-in and its editor now.
    dropWaitingLoad();

    std::weak_ptr<VantorHostEngine> weakSelf = weak_from_this();
    auto facade = _host;
    _host->loadPluginAtPath (normalised, [weakSelf, facade] (auto view, auto name, auto error)
    {
        if (auto self = weakSelf.lock())
            self->handleLoadCompletion (std::move (view), std::move (name), std::move (error), facade);
    });
}

void VantorHostEngine::handleLoadCompletion (std::shared_ptr<VTPluginEditorView> view, std::optional<std::string> name,
                                             std::optional<std::string> error, const std::shared_ptr<VantorHost>& facade)
{
    if (error.has_value())
    {
        failLoad (*error);
        return;
    }

    dropWaitingLoad();
    editorSize = frameSize (view);

    if (editorSize.get().width != 0.0 || editorSize.get().height != 0.0)
    {
        _pendingEditorView = nullptr;
        editorView = view;
    }
    else
    {
        _pendingEditorView = view;
        editorView = nullptr;
    }

    loadedPluginName = name;
    std::fprintf (stderr, "vantor-host-extension: loaded %s; editor: %s\n", name.value_or ("(no name)").c_str(), editorKind (view));

    const auto id = ++_lastWaitingLoadId;
    _waitingLoad = WaitingLoad { id, name, view, facade };

    if (view == nullptr || view->isSizeSettled())
    {
        sendLoadNotification (id);
        return;
    }

    // An LV2 editor takes its UI's size only once the scene shows it, which makes the UI.
    std::weak_ptr<VantorHostEngine> weakSelf = weak_from_this();
    view->setSizeSettledHandler ([weakSelf, id]
    {
        if (auto self = weakSelf.lock())
            self->sendLoadNotification (id);
    });

    // The scene places what it is handed on its next turn, which runs before this.
    juce::MessageManager::callAsync ([weakSelf, id]
    {
        if (auto self = weakSelf.lock())
            self->sendLoadNotificationIfNeverShown (id);
    });

    _editorSizeDeadline.callback = [this, id]
    {
        if (! _waitingLoad.has_value() || _waitingLoad->id != id)
            return;

        const auto now = frameSize (_waitingLoad->view);
        std::fprintf (stderr, "vantor-host-extension: the editor of %s did not settle its size within %d ms; "
                              "its load notification carries %g x %g\n",
                      _waitingLoad->name.value_or ("(no name)").c_str(), editorSizeDeadlineMs, now.width, now.height);
        sendLoadNotification (id);
    };
    _editorSizeDeadline.startTimer (editorSizeDeadlineMs);
}

void VantorHostEngine::sendLoadNotificationIfNeverShown (std::uint64_t id)
{
    // In no window, its UI is never made (no scene, or one that is not on screen).
    if (_waitingLoad.has_value() && _waitingLoad->id == id && _waitingLoad->view->getPeer() == nullptr)
        sendLoadNotification (id);
}

void VantorHostEngine::sendLoadNotification (std::uint64_t id)
{
    if (! _waitingLoad.has_value() || _waitingLoad->id != id)
        return;

    const auto load = *_waitingLoad;
    dropWaitingLoad();

    // As the editor is now, which may have resized meanwhile.
    const auto size = frameSize (load.view);
    const auto minimum = load.facade->editorMinimumSize();
    const auto maximum = load.facade->editorMaximumSize();

    if (client != nullptr)
        client->loadCompletedWithName (load.name, size.width, size.height, load.facade->editorIsResizable(),
                                       minimum.width, minimum.height, maximum.width, maximum.height, std::nullopt);
}

void VantorHostEngine::dropWaitingLoad()
{
    _editorSizeDeadline.stopTimer();

    if (_waitingLoad.has_value() && _waitingLoad->view != nullptr)
        _waitingLoad->view->setSizeSettledHandler (nullptr);

    _waitingLoad.reset();
}

void VantorHostEngine::clearEditorState()
{
    dropWaitingLoad();
    _pendingEditorView = nullptr;
    editorView = nullptr;
    editorSize = VantorSize {};
    loadedPluginName = std::nullopt;
}

void VantorHostEngine::failLoad (const std::string& error)
{
    clearEditorState();

    if (client != nullptr)
        client->loadCompletedWithName (std::nullopt, 0, 0, false, 0, 0, 0, 0, error);
}

void VantorHostEngine::unload()
{
    if (_host != nullptr)
        _host->unloadPlugin();

    clearEditorState();
}

void VantorHostEngine::handleEditorSizeChange()
{
    auto view = _pendingEditorView != nullptr ? _pendingEditorView : editorView.get();

    if (view == nullptr)
        return;

    editorSize = frameSize (view);

    if (editorView.get() == nullptr && (editorSize.get().width != 0.0 || editorSize.get().height != 0.0))
    {
        _pendingEditorView = nullptr;
        editorView = view;
    }

    // The load notification that still waits carries the size when it goes.
    if (_waitingLoad.has_value())
        return;

    if (client != nullptr)
    {
        const auto now = frameSize (view);
        client->editorSizeChangedWithWidth (now.width, now.height);
    }
}

void VantorHostEngine::handleDeviceListChange()
{
    if (client != nullptr)
        client->deviceListChanged();
}

VantorValue::Map VantorHostEngine::deviceInventory() const
{
    if (_host == nullptr)
        return {};

    VantorDeviceInventory inventory;
    inventory.inputDeviceNames = _host->inputDeviceNames();
    inventory.outputDeviceNames = _host->outputDeviceNames();
    inventory.currentInputDevice = _host->currentInputDeviceName();
    inventory.currentOutputDevice = _host->currentOutputDeviceName();

    for (std::int64_t i = 0, n = _host->numberOfInputPairs(); i < n; ++i)
        inventory.inputPairNames.push_back (_host->nameForInputPairAtIndex (i));

    inventory.selectedInputPair = _host->selectedInputPair();

    for (std::int64_t i = 0, n = _host->numberOfOutputPairs(); i < n; ++i)
        inventory.outputPairNames.push_back (_host->nameForOutputPairAtIndex (i));

    inventory.selectedOutputPair = _host->selectedOutputPair();
    return inventory.toMap();
}
