#pragma once

#include "VantorHostClientXPC.h"
#include "VantorHostEngineXPC.h"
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

    void bootWithReply (Reply reply) override;
    void loadPluginWithPath (std::string path, Reply reply) override;
    void unloadPluginWithReply (Reply reply) override;
    void selectInputDevice (std::string name, ErrorTextReply reply) override;
    void selectOutputDevice (std::string name, ErrorTextReply reply) override;
    void selectInputPair (std::int64_t pairIndex, Reply reply) override;
    void selectOutputPair (std::int64_t pairIndex, Reply reply) override;
    void setMasterGain (float gain, Reply reply) override;
    void setMuted (bool muted, Reply reply) override;
    void setInputMonitoring (bool enabled, Reply reply) override;
    void pushAudioInput (VantorValue::Bytes frames, double sampleRate) override;
    void setMidiInputDevices (std::vector<std::string> deviceNames, Reply reply) override;
    void resizeEditorWithWidth (double width, double height, Reply reply) override;
    void fetchDeviceInventoryWithReply (InventoryReply reply) override;
    void fetchParametersWithReply (ParametersReply reply) override;
    void fetchEngineStatsWithReply (InventoryReply reply) override;
    void capturePluginStateWithReply (StateReply reply) override;
    void applyPluginState (VantorValue::Bytes state, AppliedReply reply) override;
    void setPluginParameterAtIndex (std::int64_t index, double value, ParameterSetReply reply) override;
    void findPluginParameterValueAtIndex (std::int64_t index, std::string text, ParameterSetReply reply) override;
    void subscribeToParameterChangesWithReply (Reply reply) override;
    void fetchPluginPresetsWithReply (ParametersReply reply) override;
    void loadPluginPresetWithName (std::string name, ErrorTextReply reply) override;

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
