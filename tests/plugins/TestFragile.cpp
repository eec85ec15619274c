/*  Test plug-in that misbehaves on purpose, for the tests of surviving a crashed or hung
    plug-in. Stereo, no editor.

    Parameters: "Gain" (float 0..1, default 0.5; scales the input) and "Trouble" (choice "None",
    "Crash", "Hang", "Slow"). The state blob holds both. Trouble acts when a state sets it:
    "Crash" kills the process from the audio thread about a quarter of a second later (so a host
    can still read the state that carries it back), "Hang" never returns from the state call,
    "Slow" returns from it after two seconds, "Heavy" makes every block take about
    60 % of its time. Independently of the state, an input sample at or
    above 0.99 kills the process from the audio thread at once, like an overload would.
    The environment variable VANTOR_TEST_FRAGILE_ON_LOAD makes each new instance crash
    ("crash") or take three seconds ("slow") while it is made, as a broken plug-in's load does.
*/

#include "TestPlugin.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

namespace
{
    constexpr juce::uint32 stateMagic = 0x56544652; // "VTFR"
    enum Trouble { none, crash, hang, slow, heavy };

    [[noreturn]] void dieLikeACrash()
    {
        // The default action, not a sanitizer's report: the host sees a plain crash.
        std::signal (SIGSEGV, SIG_DFL);
        std::raise (SIGSEGV);
        std::abort();
    }

    class TestFragile : public vantor::testplugin::TestPlugin<>
    {
    public:
        TestFragile()
            : TestPlugin ("Vantor Test Fragile", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo())
        {
            addParameter (gain = new juce::AudioParameterFloat ({ "gain", 1 }, "Gain", 0.0f, 1.0f, 0.5f));
            addParameter (trouble = new juce::AudioParameterChoice ({ "trouble", 1 }, "Trouble",
                                                                     juce::StringArray { "None", "Crash", "Hang", "Slow", "Heavy" }, 0));

            if (const char* onLoad = std::getenv ("VANTOR_TEST_FRAGILE_ON_LOAD"))
            {
                if (std::string (onLoad) == "crash")
                    dieLikeACrash();
                if (std::string (onLoad) == "slow")
                    std::this_thread::sleep_for (std::chrono::seconds (3));
            }
        }

        // Unlike the other test plug-ins, it takes whatever layout a host asks for.
        bool isBusesLayoutSupported (const BusesLayout&) const override { return true; }

        void prepareToPlay (double rate, int) override { sampleRate = rate; }

        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
        {
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                if (buffer.getMagnitude (ch, 0, buffer.getNumSamples()) >= 0.99f)
                    dieLikeACrash();

            if (crashArmed.load())
            {
                samplesUntilCrash -= buffer.getNumSamples();
                if (samplesUntilCrash <= 0)
                    dieLikeACrash();
            }

            if (trouble->getIndex() == heavy)
            {
                const auto until = std::chrono::steady_clock::now()
                                 + std::chrono::duration<double> (0.6 * buffer.getNumSamples() / sampleRate);
                while (std::chrono::steady_clock::now() < until) {}
            }

            buffer.applyGain (gain->get());
        }

        void getStateInformation (juce::MemoryBlock& destData) override
        {
            writeTaggedState (destData, stateMagic, [this] (juce::MemoryOutputStream& out)
            {
                out.writeFloat (gain->get());
                out.writeInt (trouble->getIndex());
            });
        }

        void setStateInformation (const void* data, int size) override
        {
            readTaggedState (data, size, stateMagic, stateSize, [this] (juce::MemoryInputStream& in)
            {
                *gain = in.readFloat();
                const auto t = juce::jlimit (0, 4, in.readInt());
                *trouble = t;

                if (t == hang)
                    for (;;)
                        std::this_thread::sleep_for (std::chrono::seconds (1));

                if (t == slow)
                    std::this_thread::sleep_for (std::chrono::seconds (2));

                if (t == crash)
                {
                    samplesUntilCrash = (int) (sampleRate / 4);
                    crashArmed.store (true);
                }
            });
        }

    private:
        static constexpr int stateSize = 12; // magic, gain, trouble

        juce::AudioParameterFloat* gain = nullptr;
        juce::AudioParameterChoice* trouble = nullptr;
        double sampleRate = 48000.0;
        std::atomic<bool> crashArmed { false };
        int samplesUntilCrash = 0;
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TestFragile)
    };
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TestFragile();
}
