#include "VantorHostServer.h"

#include "VantorHostEngine.h"
#include "VantorHostScene.h"

#include <juce_events/juce_events.h>

VantorHostServer::VantorHostServer (std::shared_ptr<VantorHostScene> s) : scene (std::move (s)) {}

VantorTurnQueue& VantorHostServer::mainThreadQueue()
{
    // Never destroyed: lanes and the message thread may use it until the process ends.
    static auto* queue = new VantorTurnQueue ([]
    {
        juce::MessageManager::callAsync ([] { mainThreadQueue().runOne(); });
    });
    return *queue;
}

template <typename Work>
void VantorHostServer::onMainThread (Work work)
{
    // A refused post (the process is ending) drops the unit and its reply.
    lane->post ([self = shared_from_this(), work = std::move (work)]() mutable
    {
        ++self->requestsStarted;
        work (*self->scene->engine);
    });
}

void VantorHostServer::bootWithReply (Reply reply)
{
    onMainThread ([reply = std::move (reply)] (VantorHostEngine& engine) { engine.boot(); reply(); });
}

void VantorHostServer::loadPluginWithPath (std::string path, Reply reply)
{
    onMainThread ([path = std::move (path), reply = std::move (reply)] (VantorHostEngine& engine)
    {
        engine.load (path);
        reply();
    });
}

void VantorHostServer::unloadPluginWithReply (Reply reply)
{
    onMainThread ([reply = std::move (reply)] (VantorHostEngine& engine) { engine.unload(); reply(); });
}

void VantorHostServer::selectInputDevice (std::string, ErrorTextReply reply)
{
    // The extension's input is always the remote input: nothing to change.
    onMainThread ([reply = std::move (reply)] (VantorHostEngine&) { reply (std::nullopt); });
}

void VantorHostServer::selectOutputDevice (std::string name, ErrorTextReply reply)
{
    onMainThread ([name = std::move (name), reply = std::move (reply)] (VantorHostEngine& engine)
    {
        std::optional<std::string> error;

        if (auto host = engine.host())
            error = host->selectOutputDevice (name);

        reply (std::move (error));
    });
}

void VantorHostServer::selectInputPair (std::int64_t index, Reply reply)
{
    onMainThread ([index, reply = std::move (reply)] (VantorHostEngine& engine)
    {
        if (auto host = engine.host())
            host->selectInputPairAtIndex (index);
        reply();
    });
}

void VantorHostServer::selectOutputPair (std::int64_t index, Reply reply)
{
    onMainThread ([index, reply = std::move (reply)] (VantorHostEngine& engine)
    {
        if (auto host = engine.host())
            host->selectOutputPairAtIndex (index);
        reply();
    });
}

void VantorHostServer::setMasterGain (float gain, Reply reply)
{
    onMainThread ([gain, reply = std::move (reply)] (VantorHostEngine& engine)
    {
        if (auto host = engine.host())
            host->setMasterGain (gain);
        reply();
    });
}

void VantorHostServer::setMuted (bool muted, Reply reply)
{
    onMainThread ([muted, reply = std::move (reply)] (VantorHostEngine& engine)
    {
        if (auto host = engine.host())
            host->setMuted (muted);
        reply();
    });
}

void VantorHostServer::setInputMonitoring (bool enabled, Reply reply)
{
    onMainThread ([enabled, reply = std::move (reply)] (VantorHostEngine& engine)
    {
        if (auto host = engine.host())
            host->setInputMonitoring (enabled);
        reply();
    });
}

void VantorHostServer::pushAudioInput (VantorValue::Bytes frames, double sampleRate)
{
    // Delivery thread: the lock is held only to read the facade, never across the push.
    if (auto host = scene->engine->audioTarget().host())
        host->pushRemoteAudioInput (frames, sampleRate);
}

void VantorHostServer::setMidiInputDevices (std::vector<std::string> names, Reply reply)
{
    onMainThread ([names = std::move (names), reply = std::move (reply)] (VantorHostEngine& engine)
    {
        if (auto host = engine.host())
            host->setMidiInputDevices (names);
        reply();
    });
}

void VantorHostServer::resizeEditorWithWidth (double width, double height, Reply reply)
{
    onMainThread ([width, height, reply = std::move (reply)] (VantorHostEngine& engine)
    {
        if (auto host = engine.host())
            host->resizeEditorToWidth (width, height);
        reply();
    });
}

void VantorHostServer::fetchDeviceInventoryWithReply (InventoryReply reply)
{
    onMainThread ([reply = std::move (reply)] (VantorHostEngine& engine) { reply (engine.deviceInventory()); });
}

void VantorHostServer::fetchParametersWithReply (ParametersReply reply)
{
    onMainThread ([reply = std::move (reply)] (VantorHostEngine& engine)
    {
        auto host = engine.host();
        reply (host != nullptr ? host->pluginParameters() : VantorValue::Array {});
    });
}

void VantorHostServer::fetchEngineStatsWithReply (InventoryReply reply)
{
    onMainThread ([reply = std::move (reply), lane = lane] (VantorHostEngine& engine)
    {
        auto host = engine.host();
        auto stats = host != nullptr ? host->engineStats() : VantorValue::Map {};
        if (host != nullptr)
        {
            stats[requestsRunKey] = VantorValue (static_cast<std::int64_t> (lane->unitsRun()));
            stats[mostRequestsAheadKey] = VantorValue (static_cast<std::int64_t> (lane->mostOtherUnitsAhead()));
        }
        reply (std::move (stats));
    });
}

void VantorHostServer::capturePluginStateWithReply (StateReply reply)
{
    onMainThread ([reply = std::move (reply)] (VantorHostEngine& engine)
    {
        auto host = engine.host();
        reply (host != nullptr ? host->capturePluginState() : std::nullopt);
    });
}

void VantorHostServer::applyPluginState (VantorValue::Bytes state, AppliedReply reply)
{
    onMainThread ([state = std::move (state), reply = std::move (reply)] (VantorHostEngine& engine)
    {
        auto host = engine.host();
        reply (host != nullptr && host->applyPluginState (state));
    });
}

void VantorHostServer::setPluginParameterAtIndex (std::int64_t index, double value, ParameterSetReply reply)
{
    onMainThread ([index, value, reply = std::move (reply)] (VantorHostEngine& engine)
    {
        auto host = engine.host();
        reply (host != nullptr ? host->setPluginParameter (index, value)
                               : VantorValue::Map { { ParameterKeys::error, VantorValue (std::string ("no plug-in is loaded")) } });
    });
}

void VantorHostServer::findPluginParameterValueAtIndex (std::int64_t index, std::string text, ParameterSetReply reply)
{
    onMainThread ([index, text = std::move (text), reply = std::move (reply)] (VantorHostEngine& engine)
    {
        auto host = engine.host();
        reply (host != nullptr ? host->findPluginParameterValue (index, text)
                               : VantorValue::Map { { ParameterKeys::error, VantorValue (std::string ("no plug-in is loaded")) } });
    });
}

void VantorHostServer::subscribeToParameterChangesWithReply (Reply reply)
{
    onMainThread ([self = shared_from_this(), reply = std::move (reply)] (VantorHostEngine& engine)
    {
        if (self->notifications != nullptr)
        {
            // A connection that asks for this before anything else only watches.
            if (self->requestsStarted == 1)
                engine.handClientBack (self->notifications);

            engine.subscribeToParameterChanges (self->notifications);
        }
        reply();
    });
}

void VantorHostServer::fetchPluginPresetsWithReply (ParametersReply reply)
{
    onMainThread ([reply = std::move (reply)] (VantorHostEngine& engine)
    {
        auto host = engine.host();
        reply (host != nullptr ? host->pluginPresets() : VantorValue::Array {});
    });
}

void VantorHostServer::loadPluginPresetWithName (std::string name, ErrorTextReply reply)
{
    onMainThread ([name = std::move (name), reply = std::move (reply)] (VantorHostEngine& engine)
    {
        auto host = engine.host();
        reply (host != nullptr ? host->loadPluginPreset (name) : std::optional<std::string> ("no plug-in is loaded"));
    });
}
