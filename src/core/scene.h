// The ray-tracing scene of one frame and the records the core keeps about each of its meshes.
#pragma once

#include <embree4/rtcore.h>

#include <bitset>
#include <cstdint>

#include "core/embree_handles.h"
#include "core/records.h"
#include "core/triangle.h"

namespace Corvid {

inline constexpr uint32_t SCENE_MESH_LIMIT = 128;

// Bit i belongs to geometry ID i. test() throws std::out_of_range past the end; hot paths
// index with [] instead, since Embree reports only IDs of the geometries a scene holds.
using MeshBits = std::bitset<SCENE_MESH_LIMIT>;

struct Scene {
    const Mesh* meshes[SCENE_MESH_LIMIT] = {};  // meshes[i] has geometry ID i; borrowed
    // geometry[i] belongs to geometry ID i: hits take their numbers from it, not from Embree.
    GeometryData geometry[SCENE_MESH_LIMIT];
    MeshBits mask_bits;
    MeshBits ghost_bits;
    uint32_t mesh_count = 0;
    float min_x = INF, max_x = -INF;
    float min_y = INF, max_y = -INF;
    float min_z = INF, max_z = -INF;
    RTCDevice device = nullptr;  // borrowed from the Context
    SceneHandle rtc_scene;

    // Creates an empty Embree scene on device; device errors throw.
    explicit Scene(RTCDevice device);
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // Adds mesh as the next triangle geometry, each vertex placed by transform, a callable
    // Vertex(Vector3 position, Vector3 normal). Keeps &mesh, which must outlive the scene. On
    // failure the mesh is not recorded, so geometry IDs stay dense.
    template <class VertexTransform>
    void add_geometry(const Mesh& mesh, const VertexTransform& transform, uint32_t flags);

private:
    struct GeometryBuffers {
        GeometryHandle geometry;
        float* positions = nullptr;
        float* normals = nullptr;
        uint32_t* indices = nullptr;
    };
    // Records mesh under the next ID and creates its geometry and buffers.
    GeometryBuffers open_geometry(const Mesh& mesh, uint32_t flags);
    // Writes the indices, installs the filter, commits and attaches the geometry.
    void close_geometry(const Mesh& mesh, const GeometryBuffers& buffers);
    // Takes the last mesh out of the tables after a failure, so geometry IDs stay dense.
    void forget_last_mesh();
};

// The vertex loop lives here so the transform inlines into it: it runs once per vertex of
// every mesh of every frame.
template <class VertexTransform>
void Scene::add_geometry(const Mesh& mesh, const VertexTransform& transform, uint32_t flags) {
    // Holds the geometry until it returns; once attached, the scene has its own reference.
    GeometryBuffers b = open_geometry(mesh, flags);
    try {
        for (uint64_t i = 0; i < mesh.vertex_count; ++i) {
            Vertex v = transform(mesh.vertices[i], mesh.normals[i]);
            b.positions[3 * i + 0] = v.position.x;
            b.positions[3 * i + 1] = v.position.y;
            b.positions[3 * i + 2] = v.position.z;
            b.normals[3 * i + 0] = v.normal.x;
            b.normals[3 * i + 1] = v.normal.y;
            b.normals[3 * i + 2] = v.normal.z;
            // Written as a > b ? a : b so that a NaN coordinate leaves the bound alone.
            max_x = v.position.x > max_x ? v.position.x : max_x;
            max_y = v.position.y > max_y ? v.position.y : max_y;
            max_z = v.position.z > max_z ? v.position.z : max_z;
            min_x = v.position.x < min_x ? v.position.x : min_x;
            min_y = v.position.y < min_y ? v.position.y : min_y;
            min_z = v.position.z < min_z ? v.position.z : min_z;
        }
        close_geometry(mesh, b);
    } catch (...) {
        forget_last_mesh();
        throw;
    }
}

// Occlusion filter: rejects candidate hits whose geometric normal points along the ray, and
// those nearer than OCCLUSION_TNEAR to the origin that the ray was backed off from.
void backface_occlusion_filter(const RTCFilterFunctionNArguments* args);

}  // namespace Corvid
