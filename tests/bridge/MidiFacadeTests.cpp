/*
 * Runs the MIDI facade against a fake MIDI system, checking its device list, device selection,
 * open filter, log and change notification. The fixture owns the fake system, and make() builds a
 * hub on a backend taken from it and hands that hub to the facade. Devices added before make() are
 * there when the hub is built; for those added later the tests wait until the facade reports them.
 */
#include "../midi/FakeMidiDevices.h"
#include "MessageLoop.h"
#include "VantorMidi.h"

#include <gtest/gtest.h>

#include <thread>

using vantor::test::waitUntil;

namespace
{
    using Names = std::vector<std::string>;

    class MidiFacadeTest : public ::testing::Test
    {
    protected:
        // Called by each test itself rather than from SetUp, so that a test can add devices before
        // the hub exists.
        void make()
        {
            midi = VantorMidi::initWithHub (std::make_unique<VantorMidiHub> (system->makeBackend(), 20));
        }

        std::shared_ptr<FakeMidiSystem> system = std::make_shared<FakeMidiSystem>();
        std::shared_ptr<VantorMidi> midi;
    };

    TEST_F (MidiFacadeTest, DeviceListStartsWithNoneThenTheHubsDevicesInOrder)
    {
        make();
        EXPECT_EQ (midi->inputDeviceNames(), Names { "None" });

        system->addDevice ("Keys", "k1");
        system->addDevice ("None", "n1");
        system->addDevice ("Pads", "p1");
        // Three devices and our own first entry make four names. Waiting for the full count keeps
        // the comparison below from seeing a list that is still growing.
        ASSERT_TRUE (waitUntil ([&] { return midi->inputDeviceNames().size() == 4; }));
        EXPECT_EQ (midi->inputDeviceNames(), (Names { "None", "Keys", "None", "Pads" }))
            << "a device called None appears twice: ours first, then the hub's";
    }

    TEST_F (MidiFacadeTest, SelectingNoneOrAbsentClearsAndAnUnknownNameIsRefused)
    {
        system->addDevice ("Keys", "k1");
        make();

        // The return value is an error text, so nullopt means the choice was accepted.
        EXPECT_EQ (midi->selectInputDevice (std::string ("Keys")), std::nullopt);
        EXPECT_EQ (midi->currentInputDeviceName(), std::optional<std::string> ("Keys"));

        EXPECT_EQ (midi->selectInputDevice (std::string ("Drums")), std::optional<std::string> ("MIDI device not found: Drums"));
        EXPECT_EQ (midi->currentInputDeviceName(), std::optional<std::string> ("Keys")) << "a refusal changes nothing";

        EXPECT_EQ (midi->selectInputDevice (std::nullopt), std::nullopt);
        EXPECT_EQ (midi->currentInputDeviceName(), std::nullopt) << "cleared is none, not an empty string";

        // Keys is chosen again first: the selection is empty by now, so choosing "None" alone
        // would prove nothing.
        EXPECT_EQ (midi->selectInputDevice (std::string ("Keys")), std::nullopt);
        EXPECT_EQ (midi->selectInputDevice (std::string ("None")), std::nullopt);
        EXPECT_EQ (midi->currentInputDeviceName(), std::nullopt);
    }

    TEST_F (MidiFacadeTest, OpenFilterOpensOnlyTheNamedInputs)
    {
        system->addDevice ("Keys", "k1");
        system->addDevice ("Pads", "p1");
        make();
        // The fake reports identifiers, while the filter takes names. With no filter set, both
        // inputs are open.
        EXPECT_EQ (system->startedInputs(), (Names { "k1", "p1" }));

        midi->setOpenFilter ({ "Pads" });
        EXPECT_EQ (system->startedInputs(), Names { "p1" });
    }

    TEST_F (MidiFacadeTest, LogEntriesAreMapsOfTimestampAndTextOldestFirst)
    {
        system->addDevice ("Keys", "k1");
        make();

        std::thread device ([&]
        {
            // The remainder keeps the note within MIDI's 0 to 127, so message 128 starts again at
            // note 0.
            for (int i = 0; i < 300; ++i)
                system->send ("k1", juce::MidiMessage::noteOn (1, i % 128, (juce::uint8) 100));
        });
        device.join();

        const auto entries = midi->logEntries();
        ASSERT_EQ (entries.size(), 256u) << "the newest 256 of 300";

        double lastTime = -1.0;

        for (size_t i = 0; i < entries.size(); ++i)
        {
            const auto& map = entries[i].asMap();
            ASSERT_EQ (map.size(), 2u);
            ASSERT_TRUE (map.at ("timestamp").is (VantorValue::Kind::float64));
            ASSERT_TRUE (map.at ("text").is (VantorValue::Kind::string));
            // Equal times pass, since messages sent this quickly can share one; only a step
            // backwards fails.
            EXPECT_GE (map.at ("timestamp").asDouble(), lastTime);
            lastTime = map.at ("timestamp").asDouble();
        }

        // Message 44 (0-based) is the oldest kept: note 44.
        EXPECT_NE (entries.front().asMap().at ("text").asString().find ("44"), std::string::npos)
            << entries.front().asMap().at ("text").asString();

        midi->clearLog();
        EXPECT_TRUE (midi->logEntries().empty());
    }

    TEST_F (MidiFacadeTest, DeviceListHandlerRunsOnTheMessageThreadAfterTheNewDeviceIsOpen)
    {
        make();
        int calls = 0;
        bool deviceWasOpen = false;
        bool onMessageThread = false;

        midi->setDeviceListChangedHandler ([&]
        {
            ++calls;
            // Read inside the handler, because a check after the wait could not tell whether the
            // device was opened before the call or after it.
            deviceWasOpen = system->startedInputs() == Names { "k1" };
            onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
        });

        system->addDevice ("Keys", "k1");
        ASSERT_TRUE (waitUntil ([&] { return calls > 0; }));
        // Running what is still queued gives a second notification its chance to arrive before the
        // count is compared with 1.
        ASSERT_TRUE (vantor::test::runQueuedMessages());
        EXPECT_EQ (calls, 1);
        EXPECT_TRUE (deviceWasOpen);
        EXPECT_TRUE (onMessageThread);

        // Gone facade: the hub's later notifications reach nothing.
        midi.reset();
    }
}
