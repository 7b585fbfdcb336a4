// From a filled canvas to a cropped, palette-indexed sprite, with the chosen dither.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "render/canvas.h"
#include "shading/palette.h"

namespace Corvid {

// Ordered-dither thresholds, indexed [row][column].
extern const int32_t BAYER_8X8[8][8];
extern const uint16_t BLUE_NOISE_64X64[64][64];

// One sRGB byte after posterisation with stability; unchanged unless stability > 1.
uint8_t posterize_channel(uint8_t q, float stability);

// Byte offset of an ordered dither at projected pixel (tx, ty), in (-8, 8); 0 for other modes.
float ordered_dither_offset(uint8_t dither_mode, int32_t tx, int32_t ty);

// Crops canvas to its covered pixels and matches each to the palette; overwrites its colours.
Image quantize_image(Canvas& canvas, const Palette& palette, uint8_t dither_mode, float stability);

}  // namespace Corvid
