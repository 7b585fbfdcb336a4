// Row jobs over small scenes: the two fills, supersample placement, and thread independence.
#include "render/render_row.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "core/thread_pool.h"
#include "fixtures.h"

using namespace Corvid;
using kiln_test::add_quad;
using kiln_test::blank_canvas;
using kiln_test::identity3;
using kiln_test::MeshData;
using kiln_test::TestScene;
using kiln_test::z_square;

namespace {

// Rays start on the plane z = -10 and run towards +z, so a depth is a surface's z plus 10.
constexpr float D0 = -10.0f;

// Ambient is nonzero and differs per channel, so a full render that dropped it or swapped channels
// would miss the expected sums. The silhouette tests get the same grey whatever colours are set
// here.
Material material(uint8_t region, uint16_t flags, Vector3 color = {0.8f, 0.4f, 0.2f}) {
    Material m;
    m.region = region;
    m.flags = flags;
    m.color = color;
    m.ambient_color = {0.05f, 0.1f, 0.15f};
    m.specular_color = {0.3f, 0.3f, 0.3f};
    m.specular_exponent = 4.0f;
    return m;
}

// Compares bit patterns rather than values: 0.0f and -0.0f count as different, while a NaN equals
// an identical NaN. Plain float equality would get both of these wrong for a test of exact
// reproducibility.
bool same_bits(const Sample& a, const Sample& b) {
    for (int c = 0; c < 3; ++c) {
        if (std::bit_cast<uint32_t>(a.color[c]) != std::bit_cast<uint32_t>(b.color[c])) {
            return false;
        }
    }
    return std::bit_cast<uint32_t>(a.depth) == std::bit_cast<uint32_t>(b.depth) &&
           std::bit_cast<uint32_t>(a.first_depth) == std::bit_cast<uint32_t>(b.first_depth) &&
           a.flags == b.flags && a.region == b.region;
}

}  // namespace

TEST(RenderRow, SilhouetteEdgesOfPlainAndBackgroundAaSurfaces) {
    // Pixel centres at x = 0, 1, 2. The square ends at x = 0.75, so pixel 0 lies inside and
    // pixel 1 sees it only in its left column of supersamples (x = 0.625): 4 of 16.
    struct Case {
        const char* name;
        uint16_t flags;
        float inside;
        float edge;
        uint8_t edge_region;
    };
    // The silhouette grey is 0.5, so a quarter of coverage leaves 0.5 * 4/16 = 0.125. The dark
    // flag scales that by 0.25 * 0.5 + 0.5 = 0.625, giving 0.078125; at full coverage the factor
    // is 1, so pixel 0 stays at 0.5. All these values are exact in binary, which is why the checks
    // below can use EXPECT_EQ.
    const Case cases[] = {
        {"plain: hard edge", 0, 0.5f, 0.0f, REGION_NONE},
        {"background-AA: a quarter of the grey", MATERIAL_BACKGROUND_AA, 0.5f, 0.125f, 4},
        {"dark: times 0.625", MATERIAL_BACKGROUND_AA_DARK, 0.5f, 0.078125f, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestScene t;
        // The edge at 0.75 falls between the supersample columns at 0.625 and 0.875, so no sample
        // lies on the border and the count of 4 doesn't depend on how ties are treated.
        t.add(z_square(0.0f, -5.0f, 0.75f, -5.0f, 5.0f, material(4, c.flags)));
        const Scene& scene = t.commit();
        Canvas canvas = blank_canvas(3, 1, 0.0f, 0.0f);
        std::vector<Light> lights;
        Matrix3 inverse = identity3();
        RowJob job{canvas, scene, inverse, D0, true, lights};
        render_row(job, 0);
        const float expected[3] = {c.inside, c.edge, 0.0f};
        const uint8_t regions[3] = {4, c.edge_region, REGION_NONE};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const Sample& p = canvas.pixels[static_cast<size_t>(i)];
            EXPECT_EQ(p.region, regions[i]);
            EXPECT_EQ(p.flags, regions[i] == REGION_NONE ? 0 : c.flags);
            EXPECT_EQ(p.color[0], expected[i]);
            EXPECT_EQ(p.color[2], expected[i]);
            // Resolving writes colour, region and flags only; both depths keep the blank canvas's
            // 0, even for a pixel that shows a surface.
            EXPECT_EQ(p.depth, 0.0f);
            EXPECT_EQ(p.first_depth, 0.0f);
        }
    }
}

TEST(RenderRow, WritesOnlyItsOwnRowAtItsOwnHeight) {
    // A square covering y < 0.75 only: canvas rows at y = 0 and 1 with origin_y = 0.
    TestScene t;
    t.add(z_square(0.0f, -5.0f, 5.0f, -5.0f, 0.75f, material(2, 0)));
    const Scene& scene = t.commit();
    Canvas canvas = blank_canvas(2, 3, 0.0f, 0.0f);
    // Region 77 and colour 9 are values this scene can't produce, so any write to the marked
    // pixels shows up.
    Sample marker = EMPTY_PIXEL;
    marker.region = 77;
    marker.color[0] = 9.0f;
    // The canvas is 2 wide, so indices 4 and 5 are the whole of row 2.
    canvas.pixels[4] = canvas.pixels[5] = marker;
    std::vector<Light> lights;
    Matrix3 inverse = identity3();
    RowJob job{canvas, scene, inverse, D0, true, lights};
    render_row(job, 0);
    render_row(job, 1);
    EXPECT_EQ(canvas.pixels[0].region, 2);
    EXPECT_EQ(canvas.pixels[1].region, 2);
    EXPECT_EQ(canvas.pixels[2].region, REGION_NONE);  // centre at y = 1 misses
    for (size_t i = 4; i < 6; ++i) {
        EXPECT_TRUE(same_bits(canvas.pixels[i], marker));  // row 2 never rendered
    }
}

TEST(RenderRow, FullRenderShadesTheSupersamples) {
    // A hemisphere light straight at the square: every supersample is colour + ambient, so
    // the plain average is that colour; AO is off.
    TestScene t;
    // The square reaches well past the pixel's footprint, so all 16 supersamples hit it and no
    // background enters the average.
    t.add(z_square(0.0f, -5.0f, 5.0f, -5.0f, 5.0f,
                   material(1, MATERIAL_NO_AO, {0.5f, 0.25f, 0.125f})));
    const Scene& scene = t.commit();
    Canvas canvas = blank_canvas(1, 1, 0.0f, 0.0f);
    Light hemi;
    hemi.type = LIGHT_HEMI;
    hemi.direction = {0.0f, 0.0f, -1.0f};
    hemi.intensity = 1.0f;
    std::vector<Light> lights = {hemi};
    Matrix3 inverse = identity3();
    RowJob job{canvas, scene, inverse, D0, false, lights};
    render_row(job, 0);
    const Sample& p = canvas.pixels[0];
    EXPECT_EQ(p.region, 1);
    // Colour plus ambient per channel: 0.5 + 0.05, 0.25 + 0.1 and 0.125 + 0.15. The tolerance
    // absorbs rounding in the shading and in the average of 16.
    EXPECT_NEAR(p.color[0], 0.55f, 1e-5f);
    EXPECT_NEAR(p.color[1], 0.35f, 1e-5f);
    EXPECT_NEAR(p.color[2], 0.275f, 1e-5f);
}

TEST(RenderRow, SameSamplesWithOneAndSixteenWorkers) {
    // A busy little scene: a tilted background-AA square with AO and shadows, a ghost, a mask
    // and a no-bleed strip, seen through a rotating projection.
    TestScene t;
    MeshData tilted;
    tilted.materials.push_back(material(1, MATERIAL_BACKGROUND_AA));
    // The four corners share the plane z = 1.5 - x/8 + y/4, so the quad is flat however it is
    // split.
    add_quad(tilted, {-4, -4, 1}, {-4, 4, 3}, {4, 4, 2}, {4, -4, 0}, {0.1f, 0.2f, -1.0f});
    t.add(std::move(tilted));
    t.add(z_square(-1.0f, -1.0f, 2.0f, -3.0f, 1.0f, material(2, 0)), MESH_GHOST);
    t.add(z_square(-0.5f, 1.0f, 3.0f, 1.0f, 3.0f, material(3, 0)), MESH_MASK);
    t.add(z_square(-2.0f, -3.0f, -2.0f, -3.0f, 3.0f,
                   material(4, MATERIAL_NO_BLEED | MATERIAL_BACKGROUND_AA_DARK)));
    // A backdrop behind everything else, so the ghost, the mask and the edges of the nearer
    // surfaces have something to be resolved against.
    t.add(z_square(5.0f, -6.0f, 6.0f, -6.0f, 6.0f, material(5, 0)));
    const Scene& scene = t.commit();

    std::vector<Light> lights(3);
    lights[0] = {LIGHT_HEMI, 0, {0.2f, -0.3f, -1.0f}, 0.6f};
    lights[1] = {LIGHT_DIFFUSE, 1, {0.5f, 0.5f, -0.7f}, 0.8f};
    lights[2] = {LIGHT_SPECULAR, 1, {-0.3f, 0.4f, -0.9f}, 0.5f};
    // A rotation about z by about 30 degrees, scaled by 1.25.
    Matrix3 inverse = {{1.0825f, -0.625f, 0.0f, 0.625f, 1.0825f, 0.0f, 0.0f, 0.0f, 1.0f}};

    // Both fills run over the same scene, since each takes its own path to the supersamples.
    for (bool silhouette : {false, true}) {
        SCOPED_TRACE(silhouette ? "silhouette" : "full");
        // The reference is rendered row by row on the calling thread, without a pool.
        Canvas sequential = blank_canvas(12, 10, -6.5f, -5.5f);
        RowJob job{sequential, scene, inverse, D0, silhouette, lights};
        for (int r = 0; r < 10; ++r) {
            render_row(job, r);
        }
        int shown = 0;
        for (const Sample& p : sequential.pixels) {
            shown += p.region != REGION_NONE ? 1 : 0;
        }
        // Guards against a hollow pass: two blank canvases would also match bit for bit. More than
        // 30 of the 120 pixels must show a region.
        EXPECT_GT(shown, 30);

        for (int workers : {1, 16}) {
            SCOPED_TRACE(workers);
            // A fresh canvas for each worker count, so a row the pool skipped stays blank instead
            // of keeping an earlier correct result.
            Canvas pooled = blank_canvas(12, 10, -6.5f, -5.5f);
            RowJob pooled_job{pooled, scene, inverse, D0, silhouette, lights};
            ThreadPool pool(workers);
            // The workers share one job and its canvas without a lock, which relies on each call
            // writing only its own row. The comparison below reads the pixels at once, so run must
            // not return before all ten rows are done.
            pool.run(10, [&](int r) { render_row(pooled_job, r); });
            for (size_t i = 0; i < pooled.pixels.size(); ++i) {
                // Stops at the first difference; the printed index i is row i / 12, column i % 12.
                ASSERT_TRUE(same_bits(pooled.pixels[i], sequential.pixels[i])) << i;
            }
        }
    }
}
