#pragma once

#include "LiveInstances.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <type_traits>

/** What every test plug-in shares, so that each plug-in's file holds only what makes it
    itself: a name, one fixed main input and output layout, one program, no tail, no MIDI
    unless it says so, an editor of the given type (none with NoEditor), an empty state unless
    it has settings, and its count among the binary's live instances. */
namespace vantor::testplugin
{
    struct NoEditor {};

    template <typename Editor = NoEditor>
    class TestPlugin : public juce::AudioProcessor
    {
    public:
        /** A disabled input set gives the plug-in no input bus. */
        TestPlugin (const juce::String& pluginName, juce::AudioChannelSet input, juce::AudioChannelSet output)
            : juce::AudioProcessor (buses (input, output)), name (pluginName), inputSet (input), outputSet (output)
        {
        }

        const juce::String getName() const override { return name; }

        /** Only the layout the plug-in was made with. */
        bool isBusesLayoutSupported (const BusesLayout& layouts) const override
        {
            return layouts.getMainInputChannelSet() == inputSet
                && layouts.getMainOutputChannelSet() == outputSet;
        }

        void prepareToPlay (double, int) override {}
        void releaseResources() override {}

        double getTailLengthSeconds() const override { return 0.0; }
        bool acceptsMidi() const override { return false; }
        bool producesMidi() const override { return false; }

        bool hasEditor() const override { return ! std::is_same_v<Editor, NoEditor>; }

        juce::AudioProcessorEditor* createEditor() override
        {
            if constexpr (std::is_same_v<Editor, NoEditor>)
                return nullptr;
            else
                return new Editor (*this);
        }

        int getNumPrograms() override { return 1; }
        int getCurrentProgram() override { return 0; }
        void setCurrentProgram (int) override {}
        const juce::String getProgramName (int) override { return "Default"; }
        void changeProgramName (int, const juce::String&) override {}

        void getStateInformation (juce::MemoryBlock& destData) override { destData.reset(); }
        void setStateInformation (const void*, int) override {}

    protected:
        /** Replaces destData with magic followed by what writeFields writes. */
        template <typename WriteFields>
        static void writeTaggedState (juce::MemoryBlock& destData, juce::uint32 magic, WriteFields&& writeFields)
        {
            juce::MemoryOutputStream out (destData, false);
            out.writeInt ((int) magic);
            writeFields (out);
        }

        /** Hands readFields the stream after the magic when the blob holds at least minSize
            bytes and starts with magic; any other blob is ignored whole. */
        template <typename ReadFields>
        static void readTaggedState (const void* data, int sizeInBytes, juce::uint32 magic, int minSize,
                                     ReadFields&& readFields)
        {
            if (sizeInBytes < minSize)
                return;

            juce::MemoryInputStream in (data, (size_t) sizeInBytes, false);

            if ((juce::uint32) in.readInt() == magic)
                readFields (in);
        }

    private:
        static BusesProperties buses (juce::AudioChannelSet input, juce::AudioChannelSet output)
        {
            BusesProperties properties;

            if (! input.isDisabled())
                properties = properties.withInput ("Input", input, true);

            return properties.withOutput ("Output", output, true);
        }

        LiveInstance live;
        const juce::String name;
        const juce::AudioChannelSet inputSet, outputSet;
    };
}
