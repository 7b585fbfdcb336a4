// Shading of one supersample: base colour, lights with shadow rays, ambient occlusion.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.h"
#include "core/scene.h"
#include "render/canvas.h"
#include "shading/ao_directions.h"

namespace Corvid {

// Shades the count <= SUPERSAMPLES supersamples at projected (x[k], y[k]), each samples[k]
// starting as EMPTY_SAMPLE, with their primary and shadow rays traced in packets. Bit k of the
// result is set when sample k accepted a surface (masked or shaded). Every sample comes out
// as it would shaded alone.
uint32_t shade_samples(const Scene& scene, const float* x, const float* y, int count,
                       const Matrix3& inverse_view_projection, float depth_origin,
                       const std::vector<Light>& lights, Sample* samples);

// Shades the one supersample at projected (x, y).
inline bool shade_sample(const Scene& scene, float x, float y,
                         const Matrix3& inverse_view_projection, float depth_origin,
                         const std::vector<Light>& lights, Sample& sample) {
    return shade_samples(scene, &x, &y, 1, inverse_view_projection, depth_origin, lights,
                         &sample) != 0;
}

// Nearest texel at (s, t), wrapping with period 1; black for an empty texture.
Vector3 texture_sample(const Texture& texture, float s, float t);

// Tangent T and bitangent N x T of a nonzero normal, the frame of the occlusion rays.
TangentFrame tangent_frame(const Vector3& normal);

// Seed of the occlusion rays of point p: depends only on the bits of its coordinates.
uint32_t ao_seed(const Vector3& p);

}  // namespace Corvid
