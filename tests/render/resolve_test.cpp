// The anti-aliasing resolve of one pixel from hand-made centre values and supersamples.
#include "render/resolve.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>

using namespace Corvid;

namespace {

constexpr uint16_t BG = MATERIAL_BACKGROUND_AA;
constexpr uint16_t DARK = MATERIAL_BACKGROUND_AA_DARK;

using Samples = std::array<Sample, SUPERSAMPLES>;

// What a fill leaves for a ray that met nothing.
Sample nothing() {
    Sample s = EMPTY_SAMPLE;
    s.first_depth = INF;
    return s;
}

Sample surface(float depth, uint8_t region, uint16_t flags, Vector3 color = {1.0f, 1.0f, 1.0f}) {
    Sample s = EMPTY_SAMPLE;
    s.color[0] = color.x;
    s.color[1] = color.y;
    s.color[2] = color.z;
    s.depth = depth;
    s.first_depth = depth;
    s.flags = flags;
    s.region = region;
    return s;
}

// A full render's mask sample: black, region 255, first_depth left at 0.
Sample mask_sample(float depth) {
    Sample s = EMPTY_SAMPLE;
    s.depth = depth;
    s.flags = MATERIAL_IS_MASK;
    return s;
}

Samples all(const Sample& s) {
    Samples out;
    out.fill(s);
    return out;
}

CentreSample centre_miss() { return {INF, INF, REGION_NONE, 0, false}; }

CentreSample centre_on(float depth, uint8_t region, uint16_t flags, bool masked = false) {
    return {depth, depth, region, flags, masked};
}

// The pixel starts with a colour no rule writes, so "colour not written" is visible.
constexpr float UNWRITTEN = 9.0f;

Sample resolve(const CentreSample& centre, const Samples& samples) {
    Sample pixel = EMPTY_PIXEL;
    pixel.color[0] = pixel.color[1] = pixel.color[2] = UNWRITTEN;
    resolve_pixel(centre, samples.data(), pixel);
    return pixel;
}

void expect_color(const Sample& pixel, Vector3 expected) {
    EXPECT_FLOAT_EQ(pixel.color[0], expected.x);
    EXPECT_FLOAT_EQ(pixel.color[1], expected.y);
    EXPECT_FLOAT_EQ(pixel.color[2], expected.z);
}

}  // namespace

TEST(Resolve, OrdinarySurfaceNeverClaimsAPixelWhoseCentreMisses) {
    Samples s = all(surface(10.0f, 1, 0));
    s[15] = nothing();
    Sample pixel = resolve(centre_miss(), s);
    EXPECT_EQ(pixel.region, REGION_NONE);
    EXPECT_EQ(pixel.flags, 0);
    expect_color(pixel, {UNWRITTEN, UNWRITTEN, UNWRITTEN});
}

TEST(Resolve, BackgroundAaClaimsWithFourSolidSamplesAndFadesByCoverage) {
    // Four coloured samples on the surface; the rest meet nothing. Coverage is 4/16 of a
    // total of 1, so the colour is the sum of the four over 16.
    const Vector3 colors[4] = {
        {0.5f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 2.0f}, {1.0f, 1.0f, 1.0f}};
    const Vector3 sum_over_16 = {1.5f / 16, 2.0f / 16, 3.0f / 16};
    struct Case {
        const char* name;
        uint16_t flags;
        int on_surface;
        uint8_t region;
        Vector3 color;
    };
    const Case cases[] = {
        {"four", BG, 4, 7, sum_over_16},
        {"four, dark: times 0.25 * 0.5 + 0.5",
         BG | DARK,
         4,
         7,
         {sum_over_16.x * 0.625f, sum_over_16.y * 0.625f, sum_over_16.z * 0.625f}},
        {"dark bit alone counts as background-AA",
         DARK,
         4,
         7,
         {sum_over_16.x * 0.625f, sum_over_16.y * 0.625f, sum_over_16.z * 0.625f}},
        {"three stay empty", BG, 3, REGION_NONE, {UNWRITTEN, UNWRITTEN, UNWRITTEN}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Samples s = all(nothing());
        for (int i = 0; i < c.on_surface; ++i) {
            s[static_cast<size_t>(i) * 4] = surface(10.0f, 7, c.flags, colors[i]);
        }
        Sample pixel = resolve(centre_miss(), s);
        EXPECT_EQ(pixel.region, c.region);
        EXPECT_EQ(pixel.flags, c.region == REGION_NONE ? 0 : c.flags);
        expect_color(pixel, c.color);
    }
}

TEST(Resolve, LowerIndexWinsADepthTie) {
    Samples s = all(nothing());
    s[2] = surface(12.0f, 6, BG);  // earlier but farther
    s[5] = surface(10.0f, 3, BG | MATERIAL_NO_AO);
    s[9] = surface(10.0f, 4, BG | DARK);
    s[10] = surface(10.5f, 4, BG | DARK);
    Sample pixel = resolve(centre_miss(), s);
    EXPECT_EQ(pixel.region, 3);
    EXPECT_EQ(pixel.flags, BG | MATERIAL_NO_AO);
}

TEST(Resolve, GhostInFrontOfAFarSurfaceLeavesTheTotal) {
    // Four white samples at depth 10; sample 1 met a ghost at 11 (inside the window ending at
    // 14) and accepted a surface at 20, beyond it: it is left out, total 15/16.
    Samples s = all(nothing());
    for (size_t i : {0, 4, 8, 12}) {
        s[i] = surface(10.0f, 7, BG);
    }
    struct Case {
        const char* name;
        float first_depth;
        float depth;
        float expected;
    };
    const Case cases[] = {
        {"ghost within the window", 11.0f, 20.0f, 4.0f / 15.0f},
        {"ghost at the window's end", 14.0f, 20.0f, 4.0f / 15.0f},
        {"nothing in front", 20.0f, 20.0f, 0.25f},
        {"ghost beyond the window", 15.0f, 20.0f, 0.25f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s[1] = surface(c.depth, 2, 0);
        s[1].first_depth = c.first_depth;
        Sample pixel = resolve(centre_miss(), s);
        EXPECT_EQ(pixel.region, 7);
        expect_color(pixel, {c.expected, c.expected, c.expected});
    }
}

TEST(Resolve, NoBleedSamplesStayOutUnlessThePixelIsNoBleed) {
    const uint16_t NB = MATERIAL_NO_BLEED;
    struct Case {
        const char* name;
        CentreSample centre;
        uint16_t other_flags;
        float expected;
    };
    // Eight white samples of the pixel's surface (region 1), eight black of another (region 2).
    const Case cases[] = {
        {"plain pixel, no-bleed neighbour", centre_on(10.0f, 1, 0), NB, 1.0f},
        {"plain pixel, plain neighbour", centre_on(10.0f, 1, 0), 0, 0.5f},
        {"no-bleed pixel averages everything", centre_on(10.0f, 1, NB), NB, 0.5f},
        {"background-AA pixel, no-bleed neighbour", centre_on(10.0f, 1, BG), NB, 1.0f},
        {"background-AA pixel, plain neighbour", centre_on(10.0f, 1, BG), 0, 0.5f},
        {"no-bleed background-AA pixel", centre_on(10.0f, 1, BG | NB), NB, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Samples s;
        for (size_t i = 0; i < s.size(); ++i) {
            s[i] = i % 2 == 0 ? surface(10.0f, 1, c.centre.flags)
                              : surface(10.5f, 2, c.other_flags, {0.0f, 0.0f, 0.0f});
        }
        Sample pixel = resolve(c.centre, s);
        EXPECT_EQ(pixel.region, 1);
        EXPECT_EQ(pixel.flags, c.centre.flags);
        expect_color(pixel, {c.expected, c.expected, c.expected});
    }
}

TEST(Resolve, PlainAverageIgnoresDepthAndMasks) {
    // A far visible sample still counts; mask and empty samples do not.
    Samples s = all(surface(10.0f, 1, 0, {1.0f, 0.0f, 0.0f}));
    s[3] = surface(500.0f, 2, 0, {0.0f, 1.0f, 0.0f});
    s[7] = mask_sample(5.0f);
    s[11] = nothing();
    Sample pixel = resolve(centre_on(10.0f, 1, 0), s);
    expect_color(pixel, {13.0f / 14.0f, 1.0f / 14.0f, 0.0f});
}

TEST(Resolve, BackgroundAaPixelWithEverySampleSkippedKeepsItsColour) {
    Samples s = all(surface(30.0f, 2, 0));
    for (Sample& x : s) {
        x.first_depth = 11.0f;  // something within the window hides each of them
    }
    Sample pixel = resolve(centre_on(10.0f, 5, BG | DARK), s);
    EXPECT_EQ(pixel.region, 5);
    EXPECT_EQ(pixel.flags, BG | DARK);
    expect_color(pixel, {UNWRITTEN, UNWRITTEN, UNWRITTEN});
}

TEST(Resolve, RegionNoneMaterialIsNoVisibleSurface) {
    // Not solid without the mask flag, so a background-AA surface of region 255 claims nothing.
    Sample pixel = resolve(centre_miss(), all(surface(10.0f, REGION_NONE, BG)));
    EXPECT_EQ(pixel.region, REGION_NONE);
    EXPECT_EQ(pixel.flags, 0);

    // A centre on such a material resolves to it and stays empty.
    pixel = resolve(centre_on(10.0f, REGION_NONE, MATERIAL_NO_AO), all(surface(10.0f, 3, 0)));
    EXPECT_EQ(pixel.region, REGION_NONE);
    EXPECT_EQ(pixel.flags, MATERIAL_NO_AO);
    expect_color(pixel, {UNWRITTEN, UNWRITTEN, UNWRITTEN});
}

TEST(Resolve, MaskSamplesCoverButBringBlack) {
    // Two samples on the surface plus two mask samples reach the count of four; the masks
    // count as covered but add no colour: 2/16 white.
    Samples s = all(nothing());
    s[0] = surface(10.0f, 4, BG);
    s[1] = surface(10.0f, 4, BG);
    s[2] = mask_sample(11.0f);
    s[3] = mask_sample(13.0f);
    Sample pixel = resolve(centre_miss(), s);
    EXPECT_EQ(pixel.region, 4);
    expect_color(pixel, {0.125f, 0.125f, 0.125f});

    // Visible masks never count as coverage.
    s[2].flags = s[3].flags = MATERIAL_IS_MASK | MATERIAL_IS_VISIBLE_MASK;
    EXPECT_EQ(resolve(centre_miss(), s).region, REGION_NONE);
}

TEST(Resolve, PlainCentreGivesWayOnlyBeyondTheDepthWindow) {
    // The centre shows a plain surface whose first surface lies at 20; eight samples show a
    // background-AA surface at depth d in front of it, eight the plain surface.
    struct Case {
        const char* name;
        float d;
        bool centre_masked;
        int solid_bg;
        uint8_t region;
    };
    const Case cases[] = {
        {"exactly 4 in front: keeps the plain surface", 16.0f, false, 8, 1},
        {"within the window", 17.0f, false, 8, 1},
        {"beyond the window", 15.5f, false, 8, 9},
        {"beyond, but the count of solid samples within reach is short", 5.0f, false, 3, 1},
        {"masked centre lets it claim at any depth", 19.0f, true, 8, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Samples s;
        for (size_t i = 0; i < s.size(); ++i) {
            bool on_bg = i < 8;
            s[i] = on_bg ? surface(c.d, 9, BG, {0.5f, 0.5f, 0.5f}) : surface(20.0f, 1, 0);
            if (on_bg && static_cast<int>(i) >= c.solid_bg) {
                s[i].flags |= MATERIAL_IS_VISIBLE_MASK;  // on the surface but not solid
            }
        }
        CentreSample centre =
            centre_on(20.0f, c.centre_masked ? REGION_NONE : 1, 0, c.centre_masked);
        Sample pixel = resolve(centre, s);
        ASSERT_EQ(pixel.region, c.region);
        if (c.region == 1) {
            EXPECT_EQ(pixel.flags, 0);
            // The plain average over all sixteen visible samples: eight at 0.5, eight at 1.
            expect_color(pixel, {0.75f, 0.75f, 0.75f});
        } else {
            EXPECT_EQ(pixel.flags, BG);
        }
    }
}

TEST(Resolve, VisibleMaskCentreLetsBackgroundAaClaim) {
    Samples s = all(surface(10.0f, 9, BG));
    CentreSample centre = centre_on(10.0f, 2, MATERIAL_IS_VISIBLE_MASK, true);
    Sample pixel = resolve(centre, s);
    EXPECT_EQ(pixel.region, 9);
    EXPECT_EQ(pixel.flags, BG);
    expect_color(pixel, {1.0f, 1.0f, 1.0f});
}

TEST(Resolve, CentreOnBackgroundAaMeasuresTheWindowFromTheCentre) {
    // Centre on a background-AA surface at 10: samples up to depth 14 count as covered, a
    // sample at 15 with nothing in front counts against coverage.
    Samples s = all(surface(10.0f, 3, BG));
    s[0] = surface(14.0f, 3, BG);
    for (size_t i = 8; i < 16; ++i) {
        s[i] = surface(15.0f, 2, 0);
    }
    Sample pixel = resolve(centre_on(10.0f, 3, BG), s);
    EXPECT_EQ(pixel.region, 3);
    expect_color(pixel, {0.5f, 0.5f, 0.5f});
}
