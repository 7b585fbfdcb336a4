// The per-frame Embree scene: creation, mesh ingestion with the occlusion filter, destruction.
#include "core/scene.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace Corvid {

namespace {

// The geometry buffers are written once, right after Embree allocates them. Asked for as
// transparent huge pages, a large one costs a few page faults instead of one per 4 KiB. Only
// advice: where huge pages are off, nothing changes.
void advise_huge_pages(void* data, size_t bytes) {
    constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20;
    uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(HUGE_PAGE - 1);
    if (end > begin) {
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
}

}  // namespace

Scene::Scene(RTCDevice rtc_device) : device(rtc_device), rtc_scene(rtcNewScene(rtc_device)) {
    if (rtc_scene == nullptr) {
        throw std::runtime_error("Embree: failed to create scene");
    }
    // A frame is committed once and rendered in several views, each with 35 rays per
    // supersample: the higher-quality tree traces the peer scene about 14 % faster for a
    // commit about 15-30 % slower. It changes no output.
    rtcSetSceneBuildQuality(rtc_scene.get(), RTC_BUILD_QUALITY_HIGH);
}

Scene::GeometryBuffers Scene::open_geometry(const Mesh& mesh, uint32_t flags) {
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

    GeometryBuffers b;
    try {
        b.geometry.reset(rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE));
        if (b.geometry == nullptr) {
            throw std::runtime_error("Embree: failed to allocate geometry");
        }
        RTCGeometry g = b.geometry.get();
        rtcSetGeometryVertexAttributeCount(g, 1);
        rtcSetGeometryBuildQuality(g, RTC_BUILD_QUALITY_HIGH);
        b.positions = static_cast<float*>(rtcSetNewGeometryBuffer(
            g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, mesh.vertex_count));
        b.normals = static_cast<float*>(rtcSetNewGeometryBuffer(
            g, RTC_BUFFER_TYPE_VERTEX_ATTRIBUTE, 0, RTC_FORMAT_FLOAT3, 12, mesh.vertex_count));
        b.indices = static_cast<uint32_t*>(rtcSetNewGeometryBuffer(
            g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, mesh.face_count));
        if (b.positions == nullptr || b.normals == nullptr || b.indices == nullptr) {
            throw std::runtime_error("Embree: failed to allocate geometry buffer");
        }
    } catch (...) {
        forget_last_mesh();
        throw;
    }
    advise_huge_pages(b.positions, 12 * mesh.vertex_count);
    advise_huge_pages(b.normals, 12 * mesh.vertex_count);
    advise_huge_pages(b.indices, 12 * mesh.face_count);
    return b;
}

void Scene::close_geometry(const Mesh& mesh, const GeometryBuffers& b) {
    for (uint64_t j = 0; j < mesh.face_count; ++j) {
        b.indices[3 * j + 0] = mesh.faces[j].indices[0];
        b.indices[3 * j + 1] = mesh.faces[j].indices[1];
        b.indices[3 * j + 2] = mesh.faces[j].indices[2];
    }
    // The scene keeps the geometry, and with it the buffers, until it is released.
    GeometryData& data = geometry[mesh_count - 1];
    data = {b.positions, b.normals, b.indices};
    RTCGeometry g = b.geometry.get();
    rtcSetGeometryUserData(g, &data);
    rtcSetGeometryOccludedFilterFunction(g, backface_occlusion_filter);
    rtcCommitGeometry(g);
    rtcAttachGeometry(rtc_scene.get(), g);
}

void Scene::forget_last_mesh() {
    const uint32_t n = mesh_count - 1;
    meshes[n] = nullptr;
    geometry[n] = {};
    mask_bits.reset(n);
    ghost_bits.reset(n);
    mesh_count = n;
}

void backface_occlusion_filter(const RTCFilterFunctionNArguments* args) {
    // The cosine below which a ray counts as edge-on, squared, and the distance from the
    // origin within which a face is decided exactly: beyond both, Embree's numbers are far
    // from the decision, and every kernel decides alike.
    constexpr float EDGE_ON = 0x1p-12f;
    constexpr float NEAR_FIELD = OCCLUSION_BACKOFF + 0x1p-8f;
    for (unsigned int i = 0; i < args->N; ++i) {
        if (args->valid[i] != -1) {
            continue;
        }
        const float dx = RTCRayN_dir_x(args->ray, args->N, i);
        const float dy = RTCRayN_dir_y(args->ray, args->N, i);
        const float dz = RTCRayN_dir_z(args->ray, args->N, i);
        const float nx = RTCHitN_Ng_x(args->hit, args->N, i);
        const float ny = RTCHitN_Ng_y(args->hit, args->N, i);
        const float nz = RTCHitN_Ng_z(args->hit, args->N, i);
        const float d = dx * nx + dy * ny + dz * nz;
        const bool edge_on =
            d * d <= EDGE_ON * (dx * dx + dy * dy + dz * dz) * (nx * nx + ny * ny + nz * nz);
        if (!edge_on) {
            // A surface seen from behind lets shadow and occlusion rays through.
            if (d > 0.0f) {
                args->valid[i] = 0;
                continue;
            }
            if (RTCRayN_tfar(args->ray, args->N, i) > NEAR_FIELD) {
                continue;
            }
        }
        const auto* g = static_cast<const GeometryData*>(args->geometryUserPtr);
        Vector3 origin{RTCRayN_org_x(args->ray, args->N, i), RTCRayN_org_y(args->ray, args->N, i),
                       RTCRayN_org_z(args->ray, args->N, i)};
        if (!blocks_backed_off_ray(*g, RTCHitN_primID(args->hit, args->N, i), origin,
                                   {dx, dy, dz})) {
            args->valid[i] = 0;
        }
    }
}

}  // namespace Corvid
