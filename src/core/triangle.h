// The renderer's own arithmetic of a ray meeting a face: where, and whether it blocks an
// occlusion ray. Embree says which face a ray meets; its kernels for different CPUs round
// the numbers of the hit differently, so the numbers come from here instead.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace Corvid {

// Occlusion rays ignore surfaces nearer than this to their origin, in units of the direction.
inline constexpr float OCCLUSION_TNEAR = 0.00001f;
// Occlusion rays go to Embree starting this far behind their origin (in units of the
// direction), so that every kernel offers the faces near the origin to the occlusion filter,
// which decides them exactly; a power of two, so the distances shift exactly.
inline constexpr float OCCLUSION_BACKOFF = 0x1p-8f;

// The placed vertex data of one geometry, in the buffers Embree holds for it.
struct GeometryData {
    const float* positions = nullptr;   // 3 per vertex, world space
    const float* normals = nullptr;     // 3 per vertex, world space, unit length or zero
    const uint32_t* indices = nullptr;  // 3 per face
};

struct TriangleHit {
    float t = 0.0f;  // ray parameter, in units of the direction
    float u = 0.0f;  // weight of the face's second corner
    float v = 0.0f;  // weight of the third
};

// Where the ray origin + t direction crosses the plane of face primitive_id of g.
TriangleHit triangle_hit(const GeometryData& g, uint32_t primitive_id, const Vector3& origin,
                         const Vector3& direction);

// Whether face primitive_id of g, which Embree found along the ray, blocks an occlusion ray
// that Embree traced from origin: the face must face the ray and lie at least
// OCCLUSION_TNEAR beyond origin + OCCLUSION_BACKOFF direction.
bool blocks_backed_off_ray(const GeometryData& g, uint32_t primitive_id, const Vector3& origin,
                           const Vector3& direction);

// Whether the crossing at t / det (det > 0) of a ray backed off by OCCLUSION_BACKOFF lies at
// least OCCLUSION_TNEAR beyond its origin: t / det - OCCLUSION_BACKOFF >= OCCLUSION_TNEAR in
// double, decided without the division where it is not close.
bool beyond_occlusion_tnear(double t, double det);

// w a + u b + v c of the three corners' values of face primitive_id, in that order in float.
Vector3 interpolate_corners(const GeometryData& g, const float* values, uint32_t primitive_id,
                            float u, float v);

}  // namespace Corvid
