#include "VantorGenericEditor.h"
#include "VantorMessageTick.h"

class VantorGenericEditor::Row : public juce::Component
{
public:
    Row (juce::AudioProcessorParameter& p, bool shaded) : parameter (p), shade (shaded)
    {
        label.setText (parameter.getName (64), juce::dontSendNotification);
        label.setJustificationType (juce::Justification::centredLeft);
        addAndMakeVisible (label);

        const auto values = parameter.getAllValueStrings();

        // Booleans are tested first, so one that also lists two value strings gets a toggle and
        // not a menu.
        if (parameter.isBoolean())
        {
            toggle = std::make_unique<juce::ToggleButton>();
            toggle->onClick = [this] { set (toggle->getToggleState() ? 1.0f : 0.0f); };
            addAndMakeVisible (*toggle);
        }
        else if (parameter.isDiscrete() && values.size() > 1 && values.size() <= 64)
        {
            menu = std::make_unique<juce::ComboBox>();
            // Item ids start at 1 because ComboBox reserves 0 for no selection.
            menu->addItemList (values, 1);
            menu->onChange = [this]
            {
                const auto n = menu->getNumItems();
                // Maps the index evenly onto 0 to 1: item 2 of 5 gives 2 / 4 = 0.5. The checks
                // keep out a division by zero and the index -1 of an empty selection.
                if (n > 1 && menu->getSelectedItemIndex() >= 0)
                    set ((float) menu->getSelectedItemIndex() / (float) (n - 1));
            };
            addAndMakeVisible (*menu);
        }
        else
        {
            slider = std::make_unique<juce::Slider> (juce::Slider::LinearHorizontal, juce::Slider::TextBoxRight);
            slider->setRange (0.0, 1.0);
            slider->setTextBoxStyle (juce::Slider::TextBoxRight, false, 120, 22);
            slider->textFromValueFunction = [this] (double v)
            {
                const auto text = parameter.getText ((float) v, 32);
                const auto unit = parameter.getLabel();
                return unit.isEmpty() ? text : text + " " + unit;
            };
            slider->valueFromTextFunction = [this] (const juce::String& text) { return (double) parameter.getValueForText (text); };
            // A whole drag is one gesture, so value changes during it must not open their own;
            // outside a drag, set() wraps the single change.
            slider->onDragStart = [this] { parameter.beginChangeGesture(); dragging = true; };
            slider->onDragEnd = [this] { parameter.endChangeGesture(); dragging = false; };
            slider->onValueChange = [this]
            {
                if (dragging)
                    parameter.setValueNotifyingHost ((float) slider->getValue());
                else
                    set ((float) slider->getValue());
            };
            addAndMakeVisible (*slider);
        }

        refresh();
    }

    /** Shows the parameter's value as it stands now. */
    void refresh()
    {
        const auto v = parameter.getValue();

        if (v == shown)
            return;

        shown = v;

        if (toggle != nullptr)
            toggle->setToggleState (v >= 0.5f, juce::dontSendNotification);
        else if (menu != nullptr)
            menu->setSelectedItemIndex (juce::roundToInt (v * (float) (menu->getNumItems() - 1)), juce::dontSendNotification);
        else if (slider != nullptr && ! dragging)
        {
            slider->setValue (v, juce::dontSendNotification);
            slider->updateText(); // also when the value is the slider's own start
        }
    }

    void paint (juce::Graphics& g) override
    {
        const auto background = getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId);
        g.fillAll (shade ? background.brighter (0.08f) : background);
    }

    void resized() override
    {
        // A row 460 wide leaves 444 after the margins, and 286 for the control after the label and
        // gap.
        auto area = getLocalBounds().reduced (8, 4);
        label.setBounds (area.removeFromLeft (150));
        area.removeFromLeft (8);

        if (toggle != nullptr)
            toggle->setBounds (area.withWidth (28));
        else if (menu != nullptr)
            menu->setBounds (area.withWidth (220));
        else if (slider != nullptr)
            slider->setBounds (area);
    }

private:
    void set (float v)
    {
        parameter.beginChangeGesture();
        parameter.setValueNotifyingHost (v);
        parameter.endChangeGesture();
        // Reading the value back makes the next refresh() skip a change this row made itself.
        shown = parameter.getValue();
    }

    juce::AudioProcessorParameter& parameter;
    const bool shade;
    juce::Label label;
    std::unique_ptr<juce::ToggleButton> toggle;
    std::unique_ptr<juce::ComboBox> menu;
    std::unique_ptr<juce::Slider> slider;
    // Lies outside the 0 to 1 range of parameter values, so the constructor's refresh() fills the
    // control even at 0.
    float shown = -1.0f;
    bool dragging = false;
};

// Parameters change from the audio thread and the plug-in as well: the rows look at them
// ten times a second rather than listening on whatever thread a change comes from.
class VantorGenericEditor::Rows : public juce::Component
{
public:
    explicit Rows (juce::AudioProcessor& processor)
    {
        bool shaded = false;

        for (auto* parameter : processor.getParameters())
        {
            auto row = std::make_unique<Row> (*parameter, shaded);
            addAndMakeVisible (*row);
            rows.push_back (std::move (row));
            shaded = ! shaded;
        }

        setSize (width, juce::jmax (1, (int) rows.size()) * rowHeight);
        tick.startHz (10);
    }

    void resized() override
    {
        for (size_t i = 0; i < rows.size(); ++i)
            rows[i]->setBounds (0, (int) i * rowHeight, getWidth(), rowHeight);
    }

private:
    void refresh()
    {
        for (auto& row : rows)
            row->refresh();
    }

    std::vector<std::unique_ptr<Row>> rows;
    VantorMessageTick tick { [this] { refresh(); } };
};

VantorGenericEditor::VantorGenericEditor (juce::AudioProcessor& processor)
    : juce::AudioProcessorEditor (processor), rows (std::make_unique<Rows> (processor))
{
    setOpaque (true);
    // False leaves ownership with the rows member; the viewport must not delete them.
    viewport.setViewedComponent (rows.get(), false);
    viewport.setScrollBarsShown (true, false);
    addAndMakeVisible (viewport);
    // Comes last because it triggers resized(), which needs the rows and the viewport. Five
    // parameters give 32 + 180 = 212 high; twenty would give 752 and are capped at 480, so they
    // scroll.
    setSize (width + viewport.getScrollBarThickness(), juce::jmin (maxHeight, headerHeight + rows->getHeight()));
}

VantorGenericEditor::~VantorGenericEditor()
{
    viewport.setViewedComponent (nullptr, false);
}

void VantorGenericEditor::paint (juce::Graphics& g)
{
    const auto header = getLocalBounds().removeFromTop (headerHeight);
    g.fillAll (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));
    g.setColour (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId).darker (0.4f));
    g.fillRect (header);
    g.setColour (getLookAndFeel().findColour (juce::Label::textColourId));
    g.setFont (juce::Font (15.0f, juce::Font::bold));
    g.drawText (processor.getName() + " - parameters", header.reduced (10, 0), juce::Justification::centredLeft, true);
}

void VantorGenericEditor::resized()
{
    viewport.setBounds (getLocalBounds().withTrimmedTop (headerHeight));
    // The viewport is sized first, since the visible width depends on its bounds and scroll bar.
    // Only the width follows the window; the height stays that of all rows.
    rows->setSize (viewport.getMaximumVisibleWidth(), rows->getHeight());
}
