// Crop, posterisation, ordered and error-diffusion dither, and the palette match of every pixel.
#include "shading/quantize.h"

#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace Corvid {

namespace {

// The classic Floyd-Steinberg shares, scaled to 30 % as float products so every build agrees.
constexpr float DIFFUSE_SCALE = 0.3f;
constexpr float SHARE_AHEAD = DIFFUSE_SCALE * (7.0f / 16.0f);
constexpr float SHARE_BEHIND_BELOW = DIFFUSE_SCALE * (3.0f / 16.0f);
constexpr float SHARE_BELOW = DIFFUSE_SCALE * (5.0f / 16.0f);
constexpr float SHARE_AHEAD_BELOW = DIFFUSE_SCALE * (1.0f / 16.0f);

// Written so that NaN lands on 0: every comparison with it is false.
float clamp_byte_range(float v) {
    v = v > 0.0f ? v : 0.0f;
    return v < 255.0f ? v : 255.0f;
}

// floor() as an integer; a NaN or out-of-range origin saturates instead of being undefined.
int32_t floor_to_int(float v) {
    constexpr float LIMIT = 2147483520.0f;  // largest float below 2^31
    float f = std::floor(v);
    if (!(f > -LIMIT)) {
        return f != f ? 0 : static_cast<int32_t>(-LIMIT);
    }
    return static_cast<int32_t>(f < LIMIT ? f : LIMIT);
}

uint8_t dither_channel(uint8_t q, float offset) {
    return static_cast<uint8_t>(std::lround(clamp_byte_range(static_cast<float>(q) + offset)));
}

struct Crop {
    uint32_t min_x = 0;
    uint32_t max_x = 0;
    uint32_t min_y = 0;
    uint32_t max_y = 0;
    bool any = false;  // without a covered pixel the crop is a placeholder, not canvas pixels
};

Crop covered_bounds(const Canvas& canvas) {
    Crop crop;
    for (uint32_t y = 0; y < canvas.height; ++y) {
        const Sample* row = canvas.pixels.data() + static_cast<size_t>(y) * canvas.width;
        for (uint32_t x = 0; x < canvas.width; ++x) {
            if (row[x].region == REGION_NONE) {
                continue;
            }
            if (!crop.any) {
                crop = {x, x, y, y, true};
            }
            crop.min_x = x < crop.min_x ? x : crop.min_x;
            crop.max_x = x > crop.max_x ? x : crop.max_x;
            crop.max_y = y;
        }
    }
    return crop;
}

// Adds error * share to the pixel at (x, y) if it lies on the canvas. Error from a no-bleed
// surface stays on no-bleed surfaces, so it never tints the neighbours it is drawn against.
void diffuse_to(Canvas& canvas, int64_t x, int64_t y, bool source_no_bleed, const Vector3& error,
                float share) {
    if (x < 0 || y < 0 || x >= canvas.width || y >= canvas.height) {
        return;
    }
    Sample& t = canvas.pixels[static_cast<size_t>(y) * canvas.width + static_cast<size_t>(x)];
    if (source_no_bleed && (t.flags & MATERIAL_NO_BLEED) == 0) {
        return;
    }
    t.color[0] += error.x * share;
    t.color[1] += error.y * share;
    t.color[2] += error.z * share;
}

// The palette match of the last colours met, keyed by region and sRGB bytes: every colour the
// quantizer matches is the linear value of such bytes, so a hit gives the very same match.
// Neighbouring pixels repeat colours often, and a match costs a search of the region.
class MatchCache {
public:
    explicit MatchCache(const Palette& palette) : palette_(palette) {}

    PaletteMatch match(uint8_t region, Rgb8 q, const Vector3& wanted) {
        const uint32_t key =
            (uint32_t{region} << 24) | (uint32_t{q.r} << 16) | (uint32_t{q.g} << 8) | q.b;
        Entry& e = entries_[(key * 2654435761u) >> (32 - BITS)];
        if (!e.filled || e.key != key) {
            e = {key, true, palette_match(palette_, region, wanted)};
        }
        return e.match;
    }

private:
    static constexpr int BITS = 10;
    struct Entry {
        uint32_t key = 0;
        bool filled = false;
        PaletteMatch match;
    };
    const Palette& palette_;
    Entry entries_[1 << BITS];
};

}  // namespace

uint8_t posterize_channel(uint8_t q, float stability) {
    if (!(stability > 1.0f)) {
        return q;
    }
    float snapped = std::round(static_cast<float>(q) / stability) * stability;
    return static_cast<uint8_t>(std::lround(clamp_byte_range(snapped)));
}

float ordered_dither_offset(uint8_t dither_mode, int32_t tx, int32_t ty) {
    // The low bits of the two's-complement value give the non-negative remainder, so the
    // pattern tiles the projected plane without a seam at zero.
    uint32_t ux = static_cast<uint32_t>(tx);
    uint32_t uy = static_cast<uint32_t>(ty);
    float tau;
    if (dither_mode == DITHER_BAYER) {
        tau = (static_cast<float>(BAYER_8X8[uy & 7u][ux & 7u]) + 0.5f) * 0.015625f;
    } else if (dither_mode == DITHER_BLUE_NOISE) {
        tau = (static_cast<float>(BLUE_NOISE_64X64[uy & 63u][ux & 63u]) + 0.5f) * 0.000244140625f;
    } else {
        return 0.0f;
    }
    return (tau - 0.5f) * 16.0f;
}

Image quantize_image(Canvas& canvas, const Palette& palette, uint8_t dither_mode, float stability) {
    assert(canvas.pixels.size() == static_cast<size_t>(canvas.width) * canvas.height);
    const Crop crop = covered_bounds(canvas);
    const int32_t x0 = floor_to_int(canvas.origin_x);
    const int32_t y0 = floor_to_int(canvas.origin_y);

    // Sprites hold their offsets in 16 bits. A sprite placed farther out would come back with
    // a wrapped, wrong offset, so it is refused instead.
    const int64_t x_offset = static_cast<int64_t>(x0) + crop.min_x;
    const int64_t y_offset = static_cast<int64_t>(y0) + crop.min_y;
    if (x_offset < INT16_MIN || x_offset > INT16_MAX || y_offset < INT16_MIN ||
        y_offset > INT16_MAX) {
        throw std::runtime_error(
            "Sprite offset out of range (" + std::to_string(x_offset) + ", " +
            std::to_string(y_offset) +
            "; limits -32768..32767). Check units_per_tile or scene placement.");
    }

    Image image;
    image.width = static_cast<uint16_t>(crop.max_x - crop.min_x + 1);
    image.height = static_cast<uint16_t>(crop.max_y - crop.min_y + 1);
    image.x_offset = static_cast<int16_t>(x_offset);
    image.y_offset = static_cast<int16_t>(y_offset);
    image.pixels.assign(static_cast<size_t>(image.width) * image.height, 0);

    const bool posterize = stability > 1.0f;
    const bool ordered = dither_mode == DITHER_BAYER || dither_mode == DITHER_BLUE_NOISE;
    const bool diffuse = dither_mode == DITHER_FLOYD_STEINBERG;
    MatchCache matches(palette);

    for (uint32_t y = crop.min_y; crop.any && y <= crop.max_y; ++y) {
        // Serpentine by canvas row parity, so the pattern does not depend on the crop.
        const int64_t dir = (y & 1u) ? -1 : 1;
        const int64_t first = dir > 0 ? crop.min_x : crop.max_x;
        const int64_t stop =
            dir > 0 ? static_cast<int64_t>(crop.max_x) + 1 : static_cast<int64_t>(crop.min_x) - 1;
        Sample* row = canvas.pixels.data() + static_cast<size_t>(y) * canvas.width;
        uint8_t* out = image.pixels.data() + static_cast<size_t>(y - crop.min_y) * image.width;
        const int32_t ty = static_cast<int32_t>(static_cast<int64_t>(y0) + y);
        for (int64_t x = first; x != stop; x += dir) {
            Sample& p = row[x];
            if (p.region == REGION_NONE) {
                continue;
            }
            Rgb8 q = linear_to_srgb8({p.color[0], p.color[1], p.color[2]});
            if (posterize) {
                q = {posterize_channel(q.r, stability), posterize_channel(q.g, stability),
                     posterize_channel(q.b, stability)};
            }
            Vector3 wanted = srgb8_to_linear(q);
            p.color[0] = wanted.x;
            p.color[1] = wanted.y;
            p.color[2] = wanted.z;
            Rgb8 matched = q;
            if (ordered) {
                const int32_t tx = static_cast<int32_t>(static_cast<int64_t>(x0) + x);
                float o = ordered_dither_offset(dither_mode, tx, ty);
                matched = {dither_channel(q.r, o), dither_channel(q.g, o), dither_channel(q.b, o)};
                wanted = srgb8_to_linear(matched);
            }
            PaletteMatch m = matches.match(static_cast<uint8_t>(p.region & 7u), matched, wanted);
            out[x - crop.min_x] = m.index;
            if (diffuse) {
                const bool no_bleed = (p.flags & MATERIAL_NO_BLEED) != 0;
                const int64_t below = static_cast<int64_t>(y) + 1;
                diffuse_to(canvas, x + dir, y, no_bleed, m.error, SHARE_AHEAD);
                diffuse_to(canvas, x - dir, below, no_bleed, m.error, SHARE_BEHIND_BELOW);
                diffuse_to(canvas, x, below, no_bleed, m.error, SHARE_BELOW);
                diffuse_to(canvas, x + dir, below, no_bleed, m.error, SHARE_AHEAD_BELOW);
            }
        }
    }
    return image;
}

}  // namespace Corvid
