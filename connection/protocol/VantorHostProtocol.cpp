// The typed halves of the two protocols. The exported side relies on the connection having
// checked every message against the interface before delivery, so the conversions below
// cannot meet a wrong kind; they still go through checked accessors.

#include "VantorHostProtocol.h"

#include <atomic>
#include <unordered_map>

namespace
{
    using K = VantorValue::Kind;
    using Arg = VantorInterface::Argument;
    using EN = VantorHostEngineXPC::Names;
    using CN = VantorHostClientXPC::Names;

    VantorInterface::Message request (const char* name, std::vector<Arg> arguments, std::vector<Arg> reply = {})
    {
        return { name, std::move (arguments), true, std::move (reply) };
    }

    VantorInterface::Message oneWay (const char* name, std::vector<Arg> arguments = {})
    {
        return { name, std::move (arguments), false, {} };
    }

    //==============================================================================
    class EngineExport final : public VantorExportedObject
    {
    public:
        explicit EngineExport (std::shared_ptr<VantorHostEngineXPC> e) : engine (std::move (e)) {}

        void receive (const VantorInterface::Message& message, VantorValueList args, VantorReply reply) override
        {
            using Handler = void (*) (VantorHostEngineXPC&, VantorValueList&, VantorReply&);
            static const std::unordered_map<std::string, Handler> handlers {
                { EN::boot, [] (VantorHostEngineXPC& e, VantorValueList&, VantorReply& r) { e.bootWithReply (empty (r)); } },
                { EN::loadPlugin, [] (VantorHostEngineXPC& e, VantorValueList& a, VantorReply& r) { e.loadPluginWithPath (a[0].takeString(), empty (r)); } },
                { EN::unloadPlugin, [] (VantorHostEngineXPC& e, VantorValueList&, VantorReply& r) { e.unloadPluginWithReply (empty (r)); } },
                { EN::selectInputDevice, [] (VantorHostEngineXPC& e, VantorValueList& a, VantorReply& r) { e.selectInputDevice (a[0].takeString(), errorText (r)); } },
                { EN::selectOutputDevice, [] (VantorHostEngineXPC& e, VantorValueList& a, VantorReply& r) { e.selectOutputDevice (a[0].takeString(), errorText (r)); } },
                { EN::selectInputPair, [] (VantorHostEngineXPC& e, VantorValueList& a, VantorReply& r) { e.selectInputPair (a[0].asInteger(), empty (r)); } },
                { EN::selectOutputPair, [] (VantorHostEngineXPC& e, VantorValueList& a, VantorReply& r) { e.selectOutputPair (a[0].asInteger(), empty (r)); } },
                { EN::setMasterGain, [] (VantorHostEngineXPC& e, VantorValueList& a, VantorReply& r) { e.setMasterGain (a[0].asFloat(), empty (r)); } },
                { EN::setMuted, [] (VantorHostEngineXPC& e, VantorValueList& a, VantorReply& r) { e.setMuted (a[0].asBool(), empty (r)); } },
                { EN::setInputMonitoring, [] (VantorHostEngineXPC& e, VantorValueList& a, VantorReply& r) { e.setInputMonitoring (a[0].asBool(), empty (r)); } },
                { EN::pushAudioInput, [] (VantorHostEngineXPC& e, VantorValueList& a, VantorReply&) { e.pushAudioInput (a[0].takeBytes(), a[1].asDouble()); } },
                { EN::setMidiInputDevices, [] (VantorHostEngineXPC& e, VantorValueList& a, VantorReply& r)
                  {
                      std::vector<std::string> names;
                      for (auto& v : std::get<VantorValue::Array> (a[0].data))
                          names.push_back (v.takeString());
                      e.setMidiInputDevices (std::move (names), empty (r));
                  } },
                { EN::resizeEditor, [] (VantorHostEngineXPC& e, VantorValueList& a, VantorReply& r) { e.resizeEditorWithWidth (a[0].asDouble(), a[1].asDouble(), empty (r)); } },
                { EN::fetchDeviceInventory, [] (VantorHostEngineXPC& e, VantorValueList&, VantorReply& r)
                  { e.fetchDeviceInventoryWithReply ([r] (VantorValue::Map m) { r.send ({ VantorValue (std::move (m)) }); }); } },
                { EN::fetchParameters, [] (VantorHostEngineXPC& e, VantorValueList&, VantorReply& r)
                  { e.fetchParametersWithReply ([r] (VantorValue::Array p) { r.send ({ VantorValue (std::move (p)) }); }); } },
                { EN::fetchEngineStats, [] (VantorHostEngineXPC& e, VantorValueList&, VantorReply& r)
                  { e.fetchEngineStatsWithReply ([r] (VantorValue::Map m) { r.send ({ VantorValue (std::move (m)) }); }); } },
                { EN::capturePluginState, [] (VantorHostEngineXPC& e, VantorValueList&, VantorReply& r)
                  { e.capturePluginStateWithReply ([r] (std::optional<VantorValue::Bytes> s) { r.send ({ VantorValue::fromOptional (std::move (s)) }); }); } },
                { EN::applyPluginState, [] (VantorHostEngineXPC& e, VantorValueList& a, VantorReply& r)
                  { e.applyPluginState (a[0].takeBytes(), [r] (bool applied) { r.send ({ VantorValue (applied) }); }); } },
                { EN::setPluginParameter, [] (VantorHostEngineXPC& e, VantorValueList& a, VantorReply& r)
                  { e.setPluginParameterAtIndex (a[0].asInteger(), a[1].asDouble(), [r] (VantorValue::Map m) { r.send ({ VantorValue (std::move (m)) }); }); } },
                { EN::findPluginParameterValue, [] (VantorHostEngineXPC& e, VantorValueList& a, VantorReply& r)
                  { e.findPluginParameterValueAtIndex (a[0].asInteger(), a[1].takeString(), [r] (VantorValue::Map m) { r.send ({ VantorValue (std::move (m)) }); }); } },
                { EN::subscribeToParameterChanges, [] (VantorHostEngineXPC& e, VantorValueList&, VantorReply& r) { e.subscribeToParameterChangesWithReply (empty (r)); } },
                { EN::fetchPluginPresets, [] (VantorHostEngineXPC& e, VantorValueList&, VantorReply& r)
                  { e.fetchPluginPresetsWithReply ([r] (VantorValue::Array p) { r.send ({ VantorValue (std::move (p)) }); }); } },
                { EN::loadPluginPreset, [] (VantorHostEngineXPC& e, VantorValueList& a, VantorReply& r) { e.loadPluginPresetWithName (a[0].takeString(), errorText (r)); } },
            };

            if (auto it = handlers.find (message.name); it != handlers.end())
                it->second (*engine, args, reply);
        }

    private:
        static VantorHostEngineXPC::Reply empty (const VantorReply& r)
        {
            return [r] { r.send ({}); };
        }

        static VantorHostEngineXPC::ErrorTextReply errorText (const VantorReply& r)
        {
            return [r] (std::optional<std::string> e) { r.send ({ VantorValue::fromOptional (std::move (e)) }); };
        }

        std::shared_ptr<VantorHostEngineXPC> engine;
    };

    //==============================================================================
    class ClientExport final : public VantorExportedObject
    {
    public:
        explicit ClientExport (std::shared_ptr<VantorHostClientXPC> c) : client (std::move (c)) {}

        void receive (const VantorInterface::Message& message, VantorValueList a, VantorReply) override
        {
            auto optionalString = [] (VantorValue& v) -> std::optional<std::string>
            {
                if (v.is (K::nil))
                    return std::nullopt;
                return v.takeString();
            };

            const auto& name = message.name;
            if (name == CN::engineBooted)
                client->engineBooted();
            else if (name == CN::loadCompleted)
                client->loadCompletedWithName (optionalString (a[0]), a[1].asDouble(), a[2].asDouble(), a[3].asBool(),
                                               a[4].asDouble(), a[5].asDouble(), a[6].asDouble(), a[7].asDouble(),
                                               optionalString (a[8]));
            else if (name == CN::editorSizeChanged)
                client->editorSizeChangedWithWidth (a[0].asDouble(), a[1].asDouble());
            else if (name == CN::deviceListChanged)
                client->deviceListChanged();
            else if (name == CN::pluginParameterChanged)
                client->pluginParameterChangedAtIndex (a[0].asInteger(), a[1].asDouble());
        }

    private:
        std::shared_ptr<VantorHostClientXPC> client;
    };

    //==============================================================================
    class EngineProxy final : public VantorHostEngineXPC
    {
    public:
        EngineProxy (std::shared_ptr<VantorConnection> c, VantorConnection::ErrorHandler e, std::shared_ptr<std::atomic<bool>> lossReported)
            : connection (std::move (c)), onError (std::move (e))
        {
            if (lossReported == nullptr)
                lossReported = std::make_shared<std::atomic<bool>> (false);

            // A host streams many pushes a second: after the connection is lost, each would
            // otherwise report the same loss again.
            onPushError = [onError = onError, lossReported] (const VantorConnectionError& e)
            {
                const bool loss = e.code == VantorConnectionError::Code::notConnected || e.code == VantorConnectionError::Code::connectionLost;

                if (onError && ! (loss && lossReported->exchange (true)))
                    onError (e);
            };
        }

        void bootWithReply (Reply r) override { send (EN::boot, {}, empty (std::move (r))); }
        void loadPluginWithPath (std::string path, Reply r) override { send (EN::loadPlugin, { VantorValue (std::move (path)) }, empty (std::move (r))); }
        void unloadPluginWithReply (Reply r) override { send (EN::unloadPlugin, {}, empty (std::move (r))); }
        void selectInputDevice (std::string n, ErrorTextReply r) override { send (EN::selectInputDevice, { VantorValue (std::move (n)) }, errorText (std::move (r))); }
        void selectOutputDevice (std::string n, ErrorTextReply r) override { send (EN::selectOutputDevice, { VantorValue (std::move (n)) }, errorText (std::move (r))); }
        void selectInputPair (std::int64_t i, Reply r) override { send (EN::selectInputPair, { VantorValue (i) }, empty (std::move (r))); }
        void selectOutputPair (std::int64_t i, Reply r) override { send (EN::selectOutputPair, { VantorValue (i) }, empty (std::move (r))); }
        void setMasterGain (float g, Reply r) override { send (EN::setMasterGain, { VantorValue (g) }, empty (std::move (r))); }
        void setMuted (bool m, Reply r) override { send (EN::setMuted, { VantorValue (m) }, empty (std::move (r))); }
        void setInputMonitoring (bool m, Reply r) override { send (EN::setInputMonitoring, { VantorValue (m) }, empty (std::move (r))); }

        void pushAudioInput (VantorValue::Bytes frames, double sampleRate) override
        {
            VantorValueList args;
            args.reserve (2);
            args.emplace_back (std::move (frames));
            args.emplace_back (sampleRate);
            connection->sendOneWay (EN::pushAudioInput, std::move (args), onPushError);
        }

        void setMidiInputDevices (std::vector<std::string> names, Reply r) override
        {
            send (EN::setMidiInputDevices, { VantorValue::fromStrings (names) }, empty (std::move (r)));
        }

        void resizeEditorWithWidth (double w, double h, Reply r) override { send (EN::resizeEditor, { VantorValue (w), VantorValue (h) }, empty (std::move (r))); }

        void fetchDeviceInventoryWithReply (InventoryReply r) override
        {
            send (EN::fetchDeviceInventory, {}, [r = std::move (r)] (VantorValueList a) { if (r) r (a[0].takeMap()); });
        }

        void fetchEngineStatsWithReply (InventoryReply r) override
        {
            send (EN::fetchEngineStats, {}, [r = std::move (r)] (VantorValueList a) { if (r) r (a[0].takeMap()); });
        }

        void fetchParametersWithReply (ParametersReply r) override
        {
            send (EN::fetchParameters, {}, [r = std::move (r)] (VantorValueList a) { if (r) r (a[0].takeArray()); });
        }

        void capturePluginStateWithReply (StateReply r) override
        {
            send (EN::capturePluginState, {}, [r = std::move (r)] (VantorValueList a)
            {
                if (r)
                    r (a[0].is (K::nil) ? std::nullopt : std::optional<VantorValue::Bytes> (a[0].takeBytes()));
            });
        }

        void applyPluginState (VantorValue::Bytes state, AppliedReply r) override
        {
            send (EN::applyPluginState, { VantorValue (std::move (state)) }, [r = std::move (r)] (VantorValueList a) { if (r) r (a[0].asBool()); });
        }

        void setPluginParameterAtIndex (std::int64_t index, double value, ParameterSetReply r) override
        {
            send (EN::setPluginParameter, { VantorValue (index), VantorValue (value) }, [r = std::move (r)] (VantorValueList a) { if (r) r (a[0].takeMap()); });
        }

        void findPluginParameterValueAtIndex (std::int64_t index, std::string text, ParameterSetReply r) override
        {
            send (EN::findPluginParameterValue, { VantorValue (index), VantorValue (std::move (text)) }, [r = std::move (r)] (VantorValueList a) { if (r) r (a[0].takeMap()); });
        }

        void subscribeToParameterChangesWithReply (Reply r) override { send (EN::subscribeToParameterChanges, {}, empty (std::move (r))); }

        void fetchPluginPresetsWithReply (ParametersReply r) override
        {
            send (EN::fetchPluginPresets, {}, [r = std::move (r)] (VantorValueList a) { if (r) r (a[0].takeArray()); });
        }

        void loadPluginPresetWithName (std::string name, ErrorTextReply r) override
        {
            send (EN::loadPluginPreset, { VantorValue (std::move (name)) }, errorText (std::move (r)));
        }

    private:
        void send (const char* name, VantorValueList args, VantorConnection::ReplyHandler onReply)
        {
            connection->sendRequest (name, std::move (args), std::move (onReply), onError);
        }

        static VantorConnection::ReplyHandler empty (Reply r)
        {
            return [r = std::move (r)] (VantorValueList) { if (r) r(); };
        }

        static VantorConnection::ReplyHandler errorText (ErrorTextReply r)
        {
            return [r = std::move (r)] (VantorValueList a)
            {
                if (r)
                    r (a[0].is (K::nil) ? std::nullopt : std::optional<std::string> (a[0].takeString()));
            };
        }

        std::shared_ptr<VantorConnection> connection;
        VantorConnection::ErrorHandler onError, onPushError;
    };

    //==============================================================================
    class ClientProxy final : public VantorHostClientXPC
    {
    public:
        ClientProxy (std::shared_ptr<VantorConnection> c, VantorConnection::ErrorHandler e)
            : connection (std::move (c)), onError (std::move (e)) {}

        void engineBooted() override { connection->sendOneWay (CN::engineBooted, {}, onError); }

        void loadCompletedWithName (std::optional<std::string> name, double editorWidth, double editorHeight, bool resizable,
                                    double minWidth, double minHeight, double maxWidth, double maxHeight,
                                    std::optional<std::string> error) override
        {
            connection->sendOneWay (CN::loadCompleted,
                                    { VantorValue::fromOptional (std::move (name)), editorWidth, editorHeight, resizable,
                                      minWidth, minHeight, maxWidth, maxHeight, VantorValue::fromOptional (std::move (error)) },
                                    onError);
        }

        void editorSizeChangedWithWidth (double w, double h) override { connection->sendOneWay (CN::editorSizeChanged, { w, h }, onError); }
        void deviceListChanged() override { connection->sendOneWay (CN::deviceListChanged, {}, onError); }

        void pluginParameterChangedAtIndex (std::int64_t index, double value) override
        {
            connection->sendOneWay (CN::pluginParameterChanged, { VantorValue (index), VantorValue (value) }, onError);
        }

    private:
        std::shared_ptr<VantorConnection> connection;
        VantorConnection::ErrorHandler onError;
    };
}

namespace VantorHostProtocol
{
    VantorInterface engineInterface()
    {
        VantorInterface i ("VantorHostEngineXPC");
        const auto string = Arg::of (K::string);
        const auto errorText = Arg::nullable (K::string);

        i.addMessage (request (EN::boot, {}));
        i.addMessage (request (EN::loadPlugin, { string }));
        i.addMessage (request (EN::unloadPlugin, {}));
        i.addMessage (request (EN::selectInputDevice, { string }, { errorText }));
        i.addMessage (request (EN::selectOutputDevice, { string }, { errorText }));
        i.addMessage (request (EN::selectInputPair, { Arg::of (K::integer) }));
        i.addMessage (request (EN::selectOutputPair, { Arg::of (K::integer) }));
        i.addMessage (request (EN::setMasterGain, { Arg::of (K::float32) }));
        i.addMessage (request (EN::setMuted, { Arg::of (K::boolean) }));
        i.addMessage (request (EN::setInputMonitoring, { Arg::of (K::boolean) }));
        i.addMessage (oneWay (EN::pushAudioInput, { Arg::of (K::bytes), Arg::of (K::float64) }));
        i.addMessage (request (EN::setMidiInputDevices, { Arg::listOf (K::string) }));
        i.addMessage (request (EN::resizeEditor, { Arg::of (K::float64), Arg::of (K::float64) }));
        i.addMessage (request (EN::fetchDeviceInventory, {}, { Arg::collection (K::map) }));
        i.addMessage (request (EN::fetchParameters, {}, { Arg::collection (K::array) }));
        i.addMessage (request (EN::capturePluginState, {}, { Arg::nullable (K::bytes) }));
        i.addMessage (request (EN::applyPluginState, { Arg::of (K::bytes) }, { Arg::of (K::boolean) }));
        i.addMessage (request (EN::fetchEngineStats, {}, { Arg::collection (K::map) }));
        i.addMessage (request (EN::setPluginParameter, { Arg::of (K::integer), Arg::of (K::float64) }, { Arg::collection (K::map) }));
        i.addMessage (request (EN::findPluginParameterValue, { Arg::of (K::integer), string }, { Arg::collection (K::map) }));
        i.addMessage (request (EN::subscribeToParameterChanges, {}));
        i.addMessage (request (EN::fetchPluginPresets, {}, { Arg::collection (K::array) }));
        i.addMessage (request (EN::loadPluginPreset, { string }, { errorText }));
        return i;
    }

    VantorInterface clientInterface()
    {
        VantorInterface i ("VantorHostClientXPC");
        const auto d = Arg::of (K::float64);
        i.addMessage (oneWay (CN::engineBooted));
        i.addMessage (oneWay (CN::loadCompleted, { Arg::nullable (K::string), d, d, Arg::of (K::boolean), d, d, d, d, Arg::nullable (K::string) }));
        i.addMessage (oneWay (CN::editorSizeChanged, { d, d }));
        i.addMessage (oneWay (CN::deviceListChanged));
        i.addMessage (oneWay (CN::pluginParameterChanged, { Arg::of (K::integer), d }));
        return i;
    }

    std::shared_ptr<VantorExportedObject> exportEngine (std::shared_ptr<VantorHostEngineXPC> engine)
    {
        return std::make_shared<EngineExport> (std::move (engine));
    }

    std::shared_ptr<VantorExportedObject> exportClient (std::shared_ptr<VantorHostClientXPC> client)
    {
        return std::make_shared<ClientExport> (std::move (client));
    }

    std::shared_ptr<VantorHostEngineXPC> engineProxy (std::shared_ptr<VantorConnection> c, VantorConnection::ErrorHandler e,
                                                      std::shared_ptr<std::atomic<bool>> lossReported)
    {
        return std::make_shared<EngineProxy> (std::move (c), std::move (e), std::move (lossReported));
    }

    std::shared_ptr<VantorHostClientXPC> clientProxy (std::shared_ptr<VantorConnection> c, VantorConnection::ErrorHandler e)
    {
        return std::make_shared<ClientProxy> (std::move (c), std::move (e));
    }
}
