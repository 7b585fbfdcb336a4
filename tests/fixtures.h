// Small scenes built in code for the core tests: a device, a Scene and meshes kept alive beside
// it, and blank canvases.
#pragma once

#include <embree4/rtcore.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/records.h"
#include "core/scene.h"
#include "render/canvas.h"

namespace kiln_test {

using Corvid::Canvas;
using Corvid::Face;
using Corvid::Material;
using Corvid::Matrix3;
using Corvid::Mesh;
using Corvid::Transform;
using Corvid::Vector2;
using Corvid::Vector3;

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

// The arrays of one mesh; view() points into them, so keep the MeshData where it is.
struct MeshData {
    std::vector<Vector3> vertices;
    std::vector<Vector3> normals;
    std::vector<Vector2> uvs;
    std::vector<Face> faces;
    std::vector<Material> materials;
    std::vector<Vector3> texels;  // storage for a texture of materials[0], if any

    Mesh view() const {
        return {vertices.data(), vertices.size(), normals.data(), normals.size(),
                uvs.data(),      uvs.size(),      faces.data(),   faces.size(),
                materials.data(), materials.size()};
    }

    // Appends the quad p0 p1 p2 p3 as faces (0 1 2) and (0 2 3) of material `material`, with
    // the vertex normal `normal` and uvs (0,0) (1,0) (1,1) (0,1). Its geometric normal points
    // along (p1 - p0) x (p2 - p0): the side from which the corners run counter-clockwise.
    void add_quad(Vector3 p0, Vector3 p1, Vector3 p2, Vector3 p3, Vector3 normal,
                  uint64_t material = 0) {
        uint64_t base = vertices.size();
        vertices.insert(vertices.end(), {p0, p1, p2, p3});
        normals.insert(normals.end(), {normal, normal, normal, normal});
        uvs.insert(uvs.end(), {{0.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 1.0f}, {0.0f, 1.0f}});
        faces.push_back({material, {base, base + 1, base + 2}});
        faces.push_back({material, {base, base + 2, base + 3}});
    }

    // Gives materials[0] a width x height texture of `pixels` (row-major).
    void set_texture(uint16_t width, uint16_t height, std::vector<Vector3> pixels) {
        texels = std::move(pixels);
        materials.at(0).flags |= Corvid::MATERIAL_HAS_TEXTURE;
        materials.at(0).texture = {width, height, texels.data(), texels.size()};
    }
};

// An axis-aligned square in the plane z, spanning [x0, x1] x [y0, y1]. It faces -z (towards
// rays that travel along +z) unless facing_minus_z is false.
inline MeshData z_square(float z, float x0, float x1, float y0, float y1, const Material& material,
                         bool facing_minus_z = true) {
    MeshData data;
    data.materials.push_back(material);
    float nz = facing_minus_z ? -1.0f : 1.0f;
    if (facing_minus_z) {
        data.add_quad({x0, y0, z}, {x0, y1, z}, {x1, y1, z}, {x1, y0, z}, {0.0f, 0.0f, nz});
    } else {
        data.add_quad({x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}, {0.0f, 0.0f, nz});
    }
    return data;
}

// A device with the core's error handler and one Scene; meshes live as long as the fixture.
class TestScene {
public:
    TestScene() : device_(rtcNewDevice(nullptr)) {
        if (device_ == nullptr) {
            throw std::runtime_error("test device");
        }
        rtcSetDeviceErrorFunction(device_, Corvid::device_error_handler, nullptr);
        scene_ = std::make_unique<Corvid::Scene>(device_);
    }
    ~TestScene() {
        // The scene points into the meshes and holds the device: it goes first.
        scene_.reset();
        meshes_.clear();
        rtcReleaseDevice(device_);
    }
    TestScene(const TestScene&) = delete;
    TestScene& operator=(const TestScene&) = delete;

    // Adds data as the next geometry, placed as context_add_model places meshes.
    MeshData& add(MeshData data, uint32_t flags = 0, Transform transform = make_transform()) {
        meshes_.push_back(std::make_unique<MeshData>(std::move(data)));
        views_.push_back(std::make_unique<Mesh>(meshes_.back()->view()));
        scene_->add_geometry(
            *views_.back(),
            [&transform](Vector3 p, Vector3 n) { return Corvid::place_vertex(transform, p, n); },
            flags);
        return *meshes_.back();
    }

    const Corvid::Scene& commit() {
        rtcCommitScene(scene_->rtc_scene);
        return *scene_;
    }

    Corvid::Scene& scene() { return *scene_; }

private:
    RTCDevice device_;
    std::vector<std::unique_ptr<MeshData>> meshes_;
    std::vector<std::unique_ptr<Mesh>> views_;
    std::unique_ptr<Corvid::Scene> scene_;
};

}  // namespace kiln_test
