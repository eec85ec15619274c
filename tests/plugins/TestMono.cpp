/*  Test mono plug-in: one input channel, one output channel, passed through unchanged.
    No editor, no parameters, an empty state.
*/

#include "LiveInstances.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace
{
    class TestMono : public juce::AudioProcessor
    {
    public:
        TestMono()
            : juce::AudioProcessor (BusesProperties()
                                        .withInput ("Input", juce::AudioChannelSet::mono(), true)
                                        .withOutput ("Output", juce::AudioChannelSet::mono(), true))
        {
        }

        const juce::String getName() const override { return "Vantor Test Mono"; }

        bool isBusesLayoutSupported (const BusesLayout& layouts) const override
        {
            return layouts.getMainInputChannelSet() == juce::AudioChannelSet::mono()
                && layouts.getMainOutputChannelSet() == juce::AudioChannelSet::mono();
        }

        void prepareToPlay (double, int) override {}
        void releaseResources() override {}
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}

        double getTailLengthSeconds() const override { return 0.0; }
        bool acceptsMidi() const override { return false; }
        bool producesMidi() const override { return false; }

        bool hasEditor() const override { return false; }
        juce::AudioProcessorEditor* createEditor() override { return nullptr; }

        int getNumPrograms() override { return 1; }
        int getCurrentProgram() override { return 0; }
        void setCurrentProgram (int) override {}
        const juce::String getProgramName (int) override { return "Default"; }
        void changeProgramName (int, const juce::String&) override {}

        void getStateInformation (juce::MemoryBlock& destData) override { destData.reset(); }
        void setStateInformation (const void*, int) override {}

    private:
        vantor::testplugin::LiveInstance live;
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TestMono)
    };
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TestMono();
}
