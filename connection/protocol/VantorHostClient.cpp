#include "VantorHostClient.h"
#include "VantorConnection.h"
#include "VantorHostMessages.h"
#include "VantorReplyWait.h"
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

    // Takes a copy of options, and has to come before onConnectionLost is moved out below: the
    // constructor tests that callback to set lossReported.
    std::unique_ptr<VantorHostClient> client (new VantorHostClient (c.connection, options));

    // Holds the flag itself and not the client, so it can still run once the client is destroyed.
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
    // Set before invalidate(), so that the invalidation handler finds it true and does not report
    // our own close as a loss.
    closedByUs->store (true);
    connection->invalidate();
}

bool VantorHostClient::isConnected() const noexcept
{
    return connection->isValid();
}

// The client's lossReported flag is not handed to this proxy, so it does not share the quiet-push
// state of engine().
std::shared_ptr<VantorHostEngineXPC> VantorHostClient::engineWithErrorHandler (VantorErrorHandler onError) const
{
    return VantorHostProtocol::engineProxy (connection, std::move (onError));
}

//==============================================================================
template <typename T, typename Issue>
VantorHostClient::Outcome<T> VantorHostClient::wait (const char* messageName, Issue issue, std::optional<std::chrono::milliseconds> timeout)
{
    // Refused before issue runs, so nothing is sent; the outcome carries a text but no errorCode.
    if (connection->isDeliveryThread())
        return { std::nullopt, "A blocking request cannot be made on the connection's delivery thread", std::nullopt };

    return vantorWaitForReply<T> (*this, messageName, std::move (issue), timeout.value_or (blockingTimeout));
}

using E = VantorHostEngineXPC;

auto VantorHostClient::boot (std::optional<std::chrono::milliseconds> timeout) -> Outcome<Done>
{
    return wait<Done> (E::Names::boot, [] (E& e, auto done) { e.bootWithReply ([done] { done (Done {}); }); }, timeout);
}

pid_t VantorHostClient::peerPid() const noexcept
{
    return connection->getPeerPid();
}

#define VANTOR_BLOCKING_FORM(method, name, R, clientForm, serverSide, ...) \
    VANTOR_MESSAGE_IF_##clientForm ( \
    auto VantorHostClient::name (VANTOR_MESSAGE_INPUT_PARAMETERS (__VA_ARGS__)) -> Outcome<VantorMessageReplyValue<E::R, Done>> \
    { \
        using T = VantorMessageReplyValue<E::R, Done>; \
        return wait<T> (E::Names::name, [&] (E& e, std::function<void (T)> done) \
        { \
            e.method (VANTOR_MESSAGE_ARGUMENTS (__VA_ARGS__) __VA_OPT__ (,) vantorMessageReplyTo<E::R> (std::move (done))); \
        }); \
    })
VANTOR_HOST_REQUESTS (VANTOR_BLOCKING_FORM)
#undef VANTOR_BLOCKING_FORM
