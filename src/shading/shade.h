// Shading of one supersample: base colour, lights with shadow rays, ambient occlusion.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.h"
#include "core/scene.h"
#include "render/canvas.h"
#include "shading/ao_directions.h"

namespace Corvid {

// Shades the supersample at projected (x, y); sample starts as EMPTY_SAMPLE. True when a
// surface (masked or shaded) was accepted.
bool shade_sample(const Scene& scene, float x, float y, const Matrix3& inverse_view_projection,
                  float depth_origin, const std::vector<Light>& lights, Sample& sample);

// Nearest texel at (s, t), wrapping with period 1; black for an empty texture.
Vector3 texture_sample(const Texture& texture, float s, float t);

// Tangent T and bitangent N x T of a nonzero normal, the frame of the occlusion rays.
TangentFrame tangent_frame(const Vector3& normal);

// Seed of the occlusion rays of point p: depends only on the bits of its coordinates.
uint32_t ao_seed(const Vector3& p);

}  // namespace Corvid
