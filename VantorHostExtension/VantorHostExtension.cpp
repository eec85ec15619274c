/*
 * Builds the one engine and scene, and takes each connection in two steps. The handler, on
 * whichever thread calls it, notes the connection under acceptedLock and queues accept(); that
 * runs on the message thread, ties the connection to an endpoint and makes its proxy the engine's
 * client. endAllConnections() later ends those still alive.
 */
#include "VantorHostExtension.h"

#include "VantorConnectionLog.h"
#include "VantorExtensionEnd.h"
#include "VantorHostServer.h"

#include <juce_events/juce_events.h>

namespace
{
    // Only for an orderly exit: the connections keep themselves alive while they run.
    std::mutex acceptedLock;
    // Guarded by acceptedLock; expired entries are cleared whenever a connection is added.
    std::vector<std::weak_ptr<VantorConnection>> accepted;
}

VantorHostExtension::Configuration VantorHostExtension::makeConfiguration()
{
    auto scene = std::make_shared<VantorHostScene> (VantorHostEngine::create());

    Configuration configuration;
    configuration.scene = scene;
    configuration.makeContent = [scene] { return std::make_unique<VantorHostSceneView> (scene->engine); };
    configuration.connectionHandler = [scene] (std::shared_ptr<VantorConnection> connection)
    {
        {
            std::lock_guard<std::mutex> guard (acceptedLock);
            std::erase_if (accepted, [] (const auto& c) { return c.expired(); });
            accepted.push_back (connection);
        }

        // The queued call holds the connection strongly, since the list above would not keep it
        // alive until then.
        juce::MessageManager::callAsync ([scene, connection] { accept (scene, connection); });
        return true;
    };
    return configuration;
}

void VantorHostExtension::accept (const std::shared_ptr<VantorHostScene>& scene, const std::shared_ptr<VantorConnection>& connection)
{
    auto server = std::make_shared<VantorHostServer> (scene);
    auto proxy = VantorExtensionEnd::setUp (connection, server,
                                            [] (const VantorConnectionError& error)
                                            {
                                                VantorConnectionLog::systemLog (std::string (connectionErrorPrefix) + error.description);
                                            });

    // A connection refused at resume (its thread could not start; logged) takes nothing over:
    // notifications stay with the connection accepted before it. A second resume() only tells.
    if (! connection->resume())
        return;

    scene->connection = connection;
    server->notifications = proxy;
    // The client must be set before boot(), which sends engineBooted to it. For a later connection
    // boot() finds the facade and returns without sending.
    scene->engine->acceptClient (std::move (proxy));
    scene->engine->boot();
}

void VantorHostExtension::endAllConnections()
{
    // Strong copies let invalidate() run after acceptedLock is released, so ending a connection
    // cannot block a handler that needs the lock.
    std::vector<std::shared_ptr<VantorConnection>> live;
    {
        std::lock_guard<std::mutex> guard (acceptedLock);

        for (auto& weak : accepted)
            if (auto c = weak.lock())
                live.push_back (std::move (c));

        accepted.clear();
    }

    for (auto& c : live)
        c->invalidate();
}
