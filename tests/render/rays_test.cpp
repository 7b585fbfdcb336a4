// Primary rays through ghosts, mask detection, interpolation and occlusion tests.
#include "render/rays.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/triangle.h"
#include "fixtures.h"

using namespace Corvid;
using kiln_test::add_quad;
using kiln_test::identity3;
using kiln_test::MeshData;
using kiln_test::surface_material;
using kiln_test::TestScene;
using kiln_test::z_square;

namespace {

// With the identity as inverse, rays start at projected (x, y, -10) and run along +z, so a
// surface in the plane z lies at distance z + 10.
constexpr float D0 = -10.0f;

PrimaryHit trace(const Scene& scene, float x = 0.5f, float y = 0.5f) {
    return trace_primary(scene, x, y, identity3(), D0);
}

}  // namespace

TEST(PrimaryRay, StartsAtTheMappedPointAndRunsAlongTheThirdColumn) {
    Matrix3 m = {{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 10.0f}};
    Ray ray = primary_ray(m, 1.0f, -1.0f, 2.0f);
    // (1 - 2 + 6, 4 - 5 + 12, 7 - 8 + 20)
    EXPECT_EQ(ray.origin.x, 5.0f);
    EXPECT_EQ(ray.origin.y, 11.0f);
    EXPECT_EQ(ray.origin.z, 19.0f);
    EXPECT_EQ(ray.direction.x, 3.0f);
    EXPECT_EQ(ray.direction.y, 6.0f);
    EXPECT_EQ(ray.direction.z, 10.0f);
}

TEST(TracePrimary, MissReportsNothing) {
    TestScene t;
    t.add(z_square(0.0f, 0.0f, 1.0f, 0.0f, 1.0f, surface_material(1)));
    PrimaryHit hit = trace(t.commit(), 5.0f, 5.0f);
    EXPECT_EQ(hit.first_depth, INF);
    EXPECT_EQ(hit.depth, 0.0f);
    EXPECT_EQ(hit.material, nullptr);
    EXPECT_FALSE(hit.masked);
}

TEST(TracePrimary, LooksThroughAGhostToTheSurfaceBehind) {
    TestScene t;
    t.add(z_square(0.0f, 0.0f, 1.0f, 0.0f, 1.0f, surface_material(1)), MESH_GHOST);
    MeshData& solid = t.add(z_square(5.0f, 0.0f, 1.0f, 0.0f, 1.0f, surface_material(2)));
    PrimaryHit hit = trace(t.commit());
    EXPECT_FLOAT_EQ(hit.first_depth, 10.0f);
    EXPECT_FLOAT_EQ(hit.depth, 15.0f);
    EXPECT_EQ(hit.material, &t.scene().meshes[1]->materials[0]);
    EXPECT_EQ(hit.material->region, solid.materials[0].region);
}

TEST(TracePrimary, OnlyGhostsIsAMissThatKeepsTheFirstGhostDistance) {
    TestScene t;
    t.add(z_square(3.0f, 0.0f, 1.0f, 0.0f, 1.0f, surface_material(1)), MESH_GHOST);
    t.add(z_square(0.0f, 0.0f, 1.0f, 0.0f, 1.0f, surface_material(1)), MESH_GHOST | MESH_MASK);
    PrimaryHit hit = trace(t.commit());
    EXPECT_EQ(hit.material, nullptr);
    EXPECT_FLOAT_EQ(hit.first_depth, 10.0f);
    EXPECT_EQ(hit.depth, 0.0f);
    EXPECT_FALSE(hit.masked);
}

TEST(IntersectSurface, AcceptsThe129thStackedGhost) {
    // One ghost mesh of 130 layers, one unit apart: 128 are skipped, the next one stands.
    MeshData layers;
    layers.materials.push_back(surface_material(1));
    for (int i = 0; i < 130; ++i) {
        float z = static_cast<float>(i);
        add_quad(layers, {0, 0, z}, {0, 1, z}, {1, 1, z}, {1, 0, z}, {0, 0, -1});
    }
    TestScene t;
    t.add(std::move(layers), MESH_GHOST);
    const Scene& scene = t.commit();
    Ray ray = primary_ray(identity3(), 0.25f, 0.5f, D0);
    SurfaceHit hit{};
    ASSERT_TRUE(intersect_surface(scene, ray.origin, ray.direction, hit));
    EXPECT_FLOAT_EQ(hit.first_depth, 10.0f);
    EXPECT_FLOAT_EQ(hit.depth, 138.0f);
    EXPECT_EQ(hit.geometry_id, 0u);
    EXPECT_EQ(hit.primitive_id / 2, 128u);
}

TEST(IntersectSurface, SkipsASurfaceWithinTheGhostStep) {
    TestScene t;
    t.add(z_square(0.0f, 0.0f, 1.0f, 0.0f, 1.0f, surface_material(1)), MESH_GHOST);
    t.add(z_square(0.00005f, 0.0f, 1.0f, 0.0f, 1.0f, surface_material(2)));
    t.add(z_square(1.0f, 0.0f, 1.0f, 0.0f, 1.0f, surface_material(3)));
    PrimaryHit hit = trace(t.commit());
    ASSERT_NE(hit.material, nullptr);
    EXPECT_EQ(hit.material->region, 3);
    EXPECT_FLOAT_EQ(hit.depth, 11.0f);
}

TEST(IntersectSurface, GhostsStayInvisibleFarFromTheRayStart) {
    // Past 2048 units from the start, 0.0001 is below half a float step: the search must still
    // move past the ghost instead of meeting it until the skip limit and drawing it.
    for (float z : {100.0f, 2500.0f, 5000.0f, 60000.0f}) {
        SCOPED_TRACE(testing::Message() << "ghost at " << z);
        TestScene t;
        t.add(z_square(z, 0.0f, 1.0f, 0.0f, 1.0f, surface_material(1)), MESH_GHOST);
        t.add(z_square(z + 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, surface_material(2)));
        PrimaryHit hit = trace(t.commit());
        ASSERT_NE(hit.material, nullptr);
        EXPECT_EQ(hit.material->region, 2);
        EXPECT_EQ(hit.first_depth, z + 10.0f);
        EXPECT_EQ(hit.depth, z + 11.0f);
    }
}

TEST(IntersectSurface, InterpolatesPositionAndNormalisesTheNormal) {
    MeshData data;
    data.materials.push_back(surface_material(1));
    // The normal turns from +x on the left edge to +y on the right edge, so halfway across it
    // interpolates to (0.5, 0.5, 0), which is not unit length.
    add_quad(data, {0, 0, 2}, {0, 1, 2}, {1, 1, 2}, {1, 0, 2}, {1, 0, 0});
    data.normals[2] = data.normals[3] = {0, 1, 0};
    // Beside it, a square whose normals are all zero.
    add_quad(data, {2, 0, 2}, {2, 1, 2}, {3, 1, 2}, {3, 0, 2}, {0, 0, 0});
    TestScene t;
    t.add(std::move(data));
    const Scene& scene = t.commit();

    // (0.5, 0.75) = p0 + u (p1 - p0) + v (p2 - p0) with u = 0.25, v = 0.5 on face 0.
    Ray ray = primary_ray(identity3(), 0.5f, 0.75f, D0);
    SurfaceHit hit{};
    ASSERT_TRUE(intersect_surface(scene, ray.origin, ray.direction, hit));
    EXPECT_EQ(hit.primitive_id, 0u);
    EXPECT_FLOAT_EQ(hit.u, 0.25f);
    EXPECT_FLOAT_EQ(hit.v, 0.5f);
    EXPECT_FLOAT_EQ(hit.position.x, 0.5f);
    EXPECT_FLOAT_EQ(hit.position.y, 0.75f);
    EXPECT_FLOAT_EQ(hit.position.z, 2.0f);
    EXPECT_FLOAT_EQ(hit.normal.x, std::sqrt(0.5f));
    EXPECT_FLOAT_EQ(hit.normal.y, std::sqrt(0.5f));
    EXPECT_EQ(hit.normal.z, 0.0f);
    EXPECT_FLOAT_EQ(hit.depth, 12.0f);
    EXPECT_FLOAT_EQ(hit.first_depth, 12.0f);

    SurfaceHit zero{};
    ray = primary_ray(identity3(), 2.5f, 0.5f, D0);
    ASSERT_TRUE(intersect_surface(scene, ray.origin, ray.direction, zero));
    EXPECT_EQ(zero.primitive_id / 2, 1u);
    EXPECT_EQ(zero.normal.x, 0.0f);
    EXPECT_EQ(zero.normal.y, 0.0f);
    EXPECT_EQ(zero.normal.z, 0.0f);
}

TEST(TracePrimary, MaskComesFromTheMeshOrTheMaterial) {
    struct Case {
        const char* name;
        uint32_t mesh_flags;
        uint16_t material_flags;
        bool masked;
    };
    const Case cases[] = {
        {"plain", 0, 0, false},
        {"mask mesh", MESH_MASK, 0, true},
        {"mask material", 0, MATERIAL_IS_MASK, true},
        {"both", MESH_MASK, MATERIAL_IS_MASK, true},
        {"visible mask is not a mask", 0, MATERIAL_IS_VISIBLE_MASK, false},
        {"unknown mesh bit", 4, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestScene t;
        t.add(z_square(0.0f, 0.0f, 1.0f, 0.0f, 1.0f, surface_material(2, c.material_flags)),
              c.mesh_flags);
        PrimaryHit hit = trace(t.commit());
        ASSERT_NE(hit.material, nullptr);
        EXPECT_EQ(hit.masked, c.masked);
        EXPECT_EQ(hit.material->flags, c.material_flags);
        EXPECT_FLOAT_EQ(hit.depth, 10.0f);
    }
}

TEST(Occlusion, OnlySurfacesFacingTheOriginBlock) {
    for (bool facing_origin : {true, false}) {
        SCOPED_TRACE(facing_origin ? "facing" : "seen from behind");
        TestScene t;
        t.add(z_square(0.0f, 0.0f, 1.0f, 0.0f, 1.0f, surface_material(1), facing_origin));
        const Scene& scene = t.commit();
        EXPECT_EQ(is_occluded(scene, {0.5f, 0.5f, -1.0f}, {0.0f, 0.0f, 1.0f}), facing_origin);
        // Primary rays hit the triangle from either side.
        EXPECT_NE(trace(scene).material, nullptr);
    }
}

TEST(Occlusion, SeesGhostAndMaskMeshes) {
    for (uint32_t flags : {uint32_t{MESH_GHOST}, uint32_t{MESH_MASK}}) {
        SCOPED_TRACE(flags);
        TestScene t;
        t.add(z_square(0.0f, 0.0f, 1.0f, 0.0f, 1.0f, surface_material(1)), flags);
        EXPECT_TRUE(is_occluded(t.commit(), {0.5f, 0.5f, -1.0f}, {0.0f, 0.0f, 1.0f}));
    }
}

TEST(Occlusion, IgnoresSurfacesNearerThanTheStartOffset) {
    // The start offset is 1e-5 in units of the direction's length.
    struct Case {
        float gap;
        float direction_length;
        bool blocked;
    };
    const Case cases[] = {
        {0.000005f, 1.0f, false}, {0.001f, 1.0f, true}, {0.005f, 1000.0f, false},
        {0.02f, 1000.0f, true},   {5.0f, 1.0f, true},   {-0.5f, 1.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "gap " << c.gap << " length " << c.direction_length);
        TestScene t;
        t.add(z_square(0.0f, -1.0f, 1.0f, -1.0f, 1.0f, surface_material(1)));
        const Scene& scene = t.commit();
        EXPECT_EQ(is_occluded(scene, {0.0f, 0.0f, -c.gap}, {0.0f, 0.0f, c.direction_length}),
                  c.blocked);
    }
}

TEST(Occlusion, DecidesEdgeOnFacesNearTheOriginByTheirCorners) {
    // A ray leaving z = -h at a grazing angle (cosine 1/1000 to the square at z = 0) meets it
    // at t = 1000 h. Embree's kernels round such distances differently by far more than the
    // start offset; the renderer's own arithmetic decides, the same under every kernel.
    struct Case {
        float t;
        bool blocked;
    };
    const Case cases[] = {{0.000009f, false}, {0.000011f, true}, {0.0005f, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "t " << c.t);
        TestScene t;
        t.add(z_square(0.0f, -1.0f, 1.0f, -1.0f, 1.0f, surface_material(1)));
        const Scene& scene = t.commit();
        const float cosine = 0.001f;
        Vector3 direction{std::sqrt(1.0f - cosine * cosine), 0.0f, cosine};
        EXPECT_EQ(is_occluded(scene, {0.0f, 0.0f, -c.t * cosine}, direction), c.blocked);
    }
}

TEST(Occlusion, TheStartOffsetDecidesAsTheQuotientDoes) {
    // Crossings at and around the threshold, at the back-off itself, behind the origin and
    // far away, with det from tiny to huge: the decision must be the quotient's, bit for bit.
    const double threshold = double{OCCLUSION_BACKOFF} + double{OCCLUSION_TNEAR};
    const double offsets[] = {threshold, double{OCCLUSION_BACKOFF}, -1.0, 0.0, 1e-3, 3.0, 1e30};
    const double dets[] = {0x1p-1000, 0x1p-901, 1e-300, 3e-7, 0.7, 1.0, 5e8, 0x1p899, 0x1p950};
    uint32_t h = 99u;
    int decided = 0;
    for (double det : dets) {
        for (double at : offsets) {
            for (int k = -3000; k <= 3000; ++k) {
                h = h * 1664525u + 1013904223u;
                // Steps of ulps near the value, then of growing relative size.
                double q = at;
                for (int s = 0; s < std::abs(k) % 64; ++s) {
                    q = std::nextafter(q, k < 0 ? -INFINITY : INFINITY);
                }
                q *= 1.0 + static_cast<double>(k / 64) * 0x1p-34 * static_cast<double>(h >> 28);
                const double t = q * det;
                const bool expected =
                    t / det - double{OCCLUSION_BACKOFF} >= double{OCCLUSION_TNEAR};
                ASSERT_EQ(beyond_occlusion_tnear(t, det), expected)
                    << "t " << t << " det " << det << " quotient " << t / det;
                decided += expected ? 1 : 0;
            }
        }
    }
    // Every t within a few hundred ulps of threshold x det, where the two forms round apart.
    for (double det = 1e-7; det < 1e9; det *= 1.37) {
        double t = threshold * det;
        for (int s = 0; s < 300; ++s) {
            t = std::nextafter(t, -INFINITY);
        }
        for (int s = 0; s < 600; ++s, t = std::nextafter(t, INFINITY)) {
            const bool expected = t / det - double{OCCLUSION_BACKOFF} >= double{OCCLUSION_TNEAR};
            ASSERT_EQ(beyond_occlusion_tnear(t, det), expected) << "t " << t << " det " << det;
        }
    }
    EXPECT_GT(decided, 0);
    EXPECT_FALSE(beyond_occlusion_tnear(NAN, 1.0));
    EXPECT_TRUE(beyond_occlusion_tnear(INFINITY, 1.0));
    EXPECT_FALSE(beyond_occlusion_tnear(1.0, INFINITY));
    EXPECT_FALSE(beyond_occlusion_tnear(INFINITY, INFINITY));
}

TEST(Occlusion, PacketsCountWhatSingleRaysAnswer) {
    // Walls on several sides, at distances from touching to far, seen from both sides.
    TestScene t;
    t.add(z_square(0.0f, -2.0f, 2.0f, -2.0f, 2.0f, surface_material(1)));
    t.add(z_square(0.3f, -0.5f, 0.5f, -0.5f, 0.5f, surface_material(1), false));
    t.add(z_square(1.0f, 0.0f, 2.0f, -2.0f, 0.0f, surface_material(1)), MESH_GHOST);
    const Scene& scene = t.commit();
    uint32_t h = 12345u;
    auto next = [&h] {
        h = h * 1664525u + 1013904223u;
        return static_cast<float>(h >> 8) * 0x1p-23f - 1.0f;
    };
    for (int trial = 0; trial < 200; ++trial) {
        Vector3 origin{next(), next(), 0.5f * next() - 0.1f};
        Vector3 directions[4 * RAY_PACKET];
        int expected = 0;
        for (Vector3& d : directions) {
            d = {next(), next(), next()};
            expected += is_occluded(scene, origin, d) ? 0 : 1;
        }
        ASSERT_EQ(count_unoccluded(scene, origin, directions, 4 * RAY_PACKET), expected)
            << "trial " << trial;
    }
}

TEST(Packets, PrimaryAndShadowLanesAnswerAsSingleRays) {
    // Squares that overlap, share edges, face both ways, and a ghost over part of them.
    TestScene t;
    t.add(z_square(0.0f, -2.0f, 2.0f, -2.0f, 2.0f, surface_material(1)));
    t.add(z_square(-0.3f, -0.5f, 0.5f, -0.5f, 0.5f, surface_material(2), false));
    t.add(z_square(-0.6f, 0.5f, 1.5f, -0.5f, 0.5f, surface_material(3)));
    t.add(z_square(-1.0f, 0.0f, 2.0f, -2.0f, 0.0f, surface_material(4)), MESH_GHOST);
    const Scene& scene = t.commit();
    uint32_t h = 777u;
    auto next = [&h] {
        h = h * 1664525u + 1013904223u;
        return static_cast<float>(h >> 8) * 0x1p-22f - 2.0f;
    };
    const Vector3 down{0.0f, 0.0f, 1.0f};
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        const int count = 1 + trial % RAY_PACKET;
        Vector3 origins[RAY_PACKET];
        for (Vector3& o : origins) {
            // Every fourth coordinate on a square's edge.
            float x = next(), y = next();
            o = {trial % 4 == 0 ? std::round(x * 2.0f) * 0.5f : x, y, -5.0f};
        }
        SurfaceHit hits[RAY_PACKET];
        uint32_t found = intersect_surfaces(scene, origins, count, down, hits);
        for (int k = 0; k < RAY_PACKET; ++k) {
            if (k >= count) {
                EXPECT_EQ(found >> k & 1u, 0u);
                continue;
            }
            SurfaceHit alone{};
            EXPECT_EQ((found >> k & 1u) != 0, intersect_surface(scene, origins[k], down, alone));
            EXPECT_EQ(hits[k].geometry_id, alone.geometry_id);
            EXPECT_EQ(hits[k].primitive_id, alone.primitive_id);
            EXPECT_EQ(hits[k].depth, alone.depth);
            EXPECT_EQ(hits[k].first_depth, alone.first_depth);
            EXPECT_EQ(hits[k].u, alone.u);
            EXPECT_EQ(hits[k].v, alone.v);
        }
        const Vector3 light{0.3f * next(), 0.3f * next(), -1.0f};
        Vector3 points[RAY_PACKET];
        for (int k = 0; k < RAY_PACKET; ++k) {
            points[k] = {origins[k].x, origins[k].y, 0.5f * next() - 0.2f};
        }
        const uint32_t lanes = (h >> 8) & 0xFFu;
        uint32_t blocked = occluded_lanes(scene, points, light, lanes);
        for (int k = 0; k < RAY_PACKET; ++k) {
            bool expected = (lanes >> k & 1u) != 0 && is_occluded(scene, points[k], light);
            EXPECT_EQ((blocked >> k & 1u) != 0, expected) << "lane " << k;
        }
    }
}

TEST(Occlusion, NothingInTheSceneNeverBlocks) {
    TestScene t;
    EXPECT_FALSE(is_occluded(t.commit(), {0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}));
}
