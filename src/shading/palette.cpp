// Default palette content, the sRGB transfer functions and the in-region palette search.
#include "shading/palette.h"

#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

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

constexpr size_t LANES = 4;

typedef float Float4 __attribute__((vector_size(16)));

Float4 load4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

typedef int32_t Int4 __attribute__((vector_size(16)));

bool any_lane(Int4 mask) {
    uint64_t half[2];
    std::memcpy(half, &mask, sizeof(half));
    return (half[0] | half[1]) != 0;
}

// One region's candidates in search order, decoded to linear RGB, as separate channel arrays
// padded with NaN to whole groups of LANES.
struct RegionCandidates {
    std::vector<float> r;
    std::vector<float> g;
    std::vector<float> b;
    std::vector<uint8_t> index;
};

// Decoded candidates of the palette content last searched on this thread. The content is the
// key, not the address, so a palette changed in place is never served stale colours.
struct MatchCache {
    bool built = false;
    Palette key;
    RegionCandidates regions[8];
};

static_assert(sizeof(Palette) == 8 * 10 + 256 * 3 + 16 * 3, "Palette has no padding to compare");

const MatchCache& match_cache_for(const Palette& palette) {
    thread_local MatchCache cache;
    if (cache.built && std::memcmp(&cache.key, &palette, sizeof(Palette)) == 0) {
        return cache;
    }
    const float* decode = decode_table().value;
    for (int region = 0; region < 8; ++region) {
        const PaletteRegion& r = palette.regions[region];
        RegionCandidates& c = cache.regions[region];
        c.r.clear();
        c.g.clear();
        c.b.clear();
        c.index.clear();
        for (int k = 0; k < r.count && k < 4; ++k) {
            for (int j = r.start[k]; j < r.end[k]; ++j) {
                assert(!r.use_remap_ramp || j - r.start[k] < 16);
                Rgb8 rgb =
                    r.use_remap_ramp ? palette.remap_ramp[j - r.start[k]] : palette.colors[j];
                c.r.push_back(decode[rgb.r]);
                c.g.push_back(decode[rgb.g]);
                c.b.push_back(decode[rgb.b]);
                c.index.push_back(static_cast<uint8_t>(j));
            }
        }
        while (c.r.size() % LANES != 0) {
            c.r.push_back(std::numeric_limits<float>::quiet_NaN());
            c.g.push_back(std::numeric_limits<float>::quiet_NaN());
            c.b.push_back(std::numeric_limits<float>::quiet_NaN());
            c.index.push_back(0);
        }
    }
    cache.key = palette;
    cache.built = true;
    return cache;
}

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
    // The first grey ramp is the reference of the three 12-index remappable ranges.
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
    const RegionCandidates& c = match_cache_for(palette).regions[region];
    const size_t padded = c.r.size();

    // Squared distances four candidates at a time, summed green, red, blue like the distance
    // itself: per lane the same float operations as one at a time, so the same bits. The root
    // is monotonic, so a candidate can only beat the best distance if its square is below the
    // best square; only then is the root taken, and the strict test on the root decides, in
    // search order, exactly as rooting every candidate would (ties included).
    const Float4 wr = {wanted.x, wanted.x, wanted.x, wanted.x};
    const Float4 wg = {wanted.y, wanted.y, wanted.y, wanted.y};
    const Float4 wb = {wanted.z, wanted.z, wanted.z, wanted.z};
    int best_index = r.start[0];
    float best_distance = INF;
    float best_squared = best_distance;
    Float4 best4 = {best_squared, best_squared, best_squared, best_squared};
    for (size_t i = 0; i < padded; i += LANES) {
        Float4 dg = wg - load4(c.g.data() + i);
        Float4 dr = wr - load4(c.r.data() + i);
        Float4 db = wb - load4(c.b.data() + i);
        Float4 s = dg * dg + dr * dr + db * db;
        if (!any_lane(s < best4)) {
            continue;  // NaN, from padding or from wanted, never passes
        }
        for (size_t lane = 0; lane < LANES; ++lane) {
            if (s[lane] < best_squared) {
                float distance = std::sqrt(s[lane]);
                if (distance < best_distance) {
                    best_distance = distance;
                    best_squared = s[lane];
                    best_index = c.index[i + lane];
                }
            }
        }
        best4 = Float4{best_squared, best_squared, best_squared, best_squared};
    }

    PaletteMatch match;
    match.index = static_cast<uint8_t>(best_index);
    if (r.use_remap_ramp) {
        Vector3 reference = srgb8_to_linear(palette.remap_ramp[best_index - r.start[0]]);
        match.error = {luminance(wanted) - luminance(reference), 0.0f, 0.0f};
    } else {
        Vector3 col = srgb8_to_linear(palette.colors[best_index]);
        match.error = {wanted.x - col.x, wanted.y - col.y, wanted.z - col.z};
    }
    return match;
}

}  // namespace Corvid
