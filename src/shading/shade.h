// Shading of one supersample: base colour, lights with shadow rays, ambient occlusion.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.h"
#include "core/scene.h"
#include "render/canvas.h"

namespace Corvid {

// Shades the supersample at projected (x, y); sample starts as EMPTY_SAMPLE. True when a
// surface (masked or shaded) was accepted.
bool shade_sample(const Scene& scene, float x, float y, const Matrix3& inverse_view_projection,
                  float depth_origin, const std::vector<Light>& lights, Sample& sample);

// Nearest texel at (s, t), wrapping with period 1; black for an empty texture.
Vector3 texture_sample(const Texture& texture, float s, float t);

inline constexpr int AO_SECTORS = 8;  // azimuth sectors of 45 degrees
inline constexpr int AO_BANDS = 4;    // bands of the cosine to the surface plane

// Tangent T and bitangent N x T of a nonzero normal, the frame of the occlusion rays.
struct TangentFrame {
    Vector3 tangent;
    Vector3 bitangent;
};
TangentFrame tangent_frame(const Vector3& normal);

// Seed of the occlusion rays of point p: depends only on the bits of its coordinates.
uint32_t ao_seed(const Vector3& p);

// Jittered occlusion ray of azimuth sector i (0..7) and band j (0..3) around normal.
Vector3 ao_direction(const Vector3& normal, const TangentFrame& frame, uint32_t seed, int i,
                     int j);

// Integer hash that seeds the ambient-occlusion rays of a point.
inline uint32_t hash_u32(uint32_t x) {
    x ^= x >> 17;
    x *= 0xED5AD4BBu;
    x ^= x >> 11;
    x *= 0xAC4C1B51u;
    x ^= x >> 15;
    x *= 0x31848BABu;
    x ^= x >> 14;
    return x;
}

}  // namespace Corvid
