#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** A plain editor for a plug-in that has parameters and no editor of its own: its name on a
    header, then one row per parameter (a label and a slider, toggle or menu that shows the
    parameter's own value text), scrolling when there are many. Controls follow parameter
    changes from anywhere and change the parameter as gestures. Message thread. */
class VantorGenericEditor : public juce::AudioProcessorEditor
{
public:
    explicit VantorGenericEditor (juce::AudioProcessor&);
    ~VantorGenericEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    static constexpr int width = 460, headerHeight = 32, rowHeight = 36, maxHeight = 480;

private:
    class Row;
    class Rows;

    std::unique_ptr<Rows> rows;
    juce::Viewport viewport;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VantorGenericEditor)
};
