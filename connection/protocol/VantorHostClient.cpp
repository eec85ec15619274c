#include "VantorHostClient.h"
#include "VantorConnection.h"
#include "VantorHostProtocol.h"
#include "VantorHostXPCSupport.h"

#include <atomic>
#include <chrono>
#include <thread>

VantorHostClient::ConnectResult VantorHostClient::connect (const std::string& socketPath,
                                                           std::shared_ptr<VantorHostClientXPC> notifications,
                                                           Options options)
{
    auto c = VantorConnection::connectTo (socketPath, options.connection);
    if (c.connection == nullptr)
        return { nullptr, c.error };

    // Both ends describe the protocol the same way: the collection replies are decoded here.
    auto engineInterface = VantorHostProtocol::engineInterface();
    VantorHostXPCSupport::applyCollectionClassesToEngineInterface (engineInterface);

    c.connection->setExportedInterface (VantorHostProtocol::clientInterface());
    if (notifications != nullptr)
        c.connection->setExportedObject (VantorHostProtocol::exportClient (std::move (notifications)));
    c.connection->setRemoteObjectInterface (std::move (engineInterface));

    std::unique_ptr<VantorHostClient> client (new VantorHostClient (c.connection, options));

    c.connection->setInvalidationHandler ([closed = client->closedByUs, lost = std::move (options.onConnectionLost)]
    {
        if (lost && ! closed->load())
            lost();
    });
    c.connection->resume();
    return { std::move (client), {} };
}

VantorHostClient::VantorHostClient (std::shared_ptr<VantorConnection> c, Options options)
    : connection (std::move (c)),
      // With onConnectionLost the loss is reported there; pushes never report it.
      lossReported (std::make_shared<std::atomic<bool>> (options.onConnectionLost != nullptr)),
      engineProxy (VantorHostProtocol::engineProxy (connection, std::move (options.onError), lossReported)),
      blockingTimeout (options.blockingTimeout)
{
}

VantorHostClient::~VantorHostClient()
{
    disconnect();
}

void VantorHostClient::disconnect()
{
    closedByUs->store (true);
    connection->invalidate();
}

bool VantorHostClient::isConnected() const noexcept
{
    return connection->isValid();
}

std::shared_ptr<VantorHostEngineXPC> VantorHostClient::engineWithErrorHandler (VantorErrorHandler onError) const
{
    return VantorHostProtocol::engineProxy (connection, std::move (onError));
}

//==============================================================================
template <typename T, typename Issue>
VantorHostClient::Outcome<T> VantorHostClient::wait (const char* messageName, Issue issue)
{
    if (connection->isDeliveryThread())
        return { std::nullopt, "A blocking request cannot be made on the connection's delivery thread", std::nullopt };

    struct Shared
    {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        std::atomic<bool> ready { false };
        Outcome<T> outcome;
    };
    auto shared = std::make_shared<Shared>();

    auto finish = [shared] (Outcome<T> o)
    {
        std::lock_guard<std::mutex> l (shared->lock);
        if (shared->finished)
            return;
        shared->outcome = std::move (o);
        shared->finished = true;
        shared->ready.store (true, std::memory_order_release);
        shared->done.notify_all();
    };

    auto proxy = VantorHostProtocol::engineProxy (connection, [finish] (const VantorConnectionError& e)
    {
        finish ({ std::nullopt, e.description, e.code });
    });

    issue (*proxy, [finish] (T value) { finish ({ std::move (value), {}, std::nullopt }); });

    // Most replies come within tens of microseconds; yielding that long first saves the
    // waiting thread a wake-up, which is most of a round trip's cost.
    const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds (100);
    while (! shared->ready.load (std::memory_order_acquire) && std::chrono::steady_clock::now() < spinUntil)
        std::this_thread::yield();

    std::unique_lock<std::mutex> l (shared->lock);
    if (! shared->done.wait_for (l, blockingTimeout, [&] { return shared->finished; }))
    {
        // A late reply or failure finds the request finished and is ignored.
        shared->finished = true;
        return { std::nullopt, "No reply to " + std::string (messageName) + " within " + std::to_string (blockingTimeout.count()) + " ms",
                 VantorConnectionError::Code::timedOut };
    }
    return std::move (shared->outcome);
}

using E = VantorHostEngineXPC;

auto VantorHostClient::boot() -> Outcome<Done>
{
    return wait<Done> (E::Names::boot, [] (E& e, auto done) { e.bootWithReply ([done] { done (Done {}); }); });
}

auto VantorHostClient::loadPlugin (const std::string& path) -> Outcome<Done>
{
    return wait<Done> (E::Names::loadPlugin, [&] (E& e, auto done) { e.loadPluginWithPath (path, [done] { done (Done {}); }); });
}

auto VantorHostClient::unloadPlugin() -> Outcome<Done>
{
    return wait<Done> (E::Names::unloadPlugin, [] (E& e, auto done) { e.unloadPluginWithReply ([done] { done (Done {}); }); });
}

auto VantorHostClient::selectInputDevice (const std::string& name) -> Outcome<std::optional<std::string>>
{
    return wait<std::optional<std::string>> (E::Names::selectInputDevice, [&] (E& e, auto done) { e.selectInputDevice (name, done); });
}

auto VantorHostClient::selectOutputDevice (const std::string& name) -> Outcome<std::optional<std::string>>
{
    return wait<std::optional<std::string>> (E::Names::selectOutputDevice, [&] (E& e, auto done) { e.selectOutputDevice (name, done); });
}

auto VantorHostClient::selectInputPair (std::int64_t i) -> Outcome<Done>
{
    return wait<Done> (E::Names::selectInputPair, [&] (E& e, auto done) { e.selectInputPair (i, [done] { done (Done {}); }); });
}

auto VantorHostClient::selectOutputPair (std::int64_t i) -> Outcome<Done>
{
    return wait<Done> (E::Names::selectOutputPair, [&] (E& e, auto done) { e.selectOutputPair (i, [done] { done (Done {}); }); });
}

auto VantorHostClient::setMasterGain (float gain) -> Outcome<Done>
{
    return wait<Done> (E::Names::setMasterGain, [&] (E& e, auto done) { e.setMasterGain (gain, [done] { done (Done {}); }); });
}

auto VantorHostClient::setMuted (bool muted) -> Outcome<Done>
{
    return wait<Done> (E::Names::setMuted, [&] (E& e, auto done) { e.setMuted (muted, [done] { done (Done {}); }); });
}

auto VantorHostClient::setInputMonitoring (bool enabled) -> Outcome<Done>
{
    return wait<Done> (E::Names::setInputMonitoring, [&] (E& e, auto done) { e.setInputMonitoring (enabled, [done] { done (Done {}); }); });
}

auto VantorHostClient::setMidiInputDevices (const std::vector<std::string>& names) -> Outcome<Done>
{
    return wait<Done> (E::Names::setMidiInputDevices, [&] (E& e, auto done) { e.setMidiInputDevices (names, [done] { done (Done {}); }); });
}

auto VantorHostClient::resizeEditor (double width, double height) -> Outcome<Done>
{
    return wait<Done> (E::Names::resizeEditor, [&] (E& e, auto done) { e.resizeEditorWithWidth (width, height, [done] { done (Done {}); }); });
}

auto VantorHostClient::fetchDeviceInventory() -> Outcome<VantorValue::Map>
{
    return wait<VantorValue::Map> (E::Names::fetchDeviceInventory, [] (E& e, auto done) { e.fetchDeviceInventoryWithReply (done); });
}

auto VantorHostClient::fetchParameters() -> Outcome<VantorValue::Array>
{
    return wait<VantorValue::Array> (E::Names::fetchParameters, [] (E& e, auto done) { e.fetchParametersWithReply (done); });
}

auto VantorHostClient::fetchEngineStats() -> Outcome<VantorValue::Map>
{
    return wait<VantorValue::Map> (E::Names::fetchEngineStats, [] (E& e, auto done) { e.fetchEngineStatsWithReply (done); });
}

auto VantorHostClient::setPluginParameter (std::int64_t index, double value) -> Outcome<VantorValue::Map>
{
    return wait<VantorValue::Map> (E::Names::setPluginParameter, [&] (E& e, auto done) { e.setPluginParameterAtIndex (index, value, done); });
}

auto VantorHostClient::findPluginParameterValue (std::int64_t index, const std::string& text) -> Outcome<VantorValue::Map>
{
    return wait<VantorValue::Map> (E::Names::findPluginParameterValue, [&] (E& e, auto done) { e.findPluginParameterValueAtIndex (index, text, done); });
}

auto VantorHostClient::subscribeToParameterChanges() -> Outcome<Done>
{
    return wait<Done> (E::Names::subscribeToParameterChanges, [] (E& e, auto done) { e.subscribeToParameterChangesWithReply ([done] { done (Done {}); }); });
}

auto VantorHostClient::fetchPluginPresets() -> Outcome<VantorValue::Array>
{
    return wait<VantorValue::Array> (E::Names::fetchPluginPresets, [] (E& e, auto done) { e.fetchPluginPresetsWithReply (done); });
}

auto VantorHostClient::loadPluginPreset (const std::string& name) -> Outcome<std::optional<std::string>>
{
    return wait<std::optional<std::string>> (E::Names::loadPluginPreset, [&] (E& e, auto done) { e.loadPluginPresetWithName (name, done); });
}

auto VantorHostClient::capturePluginState() -> Outcome<std::optional<VantorValue::Bytes>>
{
    return wait<std::optional<VantorValue::Bytes>> (E::Names::capturePluginState, [] (E& e, auto done) { e.capturePluginStateWithReply (done); });
}

auto VantorHostClient::applyPluginState (const VantorValue::Bytes& state) -> Outcome<bool>
{
    return wait<bool> (E::Names::applyPluginState, [&] (E& e, auto done) { e.applyPluginState (state, done); });
}
