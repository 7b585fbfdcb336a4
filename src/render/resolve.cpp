// The anti-aliasing resolve: the surface a pixel shows, and its colour from the supersamples.
#include "render/resolve.h"

namespace Corvid {

namespace {

constexpr float SAMPLE_WEIGHT = 0.0625f;  // 1/16; sums of it stay exact
constexpr float DEPTH_WINDOW = 4.0f;      // projected depth units
constexpr int MIN_SOLID_SAMPLES = 4;      // coverage a background-AA surface needs to claim
constexpr uint16_t BACKGROUND_AA_BITS = MATERIAL_BACKGROUND_AA | MATERIAL_BACKGROUND_AA_DARK;

// The resolve tests bits of the low byte only: MATERIAL_IS_FLAT_SHADED and any higher bit a
// caller sets ride along in the pixel's flags untested.
static_assert(((BACKGROUND_AA_BITS | MATERIAL_IS_MASK | MATERIAL_IS_VISIBLE_MASK |
                MATERIAL_NO_BLEED) &
               ~0xFF) == 0);

bool has(uint16_t flags, uint16_t bit) { return (flags & bit) != 0; }

// Masks count as coverage even though they show nothing; visible masks never do.
bool is_solid(const Sample& s) {
    return (s.region != REGION_NONE || has(s.flags, MATERIAL_IS_MASK)) &&
           !has(s.flags, MATERIAL_IS_VISIBLE_MASK);
}

// Coverage-weighted colour: counted but uncovered samples pull the pixel towards black.
void resolve_background_aa(const Sample* samples, float depth, uint16_t flags, Sample& pixel) {
    float t = depth + DEPTH_WINDOW;
    bool no_bleed_pixel = has(flags, MATERIAL_NO_BLEED);
    float total = 0.0f;
    float covered = 0.0f;
    float sum[3] = {0.0f, 0.0f, 0.0f};
    for (int i = 0; i < SUPERSAMPLES; ++i) {
        const Sample& s = samples[i];
        if (has(s.flags, MATERIAL_NO_BLEED) && !no_bleed_pixel) {
            continue;
        }
        // Something in front within the window hides a surface that lies beyond it: such a
        // sample says nothing about this surface's coverage.
        if (s.first_depth <= t && s.depth > t) {
            continue;
        }
        total += SAMPLE_WEIGHT;
        if (s.depth <= t && is_solid(s)) {
            covered += SAMPLE_WEIGHT;
            for (int c = 0; c < 3; ++c) {
                sum[c] += s.color[c] * SAMPLE_WEIGHT;
            }
        }
    }
    if (!(total > 0.0f)) {
        return;
    }
    float inv_total = 1.0f / total;
    for (int c = 0; c < 3; ++c) {
        pixel.color[c] = sum[c] * inv_total;
    }
    if (has(flags, MATERIAL_BACKGROUND_AA_DARK)) {
        float darken = (covered / total) * 0.5f + 0.5f;
        for (int c = 0; c < 3; ++c) {
            pixel.color[c] = pixel.color[c] * darken;
        }
    }
}

// Plain average of every visible sample, whatever surface it shows.
void resolve_plain(const Sample* samples, uint16_t flags, Sample& pixel) {
    bool no_bleed_pixel = has(flags, MATERIAL_NO_BLEED);
    float weight = 0.0f;
    float sum[3] = {0.0f, 0.0f, 0.0f};
    for (int i = 0; i < SUPERSAMPLES; ++i) {
        const Sample& s = samples[i];
        if (s.region == REGION_NONE || (has(s.flags, MATERIAL_NO_BLEED) && !no_bleed_pixel)) {
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            sum[c] += s.color[c] * SAMPLE_WEIGHT;
        }
        weight += SAMPLE_WEIGHT;
    }
    if (!(weight > 0.0f)) {
        return;
    }
    float inv_weight = 1.0f / weight;
    for (int c = 0; c < 3; ++c) {
        pixel.color[c] = sum[c] * inv_weight;
    }
}

}  // namespace

void resolve_pixel(const CentreSample& centre, const Sample* samples, Sample& pixel) {
    int nearest = -1;
    float nearest_depth = INF;
    for (int i = 0; i < SUPERSAMPLES; ++i) {
        if (has(samples[i].flags, BACKGROUND_AA_BITS) && samples[i].depth < nearest_depth) {
            nearest = i;
            nearest_depth = samples[i].depth;
        }
    }

    uint8_t region = centre.region;
    uint16_t flags = centre.flags;
    float depth = centre.depth;
    // A background-AA surface may take a pixel whose centre shows nothing near it, but only
    // with enough solid samples close to its nearest one.
    if (nearest >= 0 && (centre.first_depth - DEPTH_WINDOW > nearest_depth || centre.masked)) {
        float limit = nearest_depth + DEPTH_WINDOW;
        int solid = 0;
        for (int i = 0; i < SUPERSAMPLES; ++i) {
            if (samples[i].depth <= limit && is_solid(samples[i])) {
                ++solid;
            }
        }
        if (solid >= MIN_SOLID_SAMPLES) {
            region = samples[nearest].region;
            flags = samples[nearest].flags;
            depth = nearest_depth;
        }
    }

    pixel.region = region;
    pixel.flags = flags;
    if (region == REGION_NONE) {
        return;
    }
    if (has(flags, BACKGROUND_AA_BITS)) {
        resolve_background_aa(samples, depth, flags, pixel);
    } else {
        resolve_plain(samples, flags, pixel);
    }
}

}  // namespace Corvid
