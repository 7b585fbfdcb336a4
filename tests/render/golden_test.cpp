// Whole renders of reference scenes compared to recorded digests, so that speed work on the
// render path cannot change a single output byte unnoticed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "fixtures.h"
#include "render/view.h"
#include "shading/palette.h"

using namespace Corvid;
using kiln_test::MeshData;

namespace {

// 64-bit FNV-1a over the image header (little-endian) and its pixels.
uint64_t image_digest(const Image& image) {
    uint64_t h = 14695981039346656037ull;
    auto feed = [&h](uint8_t byte) {
        h ^= byte;
        h *= 1099511628211ull;
    };
    auto feed16 = [&feed](uint16_t v) {
        feed(static_cast<uint8_t>(v & 0xFF));
        feed(static_cast<uint8_t>(v >> 8));
    };
    feed16(image.width);
    feed16(image.height);
    feed16(static_cast<uint16_t>(image.x_offset));
    feed16(static_cast<uint16_t>(image.y_offset));
    for (uint8_t p : image.pixels) {
        feed(p);
    }
    return h;
}

Vector3 sub(Vector3 a, Vector3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vector3 cross(Vector3 a, Vector3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float dot3(Vector3 a, Vector3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Appends a triangle wound so that its geometric normal agrees with its vertex normals, as
// closed meshes from the caller are: occlusion rays only stop at surfaces facing them.
void add_triangle(MeshData& data, Vector3 p0, Vector3 p1, Vector3 p2, Vector3 n0, Vector3 n1,
                  Vector3 n2, uint32_t material, Vector2 t0 = {}, Vector2 t1 = {},
                  Vector2 t2 = {}) {
    Vector3 n = {n0.x + n1.x + n2.x, n0.y + n1.y + n2.y, n0.z + n1.z + n2.z};
    if (dot3(cross(sub(p1, p0), sub(p2, p0)), n) < 0.0f) {
        std::swap(p1, p2);
        std::swap(n1, n2);
        std::swap(t1, t2);
    }
    auto base = static_cast<uint32_t>(data.vertices.size());
    data.vertices.insert(data.vertices.end(), {p0, p1, p2});
    data.normals.insert(data.normals.end(), {n0, n1, n2});
    data.uvs.insert(data.uvs.end(), {t0, t1, t2});
    data.faces.push_back({material, {base, base + 1, base + 2}});
}

Material make_material(uint8_t region, uint16_t flags, Vector3 color) {
    Material m;
    m.region = region;
    m.flags = flags;
    m.color = color;
    m.ambient_color = {0.02f, 0.025f, 0.03f};
    m.specular_color = {0.25f, 0.25f, 0.2f};
    m.specular_exponent = 12.0f;
    return m;
}

// Rolling ground of size x size cells over [-1.5, 1.5]^2 at height about 0.
MeshData terrain(int size, const Material& material) {
    MeshData data;
    data.materials.push_back(material);
    auto height = [](float x, float z) { return 0.08f * std::sin(3.0f * x) * std::cos(2.0f * z); };
    auto normal = [](float x, float z) {
        float dx = 0.24f * std::cos(3.0f * x) * std::cos(2.0f * z);
        float dz = -0.16f * std::sin(3.0f * x) * std::sin(2.0f * z);
        return normalize({-dx, 1.0f, -dz});
    };
    float step = 3.0f / static_cast<float>(size);
    for (int i = 0; i < size; ++i) {
        for (int j = 0; j < size; ++j) {
            float x0 = -1.5f + step * static_cast<float>(i), x1 = x0 + step;
            float z0 = -1.5f + step * static_cast<float>(j), z1 = z0 + step;
            Vector3 a{x0, height(x0, z0), z0}, b{x1, height(x1, z0), z0};
            Vector3 c{x1, height(x1, z1), z1}, d{x0, height(x0, z1), z1};
            Vector3 na = normal(x0, z0), nb = normal(x1, z0), nc = normal(x1, z1),
                    nd = normal(x0, z1);
            add_triangle(data, a, b, c, na, nb, nc, 0);
            add_triangle(data, a, c, d, na, nc, nd, 0);
        }
    }
    return data;
}

// Axis-aligned box with flat faces; face k (of 6) takes material face_material[k], with uvs
// spanning each face once.
MeshData box(Vector3 lo, Vector3 hi, std::vector<Material> materials,
             const uint32_t (&face_material)[6]) {
    MeshData data;
    data.materials = std::move(materials);
    Vector3 c[8];
    for (int k = 0; k < 8; ++k) {
        c[k] = {(k & 1) ? hi.x : lo.x, (k & 2) ? hi.y : lo.y, (k & 4) ? hi.z : lo.z};
    }
    struct Quad {
        int a, b, cc, d;
        Vector3 n;
    };
    const Quad quads[6] = {{0, 2, 6, 4, {-1, 0, 0}}, {1, 5, 7, 3, {1, 0, 0}},
                           {0, 4, 5, 1, {0, -1, 0}}, {2, 3, 7, 6, {0, 1, 0}},
                           {0, 1, 3, 2, {0, 0, -1}}, {4, 6, 7, 5, {0, 0, 1}}};
    for (int f = 0; f < 6; ++f) {
        const Quad& q = quads[f];
        add_triangle(data, c[q.a], c[q.b], c[q.cc], q.n, q.n, q.n, face_material[f], {0, 0}, {1, 0},
                     {1, 1});
        add_triangle(data, c[q.a], c[q.cc], c[q.d], q.n, q.n, q.n, face_material[f], {0, 0}, {1, 1},
                     {0, 1});
    }
    return data;
}

MeshData sphere(Vector3 centre, float radius, int rings, int segments, const Material& material) {
    MeshData data;
    data.materials.push_back(material);
    const float pi = 3.14159265f;
    auto point = [&](int r, int s) {
        float theta = pi * static_cast<float>(r) / static_cast<float>(rings);
        float phi = 2.0f * pi * static_cast<float>(s) / static_cast<float>(segments);
        return Vector3{std::sin(theta) * std::cos(phi), std::cos(theta),
                       std::sin(theta) * std::sin(phi)};
    };
    auto place = [&](Vector3 n) {
        return Vector3{centre.x + radius * n.x, centre.y + radius * n.y, centre.z + radius * n.z};
    };
    for (int r = 0; r < rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            Vector3 a = point(r, s), b = point(r + 1, s), c = point(r + 1, s + 1),
                    d = point(r, s + 1);
            if (r + 1 < rings) {
                add_triangle(data, place(a), place(b), place(c), a, b, c, 0);
            }
            if (r > 0) {
                add_triangle(data, place(a), place(c), place(d), a, c, d, 0);
            }
        }
    }
    return data;
}

// A flat rectangle at height y over [x0, x1] x [z0, z1], facing up.
MeshData slab(float y, float x0, float x1, float z0, float z1, const Material& material) {
    MeshData data;
    data.materials.push_back(material);
    Vector3 up{0, 1, 0};
    add_triangle(data, {x0, y, z0}, {x1, y, z0}, {x1, y, z1}, up, up, up, 0);
    add_triangle(data, {x0, y, z0}, {x1, y, z1}, {x0, y, z1}, up, up, up, 0);
    return data;
}

struct PlacedMesh {
    MeshData data;
    uint32_t flags;
    Transform transform;
};

Transform identity_transform() { return {kiln_test::identity3(), {}}; }

// Every kind of surface the renderer treats differently, in one small scene.
std::vector<PlacedMesh> reference_scene() {
    std::vector<PlacedMesh> scene;
    scene.push_back(
        {terrain(10, make_material(0, 0, {0.25f, 0.45f, 0.15f})), 0, identity_transform()});

    // Textured walls with a remappable roof and a floor that skips ambient occlusion.
    std::vector<Material> box_materials = {
        make_material(2, 0, {0.5f, 0.5f, 0.5f}),
        make_material(1, MATERIAL_IS_REMAPPABLE, {0.2f, 0.5f, 0.1f}),
        make_material(0, MATERIAL_NO_AO, {0.6f, 0.3f, 0.2f})};
    MeshData house =
        box({-0.9f, 0.0f, -0.9f}, {-0.1f, 0.7f, -0.2f}, box_materials, {0, 0, 2, 1, 0, 0});
    std::vector<Vector3> checker;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            checker.push_back((x + y) % 2 ? Vector3{0.7f, 0.2f, 0.1f} : Vector3{0.3f, 0.3f, 0.35f});
        }
    }
    kiln_test::set_texture(house, 4, 4, checker);
    // Placed with a rotation and an offset, so the vertex transform is part of the digest.
    float ca = std::cos(0.3f), sa = std::sin(0.3f);
    Transform turned{{{ca, 0.0f, sa, 0.0f, 1.0f, 0.0f, -sa, 0.0f, ca}}, {0.1f, 0.02f, 0.05f}};
    scene.push_back({std::move(house), 0, turned});

    Material ball = make_material(3, MATERIAL_BACKGROUND_AA, {0.8f, 0.7f, 0.2f});
    ball.specular_exponent = 24.0f;
    ball.specular_color = {0.6f, 0.6f, 0.6f};
    scene.push_back({sphere({0.6f, 0.45f, 0.4f}, 0.45f, 10, 16, ball), 0, identity_transform()});
    scene.push_back({sphere({-0.6f, 0.3f, 0.8f}, 0.28f, 8, 12,
                            make_material(4, MATERIAL_BACKGROUND_AA_DARK | MATERIAL_NO_BLEED,
                                          {0.2f, 0.3f, 0.8f})),
                     0, identity_transform()});
    // A post whose material is a mask, and one that is a visible mask.
    scene.push_back({box({0.9f, 0.0f, -0.9f}, {1.1f, 0.9f, -0.7f},
                         {make_material(0, MATERIAL_IS_MASK, {1, 1, 1})}, {0, 0, 0, 0, 0, 0}),
                     0, identity_transform()});
    scene.push_back(
        {box({1.1f, 0.0f, 0.9f}, {1.3f, 0.6f, 1.1f},
             {make_material(5, MATERIAL_IS_VISIBLE_MASK, {0.9f, 0.9f, 0.9f})}, {0, 0, 0, 0, 0, 0}),
         0, identity_transform()});
    // A mask mesh cutting a corner of the ground away.
    scene.push_back({box({-1.6f, -0.2f, 1.0f}, {-1.0f, 0.15f, 1.6f},
                         {make_material(0, 0, {1, 1, 1})}, {0, 0, 0, 0, 0, 0}),
                     MESH_MASK, identity_transform()});
    // Ghosts: an awning over the ball that only casts shadows, and a pane in front of the
    // house that primary rays look through.
    scene.push_back({slab(1.1f, 0.1f, 1.2f, -0.1f, 0.9f, make_material(0, 0, {1, 0, 0})),
                     MESH_GHOST, identity_transform()});
    scene.push_back({box({-1.0f, 0.1f, -0.15f}, {0.0f, 0.5f, -0.1f},
                         {make_material(2, 0, {0, 1, 0})}, {0, 0, 0, 0, 0, 0}),
                     MESH_GHOST, identity_transform()});
    return scene;
}

const Light REFERENCE_LIGHTS[3] = {
    {LIGHT_HEMI, false, {0.0f, 1.0f, 0.0f}, 0.35f},
    {LIGHT_DIFFUSE, true, {-0.5f, 0.8f, -0.3f}, 0.9f},
    {LIGHT_SPECULAR, true, {0.4f, 0.7f, -0.6f}, 0.5f},
};

Matrix3 rotation_y(float angle) {
    float c = std::cos(angle), s = std::sin(angle);
    return {{c, 0.0f, s, 0.0f, 1.0f, 0.0f, -s, 0.0f, c}};
}

struct Digests {
    uint64_t view_front;
    uint64_t view_turned;
    uint64_t silhouette_front;
    uint64_t silhouette_turned;
};

// Renders the reference scene on a Context with `workers` workers.
Digests render_reference(uint8_t dither_mode, float stability, int workers) {
    std::vector<PlacedMesh> meshes = reference_scene();
    Context ctx;
    context_init(ctx, REFERENCE_LIGHTS, 3, dither_mode, stability, palette_make_default(), 2.0f,
                 workers);
    EXPECT_EQ(ctx.pool->worker_count(), workers);

    context_begin_scene(ctx);
    for (PlacedMesh& m : meshes) {
        context_add_model(ctx, m.data.seal(), m.transform, m.flags);
    }
    context_commit_scene(ctx);
    Matrix3 front = rotation_y(0.0f);
    Matrix3 turned = rotation_y(2.2f);
    Digests d{image_digest(context_render_view(ctx, front)),
              image_digest(context_render_view(ctx, turned)),
              image_digest(context_render_silhouette(ctx, front)),
              image_digest(context_render_silhouette(ctx, turned))};
    context_end_scene(ctx);
    return d;
}

std::string hex(uint64_t v) {
    char text[19];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

// Digests recorded from the renderer; any change means output bytes changed. Embree only says
// which face a ray meets and whether an occlusion ray is blocked, and the renderer computes
// every number of a hit itself, so the digests hold under every kernel Embree picks for a CPU
// (ctest runs this suite again with each one pinned).
TEST(GoldenRender, ReferenceScenesKeepTheirBytes) {
    struct Case {
        const char* name;
        uint8_t dither_mode;
        float stability;
        Digests expected;
    };
    const Case cases[] = {
        {"none",
         DITHER_NONE,
         1.0f,
         {0x2f5624eb8907a935ull, 0xd73e781d957c14b9ull, 0x2b6d117f4c904583ull,
          0x2e94d5ae01ed8d7full}},
        {"floyd_steinberg",
         DITHER_FLOYD_STEINBERG,
         1.0f,
         {0x068ebe617add708bull, 0x1ff71f25c81d52d6ull, 0xb73c1d5922d00309ull,
          0x1072b4a4aedd53a9ull}},
        {"bayer",
         DITHER_BAYER,
         1.0f,
         {0x027a4b8fce2b55bcull, 0xc0496e9dd7558e60ull, 0xc3e0e4dbe3787ebbull,
          0x354cc15cfcfcc719ull}},
        {"blue_noise",
         DITHER_BLUE_NOISE,
         1.0f,
         {0x60df115c334a098aull, 0x8215c471e779bb3dull, 0xe4fafbe27a67adc1ull,
          0x3536ed414e0afb29ull}},
        {"floyd_steinberg_posterised",
         DITHER_FLOYD_STEINBERG,
         8.0f,
         {0xb9ff9cabd1bf468aull, 0xd727ba15f65f2053ull, 0x49a646a237ceca58ull,
          0x5392277e64fae145ull}},
    };
    for (const Case& c : cases) {
        for (int workers : {1, 5}) {
            SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
            Digests got = render_reference(c.dither_mode, c.stability, workers);
            EXPECT_EQ(hex(got.view_front), hex(c.expected.view_front));
            EXPECT_EQ(hex(got.view_turned), hex(c.expected.view_turned));
            EXPECT_EQ(hex(got.silhouette_front), hex(c.expected.silhouette_front));
            EXPECT_EQ(hex(got.silhouette_turned), hex(c.expected.silhouette_turned));
        }
    }
}
