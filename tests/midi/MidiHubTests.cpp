/*
 * Runs a VantorMidiHub against fake devices and checks which inputs it opens, keeps, closes and
 * reports. A test fills the fake system, builds the hub with makeHub, then changes the device list
 * or the filter and compares what the fake recorded with what it expects. Changes to the device
 * list are noticed by a periodic check, so tests wait on the listener's counter first; a filter
 * change has taken effect when setOpenFilter returns and is asserted at once. Messages go out from
 * a second thread that is joined before anything is read.
 */
#include "MidiTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace
{
using Ids = std::vector<std::string>;

// Channel 1 is stored as 0 in the low half of the status byte, so the raw bytes are 0x90, 60, 100.
const auto someNote = juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100);

class MidiHubTest : public ::testing::Test
{
protected:
    // Short, so that device-list changes are seen quickly; the check itself is the real one.
    static constexpr int checkIntervalMs = 20;

    // Devices added before this call are opened by the hub's constructor. The listener joins
    // afterwards, so its counter starts at 0 whatever happened during construction.
    void makeHub()
    {
        hub = std::make_unique<VantorMidiHub> (midi->makeBackend(), checkIntervalMs);
        hub->addListener (&listener);
    }

    // Runs after each test body. The hub may be null here, because a test can destroy it itself,
    // and the listener may already be removed, which the hub must accept.
    void TearDown() override
    {
        if (hub != nullptr)
            hub->removeListener (&listener);

        // Members are destroyed in reverse order, so the listener would otherwise go before the
        // hub. Resetting here ends the hub while everything it was given still exists.
        hub.reset();
    }

    // The count is the total since the test began, not an increment: a second change is awaited
    // with 2. False means it was not reached in time.
    bool waitForListChanges (int count)
    {
        return waitUntil ([&] { return listener.listChanges >= count; });
    }

    // Devices deliver on their own thread.
    int sendFromDeviceThread (const juce::String& identifier, const juce::MidiMessage& message)
    {
        int delivered = 0;
        std::thread device ([&] { delivered = midi->send (identifier, message); });
        // The join finishes every listener call made by this delivery and makes the plain int
        // readable without a lock.
        device.join();
        return delivered;
    }

    std::shared_ptr<FakeMidiSystem> midi = std::make_shared<FakeMidiSystem>();
    std::unique_ptr<VantorMidiHub> hub;
    RecordingListener listener;
};

TEST_F (MidiHubTest, EmptyFilterOpensAndStartsEveryAvailableInputAtConstruction)
{
    midi->addDevice ("Keys", "k1");
    midi->addDevice ("Pads", "p1");
    makeHub();

    EXPECT_EQ (midi->startedInputs(), (Ids { "k1", "p1" }));
    EXPECT_EQ (listener.listChanges, 0);

    EXPECT_EQ (sendFromDeviceThread ("k1", someNote), 1);
    EXPECT_EQ (sendFromDeviceThread ("p1", someNote), 1);
    EXPECT_EQ (listener.deviceNames(), (Ids { "Keys", "Pads" }));
}

TEST_F (MidiHubTest, InputThatAppearsLaterIsOpenedBeforeListenersHearOfTheChange)
{
    midi->addDevice ("Keys", "k1");
    makeHub();

    Ids openAtNotification;
    // The snapshot is taken inside the notification. Reading startedInputs after the wait would
    // not show whether the input was opened before or after listeners were told.
    listener.onDeviceListChanged = [&] { openAtNotification = midi->startedInputs(); };
    midi->addDevice ("Pads", "p1");

    ASSERT_TRUE (waitForListChanges (1));
    EXPECT_EQ (openAtNotification, (Ids { "k1", "p1" }));
    EXPECT_EQ (sendFromDeviceThread ("p1", someNote), 1);
    EXPECT_EQ (listener.deviceNames(), (Ids { "Pads" }));
}

TEST_F (MidiHubTest, DeviceListCheckReportsOnlyRealChangesOfIdentifierOrName)
{
    midi->addDevice ("Keys", "k1");
    makeHub();

    // Many check intervals without a change, then an equal list set anew.
    waitUntil ([] { return false; }, 300);
    midi->setDevices ({ juce::MidiDeviceInfo ("Keys", "k1") });
    // 200 ms is ten intervals of 20 ms, enough for the check to compare the equal list several
    // times.
    waitUntil ([] { return false; }, 200);
    EXPECT_EQ (listener.listChanges, 0);

    midi->setDevices ({ juce::MidiDeviceInfo ("Keys Renamed", "k1") });
    ASSERT_TRUE (waitForListChanges (1));

    // The name stays and only the identifier differs, the reverse of the step before; each alone
    // counts as a change.
    midi->setDevices ({ juce::MidiDeviceInfo ("Keys Renamed", "k2") });
    ASSERT_TRUE (waitForListChanges (2));

    // A change must be reported once, not again at every later check.
    waitUntil ([] { return false; }, 200);
    EXPECT_EQ (listener.listChanges, 2);
}

TEST_F (MidiHubTest, FilterOpensOnlyNamedInputsAndAnAbsentNameOpensWhenItAppears)
{
    midi->addDevice ("Keys", "k1");
    midi->addDevice ("Pads", "p1");
    midi->addDevice ("Drums", "d1");
    makeHub();
    ASSERT_EQ (midi->startedInputs(), (Ids { "k1", "p1", "d1" }));

    hub->setOpenFilter ({ "Pads", "Synth" });
    EXPECT_EQ (midi->startedInputs(), (Ids { "p1" }));
    EXPECT_EQ (midi->openCount ("p1"), 1); // kept open, not reopened

    midi->addDevice ("Synth", "s1");
    ASSERT_TRUE (waitForListChanges (1));
    EXPECT_EQ (midi->startedInputs(), (Ids { "p1", "s1" }));

    hub->setOpenFilter ({});
    // The order is that of opening, not of the device list: p1 and s1 stayed open, and k1 and d1
    // were reopened behind them.
    EXPECT_EQ (midi->startedInputs(), (Ids { "p1", "s1", "k1", "d1" }));
}

TEST_F (MidiHubTest, InputWhoseDeviceDisappearsIsClosedEvenWhenNamedInFilter)
{
    midi->addDevice ("Keys", "k1");
    midi->addDevice ("Pads", "p1");
    makeHub();
    hub->setOpenFilter ({ "Keys", "Pads" });
    ASSERT_EQ (midi->startedInputs(), (Ids { "k1", "p1" }));

    midi->removeDevice ("k1");
    ASSERT_TRUE (waitForListChanges (1));
    EXPECT_EQ (midi->startedInputs(), (Ids { "p1" }));
    EXPECT_EQ (sendFromDeviceThread ("k1", someNote), 0);

    midi->removeDevice ("p1");
    ASSERT_TRUE (waitForListChanges (2));
    EXPECT_TRUE (midi->startedInputs().empty());
}

TEST_F (MidiHubTest, DevicesWithTheSameNameAreTrackedByIdentifier)
{
    midi->addDevice ("Keys", "k1");
    midi->addDevice ("Keys", "k2");
    midi->addDevice ("Pads", "p1");
    makeHub();

    // One name in the filter matches both devices that carry it.
    hub->setOpenFilter ({ "Keys" });
    EXPECT_EQ (midi->startedInputs(), (Ids { "k1", "k2" }));

    EXPECT_EQ (sendFromDeviceThread ("k1", someNote), 1);
    EXPECT_EQ (sendFromDeviceThread ("k2", someNote), 1);
    EXPECT_EQ (listener.deviceNames(), (Ids { "Keys", "Keys" }));

    // Same name, but only the identifier that went away is closed.
    midi->removeDevice ("k1");
    ASSERT_TRUE (waitForListChanges (1));
    EXPECT_EQ (midi->startedInputs(), (Ids { "k2" }));
    // A count of 1 shows that k2 stayed open throughout, rather than being closed and reopened
    // when k1 left.
    EXPECT_EQ (midi->openCount ("k2"), 1);
}

TEST_F (MidiHubTest, EqualFilterDoesNothingWhileTheSameNamesReorderedResynchronise)
{
    midi->addDevice ("Keys", "k1");
    midi->addDevice ("Pads", "p1");
    midi->setOpenFails ("p1", true);
    // Construction makes the first attempt at p1, which fails, so the counts below go on from 1.
    makeHub();
    ASSERT_EQ (midi->startedInputs(), (Ids { "k1" }));

    hub->setOpenFilter ({ "Keys", "Pads" });
    EXPECT_EQ (midi->openCount ("p1"), 2); // a failed device is tried again at each resync
    EXPECT_EQ (midi->startedInputs(), (Ids { "k1" }));

    midi->setOpenFails ("p1", false);
    // Now p1 could be opened, but the filter equals the current one, so no attempt is made and the
    // count stays at 2.
    hub->setOpenFilter ({ "Keys", "Pads" });
    EXPECT_EQ (midi->openCount ("p1"), 2);
    EXPECT_EQ (midi->startedInputs(), (Ids { "k1" }));

    // The filter is compared with its order, so this one is different and brings the third attempt
    // at p1. k1 is still open and is not asked for again.
    hub->setOpenFilter ({ "Pads", "Keys" });
    EXPECT_EQ (midi->openCount ("p1"), 3);
    EXPECT_EQ (midi->openCount ("k1"), 1);
    EXPECT_EQ (midi->startedInputs(), (Ids { "k1", "p1" }));
}

TEST_F (MidiHubTest, ListenersAreCalledInRegistrationOrderAndRemovingOneRemovesAllItsEntries)
{
    // Each call appends the listener's letter, so the string spells out who was called and in what
    // order.
    struct TaggedListener : VantorMidiHub::Listener
    {
        TaggedListener (std::string& out, char t) : calls (out), tag (t) {}
        void midiHubMessageReceived (const juce::String&, const juce::MidiMessage&) override { calls += tag; }
        std::string& calls;
        char tag;
    };

    midi->addDevice ("Keys", "k1");
    makeHub();
    hub->removeListener (&listener);

    std::string calls; // written only by the one device thread while it delivers
    TaggedListener a (calls, 'a'), b (calls, 'b'), neverAdded (calls, 'x');
    hub->addListener (&a);
    hub->addListener (&b);
    // A second registration adds a second entry, which is why one message gives "aba".
    hub->addListener (&a);

    sendFromDeviceThread ("k1", someNote);
    EXPECT_EQ (calls, "aba");

    calls.clear();
    // One call drops both entries of a, and removing a listener that was never added leaves b in
    // place.
    hub->removeListener (&a);
    hub->removeListener (&neverAdded);
    sendFromDeviceThread ("k1", someNote);
    EXPECT_EQ (calls, "b");

    // The tagged listeners are locals and die before TearDown destroys the hub, so none may stay
    // registered.
    hub->removeListener (&b);
}

TEST_F (MidiHubTest, MessageFromNullSourceReachesListenersWithEmptyName)
{
    makeHub();
    hub->handleIncomingMidiMessage (nullptr, someNote);

    const auto received = listener.messages();
    ASSERT_EQ (received.size(), 1u);
    EXPECT_EQ (received[0].deviceName, "");
    EXPECT_EQ (received[0].bytes, (std::vector<juce::uint8> { 0x90, 60, 100 }));
}

TEST_F (MidiHubTest, DeviceNamesListEveryAvailableInputOpenOrNotInSystemOrder)
{
    makeHub();
    EXPECT_TRUE (hub->getDeviceNames().isEmpty());

    midi->addDevice ("Pads", "p1");
    midi->addDevice ("Keys", "k1");
    midi->addDevice ("Keys", "k2");
    // Only Pads passes the filter, yet all three names are expected, with the shared name listed
    // twice.
    hub->setOpenFilter ({ "Pads" });
    EXPECT_EQ (hub->getDeviceNames(), (juce::StringArray { "Pads", "Keys", "Keys" }));
}

TEST_F (MidiHubTest, SelectDeviceKeepsAnInformationalNameAndReportsUnknownNames)
{
    midi->addDevice ("Keys", "k1");
    midi->addDevice ("Pads", "p1");
    makeHub();
    hub->setOpenFilter ({ "Pads" });
    // Cleared after the filter has done its work, so the log holds only what the selections cause.
    // k1 is already closed, so removing it below adds no event.
    midi->clearEvents();

    struct Step
    {
        const char* removeIdentifierFirst;
        const char* name;
        const char* expectedError;
        const char* expectedCurrent;
    };

    // The rows share one hub and must stay in this order, since each starts from the name the last
    // one left. Keys is accepted in the fourth row only because it is still the current name; once
    // "None" has cleared that, the same request fails in the sixth. A failed selection leaves the
    // current name alone.
    const Step steps[] = {
        { nullptr, "Keys",  "",                            "Keys" }, // available, though not open
        { nullptr, "keys",  "MIDI device not found: keys", "Keys" }, // names are case-sensitive
        { nullptr, "Synth", "MIDI device not found: Synth", "Keys" },
        { "k1",    "Keys",  "",                            "Keys" }, // the current name again, device gone
        { nullptr, "None",  "",                            "" },
        { nullptr, "Keys",  "MIDI device not found: Keys", "" },
        { nullptr, "Pads",  "",                            "Pads" },
        { nullptr, "",      "",                            "" },
        { nullptr, "None",  "",                            "" },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (std::string ("selecting \"") + step.name + "\"");

        if (step.removeIdentifierFirst != nullptr)
            midi->removeDevice (step.removeIdentifierFirst);

        EXPECT_EQ (hub->selectDevice (step.name), juce::String (step.expectedError));
        EXPECT_EQ (hub->getCurrentDeviceName(), juce::String (step.expectedCurrent));
    }

    // Selection opens and closes nothing.
    EXPECT_TRUE (midi->events().empty());
    EXPECT_EQ (midi->startedInputs(), (Ids { "p1" }));
}

TEST_F (MidiHubTest, DestructionStopsEveryInputThenClosesThemLastFirstInOpeningOrder)
{
    midi->addDevice ("A", "a");
    midi->addDevice ("B", "b");
    midi->addDevice ("C", "c");
    makeHub();

    // The survivors keep their order and a new input goes last.
    midi->removeDevice ("b");
    midi->addDevice ("D", "d");
    ASSERT_TRUE (waitForListChanges (1));

    // Drops the events of opening a to d and closing b, so the comparison sees the destruction
    // alone.
    midi->clearEvents();
    // TearDown skips this step once the hub is null, so it is done here.
    hub->removeListener (&listener);
    hub.reset();

    EXPECT_EQ (midi->events(), (Ids { "stop a", "stop c", "stop d", "close d", "close c", "close a" }));
}

TEST (MidiHubJuceBackend, RealBackendWorksWithoutAnyMidiDevice)
{
    VantorMidiHub hub;

    // Without the ALSA sequencer node there can be no inputs to list. Where it exists the machine
    // may have real ones, so the names are left unchecked.
    if (! std::filesystem::exists ("/dev/snd/seq"))
    {
        EXPECT_TRUE (hub.getDeviceNames().isEmpty());
    }

    EXPECT_EQ (hub.selectDevice ("No Such Device"), juce::String ("MIDI device not found: No Such Device"));
    hub.setOpenFilter ({ "No Such Device" });

    // Let the device-list check run at least once.
    waitUntil ([] { return false; }, VantorMidiHub::defaultDeviceListCheckIntervalMs + 300);
}
} // namespace
