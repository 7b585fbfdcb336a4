// The per-sample record and the working frame that the row jobs fill and quantization reads.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.h"

namespace Corvid {

inline constexpr uint8_t REGION_NONE = 255;

struct Sample {
    float color[3] = {0.0f, 0.0f, 0.0f};  // linear RGB
    float depth = 0.0f;        // accepted surface along the primary ray, projected depth units
    float first_depth = 0.0f;  // first surface met, ghosts included
    uint16_t flags = 0;        // MATERIAL_* bits of the surface
    uint8_t region = REGION_NONE;
};

inline constexpr Sample EMPTY_SAMPLE = {{0.0f, 0.0f, 0.0f}, INF, 0.0f, 0, REGION_NONE};
inline constexpr Sample EMPTY_PIXEL = {{0.0f, 0.0f, 0.0f}, 0.0f, 0.0f, 0, REGION_NONE};

// Pixel (c, r) is centred on projected (origin_x + c, origin_y + r), stored at r * width + c.
struct Canvas {
    uint32_t width = 0;
    uint32_t height = 0;
    float origin_x = 0.0f;
    float origin_y = 0.0f;
    std::vector<Sample> pixels;
};

}  // namespace Corvid
