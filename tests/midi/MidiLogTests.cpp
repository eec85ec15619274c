/*
 * Checks the log a VantorMidiHub keeps of delivered messages: the text of each line, which
 * messages are left out, the limit of 256 entries, the timestamps, and reading while another
 * thread writes. Messages go straight into deliverMessage, and the fake system has no devices, so
 * a test's own calls are the only source of entries. Most tests send numbered pitch wheel
 * messages; as the number appears in the line, comparing texts() with numberedLines() shows
 * exactly which messages survived and in what order.
 */
#include "MidiTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
class MidiLogTest : public ::testing::Test
{
protected:
    MidiLogTest()  { hub.addListener (&listener); }
    // The listener is declared after the hub and so destroyed before it; this body runs ahead of
    // both and unregisters it in time.
    ~MidiLogTest() override { hub.removeListener (&listener); }

    // Delivers on the calling thread. The device name goes to the listeners but is not part of the
    // logged text.
    void deliver (const juce::MidiMessage& message) { hub.deliverMessage ("Keys", message); }

    // Message number i logs as a pitch wheel line carrying i.
    static juce::MidiMessage numbered (int i)      { return juce::MidiMessage::pitchWheel (1, i % 16384); }
    // Wraps like numbered(), because a pitch wheel value has 14 bits: 16383 is followed by 0, and
    // message 20000 logs as 3616.
    static juce::String numberedLine (int i)       { return "Pitch      Ch 1  " + juce::String (i % 16384); }

    // Both ends are included, as in numberedLines, so equal arguments describe the same messages.
    void deliverNumbered (int first, int last)
    {
        for (int i = first; i <= last; ++i)
            deliver (numbered (i));
    }

    std::vector<juce::String> texts() const
    {
        std::vector<juce::String> result;

        for (const auto& entry : hub.getLog())
            result.push_back (entry.text);

        return result;
    }

    static std::vector<juce::String> numberedLines (int first, int last)
    {
        std::vector<juce::String> result;

        for (int i = first; i <= last; ++i)
            result.push_back (numberedLine (i));

        return result;
    }

    std::shared_ptr<FakeMidiSystem> midi = std::make_shared<FakeMidiSystem>();
    VantorMidiHub hub { midi->makeBackend() };
    RecordingListener listener;
};

// The body is given without its frame; JUCE adds F0 in front and F7 behind, so an empty body gives
// F0 F7.
juce::MidiMessage sysEx (std::initializer_list<juce::uint8> body)
{
    // Never a null pointer, even for an empty body: JUCE copies from it unconditionally.
    std::vector<juce::uint8> bytes (body);
    bytes.reserve (1);
    return juce::MidiMessage::createSysExMessage (bytes.data(), static_cast<int> (bytes.size()));
}

TEST_F (MidiLogTest, EachKindOfMessageGivesItsLine)
{
    using M = juce::MidiMessage;

    struct Case
    {
        M message;
        const char* line;
    };

    // A note-on with velocity 0 is expected as a note-off. Controllers 74, 80 and 96 show a
    // relative turn: values below 64 count up from 0, those above count down from 128, so 125 is
    // 128 - 125 = 3 steps counter-clockwise. Controller 65 has a form of its own, with a direction
    // but no amount, and 97 shows none, which pins the upper edge at 96. "Other" lines are the raw
    // bytes in hex; song position 128 is sent low seven bits first, hence 00 01.
    const Case cases[] = {
        { M::noteOn (1, 60, (juce::uint8) 100),      "Note On    Ch 1  60 vel 100" },
        { M::noteOn (16, 127, (juce::uint8) 1),      "Note On    Ch 16  127 vel 1" },
        { M::noteOn (10, 36, (juce::uint8) 0),       "Note Off   Ch 10  36" },
        { M::noteOff (5, 61, (juce::uint8) 64),      "Note Off   Ch 5  61" },
        { M::controllerEvent (2, 74, 3),             "CC         Ch 2  74 / 3  (CW +3)" },
        { M::controllerEvent (2, 74, 125),           "CC         Ch 2  74 / 125  (CCW +3)" },
        { M::controllerEvent (1, 7, 100),            "CC         Ch 1  7 / 100" },
        { M::controllerEvent (1, 64, 64),            "CC         Ch 1  64 / 64" },
        { M::controllerEvent (1, 65, 64),            "CC         Ch 1  65 / 64  (CW)" },
        { M::controllerEvent (1, 65, 0),             "CC         Ch 1  65 / 0" },
        { M::controllerEvent (1, 80, 1),             "CC         Ch 1  80 / 1  (CW +1)" },
        { M::controllerEvent (1, 80, 63),            "CC         Ch 1  80 / 63  (CW +63)" },
        { M::controllerEvent (1, 80, 65),            "CC         Ch 1  80 / 65  (CCW +63)" },
        { M::controllerEvent (1, 96, 127),           "CC         Ch 1  96 / 127  (CCW +1)" },
        { M::controllerEvent (1, 97, 1),             "CC         Ch 1  97 / 1" },
        { M::controllerEvent (16, 0, 0),             "CC         Ch 16  0 / 0" },
        { M::controllerEvent (1, 127, 0),            "CC         Ch 1  127 / 0" },
        { M::pitchWheel (3, 8192),                   "Pitch      Ch 3  8192" },
        { M::pitchWheel (1, 0),                      "Pitch      Ch 1  0" },
        { M::pitchWheel (16, 16383),                 "Pitch      Ch 16  16383" },
        { M::programChange (16, 5),                  "Prg Chg    Ch 16  5" },
        { M::programChange (1, 0),                   "Prg Chg    Ch 1  0" },
        { sysEx ({ 0x7E, 0x7F, 0x06, 0x01 }),        "SysEx  F0 7E 7F 06 01 F7" },
        { sysEx ({}),                                "SysEx  F0 F7" },
        { M::channelPressureChange (1, 64),          "Other      D0 40" },
        { M::aftertouchChange (1, 60, 10),           "Other      A0 3C 0A" },
        { M::songPositionPointer (128),              "Other      F2 00 01" },
        { M (0xF3, 0x0A),                            "Other      F3 0A" },
        { M::quarterFrame (1, 5),                    "Other      F1 15" },
        { M (0xF6),                                  "Other      F6" },
        { M (0xFF),                                  "Other      FF" },
        { M (0xF9),                                  "Other      F9" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.line);
        // Starting from an empty log means the single entry found below must belong to this case.
        hub.clearLog();
        deliver (c.message);

        const auto log = hub.getLog();
        ASSERT_EQ (log.size(), 1u);
        EXPECT_EQ (log[0].text, juce::String (c.line));
    }
}

TEST_F (MidiLogTest, RealTimeMessagesAreNotLoggedButStillReachListeners)
{
    using M = juce::MidiMessage;
    const M skipped[] = { M::midiClock(), M (0xFE), M::midiStart(), M::midiContinue(), M::midiStop(),
                          M (0xB0, 200, 3) }; // a controller number no device can send

    // Numbered messages before and after enclose the skipped ones, so a gap or an extra entry in
    // between would show.
    deliver (numbered (1));

    for (const auto& message : skipped)
        deliver (message);

    deliver (numbered (2));

    // Slots 0 and 1: the skipped messages moved neither the index nor the count.
    EXPECT_EQ (texts(), numberedLines (1, 2));

    const auto received = listener.messages();
    // Six skipped messages and the two numbered ones: the listener hears all eight.
    ASSERT_EQ (received.size(), std::size (skipped) + 2);

    for (size_t i = 0; i < std::size (skipped); ++i)
    {
        // Index 0 holds the first numbered message, so skipped message i was received at i + 1.
        EXPECT_EQ (received[i + 1].deviceName, "Keys");
        EXPECT_EQ (received[i + 1].bytes[0], skipped[i].getRawData()[0]);
    }
}

TEST_F (MidiLogTest, RingKeepsTheNewest256OldestFirst)
{
    deliverNumbered (1, 300);
    // 300 messages are 44 more than fit, so 1 to 44 are gone and 45 is the oldest.
    EXPECT_EQ (texts(), numberedLines (45, 300));
}

TEST_F (MidiLogTest, Exactly256FillTheRingAndTheNextOverwritesTheOldest)
{
    deliverNumbered (1, 256);
    EXPECT_EQ (texts(), numberedLines (1, 256));

    // One message past the limit pushes out exactly one entry, number 1.
    deliver (numbered (257));
    EXPECT_EQ (texts(), numberedLines (2, 257));
}

TEST_F (MidiLogTest, ClearLogEmptiesItAndTheNextEntryStartsAtTheFirstSlot)
{
    EXPECT_TRUE (hub.getLog().empty());

    deliverNumbered (1, 10);
    hub.clearLog();
    EXPECT_TRUE (hub.getLog().empty());

    deliver (numbered (11));
    EXPECT_EQ (texts(), numberedLines (11, 11));

    // Also after the ring has wrapped.
    deliverNumbered (12, 400);
    // 390 messages have arrived since the last clear, well over 256. Anything left of the old
    // position or count would bring back old lines or put the new ones in the wrong order.
    hub.clearLog();
    deliverNumbered (401, 403);
    EXPECT_EQ (texts(), numberedLines (401, 403));
}

// The log must use the same clock as this test, divided by 1000. Taking it before and after the
// deliveries brackets the stamps without knowing their exact values.
TEST_F (MidiLogTest, TimestampIsTheHighResolutionCounterInSeconds)
{
    const auto before = juce::Time::getMillisecondCounterHiRes() / 1000.0;
    deliverNumbered (1, 3);
    const auto after = juce::Time::getMillisecondCounterHiRes() / 1000.0;

    const auto log = hub.getLog();
    ASSERT_EQ (log.size(), 3u);

    for (size_t i = 0; i < log.size(); ++i)
    {
        EXPECT_GE (log[i].timestamp, before);
        EXPECT_LE (log[i].timestamp, after);

        if (i > 0)
        {
            // Equal stamps are allowed, as two messages can fall on the same clock reading.
            EXPECT_GE (log[i].timestamp, log[i - 1].timestamp);
        }
    }
}

TEST_F (MidiLogTest, ReadingAndClearingWhileMessagesArriveGivesWholeConsecutiveSnapshots)
{
    constexpr int messageCount = 20000;
    std::atomic<bool> writerDone { false };

    std::thread device ([&]
    {
        for (int i = 1; i <= messageCount; ++i)
            deliver (numbered (i));

        writerDone = true;
    });

    int snapshots = 0;
    // Written by the reader thread alone and examined here only after the join, so it needs no
    // lock. Noting the first problem also ends the reader's loops.
    std::string firstProblem;

    std::thread reader ([&]
    {
        while (! writerDone && firstProblem.empty())
        {
            // Every 50th pass clears first, so clearing also competes with the writer. An empty
            // snapshot is valid and passes the checks below.
            if (++snapshots % 50 == 0)
                hub.clearLog();

            const auto log = hub.getLog();

            if (log.size() > 256)
                firstProblem = "more than 256 entries";

            for (size_t i = 0; i < log.size() && firstProblem.empty(); ++i)
            {
                const auto& text = log[i].text;
                const auto number = text.fromLastOccurrenceOf (" ", false, false);

                // A line caught half written would lose its prefix or the digits after its last
                // space.
                if (! text.startsWith ("Pitch      Ch 1  ") || number.isEmpty() || ! number.containsOnly ("0123456789"))
                {
                    firstProblem = "torn line: " + text.toStdString();
                }
                else if (i > 0)
                {
                    const auto previous = log[i - 1].text.fromLastOccurrenceOf (" ", false, false).getIntValue();

                    // Going through numberedLine applies the wrap, so 16383 followed by 0 counts
                    // as consecutive.
                    if (text != numberedLine (previous + 1))
                        firstProblem = "not consecutive: " + log[i - 1].text.toStdString() + " then " + text.toStdString();
                    else if (log[i].timestamp < log[i - 1].timestamp)
                        firstProblem = "timestamps out of order";
                }
            }
        }
    });

    // The writer sets its flag last, and that flag lets the reader finish, so both joins return.
    device.join();
    reader.join();

    EXPECT_EQ (firstProblem, "");
    EXPECT_GT (snapshots, 0);
    // Clearing the log must not cost the listener a message.
    EXPECT_EQ (listener.messages().size(), static_cast<size_t> (messageCount));

    const auto finalLog = texts();
    ASSERT_FALSE (finalLog.empty());
    EXPECT_EQ (finalLog.back(), numberedLine (messageCount));
}
} // namespace
