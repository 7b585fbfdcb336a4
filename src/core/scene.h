// The ray-tracing scene of one frame and the records the core keeps about each of its meshes.
#pragma once

#include <embree4/rtcore.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "core/records.h"

namespace Corvid {

inline constexpr uint32_t SCENE_MESH_LIMIT = 128;

// One bit per geometry ID; test() refuses positions past the end.
struct MeshBits {
    uint64_t words[2] = {};

    // Throws std::out_of_range "invalid bitset position" for i >= 128.
    bool test(uint32_t i) const;
    // For geometry IDs that Embree reports: a scene never holds more than 128 geometries, so
    // the hot path skips the check.
    bool test_unchecked(uint32_t i) const { return (words[i >> 6] >> (i & 63)) & 1u; }
    void set(uint32_t i) { words[i >> 6] |= uint64_t{1} << (i & 63); }
    void reset(uint32_t i) { words[i >> 6] &= ~(uint64_t{1} << (i & 63)); }
};

using VertexTransform = std::function<Vertex(Vector3 position, Vector3 normal)>;

struct Scene {
    static constexpr float INF = std::numeric_limits<float>::infinity();

    const Mesh* meshes[SCENE_MESH_LIMIT] = {};  // meshes[i] has geometry ID i; borrowed
    MeshBits mask_bits;
    MeshBits ghost_bits;
    uint32_t mesh_count = 0;
    float min_x = INF, max_x = -INF;
    float min_y = INF, max_y = -INF;
    float min_z = INF, max_z = -INF;
    RTCDevice device = nullptr;  // borrowed from the Context
    RTCScene rtc_scene = nullptr;  // owned

    // Creates an empty Embree scene on device; device errors throw.
    explicit Scene(RTCDevice device);
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // Adds mesh as the next triangle geometry. Keeps &mesh, which must outlive the scene.
    // On failure the mesh is not recorded, so geometry IDs stay dense.
    void add_geometry(const Mesh& mesh, const VertexTransform& transform, uint32_t flags);
};

// Occlusion filter: rejects candidate hits whose geometric normal points along the ray.
void backface_occlusion_filter(const RTCFilterFunctionNArguments* args);

}  // namespace Corvid
