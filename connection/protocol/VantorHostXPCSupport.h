#pragma once

#include "../VantorInterface.h"

/** Declares which value kinds may travel in the replies that carry nested collections, so
    that the connection accepts the device inventory, the parameter list and the other
    replies that are one map or array. Stateless.
*/
class VantorHostXPCSupport
{
public:
    /** Arrays, maps, strings and numbers (integers, floats, doubles and booleans, as a
        platform number object holds them), nested in any way, and nothing else.
        Bytes and nil are refused. */
    static VantorKindSet collectionClasses();

    /** Allows collectionClasses() in argument 0 of every reply that is one map or array
        (fetchDeviceInventoryWithReply:, fetchParametersWithReply: and those of the additions).
        Call it on the thread that sets up the connection, before resume(). */
    static void applyCollectionClassesToEngineInterface (VantorInterface& engineInterface);
};
