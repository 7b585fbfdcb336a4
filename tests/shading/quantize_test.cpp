// Quantization of hand-built canvases: crop, posterisation, ordered and error-diffusion dither.
#include "shading/quantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "fixtures.h"
#include "render/canvas.h"
#include "shading/palette.h"

using namespace Corvid;
using kiln_test::blank_canvas;
using kiln_test::NaN;
using kiln_test::same_float;

namespace {

// The diffusion shares as the float products 0.3f * k/16: 7/16 is just above 0.13125.
constexpr float W7 = 0x1.0ccccep-3f;
constexpr float W3 = 0x1.cccccep-5f;
constexpr float W5 = 0x1.8p-4f;
constexpr float W1 = 0x1.333334p-6f;

Sample& at(Canvas& c, uint32_t x, uint32_t y) { return c.pixels[y * c.width + x]; }

void cover(Canvas& c, uint32_t x, uint32_t y, Vector3 color, uint8_t region, uint16_t flags = 0) {
    Sample& s = at(c, x, y);
    s.color[0] = color.x;
    s.color[1] = color.y;
    s.color[2] = color.z;
    s.region = region;
    s.flags = flags;
}

Vector3 grey(uint8_t v) { return srgb8_to_linear({v, v, v}); }

void expect_color(const Sample& s, Vector3 expected) {
    EXPECT_TRUE(same_float(s.color[0], expected.x)) << s.color[0] << " vs " << expected.x;
    EXPECT_TRUE(same_float(s.color[1], expected.y)) << s.color[1] << " vs " << expected.y;
    EXPECT_TRUE(same_float(s.color[2], expected.z)) << s.color[2] << " vs " << expected.z;
}

// Palette with region 0 reduced to two greys, 20 = (92, 92, 92) and 21 = (108, 108, 108).
Palette two_grey_palette() {
    Palette p = palette_make_default();
    p.regions[0] = PaletteRegion{1, {20, 0, 0, 0}, {22, 0, 0, 0}, 0};
    p.colors[20] = {92, 92, 92};
    p.colors[21] = {108, 108, 108};
    return p;
}

}  // namespace

TEST(QuantizeCrop, SizeAndOffsetsFollowTheCoveredPixels) {
    struct Case {
        const char* name;
        uint32_t w, h;
        float ox, oy;
        std::vector<std::pair<uint32_t, uint32_t>> covered;
        uint16_t width, height;
        int16_t x_offset, y_offset;
    };
    const Case cases[] = {
        {"empty scene canvas", 3, 3, -1.5f, -1.5f, {}, 1, 1, -2, -2},
        {"zero-sized canvas", 0, 0, 2.5f, 7.25f, {}, 1, 1, 2, 7},
        {"one pixel", 8, 9, -10.5f, 3.5f, {{5, 7}}, 1, 1, -6, 10},
        {"two corners of a box", 6, 5, 0.5f, 0.5f, {{2, 1}, {4, 3}}, 3, 3, 2, 1},
        {"whole canvas", 6, 5, -0.5f, -3.5f, {{0, 0}, {5, 4}}, 6, 5, -1, -4},
    };
    const Palette palette = palette_make_default();
    const Vector3 colour57 = srgb8_to_linear(palette.colors[57]);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Canvas canvas = blank_canvas(c.w, c.h, c.ox, c.oy);
        for (auto [x, y] : c.covered) {
            cover(canvas, x, y, colour57, 0);
        }
        Image image = quantize_image(canvas, palette, DITHER_NONE, 1.0f);
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        EXPECT_EQ(image.x_offset, c.x_offset);
        EXPECT_EQ(image.y_offset, c.y_offset);
        ASSERT_EQ(image.pixels.size(), size_t{c.width} * c.height);
        // The first covered pixel listed is the crop's top-left corner.
        std::vector<uint8_t> expected(image.pixels.size(), 0);
        for (auto [x, y] : c.covered) {
            expected[(y - c.covered[0].second) * c.width + (x - c.covered[0].first)] = 57;
        }
        EXPECT_EQ(image.pixels, expected);
    }
}

TEST(QuantizeCrop, OffsetsBeyondSixteenBitsAreRefused) {
    const Palette palette = palette_make_default();
    const struct {
        float ox, oy;
        bool fits;
    } cases[] = {{32766.5f, 0.5f, true},   // covered pixel 1 lands on x 32767
                 {32767.5f, 0.5f, false},  // ... and on 32768
                 {0.5f, -32768.5f, true},  // covered row 1 lands on y -32768
                 {0.5f, -32770.5f, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ox << ", " << c.oy);
        Canvas canvas = blank_canvas(3, 3, c.ox, c.oy);
        cover(canvas, 1, 1, grey(128), 0);
        if (c.fits) {
            Image image = quantize_image(canvas, palette, DITHER_NONE, 1.0f);
            EXPECT_EQ(image.x_offset, static_cast<int16_t>(std::floor(c.ox) + 1));
            EXPECT_EQ(image.y_offset, static_cast<int16_t>(std::floor(c.oy) + 1));
        } else {
            EXPECT_THROW(quantize_image(canvas, palette, DITHER_NONE, 1.0f), std::runtime_error);
        }
    }
    Canvas canvas = blank_canvas(3, 3, 40000.5f, -1.5f);
    cover(canvas, 0, 2, grey(128), 0);
    try {
        quantize_image(canvas, palette, DITHER_NONE, 1.0f);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Sprite offset out of range (40000, 0; limits -32768..32767). Check "
                               "units_per_tile or scene placement.");
    }
}

TEST(Posterize, ChannelTable) {
    struct Case {
        uint8_t q;
        float stability;
        uint8_t expected;
    };
    const Case cases[] = {
        {100, 8.0f, 104},  // 12.5 rounds away from zero to 13
        {253, 8.0f, 255},  // 256 clamps
        {3, 8.0f, 0},
        {4, 8.0f, 8},
        {255, 8.0f, 255},
        {0, 8.0f, 0},
        {1, 1.5f, 2},  // 1.5 rounds away from zero
        {3, 1.5f, 3},
        {200, 300.0f, 255},
        {100, 1.0f, 100},  // not strictly above 1
        {100, 0.5f, 100},
        {100, -3.0f, 100},
        {100, NaN, 100},
        {100, 1.0000001f, 100},
        // Every byte is nearer 0 than the one multiple above it, even when that is infinite.
        {100, INF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.q) << " / " << c.stability);
        EXPECT_EQ(posterize_channel(c.q, c.stability), c.expected);
    }
}

TEST(Posterize, StoredColourIsThePosterisedByte) {
    const Vector3 colour = srgb8_to_linear({100, 253, 3});
    for (uint8_t mode : {DITHER_NONE, DITHER_FLOYD_STEINBERG, DITHER_BAYER}) {
        SCOPED_TRACE(int(mode));
        Canvas canvas = blank_canvas(1, 1);
        cover(canvas, 0, 0, colour, 0);
        quantize_image(canvas, palette_make_default(), mode, 8.0f);
        expect_color(canvas.pixels[0], srgb8_to_linear({104, 255, 0}));

        Canvas unchanged = blank_canvas(1, 1);
        cover(unchanged, 0, 0, colour, 0);
        quantize_image(unchanged, palette_make_default(), mode, 1.0f);
        expect_color(unchanged.pixels[0], colour);
    }
}

TEST(OrderedDither, OffsetTable) {
    struct Case {
        uint8_t mode;
        int32_t tx, ty;
        float expected;
    };
    const Case cases[] = {
        {DITHER_BAYER, 0, 0, -7.875f},
        {DITHER_BAYER, 1, 0, 0.125f},
        {DITHER_BAYER, 0, 1, 4.125f},
        {DITHER_BAYER, 8, 8, -7.875f},
        {DITHER_BAYER, -8, -16, -7.875f},
        {DITHER_BAYER, -1, 0, 2.625f},    // column 7 of row 0 holds 42
        {DITHER_BAYER, -1, -1, -2.625f},  // [7][7] holds 21
        {DITHER_BAYER, 0, 7, 7.875f},     // [7][0] holds 63
        {DITHER_BAYER, INT32_MIN, INT32_MIN, -7.875f},
        {DITHER_BLUE_NOISE, 0, 0, -5.013671875f},    // rank 764
        {DITHER_BLUE_NOISE, 6, 1, -7.798828125f},    // rank 51
        {DITHER_BLUE_NOISE, 67, -64, 7.009765625f},  // (3, 0), rank 3842
        {DITHER_BLUE_NOISE, -58, 65, -7.798828125f},
        {DITHER_NONE, 0, 0, 0.0f},
        {DITHER_FLOYD_STEINBERG, 0, 0, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.mode) << " at " << c.tx << "," << c.ty);
        EXPECT_EQ(ordered_dither_offset(c.mode, c.tx, c.ty), c.expected);
    }
}

// With two greys 92 and 108 to choose from, a pixel of byte 104 is nearer 108 undithered; an
// offset near -8 takes it to 96, nearer 92.
TEST(OrderedDither, OffsetDecidesTheMatchButNotTheStoredColour) {
    struct Case {
        const char* name;
        uint8_t mode;
        float ox, oy;
        uint32_t col, row;
        uint8_t expected;
    };
    const Case cases[] = {
        {"undithered", DITHER_NONE, 0.5f, 0.5f, 0, 0, 21},
        {"bayer (0,0)", DITHER_BAYER, 0.5f, 0.5f, 0, 0, 20},
        {"bayer (1,0)", DITHER_BAYER, 0.5f, 0.5f, 1, 0, 21},
        {"bayer (0,1)", DITHER_BAYER, 0.5f, 0.5f, 0, 1, 21},
        {"bayer (8,8) repeats (0,0)", DITHER_BAYER, 4.5f, 6.5f, 4, 2, 20},
        {"bayer (-8,-16) wraps", DITHER_BAYER, -9.5f, -16.5f, 2, 1, 20},
        {"blue noise (6,1), rank 51", DITHER_BLUE_NOISE, 0.5f, 0.5f, 6, 1, 20},
        {"blue noise (70,-63) wraps", DITHER_BLUE_NOISE, 67.5f, -65.5f, 3, 3, 20},
        {"blue noise (3,0), rank 3842", DITHER_BLUE_NOISE, 0.5f, 0.5f, 3, 0, 21},
    };
    const Palette palette = two_grey_palette();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Canvas canvas = blank_canvas(c.col + 2, c.row + 2, c.ox, c.oy);
        cover(canvas, c.col, c.row, grey(104), 0);
        Image image = quantize_image(canvas, palette, c.mode, 1.0f);
        ASSERT_EQ(image.pixels.size(), 1u);
        EXPECT_EQ(image.pixels[0], c.expected);
        expect_color(at(canvas, c.col, c.row), grey(104));
    }
}

// The threshold belongs to the projected pixel, so moving the canvas origin and the crop around
// the same projected block changes nothing.
TEST(OrderedDither, PatternIsAnchoredToProjectedCoordinates) {
    const Palette palette = palette_make_default();
    for (auto [mode, period] : {std::pair{DITHER_BAYER, 8u}, std::pair{DITHER_BLUE_NOISE, 64u}}) {
        SCOPED_TRACE(int(mode));
        // Block of projected pixels [period, 2 * period)^2, reached from three canvas placements.
        struct Placement {
            float ox, oy;
            uint32_t margin_x, margin_y;
        };
        const int32_t p = static_cast<int32_t>(period);
        const Placement placements[] = {
            {static_cast<float>(p) + 0.5f, static_cast<float>(p) + 0.5f, 0, 0},
            {static_cast<float>(p) - 2.5f, static_cast<float>(p) - 4.5f, 3, 5},
            {static_cast<float>(-p) + 0.5f, static_cast<float>(3 * p) + 0.5f, 0, 0},  // wraps
        };
        const Vector3 colour = srgb8_to_linear({130, 140, 140});
        std::vector<uint8_t> first;
        for (const Placement& pl : placements) {
            Canvas canvas =
                blank_canvas(period + pl.margin_x + 1, period + pl.margin_y + 2, pl.ox, pl.oy);
            for (uint32_t y = 0; y < period; ++y) {
                for (uint32_t x = 0; x < period; ++x) {
                    cover(canvas, x + pl.margin_x, y + pl.margin_y, colour, 0);
                }
            }
            Image image = quantize_image(canvas, palette, mode, 1.0f);
            ASSERT_EQ(image.pixels.size(), size_t{period} * period);
            if (first.empty()) {
                first = image.pixels;
            } else {
                EXPECT_EQ(image.pixels, first);
            }
        }
        // A flat colour must come out in more than one index, or the comparison shows nothing.
        EXPECT_GT(std::set<uint8_t>(first.begin(), first.end()).size(), 1u);
    }
}

// Every eligible colour, exactly, in every region: the match error is zero, so error diffusion
// has nothing to spread and both modes give the indices the colours were taken from.
TEST(FloydSteinberg, ExactPaletteColoursGiveTheSameIndicesAsNoDither) {
    const Palette palette = palette_make_default();
    std::mt19937 rng(5);
    constexpr uint32_t W = 24, H = 16;
    Canvas canvas = blank_canvas(W, H, -3.5f, 2.5f);
    std::vector<uint8_t> expected(W * H, 0);
    for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t x = 0; x < W; ++x) {
            auto pick = static_cast<uint32_t>(rng() % 10);
            if (pick == 9) {
                continue;  // uncovered
            }
            uint8_t region = static_cast<uint8_t>(pick & 7u);
            const PaletteRegion& r = palette.regions[region];
            std::vector<std::pair<int, int>> candidates;  // (index, range)
            for (int k = 0; k < r.count; ++k) {
                for (int j = r.start[k]; j < r.end[k]; ++j) {
                    candidates.push_back({j, k});
                }
            }
            auto [index, k] = candidates[rng() % candidates.size()];
            Rgb8 c8 =
                r.use_remap_ramp ? palette.remap_ramp[index - r.start[k]] : palette.colors[index];
            // High bits of the region are ignored, so set some.
            cover(canvas, x, y, srgb8_to_linear(c8),
                  static_cast<uint8_t>(region + 8 * (rng() % 30)));
            expected[y * W + x] = static_cast<uint8_t>(index);
        }
    }
    Canvas copy = canvas;
    Image none = quantize_image(canvas, palette, DITHER_NONE, 1.0f);
    Image diffused = quantize_image(copy, palette, DITHER_FLOYD_STEINBERG, 1.0f);
    ASSERT_EQ(none.width, W);
    ASSERT_EQ(none.height, H);
    EXPECT_EQ(none.pixels, expected);
    EXPECT_EQ(diffused.pixels, expected);
}

// A region-7 pixel of (1, 0, 1) becomes index 0 and spreads its whole colour; the neighbours are
// uncovered, so their colours show exactly what they received.
TEST(FloydSteinberg, SharesGoToTheFourNeighboursInScanDirection) {
    struct Target {
        uint32_t x, y;
        float share;
    };
    struct Case {
        const char* name;
        uint32_t x, y;
        std::vector<Target> targets;
    };
    const Case cases[] = {
        {"even row runs right", 1, 0, {{2, 0, W7}, {0, 1, W3}, {1, 1, W5}, {2, 1, W1}}},
        {"odd row runs left", 1, 1, {{0, 1, W7}, {2, 2, W3}, {1, 2, W5}, {0, 2, W1}}},
        {"left edge, even row", 0, 0, {{1, 0, W7}, {0, 1, W5}, {1, 1, W1}}},
        {"left edge, odd row", 0, 1, {{1, 2, W3}, {0, 2, W5}}},
        {"last row", 0, 2, {{1, 2, W7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Canvas canvas = blank_canvas(3, 3);
        cover(canvas, c.x, c.y, {1.0f, 0.0f, 1.0f}, 7);
        Image image = quantize_image(canvas, palette_make_default(), DITHER_FLOYD_STEINBERG, 1.0f);
        ASSERT_EQ(image.pixels, std::vector<uint8_t>{0});
        for (uint32_t y = 0; y < 3; ++y) {
            for (uint32_t x = 0; x < 3; ++x) {
                SCOPED_TRACE(::testing::Message() << "pixel " << x << "," << y);
                float share = 0.0f;
                for (const Target& t : c.targets) {
                    share = (t.x == x && t.y == y) ? t.share : share;
                }
                if (x == c.x && y == c.y) {
                    expect_color(at(canvas, x, y), {1.0f, 0.0f, 1.0f});
                } else {
                    expect_color(at(canvas, x, y), {share, 0.0f, share});
                }
            }
        }
    }
}

TEST(FloydSteinberg, ShareConstantsAreTheFloatProducts) {
    EXPECT_GT(double{W7}, 0.13125);
    EXPECT_LT(double{std::nextafter(W7, 0.0f)}, 0.13125);
    // The nearest float to 0.13125 lies below it, so W7 is not simply the rounded share.
    EXPECT_NE(W7, 0.13125f);
}

TEST(FloydSteinberg, NoBleedSourceOnlyFeedsNoBleedTargets) {
    struct Case {
        uint16_t source_flags, target_flags;
        float received;
    };
    const Case cases[] = {
        {MATERIAL_NO_BLEED, 0, 0.0f},
        {MATERIAL_NO_BLEED, MATERIAL_NO_BLEED, W7},
        {0, MATERIAL_NO_BLEED, W7},
        {0, 0, W7},
        {MATERIAL_NO_BLEED | MATERIAL_IS_FLAT_SHADED, MATERIAL_IS_FLAT_SHADED, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.source_flags << " -> " << c.target_flags);
        Canvas canvas = blank_canvas(2, 1);
        cover(canvas, 0, 0, {1.0f, 1.0f, 1.0f}, 7, c.source_flags);
        at(canvas, 1, 0).flags = c.target_flags;  // uncovered, so its colour shows what arrived
        quantize_image(canvas, palette_make_default(), DITHER_FLOYD_STEINBERG, 1.0f);
        expect_color(at(canvas, 1, 0), {c.received, c.received, c.received});
    }
}

TEST(FloydSteinberg, RemapRegionErrorTravelsInRedOnly) {
    Canvas canvas = blank_canvas(2, 1);
    cover(canvas, 0, 0, {1.0f, 1.0f, 1.0f}, 1);
    Image image = quantize_image(canvas, palette_make_default(), DITHER_FLOYD_STEINBERG, 1.0f);
    EXPECT_EQ(image.pixels, std::vector<uint8_t>{254});  // the lightest ramp step
    const Sample& t = at(canvas, 1, 0);
    EXPECT_GT(t.color[0], 0.0f);  // white is brighter than the ramp's lightest colour
    EXPECT_EQ(t.color[1], 0.0f);
    EXPECT_EQ(t.color[2], 0.0f);
}

// Error reaches a pixel before it is encoded. On an odd row the right pixel comes first, so the
// black pixel left of a region-7 (1, 0, 1) pixel receives W7 and encodes it (byte 101); on an
// even row the black pixel is visited first and stays black.
TEST(FloydSteinberg, DiffusedErrorTakesPartInTheLaterEncode) {
    for (uint32_t row : {0u, 1u}) {
        SCOPED_TRACE(row);
        Canvas canvas = blank_canvas(2, 2);
        cover(canvas, 0, row, {0.0f, 0.0f, 0.0f}, 0);
        cover(canvas, 1, row, {1.0f, 0.0f, 1.0f}, 7);
        quantize_image(canvas, palette_make_default(), DITHER_FLOYD_STEINBERG, 1.0f);
        Vector3 expected = row == 1 ? srgb8_to_linear({101, 0, 101}) : Vector3{0, 0, 0};
        expect_color(at(canvas, 0, row), expected);
    }
}

TEST(QuantizeRegions, LowThreeBitsSelectTheRegionAndNoneIsSkipped) {
    const Palette palette = palette_make_default();
    struct Case {
        const char* name;
        uint8_t region;
        Vector3 color;
        uint8_t expected;
    };
    const Case cases[] = {
        {"region 9 is region 1", 9, srgb8_to_linear(palette.remap_ramp[5]), 248},
        {"region 8 is region 0", 8, srgb8_to_linear(palette.colors[57]), 57},
        {"region 0", 0, srgb8_to_linear(palette.colors[57]), 57},
        {"region 3 maps the ramp onto 46..57", 3, srgb8_to_linear(palette.remap_ramp[0]), 46},
        {"region 14 is region 6", 14, {0.7f, 0.2f, 0.1f}, 1},
        {"region 7 is transparent", 7, {0.7f, 0.2f, 0.1f}, 0},
        {"region 255 is skipped", REGION_NONE, {0.3f, 0.3f, 0.3f}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pixel under test sits between two covered pixels so it is inside the crop.
        Canvas canvas = blank_canvas(3, 1);
        cover(canvas, 0, 0, srgb8_to_linear(palette.colors[100]), 0);
        cover(canvas, 1, 0, c.color, c.region);
        cover(canvas, 2, 0, srgb8_to_linear(palette.colors[100]), 0);
        // Ordered dither would move the exact colours; diffusion leaves them (zero error), and
        // whatever the middle pixel spreads lands right of it, after the left one is done.
        for (uint8_t mode : {DITHER_NONE, DITHER_FLOYD_STEINBERG}) {
            Canvas work = canvas;
            Image image = quantize_image(work, palette, mode, 1.0f);
            ASSERT_EQ(image.pixels.size(), 3u);
            EXPECT_EQ(image.pixels[0], 100) << int(mode);
            EXPECT_EQ(image.pixels[1], c.expected) << int(mode);
        }
    }
    // A skipped pixel is never encoded, so its colour keeps bits no sRGB byte decodes to.
    Canvas canvas = blank_canvas(3, 1);
    cover(canvas, 0, 0, grey(50), 0);
    cover(canvas, 1, 0, {0.3f, 0.3f, 0.3f}, REGION_NONE);
    cover(canvas, 2, 0, grey(50), 0);
    quantize_image(canvas, palette, DITHER_NONE, 1.0f);
    expect_color(at(canvas, 1, 0), {0.3f, 0.3f, 0.3f});
}
