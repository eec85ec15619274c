// Which MIDI devices reach the plug-in: the test instrument sounds a 0.25 sine per held note,
// so a note from a device is either heard at the output or not.
#include "EngineRig.h"

using namespace vantor::test;

namespace
{
    juce::MidiMessage stamped (juce::MidiMessage m)
    {
        m.setTimeStamp (juce::Time::getMillisecondCounterHiRes() * 0.001);
        return m;
    }

    /** The engine with the test instrument loaded, input monitoring off, unmuted. */
    struct InstrumentRig : EngineRig
    {
        InstrumentRig()
        {
            if (! ready())
                return;

            bool done = false;
            engine->loadPlugin (VANTOR_TEST_SYNTH_VST3, [this, &done] (juce::AudioPluginInstance* p, const juce::String& e)
            {
                loaded = p != nullptr;
                error = e;
                done = true;
            });
            waitUntil ([&] { return done; }, 60000);
            engine->setInputMonitoring (false);
            engine->setOutputMuted (false);
            recordOutputs();
        }

        /** Holds a note from deviceName and tells whether the instrument sounded. */
        bool noteHeardFrom (const juce::String& deviceName)
        {
            hub.deliverMessage (deviceName, stamped (juce::MidiMessage::noteOn (1, 69, (juce::uint8) 100)));
            recordFor (0.15);
            const auto level = rms (recordFor (0.1)[0]);
            hub.deliverMessage (deviceName, stamped (juce::MidiMessage::noteOff (1, 69)));
            waitUntil ([&] { return rms (recordFor (0.05)[0]) < 1.0e-4f; });

            EXPECT_TRUE (level < 1.0e-4f || std::abs (level - 0.25f / std::sqrt (2.0f)) < 0.01f)
                << "a held note is either silent or one full-level sine, not " << level;
            return level > 0.1f;
        }

        bool loaded = false;
        juce::String error;
    };
}

TEST (EngineMidi, TheSelectionDecidesWhichDevicesReachThePlugin)
{
    InstrumentRig rig;
    ASSERT_TRUE (rig.ready());
    ASSERT_TRUE (rig.loaded) << rig.error;

    struct Case { juce::StringArray selection; const char* device; bool heard; };
    const Case cases[] = {
        { {},                        "Keys A", true },
        { {},                        "",       true },    // a source without a name counts too
        { { "Keys A" },              "Keys A", true },
        { { "Keys A" },              "Keys B", false },
        { { "Keys A" },              "keys a", false },   // names match exactly
        { { "Keys B", "Keys C" },    "Keys C", true },
        { { "Keys B", "Keys C" },    "Keys A", false },
        { {},                        "Keys B", true },    // an empty list accepts all again
    };

    for (const auto& c : cases)
    {
        rig.engine->setMidiInputDevices (c.selection);
        EXPECT_EQ (rig.engine->getMidiInputDevices(), c.selection);
        EXPECT_EQ (rig.noteHeardFrom (c.device), c.heard)
            << "device '" << c.device << "' with selection [" << c.selection.joinIntoString (", ") << "]";
    }
}

TEST (EngineMidi, TheHubNoLongerReachesAnEngineThatIsGone)
{
    struct Counter : VantorMidiHub::Listener
    {
        void midiHubMessageReceived (const juce::String&, const juce::MidiMessage&) override { ++received; }
        std::atomic<int> received { 0 };
    };

    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    EXPECT_EQ (rig.hub.getNumListeners(), 1) << "the engine listens to the hub while it lives";

    Counter bystander;
    rig.hub.addListener (&bystander);
    rig.engine.reset();
    // Stops here otherwise: the message below would reach the freed engine.
    ASSERT_EQ (rig.hub.getNumListeners(), 1) << "the engine left the hub in its destructor";

    // Only the listener that stayed hears a message now.
    rig.hub.deliverMessage ("Keys A", stamped (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100)));
    EXPECT_EQ (bystander.received, 1);
    EXPECT_EQ (rig.hub.getLog().size(), 1u);
    rig.hub.removeListener (&bystander);
}
