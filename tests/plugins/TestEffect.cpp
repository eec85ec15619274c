/*  Test effect: stereo in, stereo out, output = gain x (input after mode) x (invert ? -1 : 1).

    Parameters, in this order: "Gain" (float 0..1, default 0.5), "Mode" (choice "Stereo",
    "Swap", "Mono sum"; default "Stereo"), "Invert" (bool, default off). The state blob is a
    fixed binary layout of the three values, so equal settings give equal bytes. The editor is
    resizable within 200 x 150 .. 800 x 600, starting at 400 x 300.
*/

#include "TestPlugin.h"

namespace
{
    constexpr juce::uint32 stateMagic = 0x56544546; // "VTEF"
    constexpr juce::uint32 stateVersion = 1;

    /** Besides its painting, the editor has a field that takes a gain typed in (Return sets
        it) and an Invert toggle, so that tests can check that keys and clicks reach it. */
    class TestEffectEditor : public juce::AudioProcessorEditor
    {
    public:
        explicit TestEffectEditor (juce::AudioProcessor& p) : juce::AudioProcessorEditor (p)
        {
            auto* gainParameter = p.getParameters()[0];
            auto* invertParameter = p.getParameters()[2];

            gainEntry.setName ("Gain entry");
            gainEntry.onReturnKey = [this, gainParameter]
            {
                gainParameter->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, gainEntry.getText().getFloatValue()));
            };
            addAndMakeVisible (gainEntry);

            invertButton.setButtonText ("Invert");
            invertButton.setToggleState (invertParameter->getValue() >= 0.5f, juce::dontSendNotification);
            invertButton.onClick = [this, invertParameter]
            {
                invertParameter->setValueNotifyingHost (invertButton.getToggleState() ? 1.0f : 0.0f);
            };
            addAndMakeVisible (invertButton);

            setResizable (true, true);
            setResizeLimits (200, 150, 800, 600);
            setSize (400, 300);
        }

        void paint (juce::Graphics& g) override
        {
            // A lighter frame: a drawn editor is then never one colour alone, as an
            // unpainted window is.
            g.fillAll (juce::Colour (0x5f, 0x8f, 0x8f));
            g.setColour (juce::Colours::darkslategrey);
            g.fillRect (getLocalBounds().reduced (24));
            g.setColour (juce::Colours::white);
            g.drawText ("Vantor Test Effect", getLocalBounds(), juce::Justification::centred);
        }

        void resized() override
        {
            gainEntry.setBounds (8, getHeight() - 32, 96, 24);
            invertButton.setBounds (112, getHeight() - 32, 80, 24);
        }

    private:
        juce::TextEditor gainEntry;
        juce::ToggleButton invertButton;
    };

    class TestEffect : public vantor::testplugin::TestPlugin<TestEffectEditor>
    {
    public:
        TestEffect()
            : TestPlugin ("Vantor Test Effect", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo())
        {
            addParameter (gain = new juce::AudioParameterFloat ({ "gain", 1 }, "Gain", 0.0f, 1.0f, 0.5f));
            addParameter (mode = new juce::AudioParameterChoice ({ "mode", 1 }, "Mode",
                                                                 juce::StringArray { "Stereo", "Swap", "Mono sum" }, 0));
            addParameter (invert = new juce::AudioParameterBool ({ "invert", 1 }, "Invert", false));
        }

        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
        {
            const auto n = buffer.getNumSamples();

            if (buffer.getNumChannels() < 2)
                return;

            auto* left = buffer.getWritePointer (0);
            auto* right = buffer.getWritePointer (1);
            const float g = gain->get() * (invert->get() ? -1.0f : 1.0f);
            const int m = mode->getIndex();

            for (int i = 0; i < n; ++i)
            {
                float l = left[i], r = right[i];

                if (m == 1)
                    std::swap (l, r);
                else if (m == 2)
                    l = r = 0.5f * (l + r);

                left[i] = g * l;
                right[i] = g * r;
            }
        }

        void getStateInformation (juce::MemoryBlock& destData) override
        {
            writeTaggedState (destData, stateMagic, [this] (juce::MemoryOutputStream& out)
            {
                out.writeInt ((int) stateVersion);
                out.writeFloat (gain->get());
                out.writeInt (mode->getIndex());
                out.writeBool (invert->get());
            });
        }

        void setStateInformation (const void* data, int sizeInBytes) override
        {
            readTaggedState (data, sizeInBytes, stateMagic, stateSize, [this] (juce::MemoryInputStream& in)
            {
                if ((juce::uint32) in.readInt() != stateVersion)
                    return;

                *gain = juce::jlimit (0.0f, 1.0f, in.readFloat());
                *mode = juce::jlimit (0, 2, in.readInt());
                *invert = in.readBool();
            });
        }

    private:
        static constexpr int stateSize = 17; // magic, version, gain, mode, invert

        juce::AudioParameterFloat* gain = nullptr;
        juce::AudioParameterChoice* mode = nullptr;
        juce::AudioParameterBool* invert = nullptr;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TestEffect)
    };
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TestEffect();
}
