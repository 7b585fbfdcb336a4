// The per-frame Embree scene: creation, mesh ingestion with the occlusion filter, destruction.
#include "core/scene.h"

#include <stdexcept>
#include <string>

namespace Corvid {

bool MeshBits::test(uint32_t i) const {
    if (i >= SCENE_MESH_LIMIT) {
        throw std::out_of_range("invalid bitset position");
    }
    return (words[i >> 6] >> (i & 63)) & 1u;
}

Scene::Scene(RTCDevice rtc_device) : device(rtc_device) {
    rtc_scene = rtcNewScene(device);
    if (rtc_scene == nullptr) {
        throw std::runtime_error("Embree: failed to create scene");
    }
}

Scene::~Scene() {
    if (rtc_scene != nullptr) {
        rtcReleaseScene(rtc_scene);
        rtc_scene = nullptr;
    }
}

void Scene::add_geometry(const Mesh& mesh, const VertexTransform& transform, uint32_t flags) {
    const uint32_t n = mesh_count;
    if (n >= SCENE_MESH_LIMIT) {
        throw std::runtime_error("scene mesh limit exceeded (max " +
                                 std::to_string(SCENE_MESH_LIMIT) + ")");
    }
    meshes[n] = &mesh;
    if (flags & MESH_MASK) {
        mask_bits.set(n);
    }
    if (flags & MESH_GHOST) {
        ghost_bits.set(n);
    }
    ++mesh_count;

    RTCGeometry geometry = nullptr;
    try {
        geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
        if (geometry == nullptr) {
            throw std::runtime_error("Embree: failed to allocate geometry");
        }
        rtcSetGeometryVertexAttributeCount(geometry, 1);
        auto* positions = static_cast<float*>(rtcSetNewGeometryBuffer(
            geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, mesh.vertex_count));
        auto* normals = static_cast<float*>(
            rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX_ATTRIBUTE, 0,
                                    RTC_FORMAT_FLOAT3, 12, mesh.vertex_count));
        auto* indices = static_cast<uint32_t*>(rtcSetNewGeometryBuffer(
            geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, mesh.face_count));
        if (positions == nullptr || normals == nullptr || indices == nullptr) {
            throw std::runtime_error("Embree: failed to allocate geometry buffer");
        }
        for (uint64_t i = 0; i < mesh.vertex_count; ++i) {
            Vertex v = transform(mesh.vertices[i], mesh.normals[i]);
            positions[3 * i + 0] = v.position.x;
            positions[3 * i + 1] = v.position.y;
            positions[3 * i + 2] = v.position.z;
            normals[3 * i + 0] = v.normal.x;
            normals[3 * i + 1] = v.normal.y;
            normals[3 * i + 2] = v.normal.z;
            // Written as a > b ? a : b so that a NaN coordinate leaves the bound alone.
            max_x = v.position.x > max_x ? v.position.x : max_x;
            max_y = v.position.y > max_y ? v.position.y : max_y;
            max_z = v.position.z > max_z ? v.position.z : max_z;
            min_x = v.position.x < min_x ? v.position.x : min_x;
            min_y = v.position.y < min_y ? v.position.y : min_y;
            min_z = v.position.z < min_z ? v.position.z : min_z;
        }
        for (uint64_t j = 0; j < mesh.face_count; ++j) {
            indices[3 * j + 0] = static_cast<uint32_t>(mesh.faces[j].indices[0]);
            indices[3 * j + 1] = static_cast<uint32_t>(mesh.faces[j].indices[1]);
            indices[3 * j + 2] = static_cast<uint32_t>(mesh.faces[j].indices[2]);
        }
        rtcSetGeometryOccludedFilterFunction(geometry, backface_occlusion_filter);
        rtcCommitGeometry(geometry);
        rtcAttachGeometry(rtc_scene, geometry);
    } catch (...) {
        // Undo the table entry so the next mesh still gets table index == geometry ID.
        if (geometry != nullptr) {
            rtcReleaseGeometry(geometry);
        }
        meshes[n] = nullptr;
        mask_bits.reset(n);
        ghost_bits.reset(n);
        mesh_count = n;
        throw;
    }
    rtcReleaseGeometry(geometry);
}

void backface_occlusion_filter(const RTCFilterFunctionNArguments* args) {
    for (unsigned int i = 0; i < args->N; ++i) {
        if (args->valid[i] != -1) {
            continue;
        }
        float d = RTCRayN_dir_x(args->ray, args->N, i) * RTCHitN_Ng_x(args->hit, args->N, i) +
                  RTCRayN_dir_y(args->ray, args->N, i) * RTCHitN_Ng_y(args->hit, args->N, i) +
                  RTCRayN_dir_z(args->ray, args->N, i) * RTCHitN_Ng_z(args->hit, args->N, i);
        // A surface seen from behind lets shadow and occlusion rays through.
        if (d > 0.0f) {
            args->valid[i] = 0;
        }
    }
}

}  // namespace Corvid
