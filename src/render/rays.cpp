// Primary rays through ghost meshes with attribute interpolation, and occlusion tests.
#include "render/rays.h"

#include <embree4/rtcore.h>

#include <cmath>
#include <cstddef>

namespace Corvid {

Ray primary_ray(const Matrix3& inverse_view_projection, float x, float y, float depth_origin) {
    const float* m = inverse_view_projection.m;
    // The view axis maps to the third column; it stays unnormalised so that the ray
    // parameter of a hit is its projected depth minus depth_origin.
    return {inverse_view_projection * Vector3{x, y, depth_origin}, {m[2], m[5], m[8]}};
}

namespace {

// A ray from origin along direction over the whole line ahead, for Embree.
RTCRay single_ray(const Vector3& origin, const Vector3& direction) {
    RTCRay r;
    r.org_x = origin.x;
    r.org_y = origin.y;
    r.org_z = origin.z;
    r.tnear = 0.0f;
    r.dir_x = direction.x;
    r.dir_y = direction.y;
    r.dir_z = direction.z;
    r.time = 0.0f;
    r.tfar = INF;
    r.mask = 0xFFFFFFFFu;
    r.id = 0;
    r.flags = 0;
    return r;
}

// Where an occlusion ray from origin goes to Embree from: OCCLUSION_BACKOFF behind it.
Vector3 backed_off(const Vector3& origin, const Vector3& direction) {
    return {origin.x - OCCLUSION_BACKOFF * direction.x, origin.y - OCCLUSION_BACKOFF * direction.y,
            origin.z - OCCLUSION_BACKOFF * direction.z};
}

// The faces a primary ray met: the first surface, ghosts included, and the accepted one.
struct SurfaceFaces {
    uint32_t first_geometry = RTC_INVALID_GEOMETRY_ID;
    uint32_t first_primitive = 0;
    uint32_t geometry = RTC_INVALID_GEOMETRY_ID;  // invalid when no surface was accepted
    uint32_t primitive = 0;
};

// The closest hit that is not a ghost, past at most MAX_GHOST_SKIPS ghosts.
SurfaceFaces closest_surface(const Scene& scene, const Vector3& origin, const Vector3& direction) {
    RTCRayHit query;
    query.ray = single_ray(origin, direction);
    query.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    query.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene.rtc_scene.get(), &query, nullptr);
    SurfaceFaces faces;
    if (query.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
        return faces;
    }
    faces.first_geometry = query.hit.geomID;
    faces.first_primitive = query.hit.primID;

    // The cap keeps a pathological stack of ghosts from costing more than a bounded number
    // of queries; past it the next hit stands even if it is a ghost. Embree's distance only
    // says where to look next, so its last bits change no output.
    int skips = 0;
    while (scene.ghost_bits[query.hit.geomID] && skips < MAX_GHOST_SKIPS) {
        ++skips;
        float next = query.ray.tfar + GHOST_STEP;
        // Far from the ray's start the step rounds away and the ghost would be met again.
        query.ray.tnear = next > query.ray.tfar ? next : std::nextafter(query.ray.tfar, INF);
        query.ray.tfar = INF;
        query.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        query.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(scene.rtc_scene.get(), &query, nullptr);
        if (query.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
            return faces;
        }
    }
    faces.geometry = query.hit.geomID;
    faces.primitive = query.hit.primID;
    return faces;
}

// The distance of the first surface met, or +inf; `accepted` is the accepted hit's, if any.
float first_depth_of(const Scene& scene, const SurfaceFaces& faces, const Vector3& origin,
                     const Vector3& direction, const TriangleHit* accepted) {
    if (faces.first_geometry == RTC_INVALID_GEOMETRY_ID) {
        return INF;
    }
    if (accepted != nullptr && faces.first_geometry == faces.geometry &&
        faces.first_primitive == faces.primitive) {
        return accepted->t;
    }
    return triangle_hit(scene.geometry[faces.first_geometry], faces.first_primitive, origin,
                        direction)
        .t;
}

// The numbers of the surface that faces names, as intersect_surface gives them.
bool surface_numbers(const Scene& scene, const SurfaceFaces& faces, const Vector3& origin,
                     const Vector3& direction, SurfaceHit& out) {
    if (faces.geometry == RTC_INVALID_GEOMETRY_ID) {
        out.first_depth = first_depth_of(scene, faces, origin, direction, nullptr);
        return false;
    }
    const GeometryData& g = scene.geometry[faces.geometry];
    TriangleHit hit = triangle_hit(g, faces.primitive, origin, direction);
    out.geometry_id = faces.geometry;
    out.primitive_id = faces.primitive;
    out.u = hit.u;
    out.v = hit.v;
    out.position = interpolate_corners(g, g.positions, faces.primitive, hit.u, hit.v);
    out.normal = normalize(interpolate_corners(g, g.normals, faces.primitive, hit.u, hit.v));
    out.first_depth = first_depth_of(scene, faces, origin, direction, &hit);
    out.depth = hit.t;
    return true;
}

// Fills lane `lane` of an 8-wide packet with a ray that has no hit yet.
template <class Packet>
void set_lane(Packet& r, int lane, const Vector3& origin, const Vector3& direction) {
    r.org_x[lane] = origin.x;
    r.org_y[lane] = origin.y;
    r.org_z[lane] = origin.z;
    r.tnear[lane] = 0.0f;
    r.dir_x[lane] = direction.x;
    r.dir_y[lane] = direction.y;
    r.dir_z[lane] = direction.z;
    r.time[lane] = 0.0f;
    r.tfar[lane] = INF;
    r.mask[lane] = 0xFFFFFFFFu;
    r.id[lane] = 0;
    r.flags[lane] = 0;
}

static_assert(RAY_PACKET == 8, "the packet types below are Embree's 8-wide ones");
alignas(32) constexpr int ALL_LANES[RAY_PACKET] = {-1, -1, -1, -1, -1, -1, -1, -1};

}  // namespace

bool intersect_surface(const Scene& scene, const Vector3& origin, const Vector3& direction,
                       SurfaceHit& out) {
    return surface_numbers(scene, closest_surface(scene, origin, direction), origin, direction,
                           out);
}

uint32_t intersect_surfaces(const Scene& scene, const Vector3* origins, int count,
                            const Vector3& direction, SurfaceHit* hits) {
    RTCRayHit8 packet;
    alignas(32) int valid[RAY_PACKET];
    for (int lane = 0; lane < RAY_PACKET; ++lane) {
        valid[lane] = lane < count ? -1 : 0;
        set_lane(packet.ray, lane, origins[lane < count ? lane : 0], direction);
        packet.hit.geomID[lane] = RTC_INVALID_GEOMETRY_ID;
        packet.hit.instID[0][lane] = RTC_INVALID_GEOMETRY_ID;
    }
    rtcIntersect8(valid, scene.rtc_scene.get(), &packet, nullptr);
    uint32_t found = 0;
    for (int lane = 0; lane < count; ++lane) {
        SurfaceFaces faces;
        const uint32_t geometry = packet.hit.geomID[lane];
        if (geometry != RTC_INVALID_GEOMETRY_ID && scene.ghost_bits[geometry]) {
            // Past a ghost, the ray goes on alone, as intersect_surface's does.
            faces = closest_surface(scene, origins[lane], direction);
        } else if (geometry != RTC_INVALID_GEOMETRY_ID) {
            faces.first_geometry = faces.geometry = geometry;
            faces.first_primitive = faces.primitive = packet.hit.primID[lane];
        }
        if (surface_numbers(scene, faces, origins[lane], direction, hits[lane])) {
            found |= 1u << lane;
        }
    }
    return found;
}

PrimaryHit trace_primary(const Scene& scene, float x, float y,
                         const Matrix3& inverse_view_projection, float depth_origin) {
    Ray ray = primary_ray(inverse_view_projection, x, y, depth_origin);
    SurfaceFaces faces = closest_surface(scene, ray.origin, ray.direction);
    PrimaryHit result;
    if (faces.geometry == RTC_INVALID_GEOMETRY_ID) {
        result.first_depth = first_depth_of(scene, faces, ray.origin, ray.direction, nullptr);
        return result;
    }
    // The unshaded query needs the distance only: no position, no normal.
    TriangleHit hit =
        triangle_hit(scene.geometry[faces.geometry], faces.primitive, ray.origin, ray.direction);
    result.first_depth = first_depth_of(scene, faces, ray.origin, ray.direction, &hit);
    result.depth = hit.t;
    result.material = &hit_material(scene, faces.geometry, faces.primitive);
    result.masked = is_masked(scene, faces.geometry, *result.material);
    return result;
}

bool is_occluded(const Scene& scene, const Vector3& origin, const Vector3& direction) {
    // The filter decides the faces near the origin, OCCLUSION_TNEAR included, exactly; backed
    // off, every kernel offers them to it. The point it leaves does not block the ray.
    RTCRay ray = single_ray(backed_off(origin, direction), direction);
    rtcOccluded1(scene.rtc_scene.get(), &ray, nullptr);
    // A blocked ray comes back with tfar set to -inf.
    return ray.tfar <= 0.0f;
}

uint32_t occluded_lanes(const Scene& scene, const Vector3* origins, const Vector3& direction,
                        uint32_t lanes) {
    RTCRay8 packet;
    alignas(32) int valid[RAY_PACKET];
    for (int lane = 0; lane < RAY_PACKET; ++lane) {
        const bool live = (lanes >> lane & 1u) != 0;
        valid[lane] = live ? -1 : 0;
        set_lane(packet, lane, backed_off(origins[live ? lane : 0], direction), direction);
    }
    rtcOccluded8(valid, scene.rtc_scene.get(), &packet, nullptr);
    uint32_t blocked = 0;
    for (int lane = 0; lane < RAY_PACKET; ++lane) {
        if (valid[lane] != 0 && packet.tfar[lane] <= 0.0f) {
            blocked |= 1u << lane;
        }
    }
    return blocked;
}

int count_unoccluded(const Scene& scene, const Vector3& origin, const Vector3* directions,
                     int count) {
    int open = 0;
    for (int first = 0; first < count; first += RAY_PACKET) {
        RTCRay8 packet;
        for (int lane = 0; lane < RAY_PACKET; ++lane) {
            const Vector3& d = directions[first + lane];
            set_lane(packet, lane, backed_off(origin, d), d);
        }
        rtcOccluded8(ALL_LANES, scene.rtc_scene.get(), &packet, nullptr);
        for (int lane = 0; lane < RAY_PACKET; ++lane) {
            open += packet.tfar[lane] <= 0.0f ? 0 : 1;
        }
    }
    return open;
}

}  // namespace Corvid
