#pragma once

/** A width and a height in points. Editors work in whole pixels; sizes cross the bridge as
    doubles so that the protocol can carry them unchanged. */
struct VantorSize
{
    double width = 0.0;
    double height = 0.0;

    bool operator== (const VantorSize&) const = default;
};
