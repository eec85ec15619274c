/*  Test instrument: no audio input, stereo out, accepts MIDI. Each held note sounds a sine at
    the note's pitch with amplitude 0.25 times its Level on both channels (velocity is ignored,
    so levels are predictable); note-off or all-notes-off silences it. Two factory programs,
    "Full" (Level 1) and "Soft" (Level 0.25). Fixed-size editor of 300 x 200.
*/

#include "TestPlugin.h"

#include <array>

namespace
{
    // Peak of one note at Level 1. Held notes add up, so four of them can reach 4 x 0.25 = 1.0.
    constexpr float noteAmplitude = 0.25f;

    class TestSynthEditor : public juce::AudioProcessorEditor
    {
    public:
        explicit TestSynthEditor (juce::AudioProcessor& p) : juce::AudioProcessorEditor (p)
        {
            setResizable (false, false);
            setSize (300, 200);
        }

        void paint (juce::Graphics& g) override
        {
            g.fillAll (juce::Colours::darkblue);
        }
    };

    // The disabled input set passed to the base makes it leave out the input bus altogether, so
    // the buffer carries nothing to process and the synth writes from silence.
    class TestSynth : public vantor::testplugin::TestPlugin<TestSynthEditor>
    {
    public:
        TestSynth()
            : TestPlugin ("Vantor Test Synth", juce::AudioChannelSet::disabled(), juce::AudioChannelSet::stereo())
        {
            addParameter (level = new juce::AudioParameterFloat ({ "level", 1 }, "Level", 0.0f, 1.0f, 1.0f));
        }

        int getNumPrograms() override { return (int) programs.size(); }
        int getCurrentProgram() override { return program; }
        const juce::String getProgramName (int index) override
        {
            // An index outside 0..1 gives an empty name.
            return juce::isPositiveAndBelow (index, (int) programs.size()) ? programs[(size_t) index].first : juce::String();
        }
        void setCurrentProgram (int index) override
        {
            // An index out of range changes neither the program nor Level.
            if (! juce::isPositiveAndBelow (index, (int) programs.size()))
                return;
            program = index;
            // This call takes a normalised 0..1 value. Level's range is also 0..1, so the table's
            // 0.25 arrives as Level 0.25; with another range it would need converting first.
            level->setValueNotifyingHost (programs[(size_t) index].second);
        }

        void prepareToPlay (double newSampleRate, int) override
        {
            sampleRate = newSampleRate;
            // Every note starts again from phase 0, and one held before this call is silent until
            // its next note-on.
            phases.fill (0.0);
            held.fill (false);
        }

        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
        {
            // All of the block's MIDI is applied before any sample is rendered, and event
            // positions are not used: a note-on at sample 200 sounds from sample 0, and a note
            // switched on and off within one block is not heard.
            for (const auto metadata : midi)
            {
                const auto message = metadata.getMessage();

                // JUCE does not count a note-on with velocity 0 as a note-on; it falls to the
                // note-off branch.
                if (message.isNoteOn())
                    held[(size_t) message.getNoteNumber()] = true;
                else if (message.isNoteOff())
                    held[(size_t) message.getNoteNumber()] = false;
                else if (message.isAllNotesOff() || message.isAllSoundOff())
                    held.fill (false);
            }

            // Must come before the note loop, which adds each note to what is already there.
            buffer.clear();

            for (size_t note = 0; note < held.size(); ++note)
            {
                if (! held[note])
                    continue;

                // Radians per sample: note 69 is 440 Hz, so at 44100 Hz the step is about 0.0627.
                const double step = juce::MathConstants<double>::twoPi
                                  * juce::MidiMessage::getMidiNoteInHertz ((int) note) / sampleRate;

                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                {
                    auto* out = buffer.getWritePointer (ch);
                    // Each channel starts from the same stored phase, which keeps them identical;
                    // the stored value moves on once, after both.
                    double phase = phases[note];

                    for (int i = 0; i < buffer.getNumSamples(); ++i, phase += step)
                        out[i] += noteAmplitude * level->get() * (float) std::sin (phase);
                }

                // Carries the phase into the next block so the sine has no jump there, and wraps
                // it below 2 pi so that it doesn't lose precision as it grows.
                phases[note] = std::fmod (phases[note] + step * buffer.getNumSamples(),
                                          juce::MathConstants<double>::twoPi);
            }
        }

        bool acceptsMidi() const override { return true; }

        void getStateInformation (juce::MemoryBlock& destData) override
        {
            // A fixed tag without Level or the program; the inherited setStateInformation ignores
            // whatever it is given.
            destData.replaceAll ("VTSY", 4);
        }

    private:
        // Name and the Level it sets.
        const std::array<std::pair<const char*, float>, 2> programs { { { "Full", 1.0f }, { "Soft", 0.25f } } };
        // Owned by the processor once addParameter has taken it.
        juce::AudioParameterFloat* level = nullptr;
        int program = 0;
        double sampleRate = 44100.0;
        std::array<bool, 128> held {};
        std::array<double, 128> phases {};

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TestSynth)
    };
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TestSynth();
}
