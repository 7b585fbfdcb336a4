// The anti-aliasing resolve: from a pixel's centre sample and its sixteen supersamples to the
// pixel's surface and colour.
#pragma once

#include <cstdint>

#include "render/canvas.h"

namespace Corvid {

inline constexpr int SUPERSAMPLES = 16;

// What the unshaded pixel-centre sample saw.
struct CentreSample {
    float first_depth = 0.0f;
    float depth = 0.0f;  // +inf on a miss
    uint8_t region = REGION_NONE;
    uint16_t flags = 0;
    bool masked = false;  // masked hit or visible mask
};

// Resolves one pixel from its centre and its 16 supersamples (index j + 4k for column j,
// row k); writes region and flags of pixel, and its colour when any sample contributes.
void resolve_pixel(const CentreSample& centre, const Sample* samples, Sample& pixel);

}  // namespace Corvid
