#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace vantor::test
{
    /** The editor of a SizedProcessor: paints itself orange and records every size it takes. */
    class SizedEditor : public juce::AudioProcessorEditor
    {
    public:
        SizedEditor (juce::AudioProcessor& p, int w, int h) : juce::AudioProcessorEditor (p) { setSize (w, h); }

        void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::orange); }
        void resized() override { sizeRequests.push_back (getLocalBounds()); }

        std::vector<juce::Rectangle<int>> sizeRequests;
    };

    /** A processor of the test's own whose editor starts at a chosen size, for views made
        without loading a plug-in (resizability and limits can then be set case by case). */
    class SizedProcessor : public juce::AudioProcessor
    {
    public:
        explicit SizedProcessor (int w = 400, int h = 300) : width (w), height (h) {}

        const juce::String getName() const override { return "Sized"; }
        void prepareToPlay (double, int) override {}
        void releaseResources() override {}
        using juce::AudioProcessor::processBlock;
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
        double getTailLengthSeconds() const override { return 0; }
        bool acceptsMidi() const override { return false; }
        bool producesMidi() const override { return false; }
        bool hasEditor() const override { return true; }
        int getNumPrograms() override { return 1; }
        int getCurrentProgram() override { return 0; }
        void setCurrentProgram (int) override {}
        const juce::String getProgramName (int) override { return {}; }
        void changeProgramName (int, const juce::String&) override {}
        void getStateInformation (juce::MemoryBlock&) override {}
        void setStateInformation (const void*, int) override {}

        juce::AudioProcessorEditor* createEditor() override
        {
            ++editorsMade;
            return new SizedEditor (*this, width, height);
        }

        int width, height;
        int editorsMade = 0;
    };
}
