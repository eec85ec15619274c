#pragma once

#include "../VantorConnection.h"
#include "../VantorInterface.h"
#include "VantorHostClientXPC.h"
#include "VantorHostEngineXPC.h"

#include <atomic>
#include <memory>

/** The two protocols as the connection describes, exports and calls them.

    Set-up of the extension's end of a connection, in this order:
        auto engineInterface = VantorHostProtocol::engineInterface();
        VantorHostXPCSupport::applyCollectionClassesToEngineInterface (engineInterface);
        connection->setExportedInterface (engineInterface);
        connection->setExportedObject (VantorHostProtocol::exportEngine (server));
        connection->setRemoteObjectInterface (VantorHostProtocol::clientInterface());
        connection->resume();
        auto client = VantorHostProtocol::clientProxy (connection, errorHandler);
    The host application's end mirrors it (see VantorHostClient).
*/
namespace VantorHostProtocol
{
    /** VantorHostEngineXPC's messages: the seventeen of the protocol and the additions. As with
        any interface, the collection replies admit no members until the collection classes
        are applied to them. */
    VantorInterface engineInterface();

    /** VantorHostClientXPC's one-way messages: the four of the protocol and the parameter
        change. */
    VantorInterface clientInterface();

    /** Turns an implementation into the object a connection delivers to. The connection keeps
        the implementation until it ends. */
    std::shared_ptr<VantorExportedObject> exportEngine (std::shared_ptr<VantorHostEngineXPC> engine);
    std::shared_ptr<VantorExportedObject> exportClient (std::shared_ptr<VantorHostClientXPC> client);

    /** A proxy that sends every call over the connection (which it keeps alive). A call that
        cannot be delivered, or whose reply is refused or never comes, goes to onError instead
        of its reply; onError runs on the delivery thread or on the calling thread.

        Pushes after the connection is lost return at once, and their loss reaches onError only
        once: when lossReported (shared with whoever else reports the loss) is still false,
        which it then becomes.
    */
    std::shared_ptr<VantorHostEngineXPC> engineProxy (std::shared_ptr<VantorConnection> connection,
                                                      VantorConnection::ErrorHandler onError,
                                                      std::shared_ptr<std::atomic<bool>> lossReported = {});
    std::shared_ptr<VantorHostClientXPC> clientProxy (std::shared_ptr<VantorConnection> connection,
                                                      VantorConnection::ErrorHandler onError);
}
