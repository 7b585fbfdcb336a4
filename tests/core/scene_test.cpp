// Frame lifecycle and mesh ingestion: empty scenes, IDs, bounds, flags, limits, occlusion filter.
#include "core/scene.h"

#include <embree4/rtcore.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>

#include "core/context.h"
#include "fixtures.h"
#include "render/rays.h"

using namespace Corvid;
using kiln_test::identity3;
using kiln_test::MeshData;
using kiln_test::NaN;

namespace {

// One triangle with the given corners; corners run counter-clockwise seen from the side its
// geometric normal (p1 - p0) x (p2 - p0) points to.
MeshData triangle(Vector3 p0, Vector3 p1, Vector3 p2) {
    // The stored normals are +z whatever the winding, so swapping two corners turns only the
    // geometric normal. The occlusion tests below depend on the two being separate.
    MeshData data;
    data.materials.push_back({});
    data.vertices = {p0, p1, p2};
    data.normals = {{0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 1.0f}};
    data.uvs = {{}, {}, {}};
    data.faces = {{0, {0, 1, 2}}};
    return data;
}

// A unit triangle in the plane z = 0 at (x, y)..(x + 1, y + 1), normal +z.
MeshData unit_triangle(float x, float y) {
    // The triangle fills the half of the unit square below its diagonal. Probes at an offset of
    // (0.2, 0.2) fall well inside it, since 0.2 + 0.2 < 1.
    return triangle({x, y, 0.0f}, {x + 1.0f, y, 0.0f}, {x, y + 1.0f, 0.0f});
}

// With the identity matrix, positions move by the offset alone and normals keep their direction.
Transform translate(float x, float y, float z) { return {identity3(), {x, y, z}}; }

// What the renderer's primary query sees along a ray: the accepted surface, if any, and the
// distance of the first one met, ghosts included.
struct Seen {
    // The hit is worth reading even when nothing was accepted: first_depth then tells a ghost from
    // a complete miss.
    bool accepted = false;
    SurfaceHit hit{};
};

Seen look(const Scene& scene, Vector3 origin, Vector3 direction) {
    Seen seen;
    seen.accepted = intersect_surface(scene, origin, direction, seen.hit);
    return seen;
}

// A ray down the -z axis through (x, y) from z = 10; the meshes of these tests lie at z = 0.
Seen shoot_down(const Scene& scene, float x, float y) {
    // The direction has length 1, so a surface at z = 0 is met at distance 10.
    return look(scene, {x, y, 10.0f}, {0.0f, 0.0f, -1.0f});
}

// The geometry ID shoot_down accepts, or RTC_INVALID_GEOMETRY_ID.
uint32_t id_below(const Scene& scene, float x, float y) {
    // Tests set their meshes apart along x, so the ID returned tells which of them lies under the
    // probe.
    Seen seen = shoot_down(scene, x, y);
    return seen.accepted ? seen.hit.geometry_id : RTC_INVALID_GEOMETRY_ID;
}

// Whether shoot_down meets a ghost and nothing behind it.
bool only_ghost_below(const Scene& scene, float x, float y) {
    // A complete miss leaves first_depth at INF, while a ghost at z = 0 sets it to 10. An accepted
    // surface, alone or behind the ghost, fails the first condition.
    Seen seen = shoot_down(scene, x, y);
    return !seen.accepted && seen.hit.first_depth == 10.0f;
}

// A Context with two workers; the mesh arrays live beside it and go after it, as the boundary
// frees mesh storage only after the scene that points into it.
class SceneTest : public testing::Test {
public:
    // Runs before each test, so each gets a fresh context without a scene; a test begins its own
    // frames. Two workers are requested explicitly, so the environment plays no part.
    void SetUp() override { context_init(ctx, nullptr, 0, DITHER_NONE, 0.0f, Palette{}, 1.0f, 2); }

    // Keeps data alive for the rest of the test and returns its view.
    const Mesh& keep(MeshData data) {
        // A deque does not move its elements when it grows at the end, so references and views
        // handed out earlier stay valid. A vector would move them while the scene still points
        // there.
        storage.push_back(std::move(data));
        return storage.back().seal();
    }

    // Returns the stored view, whose address is what scene.meshes is expected to hold. A frame
    // must have begun first.
    const Mesh& add(MeshData data, uint32_t flags = 0, Transform transform = translate(0, 0, 0)) {
        const Mesh& mesh = keep(std::move(data));
        context_add_model(ctx, mesh, transform, flags);
        return mesh;
    }

    // The reference lasts until the frame is ended or replaced by context_begin_scene.
    const Scene& commit() {
        context_commit_scene(ctx);
        return *ctx.scene;
    }

    // Members are destroyed in reverse order of declaration. ctx must stay the last one, so that
    // its scene goes before the arrays it points into.
    std::deque<MeshData> storage;
    std::deque<Mesh> views;  // views made by hand, beside those of storage
    Context ctx;
};

// Empty bounds are inverted, with the minimum at +INF and the maximum at -INF, so the first finite
// coordinate becomes both.
void expect_empty(const Scene& scene) {
    EXPECT_EQ(scene.mesh_count, 0u);
    EXPECT_EQ(scene.min_x, INF);
    EXPECT_EQ(scene.min_y, INF);
    EXPECT_EQ(scene.min_z, INF);
    EXPECT_EQ(scene.max_x, -INF);
    EXPECT_EQ(scene.max_y, -INF);
    EXPECT_EQ(scene.max_z, -INF);
    for (uint32_t i = 0; i < SCENE_MESH_LIMIT; ++i) {
        // Fatal, so that a broken table stops at its first bad entry instead of reporting up to
        // 128 of them.
        ASSERT_EQ(scene.meshes[i], nullptr) << i;
        ASSERT_FALSE(scene.mask_bits.test(i)) << i;
        ASSERT_FALSE(scene.ghost_bits.test(i)) << i;
    }
    // The checked lookup refuses an ID no geometry of a scene can have.
    EXPECT_THROW((void)scene.mask_bits.test(SCENE_MESH_LIMIT), std::out_of_range);
    EXPECT_THROW((void)scene.ghost_bits.test(SCENE_MESH_LIMIT), std::out_of_range);
}

}  // namespace

TEST_F(SceneTest, BeginCreatesAnEmptySceneOnTheContextsDevice) {
    EXPECT_EQ(ctx.scene, nullptr);
    context_begin_scene(ctx);
    ASSERT_NE(ctx.scene, nullptr);
    EXPECT_EQ(ctx.scene->device, ctx.device.get());
    EXPECT_NE(ctx.scene->rtc_scene, nullptr);
    expect_empty(*ctx.scene);

    // An empty frame commits and every ray misses.
    const Scene& scene = commit();
    // INF means that not even a ghost was met, which is stronger than saying no surface was
    // accepted.
    EXPECT_EQ(shoot_down(scene, 0.2f, 0.2f).hit.first_depth, INF);
    EXPECT_FALSE(is_occluded(scene, {0.2f, 0.2f, 10.0f}, {0.0f, 0.0f, -1.0f}));
}

TEST_F(SceneTest, BeginAgainReplacesTheSceneByAnEmptyOne) {
    context_begin_scene(ctx);
    // Both flags are set so that a leftover mask bit, ghost bit, table entry or bound from this
    // frame would show in expect_empty.
    add(unit_triangle(0.0f, 0.0f), MESH_MASK | MESH_GHOST);
    const Scene* first = ctx.scene.get();
    context_begin_scene(ctx);
    ASSERT_NE(ctx.scene, nullptr);
    // Had the old scene been freed before the new one was allocated, the allocator could return
    // the same address and this comparison would fail.
    EXPECT_NE(ctx.scene.get(), first);
    expect_empty(*ctx.scene);
    EXPECT_EQ(shoot_down(commit(), 0.2f, 0.2f).hit.first_depth, INF);
}

TEST_F(SceneTest, CommitTwiceThenEndTwice) {
    // Ending without a frame must do nothing. The same is asked again after a real frame below.
    context_end_scene(ctx);
    EXPECT_EQ(ctx.scene, nullptr);
    context_begin_scene(ctx);
    add(unit_triangle(0.0f, 0.0f));
    commit();
    // The second commit changes nothing in the scene, and the mesh must still be found under ID 0.
    const Scene& scene = commit();
    EXPECT_EQ(id_below(scene, 0.2f, 0.2f), 0u);
    context_end_scene(ctx);
    EXPECT_EQ(ctx.scene, nullptr);
    context_end_scene(ctx);
    EXPECT_EQ(ctx.scene, nullptr);
    // Ending a frame gives up only the scene; the device and the pool remain for the next one.
    EXPECT_NE(ctx.device, nullptr);
    EXPECT_NE(ctx.pool, nullptr);
}

TEST_F(SceneTest, ASecondFrameStartsItsGeometryIdsAtZero) {
    context_begin_scene(ctx);
    add(unit_triangle(0.0f, 0.0f));
    add(unit_triangle(2.0f, 0.0f));
    commit();
    context_end_scene(ctx);

    context_begin_scene(ctx);
    // The first frame used IDs 0 and 1, so a counter carried over would give this mesh ID 2. It
    // also stands at a new place, so a hit at the old places would reveal old geometry.
    const Mesh& second = add(unit_triangle(4.0f, 0.0f));
    const Scene& scene = commit();
    ASSERT_EQ(id_below(scene, 4.2f, 0.2f), 0u);
    EXPECT_EQ(scene.meshes[0], &second);
    EXPECT_EQ(scene.mesh_count, 1u);
    // The first frame's meshes are gone.
    EXPECT_EQ(shoot_down(scene, 0.2f, 0.2f).hit.first_depth, INF);
    EXPECT_EQ(shoot_down(scene, 2.2f, 0.2f).hit.first_depth, INF);
}

TEST_F(SceneTest, PlacesPositionsAndNormalsByTheTransform) {
    struct Case {
        const char* name;
        Transform transform;
        Vector3 position;
        Vector3 normal;
        Vector3 expected_position;
        Vector3 expected_normal;
    };
    // The square root of one half is 1 / sqrt(2), so (s2, s2, 0) is a unit normal to within
    // rounding.
    const float s2 = std::sqrt(0.5f);
    // The normal is multiplied by the matrix without the translation and then scaled to length 1.
    // In the general case (0, 0, 2) becomes (6, 12, 20) with length sqrt(580), about 24.083, and 6
    // / 24.083 is 0.2491. A result of length zero has to stay zero.
    const Case cases[] = {
        // Normals go through the same matrix: (1, 1, 0)/sqrt(2) becomes (2, 1, 0)/sqrt(5).
        {"scale x by 2",
         {{{2, 0, 0, 0, 1, 0, 0, 0, 1}}, {10.0f, -1.0f, 0.5f}},
         {1.0f, 2.0f, 3.0f},
         {s2, s2, 0.0f},
         {12.0f, 1.0f, 3.5f},
         {0.89442719f, 0.44721360f, 0.0f}},
        // Row-major: (1 - 2 + 6, 4 - 5 + 12, 7 - 8 + 20) plus the translation.
        {"general matrix",
         {{{1, 2, 3, 4, 5, 6, 7, 8, 10}}, {10.0f, 0.0f, 0.0f}},
         {1.0f, -1.0f, 2.0f},
         {0.0f, 0.0f, 2.0f},
         {15.0f, 11.0f, 19.0f},
         {0.24913644f, 0.49827288f, 0.83045480f}},
        {"zero normal stays zero",
         {identity3(), {}},
         {1.0f, 1.0f, 1.0f},
         {0.0f, 0.0f, 0.0f},
         {1.0f, 1.0f, 1.0f},
         {0.0f, 0.0f, 0.0f}},
        {"matrix that flattens the normal",
         {{{0, 0, 0, 0, 1, 0, 0, 0, 1}}, {}},
         {4.0f, 1.0f, 1.0f},
         {3.0f, 0.0f, 0.0f},
         {0.0f, 1.0f, 1.0f},
         {0.0f, 0.0f, 0.0f}},
    };
    context_begin_scene(ctx);
    unsigned id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshData data = unit_triangle(0.0f, 0.0f);
        // Only vertex 1 carries the case's values; the other two remain those of the unit
        // triangle.
        data.vertices[1] = c.position;
        data.normals[1] = c.normal;
        add(std::move(data), 0, c.transform);
        // One geometry is added per case to the same scene, so the IDs count up with the cases.
        RTCGeometry geometry = rtcGetGeometry(ctx.scene->rtc_scene.get(), id++);
        ASSERT_NE(geometry, nullptr);
        // The buffers handed to Embree are read directly, so the placement is checked without any
        // rounding from tracing a ray. No commit is needed for that.
        auto* positions = static_cast<const float*>(
            rtcGetGeometryBufferData(geometry, RTC_BUFFER_TYPE_VERTEX, 0));
        auto* normals = static_cast<const float*>(
            rtcGetGeometryBufferData(geometry, RTC_BUFFER_TYPE_VERTEX_ATTRIBUTE, 0));
        // Vertices are packed three floats each, so indices 3 to 5 belong to vertex 1. Positions
        // are compared exactly because every product and sum here is exact in float; normals go
        // through a square root and need a tolerance.
        EXPECT_EQ(positions[3], c.expected_position.x);
        EXPECT_EQ(positions[4], c.expected_position.y);
        EXPECT_EQ(positions[5], c.expected_position.z);
        EXPECT_NEAR(normals[3], c.expected_normal.x, 1e-6f);
        EXPECT_NEAR(normals[4], c.expected_normal.y, 1e-6f);
        EXPECT_NEAR(normals[5], c.expected_normal.z, 1e-6f);
        // A division by the zero length of the flattened normal would leave NaN here.
        EXPECT_FALSE(std::isnan(normals[3]) || std::isnan(normals[4]) || std::isnan(normals[5]));
    }
}

TEST_F(SceneTest, HitsReportTheFaceIndexAndInterpolateTheStoredNormal) {
    context_begin_scene(ctx);
    MeshData data;
    data.materials.push_back({});
    // Two faces in the plane z = 0: face 1 covers x in 2..3.
    data.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 0, 0}, {3, 0, 0}, {2, 1, 0}};
    // Both faces lie in the plane z = 0, but the normals of the second point along y with length
    // 2. A result of (0, 1, 0) therefore shows three things: the normal comes from the vertices
    // and not from the plane, it comes from the right face, and it is scaled to length 1.
    data.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 2, 0}, {0, 2, 0}, {0, 2, 0}};
    data.uvs.resize(6);
    data.faces = {{0, {0, 1, 2}}, {0, {3, 4, 5}}};
    add(std::move(data));
    // The probe at x = 2.2 lies over the second face only.
    Seen seen = shoot_down(commit(), 2.2f, 0.2f);
    ASSERT_TRUE(seen.accepted);
    EXPECT_EQ(seen.hit.geometry_id, 0u);
    EXPECT_EQ(seen.hit.primitive_id, 1u);
    EXPECT_NEAR(seen.hit.normal.x, 0.0f, 1e-6f);
    EXPECT_NEAR(seen.hit.normal.y, 1.0f, 1e-6f);
    EXPECT_NEAR(seen.hit.normal.z, 0.0f, 1e-6f);
}

TEST_F(SceneTest, BoundsCoverEveryVertexOfEveryMeshIncludingUnusedOnes) {
    context_begin_scene(ctx);
    MeshData data = triangle({0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f});
    // A vertex no face uses still counts.
    data.vertices.push_back({1.0f, -3.0f, 7.0f});
    data.normals.push_back({});
    data.uvs.push_back({});
    // The offset applies before the bounds are taken: the triangle lies at x = 10 and the unused
    // vertex moves to (11, -3, 7), which sets max_x, min_y and max_z.
    add(std::move(data), 0, translate(10.0f, 0.0f, 0.0f));
    // Bounds are kept up to date by each addition, so they are read here without a commit.
    const Scene& scene = *ctx.scene;
    EXPECT_EQ(scene.min_x, 10.0f);
    EXPECT_EQ(scene.max_x, 11.0f);
    EXPECT_EQ(scene.min_y, -3.0f);
    EXPECT_EQ(scene.max_y, 1.0f);
    EXPECT_EQ(scene.min_z, 0.0f);
    EXPECT_EQ(scene.max_z, 7.0f);

    // The triangle spans x from -5 to -4, y from 20 to 21 and lies at z = -2. It widens min_x,
    // max_y and min_z, and the other three bounds must keep their earlier values.
    add(unit_triangle(-5.0f, 20.0f), 0, translate(0.0f, 0.0f, -2.0f));
    EXPECT_EQ(scene.min_x, -5.0f);
    EXPECT_EQ(scene.max_x, 11.0f);
    EXPECT_EQ(scene.min_y, -3.0f);
    EXPECT_EQ(scene.max_y, 21.0f);
    EXPECT_EQ(scene.min_z, -2.0f);
    EXPECT_EQ(scene.max_z, 7.0f);
}

TEST_F(SceneTest, ANanCoordinateLeavesOnlyItsOwnBoundAlone) {
    context_begin_scene(ctx);
    MeshData data = unit_triangle(0.0f, 0.0f);
    data.vertices.push_back({NaN, 5.0f, -4.0f});
    data.vertices.push_back({-9.0f, NaN, NaN});
    // Normals and texture coordinates are stored per vertex, so both lists are brought to the five
    // vertices.
    data.normals.resize(5);
    data.uvs.resize(5);
    // Placed as is, so the NaN stays in its own coordinate.
    auto as_is = [](Vector3 p, Vector3 n) { return Vertex{p, n}; };
    // The scene is called directly, since a placement by matrix would spread the NaN to the other
    // coordinates.
    ctx.scene->add_geometry(keep(std::move(data)), as_is, 0);
    const Scene& scene = *ctx.scene;
    // Only the finite coordinates of the two extra vertices count: -9 lowers min_x, 5 raises max_y
    // and -4 lowers min_z. The NaN beside each of them neither enters a bound nor resets it.
    EXPECT_EQ(scene.min_x, -9.0f);
    EXPECT_EQ(scene.max_x, 1.0f);
    EXPECT_EQ(scene.min_y, 0.0f);
    EXPECT_EQ(scene.max_y, 5.0f);
    EXPECT_EQ(scene.min_z, -4.0f);
    EXPECT_EQ(scene.max_z, 0.0f);
}

TEST_F(SceneTest, ANanModelCoordinateReachesEveryRowOfThePlacement) {
    // 0 * NaN is NaN: through any matrix, a NaN model coordinate makes the whole placed vertex
    // NaN, so it widens no bound. A NaN in one matrix row only spoils that coordinate.
    context_begin_scene(ctx);
    MeshData data = unit_triangle(0.0f, 0.0f);
    data.vertices.push_back({NaN, 5.0f, -4.0f});
    data.normals.resize(4);
    data.uvs.resize(4);
    add(std::move(data));
    // The vertex has y = 5 and z = -4, yet the bounds stay those of the unit triangle, because the
    // zeros of the identity matrix turned all three coordinates into NaN.
    EXPECT_EQ(ctx.scene->max_y, 1.0f);
    EXPECT_EQ(ctx.scene->min_z, 0.0f);

    MeshData shifted = unit_triangle(0.0f, 0.0f);
    shifted.vertices[0] = {-3.0f, -3.0f, -3.0f};
    // The NaN sits in the first matrix row, so the x of each vertex of this mesh is lost while y
    // and z come through. That is why -3 arrives in min_y and min_z but min_x remains 0 from the
    // first mesh.
    add(std::move(shifted), 0, {{{NaN, 0, 0, 0, 1, 0, 0, 0, 1}}, {}});
    EXPECT_EQ(ctx.scene->min_x, 0.0f);
    EXPECT_EQ(ctx.scene->min_y, -3.0f);
    EXPECT_EQ(ctx.scene->min_z, -3.0f);
}

TEST_F(SceneTest, FlagsSetTheMaskAndGhostBitsOfTheirOwnId) {
    struct Case {
        uint32_t flags;
        bool mask;
        bool ghost;
    };
    // Only the two lowest bits count, 1 for mask and 2 for ghost. The value 4 and the pattern
    // 0xfffffffc set other bits alone and must set neither.
    const Case cases[] = {{0, false, false},
                          {1, true, false},
                          {2, false, true},
                          {3, true, true},
                          {4, false, false},
                          {5, true, false},
                          {0xfffffffcu, false, false},
                          {0xffffffffu, true, true}};
    context_begin_scene(ctx);
    uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        add(unit_triangle(static_cast<float>(2 * id), 0.0f), c.flags);
        EXPECT_EQ(ctx.scene->mask_bits.test(id), c.mask);
        EXPECT_EQ(ctx.scene->ghost_bits.test(id), c.ghost);
        ++id;
    }
    // Later additions do not disturb earlier bits.
    for (uint32_t i = 0; i < id; ++i) {
        // All meshes are in the scene by now, so a write to the wrong ID's bit is caught even if
        // it happened after that ID was first checked.
        SCOPED_TRACE(i);
        EXPECT_EQ(ctx.scene->mask_bits.test(i), cases[i].mask);
        EXPECT_EQ(ctx.scene->ghost_bits.test(i), cases[i].ghost);
    }
}

TEST_F(SceneTest, EntriesPastTheLastMeshStayEmpty) {
    // Meshes 0 and 2 are ghosts, which the primary query passes: each ID's own bit decides.
    context_begin_scene(ctx);
    const Mesh* added[3];
    for (int i = 0; i < 3; ++i) {
        // The | binds tighter than the conditional, so the outer two meshes get both flags and the
        // middle one only the mask.
        added[i] = &add(unit_triangle(static_cast<float>(2 * i), 0.0f),
                        i == 1 ? MESH_MASK : MESH_MASK | MESH_GHOST);
    }
    const Scene& scene = commit();
    EXPECT_EQ(scene.mesh_count, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(scene.meshes[i], added[i]);
        EXPECT_TRUE(scene.mask_bits.test(i));
        // Mesh i starts at x = 2i, so the probe lands inside it and the gaps keep neighbours
        // apart.
        const float x = 2.0f * static_cast<float>(i) + 0.2f;
        if (i == 1) {
            // A mask is still accepted by the primary query; the ghost bit alone makes it pass
            // through.
            EXPECT_EQ(id_below(scene, x, 0.2f), i);
        } else {
            EXPECT_TRUE(only_ghost_below(scene, x, 0.2f));
        }
    }
    EXPECT_EQ(scene.meshes[3], nullptr);
    EXPECT_FALSE(scene.mask_bits.test(3));
    EXPECT_FALSE(scene.ghost_bits.test(3));
}

TEST_F(SceneTest, The129thMeshIsRefusedAndTheOthersStay) {
    context_begin_scene(ctx);
    const Mesh* added[SCENE_MESH_LIMIT];
    for (uint32_t i = 0; i < SCENE_MESH_LIMIT; ++i) {
        // The last permitted mesh, ID 127, gets both flags, so the final bit of each set is used
        // too.
        added[i] = &add(unit_triangle(2.0f * static_cast<float>(i), 0.0f), i == 127 ? 3u : 0u);
    }
    EXPECT_EQ(ctx.scene->mesh_count, SCENE_MESH_LIMIT);
    // Placed left of all the others, so that if any part of it were kept, min_x would drop below 0
    // or the probe at x = -9.8 would meet it.
    const Mesh& extra = keep(unit_triangle(-10.0f, 0.0f));
    try {
        context_add_model(ctx, extra, translate(0, 0, 0), MESH_MASK);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "scene mesh limit exceeded (max 128)");
    }
    // The commit comes after the refusal, which shows that the frame can still be built and
    // traced.
    const Scene& scene = commit();
    EXPECT_EQ(scene.mesh_count, SCENE_MESH_LIMIT);
    EXPECT_EQ(scene.min_x, 0.0f);  // the refused mesh left the bounds alone
    EXPECT_TRUE(scene.mask_bits.test(127));
    for (uint32_t i : {0u, 1u, 64u, 126u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(scene.meshes[i], added[i]);
        // For i = 64 the probe is at x = 128.2, inside the triangle that starts at 128.
        EXPECT_EQ(id_below(scene, 2.0f * static_cast<float>(i) + 0.2f, 0.2f), i);
    }
    // The last mesh is a ghost: its own bit makes the primary query pass it.
    EXPECT_EQ(scene.meshes[127], added[127]);
    // Mesh 127 starts at x = 254, so the probe lies 0.2 inside it.
    EXPECT_TRUE(only_ghost_below(scene, 254.2f, 0.2f));
    EXPECT_EQ(shoot_down(scene, -9.8f, 0.2f).hit.first_depth, INF);
}

TEST_F(SceneTest, OcclusionRaysPassTrianglesSeenFromBehind) {
    struct Case {
        const char* name;
        bool normal_plus_z;  // geometric normal of the triangle in the plane z = 5
        float origin_z;
        float direction_z;
        bool blocked;
    };
    // A face blocks unless its geometric normal points the same way as the ray. In the first case
    // both are +z, the dot product is positive and the ray passes; in the second the normal is -z
    // and the ray stops.
    const Case cases[] = {
        {"normal away from the origin", true, 0.0f, 1.0f, false},
        {"normal towards the origin", false, 0.0f, 1.0f, true},
        {"from above, normal towards it", true, 10.0f, -1.0f, true},
        {"from above, normal away", false, 10.0f, -1.0f, false},
    };
    // The four cases are repeated with mask and ghost set and must give the same answers: those
    // flags do not change what blocks an occlusion ray.
    for (uint32_t flags : {0u, 3u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", flags " + std::to_string(flags));
            context_begin_scene(ctx);
            Vector3 p0{0.0f, 0.0f, 5.0f}, p1{1.0f, 0.0f, 5.0f}, p2{0.0f, 1.0f, 5.0f};
            // Exchanging the last two corners reverses the winding and with it the geometric
            // normal, while the stored normals stay +z.
            add(c.normal_plus_z ? triangle(p0, p1, p2) : triangle(p0, p2, p1), flags);
            const Scene& scene = commit();
            // The placed face has the winding the case names.
            const GeometryData& g = scene.geometry[0];
            // Each face has three indices and each vertex three packed floats, so an index times 3
            // is the offset of its corner.
            const float* a = g.positions + 3 * g.indices[0];
            const float* b = g.positions + 3 * g.indices[1];
            const float* cc = g.positions + 3 * g.indices[2];
            // The z component of (b - a) x (cc - a), whose sign is the side the face points to.
            // The factor in the next line flips it for the reversed faces, so one comparison
            // covers both.
            float ng_z = (b[0] - a[0]) * (cc[1] - a[1]) - (b[1] - a[1]) * (cc[0] - a[0]);
            EXPECT_GT(ng_z * (c.normal_plus_z ? 1.0f : -1.0f), 0.0f);
            Vector3 origin{0.2f, 0.2f, c.origin_z};
            Vector3 direction{0.0f, 0.0f, c.direction_z};
            EXPECT_EQ(is_occluded(scene, origin, direction), c.blocked);
            // Intersection rays see both sides. The distance is the renderer's own: Embree's
            // is 4.99999952 under some of its kernels.
            SurfaceHit hit{};
            bool ghost = (flags & MESH_GHOST) != 0;
            // A ghost is not accepted, but its distance still reaches first_depth. The plane z = 5
            // is five units from either origin, 0 or 10.
            EXPECT_EQ(intersect_surface(scene, origin, direction, hit), !ghost);
            EXPECT_EQ(hit.first_depth, 5.0f);
            // With only a ghost in the way, depth keeps the zero it was initialised with.
            EXPECT_EQ(hit.depth, ghost ? 0.0f : 5.0f);
        }
    }
}

// Away from the origin and from edge-on, the filter decides by Embree's normal alone; the
// cases near either are decided by the face's own corners (see the occlusion ray tests).
TEST(BackfaceOcclusionFilter, RejectsOnlyHitsWithAPositiveDotProduct) {
    struct Case {
        Vector3 direction;
        Vector3 ng;
        int valid_in;
        int valid_out;
    };
    // In Embree's lane mask -1 is a live hit and 0 a dead one, and a filter rejects a hit by
    // writing 0. The slanted pair brackets the limit: 0.5 * 1 - 0.5 * 0.9 = 0.05 is rejected, 0.5
    // * 1 - 0.5 * 1.1 = -0.05 is kept. A NaN dot product is not greater than zero, so that hit is
    // kept, and a lane that was already dead stays dead.
    const Case cases[] = {
        {{0, 0, 1}, {0, 0, 3}, -1, 0},           {{0, 0, 1}, {0, 0, -3}, -1, -1},
        {{NaN, 0, 0}, {1, 0, 0}, -1, -1},        {{0, 0, 1}, {0, 0, 3}, 0, 0},
        {{0.5f, 0.5f, 0}, {1, -0.9f, 0}, -1, 0}, {{0.5f, 0.5f, 0}, {1, -1.1f, 0}, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "dir " << c.direction.x << " " << c.direction.y << " "
                                        << c.direction.z << ", Ng " << c.ng.x << " " << c.ng.y
                                        << " " << c.ng.z << ", valid " << c.valid_in);
        RTCRay ray{};
        ray.tfar = 1.0f;
        ray.dir_x = c.direction.x;
        ray.dir_y = c.direction.y;
        ray.dir_z = c.direction.z;
        RTCHit hit{};
        hit.Ng_x = c.ng.x;
        hit.Ng_y = c.ng.y;
        hit.Ng_z = c.ng.z;
        int valid = c.valid_in;
        // Only the mask, ray, hit and width are filled in and the geometry pointer stays null, so
        // a case near edge-on, which needs the face's corners, does not belong in this table.
        RTCFilterFunctionNArguments args{};
        args.valid = &valid;
        // With N = 1 the packet layout has the same field order as the single RTCRay and RTCHit
        // structures, which is what these casts rely on.
        args.ray = reinterpret_cast<RTCRayN*>(&ray);
        args.hit = reinterpret_cast<RTCHitN*>(&hit);
        args.N = 1;
        backface_occlusion_filter(&args);
        EXPECT_EQ(valid, c.valid_out);
    }
}

TEST_F(SceneTest, AFailedAdditionKeepsGeometryIdsDense) {
    // fail must throw while adding a mesh to the fixture's open frame, and check inspects what was
    // thrown. The failing meshes ask for flags 3, so a bit set too early for ID 1 would be seen
    // afterwards.
    struct Case {
        const char* name;
        std::function<void(SceneTest&)> fail;
        std::function<void(const std::exception&)> check;
    };
    const Case cases[] = {
        {"no faces: Embree returns no index storage",
         [](SceneTest& t) {
             // The vertices stay and only the faces go, so it is the index buffer that cannot be
             // had.
             MeshData data = unit_triangle(50.0f, 0.0f);
             data.faces.clear();
             context_add_model(t.ctx, t.keep(std::move(data)), translate(0, 0, 0), 3);
         },
         [](const std::exception& e) {
             EXPECT_EQ(std::string(e.what()), "Embree: failed to allocate geometry buffer");
         }},
        {"nothing at all",
         [](SceneTest& t) { context_add_model(t.ctx, t.keep(MeshData{}), translate(0, 0, 0), 3); },
         [](const std::exception& e) {
             EXPECT_EQ(std::string(e.what()), "Embree: failed to allocate geometry buffer");
         }},
        {"index buffer too large: a device error",
         [](SceneTest& t) {
             const Mesh& base = t.keep(unit_triangle(50.0f, 0.0f));
             // A copy of the view, not of the arrays: it still points at the vertices of base,
             // which storage keeps alive.
             Mesh huge = base;
             huge.faces = nullptr;  // never read: the buffer is refused first
             huge.face_count = uint64_t{1} << 33;
             // The scene may hold the address of the view, so this one is kept in the fixture
             // instead of on this function's stack.
             t.views.push_back(huge);
             context_add_model(t.ctx, t.views.back(), translate(0, 0, 0), 3);
         },
         [](const std::exception& e) {
             ASSERT_NE(dynamic_cast<const std::runtime_error*>(&e), nullptr);
             // Searching backwards from position 0 can match only at the start, so this tests the
             // prefix. The code and text after it are the library's and are left open.
             EXPECT_EQ(std::string(e.what()).rfind("Embree error ", 0), 0u) << e.what();
         }},
        {"vertex transform throws half way",
         [](SceneTest& t) {
             const Mesh& mesh = t.keep(unit_triangle(50.0f, 0.0f));
             // A local counter captured by reference; the callback is used only during this call,
             // so it does not outlive the variable.
             int calls = 0;
             t.ctx.scene->add_geometry(
                 mesh,
                 [&calls](Vector3 p, Vector3 n) {
                     // Throwing at the second of three vertices leaves the buffers partly written
                     // when the addition is abandoned.
                     if (++calls == 2) {
                         throw std::domain_error("bad vertex");
                     }
                     return Vertex{p, n};
                 },
                 3);
         },
         [](const std::exception& e) {
             // The callback's own exception type must arrive unchanged, not wrapped in another.
             ASSERT_NE(dynamic_cast<const std::domain_error*>(&e), nullptr);
             EXPECT_EQ(std::string(e.what()), "bad vertex");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins a new frame, so nothing from the case before can hide a failure.
        context_begin_scene(ctx);
        // A ghost in slot 0 gives the failed addition a bit to disturb, and its mesh is looked for
        // again at the end.
        const Mesh& first = add(unit_triangle(0.0f, 0.0f), MESH_GHOST);
        bool thrown = false;
        try {
            c.fail(*this);
        } catch (const std::exception& e) {
            thrown = true;
            c.check(e);
        }
        // Without an exception the mesh was added, and the checks for slot 1 below would have no
        // meaning.
        ASSERT_TRUE(thrown);
        Scene& scene = *ctx.scene;
        EXPECT_EQ(scene.mesh_count, 1u);
        EXPECT_EQ(scene.meshes[1], nullptr);
        EXPECT_FALSE(scene.mask_bits.test(1));
        EXPECT_FALSE(scene.ghost_bits.test(1));
        EXPECT_TRUE(scene.ghost_bits.test(0));

        // The next mesh gets table index 1 and is hit as geometry 1 with its own faces.
        MeshData next = unit_triangle(10.0f, 0.0f);
        next.vertices.push_back({13.0f, 0.0f, 0.0f});
        next.vertices.push_back({12.0f, 1.0f, 0.0f});
        next.normals.resize(5);
        next.uvs.resize(5);
        // The second face joins (13, 0), (12, 1) and the first triangle's corner at (11, 0). It
        // gives this mesh a face 1, so a hit can be traced to its own index buffer.
        next.faces.push_back({0, {3, 4, 1}});
        const Mesh& second = add(std::move(next), MESH_MASK);
        const Scene& committed = commit();
        EXPECT_EQ(committed.mesh_count, 2u);
        EXPECT_EQ(committed.meshes[0], &first);
        EXPECT_EQ(committed.meshes[1], &second);
        EXPECT_TRUE(committed.mask_bits.test(1));
        EXPECT_FALSE(committed.ghost_bits.test(1));
        // At x = 12.5 the second face reaches up to y = 0.5, so the probe at 0.2 is inside it and
        // outside the first face, which ends at x = 11.
        Seen seen = shoot_down(committed, 12.5f, 0.2f);
        EXPECT_TRUE(seen.accepted);
        // Embree's ID and the table index must agree. Had the failed geometry kept ID 1 in the
        // Embree scene, this mesh would be hit as 2 and looked up in the wrong slot.
        EXPECT_EQ(seen.hit.geometry_id, 1u);
        EXPECT_EQ(seen.hit.primitive_id, 1u);
        EXPECT_TRUE(only_ghost_below(committed, 0.2f, 0.2f));  // mesh 0, the ghost
        // The failing meshes stood at x = 50 wherever they had vertices, so a ray there must meet
        // nothing, not even a ghost.
        EXPECT_EQ(shoot_down(committed, 50.2f, 0.2f).hit.first_depth, INF);
    }
}
