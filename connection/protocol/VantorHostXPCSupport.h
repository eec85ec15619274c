#pragma once

#include "../VantorInterface.h"

/** Declares which value kinds may travel in the two replies that carry nested collections,
    so that the connection accepts the device inventory and the parameter list. Stateless.
*/
class VantorHostXPCSupport
{
public:
    /** Arrays, maps, strings and numbers (integers, floats, doubles and booleans, as a
        platform number object holds them), nested in any way, and nothing else.
        Bytes and nil are refused. */
    static VantorKindSet collectionClasses();

    /** Allows collectionClasses() in argument 0 of the replies of
        fetchDeviceInventoryWithReply: and fetchParametersWithReply:. Call it on the thread
        that sets up the connection, before resume(). */
    static void applyCollectionClassesToEngineInterface (VantorInterface& engineInterface);
};
