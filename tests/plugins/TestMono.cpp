/*  Test mono plug-in: one input channel, one output channel, passed through unchanged.
    No editor, no parameters, an empty state.
*/

#include "TestPlugin.h"

namespace
{
    class TestMono : public vantor::testplugin::TestPlugin<>
    {
    public:
        TestMono() : TestPlugin ("Vantor Test Mono", juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono()) {}

        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TestMono)
    };
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TestMono();
}
