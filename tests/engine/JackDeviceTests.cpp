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

    // Asked for channels 1 and 3 only: those and no others are active, on their own ports.
    juce::BigInteger ins, outs;
    ins.setBit (1);
    outs.setBit (3);
    ASSERT_EQ (device->open (ins, outs, 0.0, 0), "");
    EXPECT_EQ (device->getActiveInputChannels(), ins);
    EXPECT_EQ (device->getActiveOutputChannels(), outs);
    EXPECT_EQ (device->getCurrentSampleRate(), 48000.0);
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), 256);
    EXPECT_EQ (device->getXRunCount(), 0);

    JackProbe probe (0, 0);
    ASSERT_TRUE (probe.isOpen());
    EXPECT_EQ (probe.portsOf ("vantor-host", false).size(), 4u);
    EXPECT_EQ (probe.portsOf ("vantor-host", true).size(), 6u);

    // The dummy backend's playback latency reaches the port patched to it.
    EXPECT_TRUE (waitUntil ([&] { return device->getOutputLatencyInSamples() > 0; }));
    device->close();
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
