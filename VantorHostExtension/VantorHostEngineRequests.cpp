// The engine's answers to the requests that the endpoint passes on unchanged (see the message
// list): each runs on the main thread and calls its reply once. Each holds its own reference
// to the facade while it uses it, as the endpoint's handlers did before they moved here.

#include "VantorHostEngine.h"

namespace
{
    // Sent where no facade exists, that is before boot; once there is one, its own answer goes out
    // instead.
    const char* const noPlugin = "no plug-in is loaded";
}

// A repeated request is harmless: boot() returns at once when the facade exists, and only the
// reply goes out. On the first one the client is sent engineBooted before this reply.
void VantorHostEngine::bootWithReply (Requests::Reply reply)
{
    boot();
    reply();
}

// The reply says only that the request was taken. The outcome comes separately through
// loadCompletedWithName, which before boot is sent, with its error, ahead of this reply.
void VantorHostEngine::loadPluginWithPath (std::string path, Requests::Reply reply)
{
    load (path);
    reply();
}

// Also drops a load notification that still waits for its editor's size, so the client never hears
// of that load. Before boot it just clears the editor state.
void VantorHostEngine::unloadPluginWithReply (Requests::Reply reply)
{
    unload();
    reply();
}

void VantorHostEngine::selectInputDevice (std::string, Requests::ErrorTextReply reply)
{
    // The extension's input is always the remote input: nothing to change.
    reply (std::nullopt);
}

void VantorHostEngine::selectOutputDevice (std::string name, Requests::ErrorTextReply reply)
{
    // Stays empty without a facade, so the reply before boot is the same as one without an error.
    std::optional<std::string> error;

    if (auto host = _host)
        error = host->selectOutputDevice (name);

    reply (std::move (error));
}

void VantorHostEngine::selectInputPair (std::int64_t index, Requests::Reply reply)
{
    // The index is passed on as it came, with no range check here. Before boot the call is
    // skipped, but the reply still goes out so that the caller is not left waiting; the setters
    // below keep the same rule.
    if (auto host = _host)
        host->selectInputPairAtIndex (index);
    reply();
}

void VantorHostEngine::selectOutputPair (std::int64_t index, Requests::Reply reply)
{
    if (auto host = _host)
        host->selectOutputPairAtIndex (index);
    reply();
}

void VantorHostEngine::setMasterGain (float gain, Requests::Reply reply)
{
    if (auto host = _host)
        host->setMasterGain (gain);
    reply();
}

void VantorHostEngine::setMuted (bool muted, Requests::Reply reply)
{
    if (auto host = _host)
        host->setMuted (muted);
    reply();
}

void VantorHostEngine::setInputMonitoring (bool enabled, Requests::Reply reply)
{
    if (auto host = _host)
        host->setInputMonitoring (enabled);
    reply();
}

void VantorHostEngine::setMidiInputDevices (std::vector<std::string> names, Requests::Reply reply)
{
    if (auto host = _host)
        host->setMidiInputDevices (names);
    reply();
}

void VantorHostEngine::resizeEditorWithWidth (double width, double height, Requests::Reply reply)
{
    // The reply carries no size: a change that the facade reports reaches the client through
    // handleEditorSizeChange().
    if (auto host = _host)
        host->resizeEditorToWidth (width, height);
    reply();
}

void VantorHostEngine::fetchDeviceInventoryWithReply (Requests::InventoryReply reply)
{
    reply (deviceInventory());
}

void VantorHostEngine::fetchParametersWithReply (Requests::ParametersReply reply)
{
    auto host = _host;
    // Before boot the caller gets an empty array, not an error.
    reply (host != nullptr ? host->pluginParameters() : VantorValue::Array {});
}

void VantorHostEngine::capturePluginStateWithReply (Requests::StateReply reply)
{
    auto host = _host;
    reply (host != nullptr ? host->capturePluginState() : std::nullopt);
}

void VantorHostEngine::applyPluginState (VantorValue::Bytes state, Requests::AppliedReply reply)
{
    auto host = _host;
    // The null test comes first and short-circuits, so without a facade the answer is false and
    // the state is not touched.
    reply (host != nullptr && host->applyPluginState (state));
}

void VantorHostEngine::setPluginParameterAtIndex (std::int64_t index, double value, Requests::ParameterSetReply reply)
{
    auto host = _host;
    // Failure travels inside the map, under the error key, as this reply has no separate error
    // argument.
    reply (host != nullptr ? host->setPluginParameter (index, value)
                           : VantorValue::Map { { Requests::ParameterKeys::error, VantorValue (std::string (noPlugin)) } });
}

void VantorHostEngine::findPluginParameterValueAtIndex (std::int64_t index, std::string text, Requests::ParameterSetReply reply)
{
    auto host = _host;
    reply (host != nullptr ? host->findPluginParameterValue (index, text)
                           : VantorValue::Map { { Requests::ParameterKeys::error, VantorValue (std::string (noPlugin)) } });
}

void VantorHostEngine::fetchPluginPresetsWithReply (Requests::ParametersReply reply)
{
    auto host = _host;
    reply (host != nullptr ? host->pluginPresets() : VantorValue::Array {});
}

void VantorHostEngine::loadPluginPresetWithName (std::string name, Requests::ErrorTextReply reply)
{
    auto host = _host;
    reply (host != nullptr ? host->loadPluginPreset (name) : std::optional<std::string> (noPlugin));
}
