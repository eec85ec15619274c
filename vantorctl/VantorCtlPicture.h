#pragma once

#include <juce_graphics/juce_graphics.h>

/** Whether a captured plug-in editor looks drawn.

    An unpainted window is one colour throughout, and one painted in part leaves most of it
    bare. So an editor counts as drawn when no single colour covers more than 80 % of it, or,
    where one does (a spectrum display is mostly its dark background), when what else it shows
    is spread over nearly all of it: at least 90 % of the cells of an 8 x 8 grid hold some. */
struct VantorCtlDrawnCheck
{
    bool drawn = false;
    double dominantShare = 1.0;   // of the area, its most common colour
    double detailedCells = 0.0;   // share of the grid's cells with other colours in them
};

VantorCtlDrawnCheck vantorCtlCheckDrawn (const juce::Image& image, juce::Rectangle<int> area);
