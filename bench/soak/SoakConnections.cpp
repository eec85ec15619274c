/*
 * Keeps connections to the extension coming and going while the soak runs. Each round opens a
 * short-lived client for one request, then replaces the listener that carries the shared
 * notifications. Failures go to the shared faults and the loop carries on.
 */
#include "SoakConnections.h"

namespace vantor::soak
{
    void SoakConnections::run()
    {
        std::unique_ptr<VantorHostClient> listener;

        while (! c.stopActivity.load())
        {
            c.pause (2.0);
            // Held to the end of the round, through the continue as well, so no load starts
            // between the two connections.
            std::lock_guard<std::mutex> turn (c.changeLock);

            {
                auto passing = c.process->connect (nullptr);
                if (passing.client == nullptr)
                    c.faults.add ("a passing connection failed: " + passing.error);
                else
                {
                    ++c.connectionsOpened;
                    ok (passing.client->fetchEngineStats(), "engine stats fetch on a passing connection", c.faults);
                    passing.client->disconnect();
                }
            }

            // The new listener is the connection accepted last once its first reply is in.
            auto next = c.process->connect (c.notifications);
            if (next.client == nullptr)
            {
                c.faults.add ("a listening connection failed: " + next.error);
                // The previous listener is left connected, so a failed attempt doesn't end
                // notifications.
                continue;
            }

            ++c.connectionsOpened;
            ok (next.client->fetchDeviceInventory(), "inventory fetch on a new connection", c.faults);
            if (listener != nullptr)
                listener->disconnect();
            listener = std::move (next.client);
        }

        if (listener != nullptr)
            listener->disconnect();
    }
}
