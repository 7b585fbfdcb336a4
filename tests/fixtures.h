// Small scenes built in code for the C++ tests: a device, a Scene and meshes kept alive beside
// it, blank canvases, and the helpers several suites share.
#pragma once

#include <embree4/rtcore.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/embree_handles.h"
#include "core/mesh_data.h"
#include "core/records.h"
#include "core/scene.h"
#include "render/canvas.h"

namespace kiln_test {

using Corvid::Canvas;
using Corvid::Material;
using Corvid::Matrix3;
using Corvid::Mesh;
using Corvid::MeshData;
using Corvid::Transform;
using Corvid::Vector2;
using Corvid::Vector3;

inline constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// The same bits, or both NaN.
inline bool same_float(float a, float b) { return bits(a) == bits(b) || (a != a && b != b); }

// Threads of this process, the test runner's own included.
inline int process_thread_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

inline Matrix3 identity3() { return {{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f}}; }

// A canvas of width x height EMPTY_PIXELs whose pixel (0, 0) is centred on (origin_x, origin_y).
inline Canvas blank_canvas(uint32_t width, uint32_t height, float origin_x = 0.5f,
                           float origin_y = 0.5f) {
    Canvas canvas;
    canvas.width = width;
    canvas.height = height;
    canvas.origin_x = origin_x;
    canvas.origin_y = origin_y;
    canvas.pixels.assign(static_cast<size_t>(width) * height, Corvid::EMPTY_PIXEL);
    return canvas;
}

inline Transform make_transform(const Matrix3& matrix = identity3(), Vector3 translation = {}) {
    return {matrix, translation};
}

// Appends the quad p0 p1 p2 p3 as faces (0 1 2) and (0 2 3) of material `material`, with the
// vertex normal `normal` and uvs (0,0) (1,0) (1,1) (0,1). Its geometric normal points along
// (p1 - p0) x (p2 - p0): the side from which the corners run counter-clockwise.
inline void add_quad(MeshData& data, Vector3 p0, Vector3 p1, Vector3 p2, Vector3 p3, Vector3 normal,
                     uint32_t material = 0) {
    auto base = static_cast<uint32_t>(data.vertices.size());
    data.vertices.insert(data.vertices.end(), {p0, p1, p2, p3});
    data.normals.insert(data.normals.end(), {normal, normal, normal, normal});
    data.uvs.insert(data.uvs.end(), {{0.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 1.0f}, {0.0f, 1.0f}});
    data.faces.push_back({material, {base, base + 1, base + 2}});
    data.faces.push_back({material, {base, base + 2, base + 3}});
}

// Gives materials[0] a width x height texture of `pixels` (row-major).
inline void set_texture(MeshData& data, uint16_t width, uint16_t height,
                        const std::vector<Vector3>& pixels) {
    data.texel_stores.resize(data.materials.size());
    data.texel_stores.at(0).assign(pixels.begin(), pixels.end());
    data.materials.at(0).flags |= Corvid::MATERIAL_HAS_TEXTURE;
    data.attach_texture(0, width, height);
}

// A material that only says where a surface is: its region and flags, no colour.
inline Material surface_material(uint8_t region, uint16_t flags = 0) {
    Material m;
    m.region = region;
    m.flags = flags;
    return m;
}

// An axis-aligned square in the plane z, spanning [x0, x1] x [y0, y1]. It faces -z (towards
// rays that travel along +z) unless facing_minus_z is false.
inline MeshData z_square(float z, float x0, float x1, float y0, float y1, const Material& material,
                         bool facing_minus_z = true) {
    MeshData data;
    data.materials.push_back(material);
    float nz = facing_minus_z ? -1.0f : 1.0f;
    if (facing_minus_z) {
        add_quad(data, {x0, y0, z}, {x0, y1, z}, {x1, y1, z}, {x1, y0, z}, {0.0f, 0.0f, nz});
    } else {
        add_quad(data, {x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}, {0.0f, 0.0f, nz});
    }
    return data;
}

// A device with the core's error handler and one Scene; meshes live as long as the fixture.
// Released in reverse order: the scene, then the meshes it points into, then the device.
class TestScene {
public:
    TestScene()
        : device_(Corvid::make_device(nullptr)),
          scene_(std::make_unique<Corvid::Scene>(device_.get())) {}

    // Adds data as the next geometry, placed as context_add_model places meshes.
    MeshData& add(MeshData data, uint32_t flags = 0, Transform transform = make_transform()) {
        meshes_.push_back(std::make_unique<MeshData>(std::move(data)));
        scene_->add_geometry(
            meshes_.back()->seal(),
            [&transform](Vector3 p, Vector3 n) { return Corvid::place_vertex(transform, p, n); },
            flags);
        return *meshes_.back();
    }

    const Corvid::Scene& commit() {
        rtcCommitScene(scene_->rtc_scene.get());
        return *scene_;
    }

    Corvid::Scene& scene() { return *scene_; }

private:
    Corvid::DeviceHandle device_;
    std::vector<std::unique_ptr<MeshData>> meshes_;
    std::unique_ptr<Corvid::Scene> scene_;
};

}  // namespace kiln_test
