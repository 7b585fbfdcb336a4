// Surface shading: masks, base colour and textures, the light types, ambient occlusion.
#include "shading/shade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "fixtures.h"

using namespace Corvid;
using kiln_test::add_quad;
using kiln_test::identity3;
using kiln_test::MeshData;
using kiln_test::set_texture;
using kiln_test::TestScene;
using kiln_test::z_square;

namespace {

// Rays start at projected (x, y, -1) and run along +z; the floor at z = 0 lies at depth 1,
// faces the rays with normal (0, 0, -1), and the view vector is (0, 0, -1) too.
constexpr float D0 = -1.0f;
// The default sample point lies inside the unit floor but off both diagonals, since |0.3| and
// |-0.2| differ, so its ray lands within one triangle and not on the edge the two share.
constexpr float X = 0.3f;
constexpr float Y = -0.2f;

// Ambient occlusion is off unless a test passes flags of its own, which keeps the light formulas
// exact. The specular colour differs in each channel, so swapped channels would show in the
// results.
Material lit_material(Vector3 color, uint16_t flags = MATERIAL_NO_AO) {
    Material m;
    m.flags = flags;
    m.region = 2;
    m.color = color;
    m.specular_color = {1.0f, 2.0f, 4.0f};
    return m;
}

// The direction points from the surface towards the light: with the floor's normal (0, 0, -1), a
// direction of (0, 0, -1) is full frontal light. It is stored as given, without normalising, and
// one case in LightFormulas relies on that.
Light light(uint16_t type, Vector3 direction, float intensity, bool shadow = false) {
    Light l;
    l.type = type;
    l.shadow = shadow;
    l.direction = direction;
    l.intensity = intensity;
    return l;
}

MeshData floor_square(const Material& m) { return z_square(0.0f, -1.0f, 1.0f, -1.0f, 1.0f, m); }

// Drops the hit result of shade_sample, so a miss comes back as a sample like any other. Tests
// that care whether something was hit call shade_sample themselves.
Sample shade(const Scene& scene, const std::vector<Light>& lights, float x = X, float y = Y) {
    Sample s = EMPTY_SAMPLE;
    shade_sample(scene, x, y, identity3(), D0, lights, s);
    return s;
}

// Interpolating the floor's constant normal may leave it an ulp or so off unit length.
void expect_color_near(const Sample& s, Vector3 expected) {
    EXPECT_NEAR(s.color[0], expected.x, 1e-5f);
    EXPECT_NEAR(s.color[1], expected.y, 1e-5f);
    EXPECT_NEAR(s.color[2], expected.z, 1e-5f);
}

float dot3(Vector3 a, Vector3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

}  // namespace

TEST(TextureSample, NearestTexelWithWrapAround) {
    // 4 x 2 texels; texel i holds (i, 0, 0).
    std::vector<Vector3> texels;
    for (int i = 0; i < 8; ++i) {
        texels.push_back({static_cast<float>(i), 0.0f, 0.0f});
    }
    // The texture is built from a pointer into the vector, so the texels have to be complete by
    // now: a later push_back could move the storage.
    Texture texture{4, 2, texels.data(), texels.size()};
    struct Case {
        float s;
        float t;
        float texel;
    };
    // The expected value is row * 4 + column. For (2.75, -0.5) the fractions are 0.75 and 0.5,
    // giving column 3 and row 1, so texel 7. For (0.26, 1.25) they are 0.26 and 0.25, giving
    // column 1 and row 0, so texel 1.
    const Case cases[] = {
        {0.0f, 0.0f, 0},          {1.0f, 0.0f, 0},      // s = 1 wraps to column 0
        {-0.25f, 0.0f, 3},        {0.5f, 0.5f, 6},      // floor(0.75 * 4) = 3; row 1
        {2.75f, -0.5f, 7},        {0.999f, 0.999f, 7},  // whole periods drop out
        {0.26f, 1.25f, 1},        {-1e-9f, 0.0f, 0},    // 1 - 1e-9 rounds to 1: column 0
        {std::nanf(""), 0.5f, 4},                       // not finite: column 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "s " << c.s << " t " << c.t);
        // Exact comparison works because the nearest texel is returned unblended and small
        // integers are exact in a float.
        EXPECT_EQ(texture_sample(texture, c.s, c.t).x, c.texel);
    }
}

TEST(TextureSample, EmptyTextureIsBlack) {
    Vector3 white[1] = {{1.0f, 1.0f, 1.0f}};
    // Zero width, zero height and zero texel count in turn. The pointer leads to a white texel
    // each time, so a lookup that ignored the sizes would return white and fail.
    const Texture textures[] = {{0, 1, white, 1}, {1, 0, white, 1}, {1, 1, white, 0}};
    for (const Texture& texture : textures) {
        Vector3 c = texture_sample(texture, 0.5f, 0.5f);
        EXPECT_EQ(c.x, 0.0f);
        EXPECT_EQ(c.y, 0.0f);
        EXPECT_EQ(c.z, 0.0f);
    }
}

TEST(TangentFrame, IsOrthonormalAroundTheNormal) {
    const float r = std::sqrt(0.5f);
    // All of unit length, as the checks below assume; for example 0.48² + 0.6² + 0.64² = 1. The z
    // axis both ways and (r, r, 0) are the ties between |x| and |y|.
    const Vector3 normals[] = {{1, 0, 0}, {0, 1, 0},  {0, 0, 1},        {0, 0, -1},
                               {r, r, 0}, {-r, 0, r}, {0.6f, -0.8f, 0}, {0.48f, 0.6f, 0.64f}};
    for (const Vector3& n : normals) {
        SCOPED_TRACE(testing::Message() << n.x << " " << n.y << " " << n.z);
        TangentFrame f = tangent_frame(n);
        EXPECT_NEAR(dot3(f.tangent, f.tangent), 1.0f, 1e-6f);
        EXPECT_NEAR(dot3(f.bitangent, f.bitangent), 1.0f, 1e-6f);
        EXPECT_NEAR(dot3(f.tangent, n), 0.0f, 1e-6f);
        EXPECT_NEAR(dot3(f.bitangent, n), 0.0f, 1e-6f);
        EXPECT_NEAR(dot3(f.tangent, f.bitangent), 0.0f, 1e-6f);
        // The tangent drops the larger of |x| and |y|; on a tie it drops x.
        if (std::fabs(n.x) > std::fabs(n.y)) {
            // The checks above would accept a frame turned to any angle around the normal; this
            // one pins the turn. WallOnOneSideBlocksHalfTheRays depends on it to know which
            // sectors head towards its wall.
            EXPECT_EQ(f.tangent.y, 0.0f);
        } else {
            EXPECT_EQ(f.tangent.x, 0.0f);
        }
    }
}

TEST(AoDirection, OneJitteredRayPerSectorAndBand) {
    const float pi = std::numbers::pi_v<float>;
    const Vector3 normals[] = {{0, 0, -1}, {0.6f, -0.8f, 0}, {0.48f, 0.6f, 0.64f}};
    for (const Vector3& n : normals) {
        TangentFrame f = tangent_frame(n);
        // The jitter has to stay inside its cell for any seed, so the smallest seeds are tried
        // along with one hashed from a position.
        for (uint32_t seed : {0u, 1u, ao_seed({0.3f, -0.2f, 7.0f})}) {
            for (int i = 0; i < AO_SECTORS; ++i) {
                for (int j = 0; j < AO_BANDS; ++j) {
                    SCOPED_TRACE(testing::Message() << "seed " << seed << " i " << i << " j " << j);
                    Vector3 d = ao_direction(n, f, seed, i, j);
                    EXPECT_NEAR(dot3(d, d), 1.0f, 1e-5f);
                    // The tangential part has length c in band (1 - (j+1)/4, 1 - j/4].
                    float along_b = dot3(d, f.bitangent);
                    float along_t = dot3(d, f.tangent);
                    // This is the sine of the angle between the ray and the normal. Band 0 covers
                    // 0.75 to 1, rays that graze the surface, and band 3 covers 0 to 0.25, rays
                    // close to the normal.
                    float c = std::sqrt(along_b * along_b + along_t * along_t);
                    EXPECT_GE(c, 1.0f - 0.25f * static_cast<float>(j + 1) - 1e-5f);
                    EXPECT_LE(c, 1.0f - 0.25f * static_cast<float>(j) + 1e-5f);
                    // No ray may dip below the surface. The small allowance is for band 0, where c
                    // can come close to 1 and the part along the normal is then near zero.
                    EXPECT_GE(dot3(d, n), -1e-6f);
                    // Azimuth measured from B towards T lies in sector i of 45 degrees.
                    float phi = std::atan2(along_t, along_b);
                    // atan2 returns -pi to pi, so sectors 4 to 7 come out negative and need a full
                    // turn added. The threshold is slightly below zero on purpose: a sector 0 ray
                    // that rounds to -1e-6 must stay there, as adding 2 pi would put it far beyond
                    // its upper bound of pi / 4.
                    if (phi < -1e-4f) {
                        phi += 2.0f * pi;
                    }
                    EXPECT_GE(phi, static_cast<float>(i) * pi / 4 - 1e-4f);
                    EXPECT_LE(phi, static_cast<float>(i + 1) * pi / 4 + 1e-4f);
                }
            }
        }
    }
}

TEST(AoSeed, DependsOnEveryCoordinate) {
    uint32_t base = ao_seed({1.0f, 2.0f, 3.0f});
    EXPECT_EQ(base, ao_seed({1.0f, 2.0f, 3.0f}));
    // Swapped coordinates must give another seed, which a plain sum or xor of the three would not.
    EXPECT_NE(base, ao_seed({2.0f, 1.0f, 3.0f}));
    EXPECT_NE(base, ao_seed({1.0f, 2.0f, 3.5f}));
    // 0.0 and -0.0 compare equal as floats and differ only in the sign bit, so the seed has to
    // depend on the bit pattern of the coordinates, not just their value.
    EXPECT_NE(ao_seed({0.0f, 0.0f, 0.0f}), ao_seed({-0.0f, 0.0f, 0.0f}));
}

TEST(ShadeSample, MissWritesOnlyTheFirstDepth) {
    TestScene t;
    t.add(floor_square(lit_material({1, 1, 1})));
    const Scene& scene = t.commit();
    Sample s = EMPTY_SAMPLE;
    // The point (5, 5) is well outside the floor, which ends at 1 in x and y.
    EXPECT_FALSE(shade_sample(scene, 5.0f, 5.0f, identity3(), D0, {}, s));
    // An infinite first depth marks a miss. A mask hit leaves 0 here instead, as the next test
    // checks, so the two can be told apart.
    EXPECT_EQ(s.first_depth, INF);
    EXPECT_EQ(s.depth, INF);
    EXPECT_EQ(s.region, REGION_NONE);
    EXPECT_EQ(s.flags, 0);
    EXPECT_EQ(s.color[0], 0.0f);
}

TEST(ShadeSample, MasksAreBlackWithTheMaskFlagAndNoFirstDepth) {
    struct Case {
        const char* name;
        uint32_t mesh_flags;
        uint16_t material_flags;
    };
    // A surface counts as a mask through either its mesh or its material. The first case has only
    // the mesh flag and the second only the material flag.
    const Case cases[] = {
        {"mask mesh, textured lit material", MESH_MASK, MATERIAL_HAS_TEXTURE | MATERIAL_NO_BLEED},
        {"mask material", 0, MATERIAL_IS_MASK | MATERIAL_BACKGROUND_AA},
    };
    std::vector<Light> lights = {light(LIGHT_HEMI, {0, 0, -1}, 1.0f)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Material m = lit_material({1, 1, 1}, c.material_flags);
        // White ambient, white base colour and a frontal light would each make the result brighter
        // than black if the mask were shaded after all.
        m.ambient_color = {1, 1, 1};
        MeshData data = floor_square(m);
        if ((c.material_flags & MATERIAL_HAS_TEXTURE) != 0) {
            set_texture(data, 1, 1, {{1, 1, 1}});
        }
        TestScene t;
        t.add(std::move(data), c.mesh_flags);
        const Scene& scene = t.commit();
        Sample s = EMPTY_SAMPLE;
        EXPECT_TRUE(shade_sample(scene, X, Y, identity3(), D0, lights, s));
        EXPECT_EQ(s.color[0], 0.0f);
        EXPECT_EQ(s.color[1], 0.0f);
        EXPECT_EQ(s.color[2], 0.0f);
        // The material's own region is 2, so this shows that a mask hides it.
        EXPECT_EQ(s.region, REGION_NONE);
        // The mask flag is added even when only the mesh carries it, and the material's other
        // flags come through unchanged.
        EXPECT_EQ(s.flags, c.material_flags | MATERIAL_IS_MASK);
        EXPECT_FLOAT_EQ(s.depth, 1.0f);
        EXPECT_EQ(s.first_depth, 0.0f);
    }
}

TEST(ShadeSample, WritesDepthsFlagsAndRegionThroughAGhost) {
    TestScene t;
    // The ghost at z = -0.5 is 0.5 from the ray start at z = -1. It sets the first depth only;
    // depth, flags and region come from the floor behind it.
    t.add(z_square(-0.5f, -1.0f, 1.0f, -1.0f, 1.0f, lit_material({1, 1, 1})), MESH_GHOST);
    Material m = lit_material({1, 1, 1}, MATERIAL_NO_AO | MATERIAL_IS_FLAT_SHADED);
    // Differs from the region 2 that lit_material gives the ghost, so a region taken from the
    // wrong surface would be noticed.
    m.region = 6;
    t.add(floor_square(m));
    Sample s = shade(t.commit(), {});
    EXPECT_FLOAT_EQ(s.first_depth, 0.5f);
    EXPECT_FLOAT_EQ(s.depth, 1.0f);
    EXPECT_EQ(s.flags, MATERIAL_NO_AO | MATERIAL_IS_FLAT_SHADED);
    EXPECT_EQ(s.region, 6);
}

TEST(ShadeSample, LightFormulas) {
    // Normal and view vector are (0, 0, -1), so a direction (0, 0, -k) gives n = k.
    const Vector3 b = {0.25f, 0.5f, 1.0f};
    const Vector3 spec = {1.0f, 2.0f, 4.0f};
    struct Case {
        const char* name;
        Light light;
        float exponent;
        Vector3 expected;
    };
    // The hemisphere light scales the base colour by intensity * (1 + n) / 2, so intensity 2 at n
    // = 0 gives exactly b. The diffuse light scales it by intensity * n, with negative n giving
    // nothing. With exponent 0 the specular power counts as 1 even at 90 degrees or from behind,
    // so 0.5 * (1, 2, 4) remains.
    const Case cases[] = {
        {"hemi n=1: full intensity", light(LIGHT_HEMI, {0, 0, -1}, 2.0f), 1, {0.5f, 1.0f, 2.0f}},
        {"hemi n=0: half", light(LIGHT_HEMI, {1, 0, 0}, 2.0f), 1, b},
        {"hemi n=-1: nothing", light(LIGHT_HEMI, {0, 0, 1}, 2.0f), 1, {0, 0, 0}},
        {"diffuse n=1", light(LIGHT_DIFFUSE, {0, 0, -1}, 2.0f), 1, {0.5f, 1.0f, 2.0f}},
        {"diffuse n=0", light(LIGHT_DIFFUSE, {0, 1, 0}, 2.0f), 1, {0, 0, 0}},
        {"diffuse n<0", light(LIGHT_DIFFUSE, {0, 0, 0.5f}, 2.0f), 1, {0, 0, 0}},
        {"diffuse, direction of length 2 doubles",
         light(LIGHT_DIFFUSE, {0, 0, -2}, 1.0f),
         1,
         {0.5f, 1.0f, 2.0f}},
        {"specular mirror direction",
         light(LIGHT_SPECULAR, {0, 0, -1}, 0.5f),
         8,
         {0.5f, 1.0f, 2.0f}},
        {"specular from behind", light(LIGHT_SPECULAR, {0, 0, 1}, 0.5f), 8, {0, 0, 0}},
        {"specular at 90 degrees", light(LIGHT_SPECULAR, {1, 0, 0}, 0.5f), 8, {0, 0, 0}},
        {"exponent 0 at 90 degrees", light(LIGHT_SPECULAR, {1, 0, 0}, 0.5f), 0, {0.5f, 1.0f, 2.0f}},
        {"exponent 0 from behind", light(LIGHT_SPECULAR, {0, 0, 1}, 0.5f), 0, {0.5f, 1.0f, 2.0f}},
        {"type 7 shades as specular", light(7, {0, 0, -1}, 0.25f), 8, {0.25f, 0.5f, 1.0f}},
        {"type 7 exponent 0", light(7, {0, 1, 0}, 1.0f), 0, spec},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Material m = lit_material(b);
        // The exponent belongs to the material and not to the light, so each case needs a scene of
        // its own.
        m.specular_exponent = c.exponent;
        TestScene t;
        t.add(floor_square(m));
        expect_color_near(shade(t.commit(), {c.light}), c.expected);
    }
}

TEST(ShadeSample, SpecularFollowsTheReflectedDirection) {
    // A light 60 degrees off the normal reflects to 60 degrees off the view vector:
    // V.r = cos 60 = 0.5, and exponent 2 makes that 0.25 of the specular colour.
    Material m = lit_material({0, 0, 0});
    m.specular_exponent = 2.0f;
    TestScene t;
    t.add(floor_square(m));
    const Scene& scene = t.commit();
    // With N.L = 0.5, the reflection 2 (N.L) N - L is (0, -s60, -0.5), and its dot product with
    // the view vector (0, 0, -1) is 0.5. The black base colour leaves the specular term alone.
    const float s60 = std::sqrt(3.0f) / 2.0f;
    Sample s = shade(scene, {light(LIGHT_SPECULAR, {0, s60, -0.5f}, 1.0f)});
    expect_color_near(s, {0.25f, 0.5f, 1.0f});
}

TEST(ShadeSample, LightsAddUpAndAmbientIsUnscaled) {
    Material m = lit_material({0.5f, 0.25f, 0.0f});
    m.ambient_color = {0.125f, 0.25f, 0.5f};
    TestScene t;
    t.add(floor_square(m));
    const Scene& scene = t.commit();
    // Without lights only the ambient colour is left, and it is not multiplied by the base colour.
    expect_color_near(shade(scene, {}), {0.125f, 0.25f, 0.5f});
    std::vector<Light> lights = {light(LIGHT_HEMI, {0, 0, -1}, 1.0f),
                                 light(LIGHT_DIFFUSE, {0, 0, -1}, 1.0f),
                                 light(LIGHT_SPECULAR, {0, 0, -1}, 0.0f)};
    // Red is 0.5 from the hemisphere light, 0.5 from the diffuse light and 0.125 ambient. The sum
    // passes 1 and must not be clamped at this stage. The specular light has intensity 0 and adds
    // nothing.
    expect_color_near(shade(scene, lights), {1.125f, 0.75f, 0.5f});
}

TEST(ShadeSample, RemappableShadesAsTheGreyOfItsStrongestChannel) {
    // The largest channel is 0.5 each time but sits in green, red and blue in turn, so taking a
    // fixed channel would fail.
    const Vector3 colors[] = {{0.2f, 0.5f, 0.1f}, {0.5f, 0.2f, 0.1f}, {0.1f, 0.2f, 0.5f}};
    for (const Vector3& color : colors) {
        Material m = lit_material(color, MATERIAL_NO_AO | MATERIAL_IS_REMAPPABLE);
        TestScene t;
        t.add(floor_square(m));
        expect_color_near(shade(t.commit(), {light(LIGHT_HEMI, {0, 0, -1}, 1.0f)}),
                          {0.5f, 0.5f, 0.5f});
    }
}

TEST(ShadeSample, TextureIsAddressedByInterpolatedUv) {
    // On z_square the uv at (x, y) of the unit square is (y, x): s runs along y, t along x.
    std::vector<Vector3> texels;
    for (int i = 0; i < 8; ++i) {
        texels.push_back({static_cast<float>(i) * 0.125f, 1.0f, 0.0f});
    }
    // The base colour of 9 lies far outside the texel values, so it would stand out if it were
    // used or multiplied in place of the texture.
    MeshData data = z_square(0.0f, 0.0f, 1.0f, 0.0f, 1.0f, lit_material({9, 9, 9}));
    set_texture(data, 4, 2, texels);
    TestScene t;
    t.add(std::move(data));
    const Scene& scene = t.commit();
    std::vector<Light> lights = {light(LIGHT_HEMI, {0, 0, -1}, 1.0f)};
    struct Case {
        float x;
        float y;
        int texel;
    };
    // (0.3, 0.6): column floor(0.6 * 4) = 2, row floor(0.3 * 2) = 0, one triangle;
    // (0.8, 0.1): column 0, row 1, the other triangle.
    const Case cases[] = {{0.3f, 0.6f, 2}, {0.8f, 0.1f, 4}, {0.6f, 0.9f, 7}};
    // In the third case, (0.6, 0.9), the column is floor(0.9 * 4) = 3 and the row floor(0.6 * 2) =
    // 1, which is texel 4 + 3 = 7.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texel);
        expect_color_near(shade(scene, lights, c.x, c.y), texels[static_cast<size_t>(c.texel)]);
    }
}

TEST(ShadeSample, ShadowRaysBlockOnlyLightsThatCastShadows) {
    // An occluder far out along the light direction, behind the ray origins.
    struct Case {
        const char* name;
        bool shadow;
        bool occluder_faces_floor;
        float lit;
    };
    const Case cases[] = {
        {"shadow, occluder facing the floor", true, true, 0.0f},
        {"no shadow flag", false, true, 1.0f},
        {"occluder seen from behind", true, false, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Material m = lit_material({1, 1, 1});
        m.ambient_color = {0.125f, 0.125f, 0.125f};
        TestScene t;
        t.add(floor_square(m));
        // At z = -500 the square is behind the camera rays, which start at z = -1 and run towards
        // +z, so it can affect the picture only through a shadow ray. Only its front side blocks:
        // seen from behind, it lets the light pass.
        t.add(z_square(-500.0f, -1.0f, 1.0f, -1.0f, 1.0f, lit_material({0, 0, 0}),
                       !c.occluder_faces_floor));
        Sample s = shade(t.commit(), {light(LIGHT_DIFFUSE, {0, 0, -1}, 1.0f, c.shadow)});
        // A blocked light loses its own contribution only; the ambient 0.125 stays.
        float expected = 0.125f + c.lit;
        expect_color_near(s, {expected, expected, expected});
    }
}

TEST(ShadeSamples, EachSampleOfAPixelComesOutAsShadedAlone) {
    // Shadowed and lit floor, an occluder's edge, a mask, a ghost and textured AO surfaces.
    Material floor = lit_material({0.8f, 0.6f, 0.4f}, 0);
    floor.ambient_color = {0.05f, 0.05f, 0.05f};
    floor.specular_exponent = 3.0f;
    MeshData textured = z_square(-0.2f, 0.1f, 0.9f, -0.9f, -0.1f, lit_material({1, 1, 1}, 0));
    textured.materials[0].flags = MATERIAL_HAS_TEXTURE | MATERIAL_IS_REMAPPABLE;
    set_texture(textured, 2, 1, {{1, 0, 0}, {0, 0.5f, 1}});
    TestScene t;
    t.add(floor_square(floor));
    t.add(z_square(-0.4f, -0.9f, 0.0f, -0.9f, 0.2f, lit_material({0.2f, 0.9f, 0.2f}, 0)));
    t.add(std::move(textured));
    t.add(z_square(-0.5f, -0.2f, 0.4f, 0.3f, 0.8f, lit_material({1, 1, 1})), MESH_MASK);
    t.add(z_square(-0.7f, 0.5f, 1.0f, 0.0f, 1.0f, lit_material({1, 1, 1})), MESH_GHOST);
    const Scene& scene = t.commit();
    const std::vector<Light> lights = {light(LIGHT_HEMI, {0, 0.6f, -0.8f}, 0.4f),
                                       light(LIGHT_DIFFUSE, {0.6f, 0, -0.8f}, 0.7f, true),
                                       light(LIGHT_SPECULAR, {-0.6f, 0, -0.8f}, 0.5f, true)};
    // The grid runs a little past the floor's edges at -1 and 1, so some packets hold hits and
    // misses together.
    for (float py = -1.1f; py < 1.1f; py += 0.37f) {
        for (float px = -1.1f; px < 1.1f; px += 0.29f) {
            float xs[16], ys[16];
            Sample together[16];
            for (int k = 0; k < 16; ++k) {
                // The 16 samples form a 4 x 4 grid with a spacing of 1/16; k % 4 is the column and
                // k / 4 the row.
                xs[k] = px + 0.0625f * static_cast<float>(k % 4);
                ys[k] = py + 0.0625f * static_cast<float>(k / 4);
                together[k] = EMPTY_SAMPLE;
            }
            // The arrays are filled to 16 either way, but only the first count entries are passed
            // in and compared.
            const int count = px < 0.0f ? 16 : 11;  // and a part of a packet
            uint32_t found = shade_samples(scene, xs, ys, count, identity3(), D0, lights, together);
            for (int k = 0; k < count; ++k) {
                SCOPED_TRACE(testing::Message() << "(" << xs[k] << ", " << ys[k] << ")");
                Sample alone = EMPTY_SAMPLE;
                // Bit k of the returned mask says whether sample k hit something, matching the
                // bool of the single call. The shift binds tighter than the &.
                EXPECT_EQ((found >> k & 1u) != 0,
                          shade_sample(scene, xs[k], ys[k], identity3(), D0, lights, alone));
                for (int c = 0; c < 3; ++c) {
                    // Compared exactly, so packet and single shading must agree to the last bit.
                    // An occlusion seed taken from the slot in the packet instead of the hit point
                    // would already break this.
                    EXPECT_EQ(together[k].color[c], alone.color[c]);
                }
                EXPECT_EQ(together[k].depth, alone.depth);
                EXPECT_EQ(together[k].first_depth, alone.first_depth);
                EXPECT_EQ(together[k].flags, alone.flags);
                EXPECT_EQ(together[k].region, alone.region);
            }
        }
    }
}

namespace {

// A closed box of inward-facing squares around the region [-2, 2] x [-2, 2] x [-2, 0.5].
MeshData inward_box() {
    MeshData box;
    box.materials.push_back(lit_material({0, 0, 0}));
    // The front face at z = -2 is behind the ray start at z = -1, and the back face at 0.5 is
    // beyond the floor at 0. A camera ray therefore starts inside the box and meets the floor
    // first.
    const float a = -2.0f, b = 2.0f, z0 = -2.0f, z1 = 0.5f;
    // Each face's corners run counter-clockwise seen from inside.
    add_quad(box, {a, a, z0}, {b, a, z0}, {b, b, z0}, {a, b, z0}, {0, 0, 1});   // front, +z
    add_quad(box, {a, a, z1}, {a, b, z1}, {b, b, z1}, {b, a, z1}, {0, 0, -1});  // back, -z
    add_quad(box, {a, a, z0}, {a, b, z0}, {a, b, z1}, {a, a, z1}, {1, 0, 0});   // left, +x
    add_quad(box, {b, a, z0}, {b, a, z1}, {b, b, z1}, {b, b, z0}, {-1, 0, 0});  // right, -x
    add_quad(box, {a, a, z0}, {a, a, z1}, {b, a, z1}, {b, a, z0}, {0, 1, 0});   // bottom, +y
    add_quad(box, {a, b, z0}, {b, b, z0}, {b, b, z1}, {a, b, z1}, {0, -1, 0});  // top, -y
    return box;
}

}  // namespace

TEST(AmbientOcclusion, OpenAndEnclosedSurfaces) {
    Material m = lit_material({1, 1, 1}, 0);
    m.ambient_color = {0.5f, 0.25f, 1.0f};
    {
        SCOPED_TRACE("nothing around");
        TestScene t;
        t.add(floor_square(m));
        Sample s = shade(t.commit(), {});
        // With no light, the colour is the ambient colour times the share of free rays. That share
        // is exactly 1 here and exactly 0 in the closed box, so no tolerance is needed.
        EXPECT_EQ(s.color[0], 0.5f);
        EXPECT_EQ(s.color[1], 0.25f);
        EXPECT_EQ(s.color[2], 1.0f);
    }
    {
        SCOPED_TRACE("inside a closed box");
        TestScene t;
        t.add(floor_square(m));
        t.add(inward_box());
        Sample s = shade(t.commit(), {});
        EXPECT_EQ(s.color[0], 0.0f);
        EXPECT_EQ(s.color[1], 0.0f);
        EXPECT_EQ(s.color[2], 0.0f);
    }
    {
        SCOPED_TRACE("inside the box, without ambient occlusion");
        Material no_ao = m;
        no_ao.flags = MATERIAL_NO_AO;
        TestScene t;
        t.add(floor_square(no_ao));
        t.add(inward_box());
        expect_color_near(shade(t.commit(), {}), {0.5f, 0.25f, 1.0f});
    }
}

TEST(AmbientOcclusion, WallOnOneSideBlocksHalfTheRays) {
    // For the normal (0, 0, -1) the frame's B axis is +x, so the 16 rays of the sectors
    // with cos(phi) > 0 head towards +x. A wall just beside the point, facing it, blocks those.
    Material m = lit_material({1, 1, 1}, 0);
    m.ambient_color = {1.0f, 0.5f, 0.25f};
    for (bool facing_point : {true, false}) {
        SCOPED_TRACE(facing_point ? "wall facing the point" : "wall seen from behind");
        MeshData wall;
        wall.materials.push_back(lit_material({0, 0, 0}));
        // The camera ray at X passes 0.01 beside the wall without touching it. The wall reaches
        // 2000 units out so that even a ray almost along the normal, which gains very little x on
        // its way, still meets it.
        const float x = X + 0.01f, e = 2000.0f;
        if (facing_point) {
            // The two branches differ in corner order as well as in normal, so winding and normal
            // agree about which side is the front.
            add_quad(wall, {x, -e, -e}, {x, -e, 1}, {x, e, 1}, {x, e, -e}, {-1, 0, 0});
        } else {
            add_quad(wall, {x, -e, -e}, {x, e, -e}, {x, e, 1}, {x, -e, 1}, {1, 0, 0});
        }
        TestScene t;
        t.add(floor_square(m));
        t.add(std::move(wall));
        Sample s = shade(t.commit(), {});
        // Sectors 0, 1, 6 and 7 head towards +x, with 4 bands each: 16 of 32 rays, so half the
        // ambient light is left. From behind, the wall blocks none.
        float a = facing_point ? 0.5f : 1.0f;
        EXPECT_EQ(s.color[0], a * 1.0f);
        EXPECT_EQ(s.color[1], a * 0.5f);
        EXPECT_EQ(s.color[2], a * 0.25f);
    }
}

TEST(AmbientOcclusion, ZeroNormalSkipsIt) {
    Material m = lit_material({1, 1, 1}, 0);
    m.ambient_color = {0.5f, 0.5f, 0.5f};
    MeshData data = floor_square(m);
    // The positions stay as they are, so the floor is still hit, but its interpolated normal is
    // zero and defines no hemisphere to send rays into.
    for (Vector3& n : data.normals) {
        n = {0, 0, 0};
    }
    TestScene t;
    t.add(std::move(data));
    // The closed box would take away all ambient light if occlusion ran, giving 0.5. Skipping it
    // gives 0.5 ambient plus 0.5 from the light, the 1.0 expected below.
    t.add(inward_box());
    Sample s = shade(t.commit(), {light(LIGHT_HEMI, {0, 0, -1}, 1.0f)});
    // n = 0 for every light, so the hemisphere light gives half; no occlusion applies.
    EXPECT_EQ(s.color[0], 1.0f);
}
