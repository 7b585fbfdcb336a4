// The silhouette fill of one supersample: grey wherever a surface is found, masks empty.
#include "render/silhouette.h"

#include <gtest/gtest.h>

#include "fixtures.h"

using namespace Corvid;
using kiln_test::identity3;
using kiln_test::surface_material;
using kiln_test::TestScene;
using kiln_test::z_square;

namespace {

// Puts the ray start at z = -10: the square at z = 0 is met at depth 10, the ghost at z = -2 at
// depth 8.
constexpr float D0 = -10.0f;

}  // namespace

TEST(SilhouetteFill, GreyWhereverASurfaceIsFound) {
    const uint16_t BG = MATERIAL_BACKGROUND_AA;
    struct Case {
        const char* name;
        uint32_t mesh_flags;
        uint16_t material_flags;
        uint8_t region;
    };
    // A mask from either source gives up its region but still gets the grey colour, and the flags
    // are the material's own: a mask mesh doesn't add MATERIAL_IS_MASK to them.
    const Case cases[] = {
        {"plain", 0, BG, 3},
        {"mask mesh keeps the material's flags", MESH_MASK, BG, REGION_NONE},
        {"mask material", 0, MATERIAL_IS_MASK, REGION_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestScene t;
        // The ghost is in front and sets first_depth alone; its region 1 must not appear in the
        // sample.
        t.add(z_square(-2.0f, -1.0f, 1.0f, -1.0f, 1.0f, surface_material(1)), MESH_GHOST);
        t.add(z_square(0.0f, -1.0f, 1.0f, -1.0f, 1.0f, surface_material(3, c.material_flags)),
              c.mesh_flags);
        Sample s = EMPTY_SAMPLE;
        silhouette_fill(t.commit(), 0.25f, 0.5f, identity3(), D0, s);
        EXPECT_EQ(s.color[0], 0.5f);
        EXPECT_EQ(s.color[1], 0.5f);
        EXPECT_EQ(s.color[2], 0.5f);
        EXPECT_EQ(s.region, c.region);
        EXPECT_EQ(s.flags, c.material_flags);
        EXPECT_FLOAT_EQ(s.depth, 10.0f);
        EXPECT_FLOAT_EQ(s.first_depth, 8.0f);
    }
}

TEST(SilhouetteFill, MissKeepsTheEmptySample) {
    TestScene t;
    t.add(z_square(0.0f, -1.0f, 1.0f, -1.0f, 1.0f, surface_material(3)));
    Sample s = EMPTY_SAMPLE;
    silhouette_fill(t.commit(), 5.0f, 5.0f, identity3(), D0, s);
    // The one field a miss does write: EMPTY_SAMPLE starts with first_depth 0, which would read as
    // a surface right at the ray's start.
    EXPECT_EQ(s.first_depth, INF);
    EXPECT_EQ(s.depth, INF);
    EXPECT_EQ(s.region, REGION_NONE);
    EXPECT_EQ(s.flags, 0);
    EXPECT_EQ(s.color[0], 0.0f);
}
