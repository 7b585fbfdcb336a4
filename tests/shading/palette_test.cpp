// The palette: sRGB conversions, the default content, and the in-region search against a slow
// reference.
#include "shading/palette.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "fixtures.h"

using namespace Corvid;
using kiln_test::bits;
using kiln_test::NaN;
using kiln_test::same_float;

namespace {

// The search written out plainly: decode every candidate, take the square root every time.
PaletteMatch reference_match(const Palette& p, uint8_t region, Vector3 w) {
    const PaletteRegion& r = p.regions[region];
    // Stays the answer when the region has no candidates or when no distance is below INF.
    int best = r.start[0];
    float best_distance = INF;
    for (int k = 0; k < r.count; ++k) {
        for (int j = r.start[k]; j < r.end[k]; ++j) {
            // A remap region compares against the shared ramp but still reports the palette index:
            // with a range starting at 243, candidate 248 is judged by ramp step 5.
            Rgb8 c8 = r.use_remap_ramp ? p.remap_ramp[j - r.start[k]] : p.colors[j];
            Vector3 c = srgb8_to_linear(c8);
            // The squares are summed green, red, blue. Float addition depends on order, so another
            // order could change the last bit of a distance and with it the winner of a near tie.
            float dg = w.y - c.y;
            float dr = w.x - c.x;
            float db = w.z - c.z;
            float distance = std::sqrt(dg * dg + dr * dr + db * db);
            // The strict comparison keeps the earlier of two equal candidates, and it is false for
            // NaN, so a NaN distance cannot replace best.
            if (distance < best_distance) {
                best = j;
                best_distance = distance;
            }
        }
    }
    PaletteMatch m;
    m.index = static_cast<uint8_t>(best);
    if (r.use_remap_ramp) {
        // The step is counted from the first range's start, so this holds for remap regions made
        // of a single range.
        Vector3 ref = srgb8_to_linear(p.remap_ramp[best - r.start[0]]);
        float lw = 0.299f * w.x + 0.587f * w.y + 0.114f * w.z;
        float lr = 0.299f * ref.x + 0.587f * ref.y + 0.114f * ref.z;
        m.error = {lw - lr, 0.0f, 0.0f};
    } else {
        Vector3 c = srgb8_to_linear(p.colors[best]);
        m.error = {w.x - c.x, w.y - c.y, w.z - c.z};
    }
    return m;
}

// ASSERT in a helper leaves only the helper, so a caller's loop goes on to its next colour after a
// mismatch. The errors go through same_float because a NaN input gives a NaN error, which == would
// report as different even when both searches agree.
void expect_same_match(const Palette& p, uint8_t region, Vector3 w) {
    PaletteMatch got = palette_match(p, region, w);
    PaletteMatch want = reference_match(p, region, w);
    ASSERT_EQ(got.index, want.index)
        << "region " << int(region) << " wanted " << w.x << " " << w.y << " " << w.z;
    ASSERT_TRUE(same_float(got.error.x, want.error.x) && same_float(got.error.y, want.error.y) &&
                same_float(got.error.z, want.error.z))
        << "region " << int(region) << " wanted " << w.x << " " << w.y << " " << w.z;
}

}  // namespace

TEST(SrgbConversion, EveryByteRoundTrips) {
    for (int i = 0; i < 256; ++i) {
        uint8_t b = static_cast<uint8_t>(i);
        // Green carries the complement of b, which never equals b, so mixing up red and green
        // would show. The 256 passes thus cover every byte in both channels.
        Rgb8 back = linear_to_srgb8(srgb8_to_linear({b, uint8_t(255 - b), b}));
        ASSERT_EQ(back.r, b) << i;
        ASSERT_EQ(back.g, 255 - b) << i;
    }
}

TEST(SrgbConversion, EncodesQuotedValues) {
    const struct {
        float linear;
        int byte;
    } cases[] = {{0.0f, 0},
                 {0.0031308f, 10},
                 {0.01f, 25},
                 {0.2f, 124},
                 {0.5f, 188},
                 {1.0f, 255},
                 {1.5f, 255},
                 {-0.2f, 0},
                 {std::numeric_limits<float>::quiet_NaN(), 0},
                 {std::numeric_limits<float>::infinity(), 255}};
    // One value fills all three channels and blue is read back. The last rows fix the limits:
    // values above one and infinity clamp to 255, negative values and NaN to 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.linear);
        EXPECT_EQ(linear_to_srgb8({c.linear, c.linear, c.linear}).b, c.byte);
    }
}

TEST(SrgbConversion, RoundingOffsetIsBelowOneHalf) {
    // 0.5 / 255 encodes to v * 255 == 0.5 exactly: the 0.4999 offset must round it down.
    float x = (0.5f / 255.0f) / 12.92f;
    // Confirms that the float arithmetic really lands on 0.5. If it did not, the check after it
    // would pass without testing the tie: 0.5 + 0.4999 truncates to 0, whereas 0.5 + 0.5 would
    // give 1.
    ASSERT_EQ(12.92f * x * 255.0f, 0.5f);
    EXPECT_EQ(linear_to_srgb8({x, x, x}).r, 0);
}

TEST(SrgbConversion, DecodesQuotedValues) {
    EXPECT_NEAR(srgb8_to_linear({128, 0, 0}).x, 0.21586f, 1e-5f);
    EXPECT_EQ(srgb8_to_linear({0, 255, 0}).y, 1.0f);
    // Byte 10 is about 0.039, on the straight segment of the sRGB curve, where decoding is a plain
    // division. The result can therefore be required bit for bit, unlike the power segment above,
    // which gets a tolerance.
    EXPECT_EQ(bits(srgb8_to_linear({0, 0, 10}).z), bits((10.0f / 255.0f) / 12.92f));
}

TEST(PaletteDefault, QuotedColoursAndRamp) {
    Palette p = palette_make_default();
    const struct {
        int index, r, g, b;
    } rows[] = {
        {0, 0, 0, 0},         {9, 0, 0, 0},        {10, 23, 35, 35},     {21, 239, 243, 243},
        {22, 51, 47, 0},      {46, 71, 27, 0},     {57, 255, 255, 195},  {106, 79, 43, 19},
        {117, 255, 227, 195}, {202, 63, 0, 27},    {213, 255, 215, 239}, {214, 39, 19, 0},
        {225, 255, 243, 223}, {226, 55, 75, 75},   {227, 255, 183, 0},   {229, 255, 255, 0},
        {231, 7, 107, 99},    {238, 55, 155, 151}, {240, 67, 91, 91},    {242, 99, 123, 123},
        {243, 8, 67, 8},      {248, 48, 157, 48},  {254, 92, 255, 92},   {255, 0, 0, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.index);
        EXPECT_EQ(p.colors[row.index].r, row.r);
        EXPECT_EQ(p.colors[row.index].g, row.g);
        EXPECT_EQ(p.colors[row.index].b, row.b);
    }
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        // The ramp's first twelve steps repeat colours 10 to 21, so step 11 is (239, 243, 243);
        // the last four are black.
        Rgb8 want = i < 12 ? p.colors[10 + i] : Rgb8{0, 0, 0};
        EXPECT_EQ(p.remap_ramp[i].r, want.r);
        EXPECT_EQ(p.remap_ramp[i].g, want.g);
        EXPECT_EQ(p.remap_ramp[i].b, want.b);
    }
}

TEST(PaletteMatch, ExactColourGivesItsIndexInEveryPlainRegion) {
    Palette p = palette_make_default();
    // These regions compare against palette colours directly. The test also relies on the colours
    // within each region being distinct, since a duplicate would return the earlier index instead
    // of j.
    for (int region : {0, 4, 5}) {
        const PaletteRegion& r = p.regions[region];
        for (int k = 0; k < r.count; ++k) {
            for (int j = r.start[k]; j < r.end[k]; ++j) {
                SCOPED_TRACE(testing::Message() << "region " << region << " index " << j);
                PaletteMatch m =
                    palette_match(p, static_cast<uint8_t>(region), srgb8_to_linear(p.colors[j]));
                EXPECT_EQ(m.index, j);
                EXPECT_EQ(m.error.x, 0.0f);
                EXPECT_EQ(m.error.y, 0.0f);
                EXPECT_EQ(m.error.z, 0.0f);
            }
        }
    }
}

TEST(PaletteMatch, RegionsYieldOnlyTheirIndices) {
    Palette p = palette_make_default();
    const struct {
        int region, lo, hi;
    } spans[] = {{1, 243, 254}, {2, 202, 213}, {3, 46, 57}, {6, 1, 1}, {7, 0, 0}};
    for (const auto& s : spans) {
        // Steps of 15 hit both ends, as 255 = 17 * 15. The three channels move differently, so the
        // wanted colours are not all greys that would follow the ramp.
        for (int v = 0; v < 256; v += 15) {
            SCOPED_TRACE(testing::Message() << "region " << s.region << " value " << v);
            float x = static_cast<float>(v) / 255.0f;
            int index =
                palette_match(p, static_cast<uint8_t>(s.region), {x, x * 0.5f, 1 - x}).index;
            EXPECT_GE(index, s.lo);
            EXPECT_LE(index, s.hi);
        }
    }
}

TEST(PaletteMatch, RemapRegionsMatchTheRampAndDiffuseLuminance) {
    Palette p = palette_make_default();
    // remap_ramp[5] is step 5 of each remap range: 248 in region 1, 207 in 2, 51 in 3.
    const struct {
        int region, index;
    } steps[] = {{1, 248}, {2, 207}, {3, 51}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.region);
        // The wanted colour is the ramp step itself, so both luminances come from the same numbers
        // and their difference is exactly zero, not merely small.
        PaletteMatch m =
            palette_match(p, static_cast<uint8_t>(s.region), srgb8_to_linear(p.remap_ramp[5]));
        EXPECT_EQ(m.index, s.index);
        EXPECT_EQ(m.error.x, 0.0f);
        EXPECT_EQ(m.error.y, 0.0f);
        EXPECT_EQ(m.error.z, 0.0f);
    }
    // White lands on the ramp's top step; its error is the luminance gap, in red only.
    PaletteMatch white = palette_match(p, 1, {1.0f, 1.0f, 1.0f});
    EXPECT_EQ(white.index, 254);
    Vector3 top = srgb8_to_linear(p.remap_ramp[11]);
    // The weights add up to 1, so white has luminance 1. The comparison allows for rounding
    // because the weighted sum of white need not be exactly 1.0f in float.
    float gap = 1.0f - (0.299f * top.x + 0.587f * top.y + 0.114f * top.z);
    EXPECT_NEAR(white.error.x, gap, 1e-6f);
    EXPECT_GT(white.error.x, 0.0f);
    EXPECT_EQ(white.error.y, 0.0f);
    EXPECT_EQ(white.error.z, 0.0f);
}

TEST(PaletteMatch, FixedRegionsAndTheirError) {
    Palette p = palette_make_default();
    // One channel is negative and one is above 1 to show that the error is passed on unclamped. It
    // equals the whole wanted colour, as if black had been subtracted.
    Vector3 wanted{0.3f, -0.2f, 2.0f};
    for (int region : {6, 7}) {
        SCOPED_TRACE(region);
        PaletteMatch m = palette_match(p, static_cast<uint8_t>(region), wanted);
        EXPECT_EQ(m.index, region == 6 ? 1 : 0);
        EXPECT_EQ(m.error.x, wanted.x);
        EXPECT_EQ(m.error.y, wanted.y);
        EXPECT_EQ(m.error.z, wanted.z);
    }
}

TEST(PaletteMatch, TiesGoToTheEarlierCandidate) {
    Palette p = palette_make_default();
    // Make index 30 a copy of index 12: the exact colour must still pick 12.
    p.colors[30] = p.colors[12];
    EXPECT_EQ(palette_match(p, 0, srgb8_to_linear(p.colors[12])).index, 12);
    // Equal colours in two ranges: the lower range wins even with a higher index first.
    p.regions[0] = {2, {214, 10}, {215, 11}, 0};
    p.colors[10] = p.colors[214];
    EXPECT_EQ(palette_match(p, 0, srgb8_to_linear(p.colors[214])).index, 214);
}

TEST(PaletteMatch, EmptyRegionAndNanYieldStartIndex) {
    Palette p = palette_make_default();
    // With a count of 0 no range is walked: the end values are not consulted and start[0], here
    // 42, is both the answer and the colour the error is taken against.
    p.regions[5] = {0, {42, 0}, {0, 0}, 0};
    PaletteMatch m = palette_match(p, 5, {0.5f, 0.5f, 0.5f});
    EXPECT_EQ(m.index, 42);
    Vector3 c = srgb8_to_linear(p.colors[42]);
    EXPECT_EQ(m.error.x, 0.5f - c.x);
    // A NaN distance never wins, so a NaN colour keeps the region's first index.
    float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN in red alone is enough, because it makes the whole sum NaN for every candidate.
    EXPECT_EQ(palette_match(p, 0, {nan, 0.0f, 0.0f}).index, 10);
}

TEST(PaletteMatch, AgreesWithTheReferenceOnRandomAndEdgeColours) {
    const Palette palette = palette_make_default();
    std::vector<Vector3> colours;
    for (const Rgb8& c : palette.colors) {
        colours.push_back(srgb8_to_linear(c));
    }
    for (const Rgb8& c : palette.remap_ramp) {
        colours.push_back(srgb8_to_linear(c));
    }
    // Midpoints between neighbouring palette colours sit near ties.
    for (int i = 0; i + 1 < 256; ++i) {
        Vector3 a = srgb8_to_linear(palette.colors[i]);
        Vector3 b = srgb8_to_linear(palette.colors[i + 1]);
        colours.push_back({(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f, (a.z + b.z) * 0.5f});
    }
    // All 11 * 11 * 11 combinations are tried. Besides NaN and infinity, 1e30 squared overflows a
    // float to infinity, so no distance is below INF and the first index stays; 1e-30 squared
    // underflows to zero.
    const float edges[] = {NaN, -INF, INF, -1.0f, -0.0f, 0.0f, 1e-30f, 0.5f, 1.0f, 2.0f, 1e30f};
    for (float r : edges) {
        for (float g : edges) {
            for (float b : edges) {
                colours.push_back({r, g, b});
            }
        }
    }
    std::mt19937 rng(11);
    // The wide range goes past both ends of 0 to 1, as diffused error can push colours there. The
    // dark one crowds the samples among the lowest bytes, where neighbouring colours are very
    // close in linear light.
    std::uniform_real_distribution<float> wide(-0.3f, 1.4f);
    std::uniform_real_distribution<float> dark(0.0f, 0.02f);
    for (int i = 0; i < 3000; ++i) {
        // Braces evaluate their elements left to right, so the generator's numbers go to red,
        // green and blue in a fixed order. Function arguments in parentheses would not promise
        // that.
        colours.push_back({wide(rng), wide(rng), wide(rng)});
        colours.push_back({dark(rng), dark(rng), dark(rng)});
    }
    for (uint8_t region = 0; region < 8; ++region) {
        for (const Vector3& w : colours) {
            expect_same_match(palette, region, w);
        }
    }
}

TEST(PaletteMatch, FollowsChangesToThePaletteItIsGiven) {
    Palette palette = palette_make_default();
    const Vector3 wanted = srgb8_to_linear(palette.colors[57]);
    // This first search matters: a search that kept decoded colours from an earlier call would go
    // on answering 57 after the entry is overwritten below.
    EXPECT_EQ(palette_match(palette, 0, wanted).index, 57);
    palette.colors[57] = {1, 2, 3};
    expect_same_match(palette, 0, wanted);
    EXPECT_NE(palette_match(palette, 0, wanted).index, 57);
    // Duplicate colours: the earlier candidate wins.
    palette.colors[150] = palette.colors[30];
    EXPECT_EQ(palette_match(palette, 0, srgb8_to_linear(palette.colors[30])).index, 30);
    // Listing 150 before 30 reverses the visiting order, so the same wanted colour now gives 150
    // although nothing about the colours changed.
    palette.regions[0] = PaletteRegion{2, {150, 30, 0, 0}, {151, 31, 0, 0}, 0};
    EXPECT_EQ(palette_match(palette, 0, srgb8_to_linear(palette.colors[30])).index, 150);
    // A region without ranges yields its first start and the error against that colour.
    palette.regions[0] = PaletteRegion{0, {12, 0, 0, 0}, {0, 0, 0, 0}, 0};
    PaletteMatch m = palette_match(palette, 0, {1.0f, 1.0f, 1.0f});
    EXPECT_EQ(m.index, 12);
    expect_same_match(palette, 0, {1.0f, 1.0f, 1.0f});
}

// Two candidates whose squared distances differ while their square roots are the same float:
// the distance is what ties, so the earlier candidate must win even though its square is larger.
TEST(PaletteMatch, TiesAreDecidedOnTheRootedDistance) {
    Palette palette = palette_make_default();
    // Region 0 is cut down to the candidates 20 and 21, which differ in red only, so one crossing
    // point along the red axis separates them.
    palette.regions[0] = PaletteRegion{1, {20, 0, 0, 0}, {22, 0, 0, 0}, 0};
    palette.colors[20] = {100, 0, 0};
    palette.colors[21] = {140, 0, 0};
    const Vector3 a = srgb8_to_linear(palette.colors[20]);
    const Vector3 b = srgb8_to_linear(palette.colors[21]);
    // The terms are added in the same order as in reference_match; otherwise the ties found here
    // might not be the ties that search sees.
    auto squared = [](Vector3 w, Vector3 c) {
        float dg = w.y - c.y;
        float dr = w.x - c.x;
        float db = w.z - c.z;
        return dg * dg + dr * dr + db * db;
    };
    int found = 0;
    // Far from both in green and blue, the squares are large and coarse, so near the point on
    // the red axis where they cross they often differ by one step that the root absorbs.
    for (int level = 0; level < 64 && found < 10; ++level) {
        const float far = 0.9f + 0.005f * static_cast<float>(level);
        float lo = a.x;
        float hi = b.x;
        // Bisects for the red value where both squares are equal. While candidate 20 is nearer, lo
        // moves up, otherwise hi moves down. Sixty halvings exhaust float precision; once lo and
        // hi are neighbours, further passes change nothing.
        for (int i = 0; i < 60; ++i) {
            float mid = (lo + hi) * 0.5f;
            (squared({mid, far, far}, a) < squared({mid, far, far}, b) ? lo : hi) = mid;
        }
        float r = lo;
        // Tries 200 consecutive floats upwards from just below the crossing, since the wanted
        // rounding pattern appears only at scattered values.
        for (int i = 0; i < 200; ++i, r = std::nextafter(r, 1.0f)) {
            Vector3 w{r, far, far};
            float sa = squared(w, a);
            float sb = squared(w, b);
            // Here 21 has the strictly smaller square but the same root, so a search that skipped
            // the square root would return 21. The root can hide the gap because it halves a small
            // relative difference, which may then round away.
            if (sa > sb && std::sqrt(sa) == std::sqrt(sb)) {
                ++found;
                EXPECT_EQ(palette_match(palette, 0, w).index, 20);
                expect_same_match(palette, 0, w);
            }
        }
    }
    // Without this the test would pass emptily if the scan met no such colour.
    ASSERT_GT(found, 0) << "no colour found where the squares differ but the roots tie";
}
