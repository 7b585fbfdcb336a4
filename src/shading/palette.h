// The Veldt palette, its colour regions, and the conversions between linear RGB and sRGB bytes.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace Corvid {

struct Rgb8 {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
};

// Ranges [start[k], end[k]) for k < count; unused slots hold 0.
struct PaletteRegion {
    uint8_t count = 0;
    uint8_t start[4] = {};
    uint8_t end[4] = {};
    uint8_t use_remap_ramp = 0;  // 1: match against remap_ramp, diffuse a luminance error
};

struct Palette {
    PaletteRegion regions[8];
    Rgb8 colors[256];
    Rgb8 remap_ramp[16];
};

struct PaletteMatch {
    uint8_t index = 0;
    Vector3 error;  // linear RGB error to diffuse
};

// The 256 sRGB colours of the default palette, index by index.
extern const Rgb8 VELDT_COLORS[256];

Palette palette_make_default();
Vector3 srgb8_to_linear(Rgb8 c);
Rgb8 linear_to_srgb8(Vector3 c);
// Nearest index of region (0..7) to the linear colour wanted; ties go to the earlier candidate.
PaletteMatch palette_match(const Palette& palette, uint8_t region, Vector3 wanted);

}  // namespace Corvid
