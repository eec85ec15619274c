#pragma once

#include "../VantorConnection.h"
#include "VantorHostClientXPC.h"
#include "VantorHostEngineXPC.h"

#include <memory>

/** Sets up the extension's end of one connection, in the order the connection needs: the
    engine interface with the collection rule as exported interface, the endpoint as exported
    object, the client interface as remote interface, resume, then the client proxy whose
    undeliverable messages go to onError. The extension, the tests and the benchmarks all use
    this, so that what they exercise is what the process runs. Any one thread per connection.
*/
namespace VantorExtensionEnd
{
    std::shared_ptr<VantorHostClientXPC> setUp (const std::shared_ptr<VantorConnection>& connection,
                                                std::shared_ptr<VantorHostEngineXPC> endpoint,
                                                VantorConnection::ErrorHandler onError);
}
