/*
 * Configures one connection so that the host's engine requests reach the endpoint, then returns
 * the proxy through which the extension sends to the host.
 */
#include "VantorExtensionEnd.h"

#include "VantorHostProtocol.h"
#include "VantorHostXPCSupport.h"

namespace VantorExtensionEnd
{
    std::shared_ptr<VantorHostClientXPC> setUp (const std::shared_ptr<VantorConnection>& connection,
                                                std::shared_ptr<VantorHostEngineXPC> endpoint,
                                                VantorConnection::ErrorHandler onError)
    {
        auto engineInterface = VantorHostProtocol::engineInterface();
        // Has to happen before the next line moves the interface into the connection; later
        // changes to this local would not reach it.
        VantorHostXPCSupport::applyCollectionClassesToEngineInterface (engineInterface);
        connection->setExportedInterface (std::move (engineInterface));
        connection->setExportedObject (VantorHostProtocol::exportEngine (std::move (endpoint)));
        connection->setRemoteObjectInterface (VantorHostProtocol::clientInterface());
        connection->resume();
        return VantorHostProtocol::clientProxy (connection, std::move (onError));
    }
}
