// The Veldt palette and the conversions between linear RGB and sRGB bytes; the Palette record
// itself is in core/records.h, since every Context holds one.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace Corvid {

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
