// The ray queries of a render: primary rays through ghost meshes, and occlusion tests.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "core/scene.h"
#include "render/canvas.h"

namespace Corvid {

inline constexpr int MAX_GHOST_SKIPS = 128;
inline constexpr float GHOST_STEP = 0.0001f;

struct SurfaceHit {
    uint32_t geometry_id = 0;
    uint32_t primitive_id = 0;
    Vector3 position;          // world space, interpolated
    Vector3 normal;            // world space, interpolated and normalised; zero stays zero
    float first_depth = 0.0f;  // first surface met, ghosts included; +inf for none
    float depth = 0.0f;        // accepted hit
    float u = 0.0f;
    float v = 0.0f;
};

struct PrimaryHit {
    float first_depth = 0.0f;
    const Material* material = nullptr;  // null on a miss
    float depth = 0.0f;
    bool masked = false;  // is_masked of the hit surface
};

struct Ray {
    Vector3 origin;
    Vector3 direction;
};

// Orthographic ray of projected point (x, y), starting at depth depth_origin.
Ray primary_ray(const Matrix3& inverse_view_projection, float x, float y, float depth_origin);
// Closest surface that is not a ghost (after at most MAX_GHOST_SKIPS ghosts); out starts zeroed.
bool intersect_surface(const Scene& scene, const Vector3& origin, const Vector3& direction,
                       SurfaceHit& out);

// Rays one packet carries: Embree traces them together, each answer the same as that of the
// ray on its own. Eight are as fast as sixteen with AVX-512 and faster without it.
inline constexpr int RAY_PACKET = 8;
// intersect_surface of count <= RAY_PACKET rays from origins along one direction, traced as a
// packet: hits[k] as intersect_surface fills it for origins[k], and bit k of the result its
// return value.
uint32_t intersect_surfaces(const Scene& scene, const Vector3* origins, int count,
                            const Vector3& direction, SurfaceHit* hits);
PrimaryHit trace_primary(const Scene& scene, float x, float y,
                         const Matrix3& inverse_view_projection, float depth_origin);
bool is_occluded(const Scene& scene, const Vector3& origin, const Vector3& direction);

// is_occluded of the rays from origins[k] along one direction for the lanes k set in `lanes`
// (bits below RAY_PACKET), traced as a packet: bit k of the result is set when ray k is blocked.
uint32_t occluded_lanes(const Scene& scene, const Vector3* origins, const Vector3& direction,
                        uint32_t lanes);
// How many of the count rays from origin along directions no surface blocks, traced in
// packets; count is a multiple of RAY_PACKET.
int count_unoccluded(const Scene& scene, const Vector3& origin, const Vector3* directions,
                     int count);

// The material of face primitive_id of mesh geometry_id.
inline const Material& hit_material(const Scene& scene, uint32_t geometry_id,
                                    uint32_t primitive_id) {
    const Mesh& mesh = *scene.meshes[geometry_id];
    return mesh.materials[mesh.faces[primitive_id].material];
}

// Whether a surface of mesh geometry_id with this material is a mask: the mesh was added with
// MESH_MASK, or the material has MATERIAL_IS_MASK. A mask hides what lies behind it and shows
// nothing itself.
inline bool is_masked(const Scene& scene, uint32_t geometry_id, const Material& material) {
    return scene.mask_bits[geometry_id] || (material.flags & MATERIAL_IS_MASK) != 0;
}

// The colour region a primary hit shows: none on a miss or a mask.
inline uint8_t shown_region(const PrimaryHit& hit) {
    return hit.material == nullptr || hit.masked ? REGION_NONE : hit.material->region;
}

}  // namespace Corvid
