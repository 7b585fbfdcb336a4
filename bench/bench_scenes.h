// Benchmark scenes built in code: rolling terrain, a displaced sphere and a few boxes, lit by a
// hemisphere light and two shadow-casting lights, at three sizes; plus timing helpers.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/mesh_data.h"
#include "core/records.h"
#include "render/view.h"
#include "shading/palette.h"

namespace bench {

using namespace Corvid;

struct SceneSpec {
    const char* name;
    int terrain_cells;       // per side; 2 triangles each
    int sphere_rings;        // the sphere has 2 * rings segments
    float upt;               // 128 / upt pixels across; 0: chosen for a 512-pixel sprite
    int peer_triangles = 0;  // nonzero: the peer scene instead, a UV sphere of about this many
};

// About 1k, 100k and 1M triangles; about 128, 512 and 2048 pixels across. The peer scene is
// the one of the Blender comparison: a UV sphere on a slab, 512 pixels across.
inline const SceneSpec SCENES[] = {
    {"small", 16, 11, 1.0f},
    {"medium", 160, 113, 0.25f},
    {"large", 500, 354, 0.0625f},
    {"peer", 0, 0, 0.0f, 100000},
};

// The scene called name; a non-empty upt overrides its size on screen (for profiling runs).
inline SceneSpec scene_spec(const std::string& name, const std::string& upt = "") {
    for (SceneSpec s : SCENES) {
        if (name == s.name) {
            if (!upt.empty()) {
                s.upt = std::stof(upt);
            }
            return s;
        }
    }
    throw std::invalid_argument("unknown scene " + name);
}

// A hemisphere fill without shadow and two shadow-casting lights: a covered supersample
// costs 1 primary + 2 shadow + 32 ambient-occlusion queries.
inline const Light LIGHTS[3] = {
    {LIGHT_HEMI, false, {0.0f, 1.0f, 0.0f}, 0.3f},
    {LIGHT_DIFFUSE, true, {-0.4f, 0.8f, -0.45f}, 0.9f},
    {LIGHT_SPECULAR, true, {0.5f, 0.7f, -0.5f}, 0.4f},
};
inline constexpr int SHADOW_LIGHTS = 2;

// The peer scene's sky light and two shadow-casting suns.
inline const Light PEER_LIGHTS[3] = {
    {LIGHT_HEMI, false, {0.0f, 1.0f, 0.0f}, 0.4f},
    {LIGHT_DIFFUSE, true, {0.6f, 0.7f, 0.4f}, 0.6f},
    {LIGHT_DIFFUSE, true, {-0.5f, 0.6f, 0.6f}, 0.3f},
};

inline Material make_material(uint8_t region, uint16_t flags, Vector3 color) {
    Material m;
    m.region = region;
    m.flags = flags;
    m.color = color;
    m.ambient_color = {0.02f * color.x, 0.02f * color.y, 0.02f * color.z};
    m.specular_color = {0.3f, 0.3f, 0.3f};
    m.specular_exponent = 16.0f;
    return m;
}

inline Vector3 sub(Vector3 a, Vector3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vector3 cross(Vector3 a, Vector3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Vertex normals from the area-weighted normals of the faces around each vertex; faces are
// wound counter-clockwise seen from outside, as occlusion rays need.
inline void smooth_normals(MeshData& data) {
    data.normals.assign(data.vertices.size(), Vector3{});
    for (const Face& f : data.faces) {
        Vector3 a = data.vertices[f.indices[0]], b = data.vertices[f.indices[1]],
                c = data.vertices[f.indices[2]];
        Vector3 n = cross(sub(b, a), sub(c, a));
        for (uint32_t i : f.indices) {
            Vector3& v = data.normals[i];
            v = {v.x + n.x, v.y + n.y, v.z + n.z};
        }
    }
    for (Vector3& n : data.normals) {
        n = normalize(n);
    }
    data.uvs.assign(data.vertices.size(), Vector2{});
}

// cells x cells grid over [-1, 1]^2 in x and z, y up.
inline MeshData terrain(int cells) {
    MeshData data;
    data.materials.push_back(make_material(0, 0, {0.25f, 0.45f, 0.15f}));
    const int n = cells + 1;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            float x = -1.0f + 2.0f * static_cast<float>(i) / static_cast<float>(cells);
            float z = -1.0f + 2.0f * static_cast<float>(j) / static_cast<float>(cells);
            float y = 0.06f * std::sin(5.0f * x) * std::cos(4.0f * z) +
                      0.02f * std::sin(17.0f * x + 3.0f * z);
            data.vertices.push_back({x, y, z});
        }
    }
    for (int i = 0; i < cells; ++i) {
        for (int j = 0; j < cells; ++j) {
            uint32_t a = static_cast<uint32_t>(i * n + j), b = a + static_cast<uint32_t>(n);
            // a = (i, j), b = (i + 1, j): (a, a+1, b+1) and (a, b+1, b) face +y.
            data.faces.push_back({0, {a, a + 1, b + 1}});
            data.faces.push_back({0, {a, b + 1, b}});
        }
    }
    smooth_normals(data);
    return data;
}

// A bumpy sphere of `rings` rings and 2 * rings segments.
inline MeshData displaced_sphere(Vector3 centre, float radius, int rings) {
    MeshData data;
    data.materials.push_back(make_material(3, MATERIAL_BACKGROUND_AA, {0.8f, 0.65f, 0.2f}));
    const int segments = 2 * rings;
    const float pi = 3.14159265f;
    for (int r = 0; r <= rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            float theta = pi * static_cast<float>(r) / static_cast<float>(rings);
            float phi = 2.0f * pi * static_cast<float>(s) / static_cast<float>(segments);
            float bump = 1.0f + 0.06f * std::sin(9.0f * theta) * std::sin(7.0f * phi);
            float k = radius * bump;
            data.vertices.push_back({centre.x + k * std::sin(theta) * std::cos(phi),
                                     centre.y + k * std::cos(theta),
                                     centre.z + k * std::sin(theta) * std::sin(phi)});
        }
    }
    auto at = [segments](int r, int s) {
        return static_cast<uint32_t>(r * segments + (s % segments));
    };
    for (int r = 0; r < rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            // Seen from outside, (r, s) -> (r, s+1) -> (r+1, s+1) runs counter-clockwise.
            if (r > 0) {
                data.faces.push_back({0, {at(r, s), at(r, s + 1), at(r + 1, s + 1)}});
            }
            if (r + 1 < rings) {
                data.faces.push_back({0, {at(r, s), at(r + 1, s + 1), at(r + 1, s)}});
            }
        }
    }
    smooth_normals(data);
    return data;
}

// Flat-shaded boxes standing on the terrain.
inline MeshData boxes() {
    MeshData data;
    data.materials.push_back(make_material(2, 0, {0.6f, 0.3f, 0.25f}));
    const Vector3 places[6][2] = {
        {{-0.85f, -0.1f, -0.8f}, {-0.55f, 0.35f, -0.5f}},
        {{0.5f, -0.1f, 0.55f}, {0.8f, 0.2f, 0.9f}},
        {{-0.7f, -0.1f, 0.4f}, {-0.45f, 0.5f, 0.6f}},
        {{0.6f, -0.1f, -0.8f}, {0.85f, 0.3f, -0.3f}},
        {{-0.2f, -0.1f, 0.6f}, {0.1f, 0.15f, 0.85f}},
        {{0.2f, -0.1f, -0.9f}, {0.35f, 0.6f, -0.75f}},
    };
    // Corners k: bit 0 x, bit 1 y, bit 2 z; each face counter-clockwise from outside.
    const int quads[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                             {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
    const Vector3 normals[6] = {{-1, 0, 0}, {1, 0, 0},  {0, -1, 0},
                                {0, 1, 0},  {0, 0, -1}, {0, 0, 1}};
    for (const auto& place : places) {
        Vector3 lo = place[0], hi = place[1];
        for (int f = 0; f < 6; ++f) {
            auto base = static_cast<uint32_t>(data.vertices.size());
            for (int q = 0; q < 4; ++q) {
                int k = quads[f][q];
                data.vertices.push_back(
                    {(k & 1) ? hi.x : lo.x, (k & 2) ? hi.y : lo.y, (k & 4) ? hi.z : lo.z});
                data.normals.push_back(normals[f]);
                data.uvs.push_back({});
            }
            data.faces.push_back({0, {base, base + 1, base + 2}});
            data.faces.push_back({0, {base, base + 2, base + 3}});
        }
    }
    return data;
}

// The peer scene's unit UV sphere of `segments` meridians and `rings` bands (poles plus
// rings - 1 latitude circles, as Blender builds one), its normals pointing outwards.
inline MeshData uv_sphere(int segments, int rings) {
    MeshData data;
    Material m;
    m.color = {0.6f, 0.3f, 0.2f};
    m.ambient_color = {0.02f, 0.02f, 0.02f};
    m.specular_exponent = 1.0f;
    data.materials.push_back(m);
    const double pi = 3.14159265358979323846;
    data.vertices.push_back({0.0f, 1.0f, 0.0f});
    for (int r = 1; r < rings; ++r) {
        double lat = pi * r / rings;
        for (int s = 0; s < segments; ++s) {
            double lon = 2.0 * pi * s / segments;
            data.vertices.push_back({static_cast<float>(std::sin(lat) * std::cos(lon)),
                                     static_cast<float>(std::cos(lat)),
                                     static_cast<float>(std::sin(lat) * std::sin(lon))});
        }
    }
    data.vertices.push_back({0.0f, -1.0f, 0.0f});
    const uint32_t top = 0, bottom = static_cast<uint32_t>(data.vertices.size() - 1);
    auto at = [segments](int r, int s) {
        return static_cast<uint32_t>(1 + r * segments + (s % segments));
    };
    for (int s = 0; s < segments; ++s) {
        data.faces.push_back({0, {top, at(0, s + 1), at(0, s)}});
        data.faces.push_back({0, {bottom, at(rings - 2, s), at(rings - 2, s + 1)}});
    }
    for (int r = 0; r + 2 < rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            uint32_t a = at(r, s), b = at(r, s + 1), c = at(r + 1, s + 1), d = at(r + 1, s);
            data.faces.push_back({0, {a, b, c}});
            data.faces.push_back({0, {a, c, d}});
        }
    }
    for (const Vector3& v : data.vertices) {
        data.normals.push_back(normalize(v));
        data.uvs.push_back({});
    }
    return data;
}

// The peer scene's ground slab, 3.2 x 3.2 x 0.2 under the sphere.
inline MeshData slab(const Material& material) {
    MeshData data;
    data.materials.push_back(material);
    for (float x : {-1.6f, 1.6f}) {
        for (float y : {-1.2f, -1.0f}) {
            for (float z : {-1.6f, 1.6f}) {
                data.vertices.push_back({x, y, z});
                data.normals.push_back(normalize({x, y, z}));
                data.uvs.push_back({});
            }
        }
    }
    const uint32_t quads[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1},
                                  {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
    for (const auto& q : quads) {
        data.faces.push_back({0, {q[0], q[1], q[2]}});
        data.faces.push_back({0, {q[0], q[2], q[3]}});
    }
    return data;
}

// A scene's meshes and lights; the meshes must outlive every Context scene built from them.
struct BenchScene {
    std::unique_ptr<SceneSpec> spec;
    std::vector<std::unique_ptr<MeshData>> data;
    uint64_t triangles = 0;
    const Light* lights = LIGHTS;
    float stability = 1.0f;
};

inline std::unique_ptr<Context> make_context(const BenchScene& scene, int workers,
                                             uint8_t dither_mode = DITHER_NONE);

inline BenchScene build_scene(const SceneSpec& spec) {
    BenchScene scene;
    scene.spec = std::make_unique<SceneSpec>(spec);
    if (spec.peer_triangles > 0) {
        int segments = static_cast<int>(std::sqrt(static_cast<double>(spec.peer_triangles)));
        int rings = spec.peer_triangles / (2 * segments) + 1;
        scene.data.push_back(std::make_unique<MeshData>(uv_sphere(segments, rings)));
        scene.data.push_back(std::make_unique<MeshData>(slab(scene.data[0]->materials[0])));
        scene.lights = PEER_LIGHTS;
        scene.stability = 0.0f;
    } else {
        scene.data.push_back(std::make_unique<MeshData>(terrain(spec.terrain_cells)));
        scene.data.push_back(std::make_unique<MeshData>(
            displaced_sphere({0.1f, 0.42f, -0.1f}, 0.36f, spec.sphere_rings)));
        scene.data.push_back(std::make_unique<MeshData>(boxes()));
    }
    for (const auto& d : scene.data) {
        d->seal();
        scene.triangles += d->faces.size();
    }
    if (scene.spec->upt == 0.0f) {
        // Sprite width goes as 1 / upt: measure it at upt 1, then aim at 512 pixels.
        scene.spec->upt = 1.0f;
        uint16_t width =
            context_render_silhouette(*make_context(scene, 1), {{1, 0, 0, 0, 1, 0, 0, 0, 1}}).width;
        scene.spec->upt = static_cast<float>(width) / 512.0f;
    }
    return scene;
}

// A Context with `workers` workers and the scene's lights, its scene committed.
inline std::unique_ptr<Context> make_context(const BenchScene& scene, int workers,
                                             uint8_t dither_mode) {
    auto ctx = std::make_unique<Context>();
    context_init(*ctx, scene.lights, 3, dither_mode, scene.stability, palette_make_default(),
                 scene.spec->upt, workers);
    Transform identity{{{1, 0, 0, 0, 1, 0, 0, 0, 1}}, {}};
    context_begin_scene(*ctx);
    for (const auto& d : scene.data) {
        context_add_model(*ctx, d->mesh, identity, 0);
    }
    context_commit_scene(*ctx);
    return ctx;
}

// The view of every bench render: the projection's own isometric angle.
inline Matrix3 bench_view() { return {{1, 0, 0, 0, 1, 0, 0, 0, 1}}; }

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Best wall time and best CPU time of all threads, each over `repeats` calls. CPU time is the
// steadier figure on a machine shared with other work.
struct Timing {
    double wall = 1e300;
    double cpu = 1e300;
};

// Times `repeats` calls of f, after one warm-up call when warm_up is set.
template <typename F>
Timing best_timing(int repeats, F&& f, bool warm_up = true) {
    if (warm_up) {
        f();
    }
    Timing best;
    for (int i = 0; i < repeats; ++i) {
        double cpu = process_cpu_seconds();
        auto start = std::chrono::steady_clock::now();
        f();
        double t = seconds_since(start);
        cpu = process_cpu_seconds() - cpu;
        best.wall = t < best.wall ? t : best.wall;
        best.cpu = cpu < best.cpu ? cpu : best.cpu;
    }
    return best;
}

template <typename F>
double best_time(int repeats, F&& f, bool warm_up = true) {
    return best_timing(repeats, f, warm_up).wall;
}

// Command line: --name value pairs.
struct Args {
    int argc;
    char** argv;
    std::string get(const char* name, const std::string& fallback) const {
        for (int i = 1; i + 1 < argc; ++i) {
            if (std::strcmp(argv[i], name) == 0) {
                return argv[i + 1];
            }
        }
        return fallback;
    }
    int get_int(const char* name, int fallback) const {
        return std::stoi(get(name, std::to_string(fallback)));
    }
};

inline int hardware_workers() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace bench
