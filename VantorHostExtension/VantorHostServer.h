#pragma once

#include "VantorHostClientXPC.h"
#include "VantorHostEngineXPC.h"
#include "VantorHostMessages.h"
#include "VantorTurnQueue.h"

#include <memory>

class VantorHostScene;

/** What the extension exports on every connection: answers each request on the shared
    engine. Every request but the audio push becomes one unit of work on the main thread, with
    its reply at the end of the unit. Each endpoint has a lane of the process's main-thread
    queue, and the lanes take turns, one unit each: a connection's requests run in arrival
    order, and a flooding connection's backlog delays another's request by at most one unit.
    The audio push runs on the connection's delivery thread and only reads the facade under
    the AudioTarget lock.
*/
class VantorHostServer : public VantorHostEngineXPC,
                         public std::enable_shared_from_this<VantorHostServer>
{
public:
    explicit VantorHostServer (std::shared_ptr<VantorHostScene> scene);

    // Every request of the message list. Those answered by the engine become one unit of work
    // on the main thread that calls the engine's method of the same name; the endpoint answers
    // the others itself.
    #define VANTOR_SERVER_REQUEST(method, name, R, clientForm, serverSide, ...) \
        void method (VANTOR_MESSAGE_PARAMETERS (__VA_ARGS__) __VA_OPT__ (,) R reply) override;
    VANTOR_HOST_REQUESTS (VANTOR_SERVER_REQUEST)
    #undef VANTOR_SERVER_REQUEST

    /** On the delivery thread, not the main thread (as openSharedAudioInputWithReply). */
    void pushAudioInput (VantorValue::Bytes frames, double sampleRate) override;

    const std::shared_ptr<VantorHostScene> scene;

    /** This connection's proxy for notifications; set on the main thread when it is accepted,
        before any of its requests run there. */
    std::shared_ptr<VantorHostClientXPC> notifications;

    /** The queue every endpoint's units go through; it runs them on the main thread. Closing
        it (at the end of the process) drops what waits. Any thread. */
    static VantorTurnQueue& mainThreadQueue();

    /** Entries this endpoint adds to the engine-stats map: units of this connection run so far,
        and the most units of other connections that started while one of its requests waited
        for the main thread. */
    static constexpr const char* requestsRunKey = "connectionRequestsRun";
    static constexpr const char* mostRequestsAheadKey = "connectionMostRequestsAhead";

private:
    const std::shared_ptr<VantorTurnQueue::Lane> lane = mainThreadQueue().addLane();
    std::uint64_t requestsStarted = 0;   // main thread

    /** Queues work on the main thread; the unit keeps this endpoint alive until it has run. */
    template <typename Work>
    void onMainThread (Work work);
};
