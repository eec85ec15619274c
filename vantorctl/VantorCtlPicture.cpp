#include "VantorCtlPicture.h"

#include <algorithm>
#include <unordered_map>

VantorCtlDrawnCheck vantorCtlCheckDrawn (const juce::Image& image, juce::Rectangle<int> area)
{
    VantorCtlDrawnCheck check;
    area = area.getIntersection (image.getBounds());

    if (area.isEmpty())
        return check;

    // Every other pixel, as the picture's other checks count them.
    std::unordered_map<juce::uint32, int> counts;
    juce::uint32 dominant = 0;
    int most = 0, all = 0;

    for (int y = area.getY(); y < area.getBottom(); y += 2)
        for (int x = area.getX(); x < area.getRight(); x += 2, ++all)
            if (const auto argb = image.getPixelAt (x, y).getARGB(); ++counts[argb] > most)
            {
                most = counts[argb];
                dominant = argb;
            }

    check.dominantShare = most / double (all);

    constexpr int grid = 8;
    int detailed = 0;

    for (int row = 0; row < grid; ++row)
        for (int column = 0; column < grid; ++column)
        {
            const auto x0 = area.getX() + area.getWidth() * column / grid, x1 = area.getX() + area.getWidth() * (column + 1) / grid;
            const auto y0 = area.getY() + area.getHeight() * row / grid, y1 = area.getY() + area.getHeight() * (row + 1) / grid;
            int other = 0, seen = 0;

            for (int y = y0; y < y1; y += 2)
                for (int x = x0; x < x1; x += 2, ++seen)
                    other += image.getPixelAt (x, y).getARGB() != dominant ? 1 : 0;

            // A stray pixel or two is no drawing: at least one in 200 of the cell.
            detailed += seen > 0 && other * 200 >= std::max (seen, 200) ? 1 : 0;
        }

    check.detailedCells = detailed / double (grid * grid);
    check.drawn = check.dominantShare <= 0.8 || check.detailedCells >= 0.9;
    return check;
}
