// The engine's own JACK device type on private dummy servers: what it offers, the figures it
// reports, and a server that goes away under a running engine.
#include "EngineRig.h"
#include "VantorJackDeviceType.h"

using namespace vantor::test;

TEST (JackDeviceType, OffersTheServersClientsAsDevicesUnderJucesNames)
{
    ScopedJackServer server ({ 48000, 256, 4, 6 });
    ASSERT_TRUE (server.isRunning());
    VantorJackDeviceType type;
    type.scanForDevices();

    EXPECT_EQ (type.getTypeName(), "JACK");
    EXPECT_EQ (type.getDeviceNames (true), juce::StringArray ("system"));
    EXPECT_EQ (type.getDeviceNames (false), juce::StringArray ("system"));
    EXPECT_EQ (type.createDevice ("no such client", "nor this"), nullptr);

    std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("system", "system"));
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (type.getIndexOfDevice (device.get(), true), 0);
    EXPECT_EQ (device->getInputChannelNames().size(), 4);
    EXPECT_EQ (device->getOutputChannelNames().size(), 6);

    // Zero before it runs; once it runs, a loaded machine may miss a cycle at any time.
    EXPECT_EQ (device->getXRunCount(), 0);

    // Asked for channels 1 and 3 only: those and no others are active, on their own ports.
    juce::BigInteger ins, outs;
    ins.setBit (1);
    outs.setBit (3);
    ASSERT_EQ (device->open (ins, outs, 0.0, 0), "");
    EXPECT_EQ (device->getActiveInputChannels(), ins);
    EXPECT_EQ (device->getActiveOutputChannels(), outs);
    EXPECT_EQ (device->getCurrentSampleRate(), 48000.0);
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), 256);

    JackProbe probe (0, 0);
    ASSERT_TRUE (probe.isOpen());
    EXPECT_EQ (probe.portsOf ("vantor-host", false).size(), 4u);
    EXPECT_EQ (probe.portsOf ("vantor-host", true).size(), 6u);

    // The dummy backend's playback latency reaches the port patched to it.
    EXPECT_TRUE (waitUntil ([&] { return device->getOutputLatencyInSamples() > 0; }));
    device->close();
}

namespace
{
    /** Counts the registrations of one client name on the current server. JACK tells them in
        order, so once a sentinel client's own registration has arrived every earlier one has. */
    class RegistrationCount
    {
    public:
        explicit RegistrationCount (std::string watched) : name (std::move (watched))
        {
            jack_status_t status {};
            client = jack_client_open ("vantor-registrations", JackNoStartServer, &status);
            if (client != nullptr)
            {
                jack_set_client_registration_callback (client, registered, this);
                jack_activate (client);
            }
        }

        ~RegistrationCount()
        {
            if (client != nullptr)
                jack_client_close (client);
        }

        bool isOpen() const { return client != nullptr; }

        /** The count once every registration made before this call has been told. */
        int settled()
        {
            const int before = sentinels.load();
            jack_status_t status {};
            if (auto* sentinel = jack_client_open ("vantor-sentinel", JackNoStartServer, &status))
                jack_client_close (sentinel);
            EXPECT_TRUE (waitUntil ([&] { return sentinels.load() > before; })) << "the sentinel's registration never came";
            return count.load();
        }

    private:
        static void registered (const char* client, int isRegistration, void* self)
        {
            auto& r = *static_cast<RegistrationCount*> (self);
            if (isRegistration == 0)
                return;
            if (r.name == client)
                ++r.count;
            else if (std::string (client).rfind ("vantor-sentinel", 0) == 0)
                ++r.sentinels;
        }

        std::string name;
        jack_client_t* client = nullptr;
        std::atomic<int> count { 0 }, sentinels { 0 };
    };
}

TEST (JackDeviceType, ScansShareOneClientThatSeesNewClientsAndFollowsTheServer)
{
    // Every client of a process opened after the last one closed maps the server's whole port
    // table again: the device manager's two scans at start must not cost two clients.
    ScopedNoJackServer noJack;
    auto server = std::make_unique<ScopedJackServer>();
    ASSERT_TRUE (server->isRunning());
    VantorJackDeviceType type;

    {
        // Closed before its server goes: JACK's library cannot close a client of a server that
        // is gone once a client of another server has opened.
        RegistrationCount scanClients ("vantor-host-scan");
        ASSERT_TRUE (scanClients.isOpen());

        type.scanForDevices();
        type.scanForDevices();
        EXPECT_EQ (type.getDeviceNames (false), juce::StringArray ("system"));

        {
            JackProbe probe (0, 1);   // a client that takes audio: an output device
            ASSERT_TRUE (probe.isOpen());
            type.scanForDevices();
            EXPECT_TRUE (type.getDeviceNames (false).contains ("vantor-probe")) << "a kept client still sees new clients";
        }

        type.scanForDevices();
        EXPECT_FALSE (type.getDeviceNames (false).contains ("vantor-probe")) << "nor does it keep those that left";
        EXPECT_EQ (scanClients.settled(), 1) << "each scan opened a client of its own";
    }

    // The kept client goes with its server; the next server is scanned afresh.
    server.reset();
    type.scanForDevices();
    EXPECT_TRUE (type.getDeviceNames (false).isEmpty());

    server = std::make_unique<ScopedJackServer>();
    ASSERT_TRUE (server->isRunning());
    type.scanForDevices();
    EXPECT_EQ (type.getDeviceNames (false), juce::StringArray ("system"));
}

TEST (JackDeviceType, FindsNothingWithoutAServer)
{
    ScopedNoJackServer noJack;
    VantorJackDeviceType type;
    type.scanForDevices();
    EXPECT_TRUE (type.getDeviceNames (true).isEmpty());
    EXPECT_TRUE (type.getDeviceNames (false).isEmpty());
}

TEST (JackDeviceType, AServerThatGoesAwayIsReportedAndLeavesAWorkingEngine)
{
    // Once the private server is gone, JACK_DEFAULT_SERVER names none rather than the
    // session's shared one.
    ScopedNoJackServer noJack;
    auto server = std::make_unique<ScopedJackServer>();
    ASSERT_TRUE (server->isRunning());
    VantorMidiHub hub;
    auto engine = std::make_unique<VantorAudioGraph> (hub, VantorAudioGraph::InputAtBoot::enabled);
    ASSERT_NE (engine->getDeviceManager().getCurrentAudioDevice(), nullptr);
    engine->setOutputMuted (false);

    std::atomic<int> listChanges { 0 };
    engine->onDeviceListChanged = [&] { ++listChanges; };
    ASSERT_TRUE (waitUntil ([&] { return engine->isListeningToDeviceTypes(); }));
    ASSERT_TRUE (runQueuedMessages());
    listChanges = 0;
    server.reset();
    ASSERT_TRUE (waitUntil ([&] { return listChanges > 0; })) << "the server's end was not reported";

    // Whatever the device does now, the engine stays usable and goes away cleanly.
    engine->setMasterGain (0.5f);
    engine->reconfigureGraph();
    EXPECT_NE (engine->setOutputDevice ("system"), "") << "no server, no device";
    engine.reset();
}
