/*  The host facade.

    Loads: every load and unload counts a new generation. The engine's result callback only
    posts the completion step to the message thread (it may be called inside loadPlugin);
    there the step drops a result whose generation is no longer the newest. Each pending load
    holds the facade, so the facade outlives every completion step it still has to run.

    Pushed audio, and the opening of a shared input, run on the connection's thread and touch
    only the scratch buffers and the engine pointer, which changes only in shutdown (reached
    only from destruction, which no push can overlap since a push holds the facade).
*/

#include "VantorHost.h"
#include "VantorLV2BundleFormat.h"
#include "VantorParameterWatch.h"
#include "VantorGenericEditor.h"

#include "VantorBridgeText.h"
#include "VantorRemoteAudioFrame.h"
#include "VantorSharedInput.h"
#include "VantorRemoteInputDeviceType.h"

namespace
{
    // The byte count is capped at INT32_MAX before the cast because JUCE takes an int length; a
    // larger size could turn negative, which JUCE reads as "up to the terminating null".
    juce::String toJuce (const std::string& s)
    {
        return juce::String::fromUTF8 (s.c_str(), static_cast<int> (std::min<std::size_t> (s.size(), INT32_MAX)));
    }

    // Keeps the order and count of the names, so a position in the result is the same position in
    // the engine's list. Each name is sanitised on the way out, as for all text leaving the
    // facade.
    std::vector<std::string> toStrings (const juce::StringArray& names)
    {
        std::vector<std::string> out;
        out.reserve (static_cast<std::size_t> (names.size()));

        for (const auto& name : names)
            out.push_back (VantorBridgeText::sanitise (name));

        return out;
    }

    // The engine reports success as an empty string; callers of the facade see that as no value,
    // so an error that is present always had text.
    std::optional<std::string> errorOrNone (const juce::String& error)
    {
        if (error.isEmpty())
            return std::nullopt;

        return VantorBridgeText::sanitise (error);
    }

    /** An index that does not fit 32 bits is out of range, not wrapped onto a real pair. */
    int toPairIndex (std::int64_t index)
    {
        // A plain cast could turn 4294967296 into 0, which is the first real pair. -1 goes to the
        // engine instead, whose range rules then apply.
        if (index < INT32_MIN || index > INT32_MAX)
            return -1;

        return static_cast<int> (index);
    }
}

//==============================================================================
VantorHost::VantorHost (std::shared_ptr<VantorMidi> midi) : _midi (std::move (midi)) {}

std::shared_ptr<VantorHost> VantorHost::initWithMidi (std::shared_ptr<VantorMidi> midi, bool enableInputAtBoot)
{
    return create (std::move (midi), enableInputAtBoot ? VantorAudioGraph::InputAtBoot::enabled
                                                       : VantorAudioGraph::InputAtBoot::disabled);
}

std::shared_ptr<VantorHost> VantorHost::initWithMidiOnRemoteInput (std::shared_ptr<VantorMidi> midi)
{
    return create (std::move (midi), VantorAudioGraph::InputAtBoot::remote);
}

// Construction takes two steps: the constructor only stores the MIDI facade, and the engine is
// made here, once a shared_ptr owns the host. The device callback needs that shared_ptr to take a
// weak one from. midi must not be null, since its hub is used straight away.
std::shared_ptr<VantorHost> VantorHost::create (std::shared_ptr<VantorMidi> midi, VantorAudioGraph::InputAtBoot input)
{
    jassert (midi != nullptr);
    auto host = std::make_shared<VantorHost> (std::move (midi));
    host->_graph = std::make_unique<VantorAudioGraph> (host->_midi->hub(), input);

    // Weak on purpose: the host owns the engine and the engine owns this callback, so a strong
    // pointer would be a cycle that keeps both alive.
    std::weak_ptr<VantorHost> weakHost = host;
    host->_graph->onDeviceListChanged = [weakHost]
    {
        // Posted rather than called, so the handler never runs inside the engine's notification.
        // The handler is looked up when the task runs: one set or cleared in the meantime counts,
        // and a host already gone makes the task do nothing.
        juce::MessageManager::callAsync ([weakHost]
        {
            if (auto h = weakHost.lock())
                if (h->_deviceListChangedHandler)
                    h->_deviceListChangedHandler();
        });
    };

    return host;
}

// The engine goes first because it was built on the MIDI facade's hub; _midi may be released only
// after that. If shutdown was already called, its second run returns at once.
VantorHost::~VantorHost()
{
    shutdown();
    _midi.reset();
    _deviceListChangedHandler = nullptr;
    _editorSizeChangedHandler = nullptr;
    _loadedPluginName.reset();
    _editorView.reset();
}

// The order matters. Unloading first makes every pending load stale, so the completion steps that
// run during the wait reach no caller. The wait comes while the engine still exists. The device
// callback is cleared before the engine goes, so its destruction posts no notification. A null
// engine marks the work as done.
void VantorHost::shutdown()
{
    if (_graph == nullptr)
        return;

    unloadPlugin();
    waitForPendingLoads();
    _graph->onDeviceListChanged = nullptr;
    _graph.reset();
}

void VantorHost::waitForPendingLoads()
{
    // With nothing pending the message loop is not run at all, so an ordinary shutdown dispatches
    // no unrelated messages in the middle of its work.
    if (_pendingLoads == 0)
        return;

    const juce::uint32 start = juce::Time::getMillisecondCounter();
    const juce::uint32 deadline = start + pendingLoadsTimeoutMs;

    for (;;)
    {
        if (juce::Time::getMillisecondCounter() >= deadline)
            break;

        // The completion steps are messages on this very thread, so blocking here would stop them
        // from ever running. Slices of 50 ms let the count be checked about 100 times within the
        // 5000 ms limit. Other queued messages are dispatched too, so foreign code can run during
        // the wait.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

        if (_pendingLoads == 0)
            return;
    }

    // Giving up only logs. A step that still runs later carries an old generation, so completeLoad
    // merely lowers the count and does not touch the engine, which may be gone by then.
    if (_pendingLoads > 0)
        juce::Logger::outputDebugString ("VantorHost: giving up on " + juce::String (_pendingLoads)
                                         + " pending plugin load(s) at shutdown");
}

//==============================================================================
std::vector<std::string> VantorHost::inputDeviceNames()   { return toStrings (_graph->getInputDeviceNames()); }
std::vector<std::string> VantorHost::outputDeviceNames()  { return toStrings (_graph->getOutputDeviceNames()); }

std::string VantorHost::currentInputDeviceName() const
{
    return VantorBridgeText::sanitise (_graph->getCurrentInputDeviceName());
}

std::string VantorHost::currentOutputDeviceName() const
{
    return VantorBridgeText::sanitise (_graph->getCurrentOutputDeviceName());
}

// The engine answers with text, empty on success; errorOrNone turns that into no value or a
// sanitised message.
std::optional<std::string> VantorHost::selectInputDevice (const std::string& name)
{
    return errorOrNone (_graph->setInputDevice (toJuce (name)));
}

std::optional<std::string> VantorHost::selectOutputDevice (const std::string& name)
{
    return errorOrNone (_graph->setOutputDevice (toJuce (name)));
}

void VantorHost::enableRemoteAudioInput()
{
    _graph->useRemoteAudioInput();
}

void VantorHost::pushRemoteAudioInput (const std::uint8_t* bytes, std::size_t numBytes, double sampleRate)
{
    // Less than one whole frame holds nothing to play, and after shutdown there is no engine to
    // take it.
    if (_graph == nullptr || numBytes < VantorRemoteAudioFrame::bytesPerFrame)
        return;

    // The ring keeps only the last ring-full of a longer push, so only that much is split:
    // the scratch grows up to the ring's capacity and no further, whatever a peer pushes.
    const auto allFrames = VantorRemoteAudioFrame::frameCount (numBytes);
    // Bounds the work and the scratch by the ring, not by the size of the push.
    const auto frames = std::min (allFrames, static_cast<std::int32_t> (VantorRemoteInputDeviceType::ringCapacity));
    // Counts bytes at the front of the blob, so it is the newest audio that is kept. A push 1000
    // frames longer than the ring skips 1000 * 8 = 8000 bytes; one that fits skips none.
    const auto skipped = static_cast<std::size_t> (allFrames - frames) * VantorRemoteAudioFrame::bytesPerFrame;
    auto& [left, right] = _remoteInputScratch;

    // Grows only; a steady stream of equal pushes reuses the same memory.
    left.resize (static_cast<std::size_t> (frames));
    right.resize (static_cast<std::size_t> (frames));
    // The size passed on is that of the whole frames kept, so trailing bytes that make up no full
    // frame are left out, and each channel receives exactly the number of samples it was resized
    // for.
    VantorRemoteAudioFrame::decode (bytes + skipped, static_cast<std::size_t> (frames) * VantorRemoteAudioFrame::bytesPerFrame,
                                    left.data(), right.data());

    const float* channels[] = { left.data(), right.data() };
    _graph->pushRemoteAudioInput (channels, frames, sampleRate);
}

std::shared_ptr<VantorSharedInputBlock> VantorHost::openSharedAudioInput (std::string& error)
{
    if (_graph == nullptr)
    {
        error = "the engine is shut down";
        return nullptr;
    }

    std::shared_ptr<VantorSharedInputBlock> block = VantorSharedInputBlock::create (VantorSharedInputBlock::defaultCapacity, error);
    if (block != nullptr && ! _graph->attachSharedAudioInput (block))
    {
        error = "the engine does not take pushed audio";
        return nullptr;
    }
    return block;
}

//==============================================================================
std::int64_t VantorHost::numberOfInputPairs() const   { return _graph->getNumInputPairs(); }
std::int64_t VantorHost::selectedInputPair() const    { return _graph->getInputPair(); }
std::int64_t VantorHost::numberOfOutputPairs() const  { return _graph->getNumOutputPairs(); }
std::int64_t VantorHost::selectedOutputPair() const   { return _graph->getOutputPair(); }

std::string VantorHost::nameForInputPairAtIndex (std::int64_t index) const
{
    // Works from the index alone, without asking which device is open, so a name says nothing
    // about whether the pair exists. An index beyond 32 bits arrives as -1.
    return VantorAudioGraph::getPairName (toPairIndex (index)).toStdString();
}

std::string VantorHost::nameForOutputPairAtIndex (std::int64_t index) const
{
    return VantorAudioGraph::getPairName (toPairIndex (index)).toStdString();
}

void VantorHost::selectInputPairAtIndex (std::int64_t index)   { _graph->setInputPair (toPairIndex (index)); }
void VantorHost::selectOutputPairAtIndex (std::int64_t index)  { _graph->setOutputPair (toPairIndex (index)); }

void VantorHost::setMidiInputDevices (const std::vector<std::string>& names)
{
    juce::StringArray devices;

    for (const auto& name : names)
        devices.add (toJuce (name));

    _graph->setMidiInputDevices (devices);
}

float VantorHost::masterGain() const             { return _graph->getMasterGain(); }
void VantorHost::setMasterGain (float gain)      { _graph->setMasterGain (gain); }
bool VantorHost::isMuted() const                 { return _graph->isOutputMuted(); }
void VantorHost::setMuted (bool muted)           { _graph->setOutputMuted (muted); }
bool VantorHost::isInputMonitoring() const       { return _graph->isInputMonitoring(); }
void VantorHost::setInputMonitoring (bool on)    { _graph->setInputMonitoring (on); }

//==============================================================================
void VantorHost::loadPluginAtPath (const std::string& path, LoadCompletion completion)
{
    // The old instance may go any time from here on: stop listening to it now.
    watchParameters (nullptr);
    const auto juicePath = toJuce (path);
    releaseRetired();

    if (reloadsTheEditedPlugin (juicePath))
        retireEditorAndPlugin();
    else
        destroyEditor();

    _loadedPluginName.reset();
    const auto generation = ++_loadGeneration;

    auto self = shared_from_this();
    ++_pendingLoads;

    _graph->loadPlugin (juicePath, [self, generation, completion = std::move (completion)] (juce::AudioPluginInstance* instance,
                                                                                           const juce::String& error)
    {
        auto errorText = VantorBridgeText::sanitise (error);
        std::optional<std::string> name;

        if (instance != nullptr)
            name = VantorBridgeText::sanitise (instance->getName());

        // Always later, on the message thread: the engine may call this inside loadPlugin.
        juce::MessageManager::callAsync ([self, generation, completion, instance,
                                          errorText = std::move (errorText), name = std::move (name)]
        {
            self->completeLoad (generation, completion, instance, errorText, name);
        });
    });
}

void VantorHost::completeLoad (std::uint64_t generation, const LoadCompletion& completion,
                               juce::AudioPluginInstance* instance, const std::string& error,
                               const std::optional<std::string>& name)
{
    if (generation == _loadGeneration)
    {
        if (instance == nullptr)
        {
            watchParameters (_graph->getPlugin());
            if (completion)
                completion (nullptr, std::nullopt, error);
            releaseRetired();
        }
        else
        {
            _loadedPluginName = name;
            watchParameters (instance);

            std::unique_ptr<juce::AudioProcessorEditor> editor { _createsEditors ? instance->createEditorIfNeeded() : nullptr };

            if (editor == nullptr && _createsEditors && _createsGenericEditors && ! instance->getParameters().isEmpty())
                editor = std::make_unique<VantorGenericEditor> (*instance);

            if (editor != nullptr)
            {
                _editorView = VTPluginEditorView::initWithEditor (editor);

                if (_editorView != nullptr)
                {
                    std::weak_ptr<VantorHost> weakSelf = weak_from_this();
                    _editorView->setSizeChangedHandler ([weakSelf]
                    {
                        if (auto h = weakSelf.lock())
                            if (h->_editorSizeChangedHandler)
                                h->_editorSizeChangedHandler();
                    });
                }
            }

            if (completion)
                completion (_editorView, _loadedPluginName, std::nullopt);

            releaseRetired();
        }
    }

    --_pendingLoads;
}

bool VantorHost::namesAPluginUri (const std::string& pathOrUri)
{
    return VantorLV2BundleFormat::hasUriScheme (juce::String::fromUTF8 (pathOrUri.c_str()));
}

void VantorHost::unloadPlugin()
{
    ++_loadGeneration;
    watchParameters (nullptr);
    destroyEditor();
    releaseRetired();
    _loadedPluginName.reset();
    _graph->unloadPlugin();
}

bool VantorHost::reloadsTheEditedPlugin (const juce::String& path) const
{
    const auto* current = _graph->getPlugin();

    if (_editorView == nullptr || current == nullptr)
        return false;

    const auto description = current->getPluginDescription();
    return description.pluginFormatName == juce::VST3PluginFormat::getFormatName() && description.fileOrIdentifier == path;
}

/*  A VST3 plug-in built with JUCE runs its messages on our thread while one of its editors is
    attached, and on a thread of its own otherwise; every call that needs its message thread
    then waits for that thread's next poll (about 1 ms each, several times over in a load).
    While the same plug-in is loaded again, its old editor stays where it is until the new one
    is made and announced, and goes after; the old instance, out of the graph, stays with it,
    since an editor must not outlive its instance. */
void VantorHost::retireEditorAndPlugin()
{
    _retiredPlugin = _graph->getPluginNode();
    _retiredEditorView = std::move (_editorView);
    // It is no longer the facade's editor: a size it takes now is nobody's news.
    _retiredEditorView->setSizeChangedHandler (nullptr);
}

void VantorHost::releaseRetired()
{
    tearDown (_retiredEditorView);

    // The graph handed the node to the message rounds when it left the graph; this only held
    // it longer. Handed over again, it would be held twice and never count as let go.
    _retiredPlugin = nullptr;
}

void VantorHost::destroyEditor()
{
    tearDown (_editorView);
}

void VantorHost::tearDown (std::shared_ptr<VTPluginEditorView>& view)
{
    if (view == nullptr)
        return;

    view->teardownEditor();

    if (auto* parent = view->getParentComponent())
        parent->removeChildComponent (view.get());

    view.reset();
}

void VantorHost::resizeEditorToWidth (double width, double height)
{
    if (_editorView == nullptr)
        return;

    // The bounds before the request tell whether it had any effect. A change is reported through
    // the handler set in completeLoad; only an unchanged size is answered here. An editor that
    // stays at 400 by 300 when asked for 800 by 600 thus still gives its caller a reply.
    const auto before = _editorView->getLocalBounds();
    _editorView->setEditorSize ({ width, height });

    // Every request is answered with the size taken, also when the editor kept its size.
    if (_editorView->getLocalBounds() == before && _editorSizeChangedHandler)
        _editorSizeChangedHandler();
}

bool VantorHost::editorIsResizable() const
{
    return _editorView != nullptr && _editorView->isResizable();
}

VantorSize VantorHost::editorMinimumSize() const
{
    // Without an editor this is a default VantorSize, not an error; editorIsResizable is false in
    // the same case.
    return _editorView != nullptr ? _editorView->minimumSize() : VantorSize {};
}

VantorSize VantorHost::editorMaximumSize() const
{
    return _editorView != nullptr ? _editorView->maximumSize() : VantorSize {};
}

void VantorHost::setDeviceListChangedHandler (std::function<void()> handler)
{
    _deviceListChangedHandler = std::move (handler);
}

// Takes effect at once for an editor already open, because the view's callback looks this field up
// on each call.
void VantorHost::setEditorSizeChangedHandler (std::function<void()> handler)
{
    _editorSizeChangedHandler = std::move (handler);
}
