// Ray and face arithmetic in plain scalar doubles, in a fixed order and without fused
// multiply-adds, each result rounded once: the same bits on every CPU. Doubles because the
// differences and products of float corners are then exact or nearly so: a face at z = 5
// straight ahead is met at exactly 5.
#include "core/triangle.h"

#include <cstddef>

namespace Corvid {

namespace {

// The Moller-Trumbore terms of a ray and a face: det is the volume that the direction spans
// with the edges b - a and c - a, positive when the ray meets the face's front (the side from
// which its corners run counter-clockwise); t, u and v are the numerators of the hit.
struct Crossing {
    double det = 0.0;
    double t = 0.0;
    double u = 0.0;
    double v = 0.0;
};

Crossing crossing(const GeometryData& g, uint32_t primitive_id, const Vector3& origin,
                  const Vector3& direction) {
    const uint32_t* corner = g.indices + 3 * static_cast<size_t>(primitive_id);
    const float* a = g.positions + 3 * static_cast<size_t>(corner[0]);
    const float* b = g.positions + 3 * static_cast<size_t>(corner[1]);
    const float* c = g.positions + 3 * static_cast<size_t>(corner[2]);
    const double e1x = double{b[0]} - a[0], e1y = double{b[1]} - a[1], e1z = double{b[2]} - a[2];
    const double e2x = double{c[0]} - a[0], e2y = double{c[1]} - a[1], e2z = double{c[2]} - a[2];
    const double dx = direction.x, dy = direction.y, dz = direction.z;
    const double sx = double{origin.x} - a[0], sy = double{origin.y} - a[1],
                 sz = double{origin.z} - a[2];
    // p = d x e2 and q = s x e1.
    const double px = dy * e2z - dz * e2y, py = dz * e2x - dx * e2z, pz = dx * e2y - dy * e2x;
    const double qx = sy * e1z - sz * e1y, qy = sz * e1x - sx * e1z, qz = sx * e1y - sy * e1x;
    return {e1x * px + e1y * py + e1z * pz, e2x * qx + e2y * qy + e2z * qz,
            sx * px + sy * py + sz * pz, dx * qx + dy * qy + dz * qz};
}

}  // namespace

TriangleHit triangle_hit(const GeometryData& g, uint32_t primitive_id, const Vector3& origin,
                         const Vector3& direction) {
    Crossing x = crossing(g, primitive_id, origin, direction);
    if (x.det == 0.0) {
        // The ray runs in the face's plane, which Embree may still count as met at an edge:
        // the point of the ray nearest the face's first corner stands for the hit.
        const uint32_t* corner = g.indices + 3 * static_cast<size_t>(primitive_id);
        const float* a = g.positions + 3 * static_cast<size_t>(corner[0]);
        const double dx = direction.x, dy = direction.y, dz = direction.z;
        const double dd = dx * dx + dy * dy + dz * dz;
        const double along = (double{a[0]} - origin.x) * dx + (double{a[1]} - origin.y) * dy +
                             (double{a[2]} - origin.z) * dz;
        return {dd > 0.0 ? static_cast<float>(along / dd) : 0.0f, 0.0f, 0.0f};
    }
    return {static_cast<float>(x.t / x.det), static_cast<float>(x.u / x.det),
            static_cast<float>(x.v / x.det)};
}

bool blocks_backed_off_ray(const GeometryData& g, uint32_t primitive_id, const Vector3& origin,
                           const Vector3& direction) {
    Crossing x = crossing(g, primitive_id, origin, direction);
    // A face seen from behind or exactly edge-on lets the ray through.
    if (!(x.det > 0.0)) {
        return false;
    }
    return beyond_occlusion_tnear(x.t, x.det);
}

bool beyond_occlusion_tnear(double t, double det) {
    // The quotient decides only close to the threshold. Elsewhere the product decides the same
    // way: the margin is far wider than the rounding of either form, and the subtraction of
    // the back-off is exact near it. Most faces met are the one the ray leaves, at about
    // OCCLUSION_BACKOFF, so the division is rarely needed.
    constexpr double THRESHOLD = double{OCCLUSION_BACKOFF} + double{OCCLUSION_TNEAR};
    constexpr double MARGIN = 0x1p-30;
    if (det >= 0x1p-900 && det <= 0x1p900) {
        const double limit = THRESHOLD * det;
        if (t >= limit * (1.0 + MARGIN)) {
            return true;
        }
        if (t <= limit * (1.0 - MARGIN)) {
            return false;
        }
    }
    return t / det - double{OCCLUSION_BACKOFF} >= double{OCCLUSION_TNEAR};
}

Vector3 interpolate_corners(const GeometryData& g, const float* values, uint32_t primitive_id,
                            float u, float v) {
    const uint32_t* corner = g.indices + 3 * static_cast<size_t>(primitive_id);
    const float w = 1.0f - u - v;
    const float* a = values + 3 * static_cast<size_t>(corner[0]);
    const float* b = values + 3 * static_cast<size_t>(corner[1]);
    const float* c = values + 3 * static_cast<size_t>(corner[2]);
    return {(w * a[0] + u * b[0]) + v * c[0], (w * a[1] + u * b[1]) + v * c[1],
            (w * a[2] + u * b[2]) + v * c[2]};
}

}  // namespace Corvid
