#pragma once

#include "VantorHostScene.h"
#include "VantorListener.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

/** The extension's entry: builds the one scene object and engine, accepts every connection
    and ties each to an endpoint on the shared engine. */
class VantorHostExtension
{
public:
    /** What the entry hands the platform: the scene, how to build its content, and what to do
        with a new connection. */
    struct Configuration
    {
        std::shared_ptr<VantorHostScene> scene;
        std::function<std::unique_ptr<VantorHostSceneView>()> makeContent;
        /** Any thread; queues the accept on the main thread and answers true. */
        VantorListener::Handler connectionHandler;
    };

    /** A new engine and scene object, with no connection. Main thread. */
    static Configuration makeConfiguration();

    /** Sets up the connection on the shared engine and boots it; main thread. */
    static void accept (const std::shared_ptr<VantorHostScene>& scene, const std::shared_ptr<VantorConnection>& connection);

    /** The prefix of every connection error the extension logs. */
    static constexpr const char* connectionErrorPrefix = "VantorHostExtension scene connection error: ";

    /** Ends every connection accepted so far (their delivery threads finish), so that the
        engine can then be released on the main thread. For an orderly exit. */
    static void endAllConnections();
};
