// Default palette content, the sRGB transfer functions and the in-region palette search.
#include "shading/palette.h"

#include <cmath>
#include <limits>

namespace Corvid {

namespace {

float decode_channel(uint8_t byte) {
    float c = static_cast<float>(byte) / 255.0f;
    if (c <= 0.04045f) {
        return c / 12.92f;
    }
    return std::pow((c + 0.055f) / 1.055f, 2.4f);
}

float encode_channel(float x) {
    float v = x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 0.41666666f) - 0.055f;
    // Written so that NaN lands on 0: every comparison with it is false.
    v = v > 0.0f ? v : 0.0f;
    v = v < 1.0f ? v : 1.0f;
    return std::floor(v * 255.0f + 0.4999f);
}

// The decode depends only on the byte, so one table serves every channel and palette.
struct DecodeTable {
    float value[256];
    DecodeTable() {
        for (int i = 0; i < 256; ++i) {
            value[i] = decode_channel(static_cast<uint8_t>(i));
        }
    }
};

const DecodeTable& decode_table() {
    static const DecodeTable table;
    return table;
}

PaletteRegion make_region(std::initializer_list<std::pair<int, int>> ranges, uint8_t remap) {
    PaletteRegion region;
    for (auto [start, end] : ranges) {
        region.start[region.count] = static_cast<uint8_t>(start);
        region.end[region.count] = static_cast<uint8_t>(end);
        ++region.count;
    }
    region.use_remap_ramp = remap;
    return region;
}

float luminance(Vector3 c) { return 0.299f * c.x + 0.587f * c.y + 0.114f * c.z; }

}  // namespace

Palette palette_make_default() {
    Palette p;
    p.regions[0] = make_region({{10, 202}, {214, 227}, {240, 243}}, 0);
    p.regions[1] = make_region({{243, 255}}, 1);
    p.regions[2] = make_region({{202, 214}}, 1);
    p.regions[3] = make_region({{46, 58}}, 1);
    p.regions[4] = make_region({{10, 22}, {226, 227}, {240, 243}}, 0);
    p.regions[5] = make_region({{10, 11}, {106, 118}}, 0);
    p.regions[6] = make_region({{1, 2}}, 0);
    p.regions[7] = make_region({{0, 1}}, 0);
    for (int i = 0; i < 256; ++i) {
        p.colors[i] = VELDT_COLORS[i];
    }
    for (int i = 0; i < 12; ++i) {
        p.remap_ramp[i] = VELDT_COLORS[10 + i];
    }
    return p;
}

Vector3 srgb8_to_linear(Rgb8 c) {
    const DecodeTable& t = decode_table();
    return {t.value[c.r], t.value[c.g], t.value[c.b]};
}

Rgb8 linear_to_srgb8(Vector3 c) {
    return {static_cast<uint8_t>(encode_channel(c.x)), static_cast<uint8_t>(encode_channel(c.y)),
            static_cast<uint8_t>(encode_channel(c.z))};
}

PaletteMatch palette_match(const Palette& palette, uint8_t region, Vector3 wanted) {
    const PaletteRegion& r = palette.regions[region];
    const float* decode = decode_table().value;
    int best_index = r.start[0];
    float best_distance = std::numeric_limits<float>::infinity();
    for (int k = 0; k < r.count; ++k) {
        for (int j = r.start[k]; j < r.end[k]; ++j) {
            Rgb8 rgb = r.use_remap_ramp ? palette.remap_ramp[j - r.start[k]] : palette.colors[j];
            float dr = wanted.x - decode[rgb.r];
            float dg = wanted.y - decode[rgb.g];
            float db = wanted.z - decode[rgb.b];
            float distance = std::sqrt(dg * dg + dr * dr + db * db);
            if (distance < best_distance) {
                best_index = j;
                best_distance = distance;
            }
        }
    }
    PaletteMatch match;
    match.index = static_cast<uint8_t>(best_index);
    if (r.use_remap_ramp) {
        Vector3 reference = srgb8_to_linear(palette.remap_ramp[best_index - r.start[0]]);
        match.error = {luminance(wanted) - luminance(reference), 0.0f, 0.0f};
    } else {
        Vector3 c = srgb8_to_linear(palette.colors[best_index]);
        match.error = {wanted.x - c.x, wanted.y - c.y, wanted.z - c.z};
    }
    return match;
}

}  // namespace Corvid
