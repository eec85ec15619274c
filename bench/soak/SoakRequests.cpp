/*
 * Cycles through three kinds of request on the context's client until stopActivity is set, one
 * request per round, and counts the round whether or not its request succeeded.
 */
#include "SoakRequests.h"

#include "VantorDeviceInventory.h"

namespace vantor::soak
{
    void SoakRequests::run()
    {
        for (int round = 0; ! c.stopActivity.load(); ++round)
        {
            switch (round % 3)
            {
                case 0: ok (c.client->fetchParameters(), "parameter fetch", c.faults); break;
                case 1:
                    // The map is parsed after a good reply only, so a failed fetch adds no second
                    // fault.
                    if (auto inventory = c.client->fetchDeviceInventory(); ok (inventory, "inventory fetch", c.faults))
                        if (! VantorDeviceInventory::fromMap (*inventory.value))
                            c.faults.add ("the device inventory is not whole");
                    break;
                default:
                    c.fetchRingCount();
                    break;
            }

            ++c.requestsDone;
            c.pause (0.2);
        }
    }
}
