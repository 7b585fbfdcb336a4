// Primary rays through ghost meshes with attribute interpolation, and occlusion tests.
#include "render/rays.h"

#include <embree4/rtcore.h>

#include <limits>

namespace Corvid {

namespace {

constexpr float INF = std::numeric_limits<float>::infinity();

Vector3 interpolate3(RTCScene rtc_scene, uint32_t geometry_id, uint32_t primitive_id, float u,
                     float v, RTCBufferType buffer_type) {
    float value[3] = {0.0f, 0.0f, 0.0f};
    RTCInterpolateArguments args = {};
    args.geometry = rtcGetGeometry(rtc_scene, geometry_id);
    args.primID = primitive_id;
    args.u = u;
    args.v = v;
    args.bufferType = buffer_type;
    args.bufferSlot = 0;
    args.P = value;
    args.valueCount = 3;
    rtcInterpolate(&args);
    return {value[0], value[1], value[2]};
}

}  // namespace

Ray primary_ray(const Matrix3& inverse_view_projection, float x, float y, float depth_origin) {
    const float* m = inverse_view_projection.m;
    // The view axis maps to the third column; it stays unnormalised so that the ray
    // parameter of a hit is its projected depth minus depth_origin.
    return {inverse_view_projection * Vector3{x, y, depth_origin}, {m[2], m[5], m[8]}};
}

namespace {

// The closest hit that is not a ghost (past at most MAX_GHOST_SKIPS ghosts), left in query;
// first_depth is the distance of the first surface met, ghosts included.
bool closest_surface(const Scene& scene, const Vector3& origin, const Vector3& direction,
                     RTCRayHit& query, float& first_depth) {
    query.ray.org_x = origin.x;
    query.ray.org_y = origin.y;
    query.ray.org_z = origin.z;
    query.ray.tnear = 0.0f;
    query.ray.dir_x = direction.x;
    query.ray.dir_y = direction.y;
    query.ray.dir_z = direction.z;
    query.ray.time = 0.0f;
    query.ray.tfar = INF;
    query.ray.mask = 0xFFFFFFFFu;
    query.ray.id = 0;
    query.ray.flags = 0;
    query.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    query.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene.rtc_scene, &query, nullptr);
    first_depth = query.ray.tfar;
    if (query.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
        return false;
    }

    // The cap keeps a pathological stack of ghosts from costing more than a bounded number
    // of queries; past it the next hit stands even if it is a ghost.
    int skips = 0;
    while (scene.ghost_bits.test_unchecked(query.hit.geomID) && skips < MAX_GHOST_SKIPS) {
        ++skips;
        query.ray.tnear = query.ray.tfar + GHOST_STEP;
        query.ray.tfar = INF;
        query.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        query.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(scene.rtc_scene, &query, nullptr);
        if (query.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool intersect_surface(const Scene& scene, const Vector3& origin, const Vector3& direction,
                       SurfaceHit& out) {
    RTCRayHit query;
    if (!closest_surface(scene, origin, direction, query, out.first_depth)) {
        return false;
    }
    out.geometry_id = query.hit.geomID;
    out.primitive_id = query.hit.primID;
    out.u = query.hit.u;
    out.v = query.hit.v;
    out.position = interpolate3(scene.rtc_scene, out.geometry_id, out.primitive_id, out.u, out.v,
                                RTC_BUFFER_TYPE_VERTEX);
    out.normal = normalize(interpolate3(scene.rtc_scene, out.geometry_id, out.primitive_id, out.u,
                                        out.v, RTC_BUFFER_TYPE_VERTEX_ATTRIBUTE));
    out.depth = query.ray.tfar;
    return true;
}

PrimaryHit trace_primary(const Scene& scene, float x, float y,
                         const Matrix3& inverse_view_projection, float depth_origin) {
    Ray ray = primary_ray(inverse_view_projection, x, y, depth_origin);
    // The unshaded query needs neither position nor normal: no interpolation.
    RTCRayHit query;
    PrimaryHit result;
    if (!closest_surface(scene, ray.origin, ray.direction, query, result.first_depth)) {
        return result;
    }
    result.depth = query.ray.tfar;
    result.material = &hit_material(scene, query.hit.geomID, query.hit.primID);
    result.masked = scene.mask_bits.test_unchecked(query.hit.geomID) ||
                    (result.material->flags & MATERIAL_IS_MASK) != 0;
    return result;
}

bool is_occluded(const Scene& scene, const Vector3& origin, const Vector3& direction) {
    RTCRay ray;
    ray.org_x = origin.x;
    ray.org_y = origin.y;
    ray.org_z = origin.z;
    // Starting just off the surface keeps a ray from being blocked by the point it leaves.
    ray.tnear = OCCLUSION_TNEAR;
    ray.dir_x = direction.x;
    ray.dir_y = direction.y;
    ray.dir_z = direction.z;
    ray.time = 0.0f;
    ray.tfar = INF;
    ray.mask = 0xFFFFFFFFu;
    ray.id = 0;
    ray.flags = 0;
    rtcOccluded1(scene.rtc_scene, &ray, nullptr);
    // A blocked ray comes back with tfar set to -inf.
    return ray.tfar <= 0.0f;
}

}  // namespace Corvid
