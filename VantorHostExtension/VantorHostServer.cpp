#include "VantorHostServer.h"

#include "VantorHostEngine.h"
#include "VantorHostScene.h"
#include "VantorSharedInput.h"

#include <juce_events/juce_events.h>

VantorHostServer::VantorHostServer (std::shared_ptr<VantorHostScene> s) : scene (std::move (s)) {}

VantorTurnQueue& VantorHostServer::mainThreadQueue()
{
    // Never destroyed: lanes and the message thread may use it until the process ends.
    static auto* queue = new VantorTurnQueue ([]
    {
        juce::MessageManager::callAsync ([] { mainThreadQueue().runOne(); });
    });
    return *queue;
}

template <typename Work>
void VantorHostServer::onMainThread (Work work)
{
    // A refused post (the process is ending) drops the unit and its reply.
    lane->post ([self = shared_from_this(), work = std::move (work)]() mutable
    {
        ++self->requestsStarted;
        work (*self->scene->engine);
    });
}

#define VANTOR_SERVER_REQUEST(method, name, R, clientForm, serverSide, ...) \
    VANTOR_MESSAGE_IF_##serverSide ( \
    void VantorHostServer::method (VANTOR_MESSAGE_PARAMETERS (__VA_ARGS__) __VA_OPT__ (,) R reply) \
    { \
        onMainThread ([VANTOR_MESSAGE_CAPTURES (__VA_ARGS__) __VA_OPT__ (,) reply = std::move (reply)] (VantorHostEngine& engine) mutable \
        { \
            engine.method (VANTOR_MESSAGE_MOVED_ARGUMENTS (__VA_ARGS__) __VA_OPT__ (,) std::move (reply)); \
        }); \
    })
VANTOR_HOST_REQUESTS (VANTOR_SERVER_REQUEST)
#undef VANTOR_SERVER_REQUEST

void VantorHostServer::pushAudioInput (VantorValue::Bytes frames, double sampleRate)
{
    // Delivery thread: the lock is held only to read the facade, never across the push.
    if (auto host = scene->engine->audioTarget().host())
        host->pushRemoteAudioInput (frames, sampleRate);
}

void VantorHostServer::openSharedAudioInputWithReply (InventoryReply reply)
{
    // Delivery thread, as the push: a block is made and attached without the main thread,
    // which may be busy loading a plug-in for seconds.
    using K = SharedInputKeys;
    const auto failed = [] (std::string why) { return VantorValue::Map { { K::error, VantorValue (std::move (why)) } }; };
    auto host = scene->engine->audioTarget().host();
    if (host == nullptr)
        return reply (failed ("the engine is not booted"));

    std::string error;
    const auto block = host->openSharedAudioInput (error);
    if (block == nullptr)
        return reply (failed (error));

    reply ({ { K::descriptor, VantorValue (static_cast<std::int64_t> (block->descriptor())) },
             { K::capacity, VantorValue (static_cast<std::int64_t> (block->capacity())) },
             { K::token0, VantorValue (static_cast<std::int64_t> (block->token()[0])) },
             { K::token1, VantorValue (static_cast<std::int64_t> (block->token()[1])) } });
}

void VantorHostServer::fetchEngineStatsWithReply (InventoryReply reply)
{
    onMainThread ([reply = std::move (reply), lane = lane] (VantorHostEngine& engine)
    {
        auto host = engine.host();
        auto stats = host != nullptr ? host->engineStats() : VantorValue::Map {};
        if (host != nullptr)
        {
            stats[requestsRunKey] = VantorValue (static_cast<std::int64_t> (lane->unitsRun()));
            stats[mostRequestsAheadKey] = VantorValue (static_cast<std::int64_t> (lane->mostOtherUnitsAhead()));
        }
        reply (std::move (stats));
    });
}

void VantorHostServer::subscribeToParameterChangesWithReply (Reply reply)
{
    onMainThread ([self = shared_from_this(), reply = std::move (reply)] (VantorHostEngine& engine)
    {
        if (self->notifications != nullptr)
        {
            // A connection that asks for this before anything else only watches.
            if (self->requestsStarted == 1)
                engine.handClientBack (self->notifications);

            engine.subscribeToParameterChanges (self->notifications);
        }
        reply();
    });
}

