// The supersample fill of silhouette renders: flat grey wherever a surface is found.
#pragma once

#include "core/records.h"
#include "core/scene.h"
#include "render/canvas.h"

namespace Corvid {

// Fills one silhouette supersample at projected (x, y); out starts as EMPTY_SAMPLE.
void silhouette_fill(const Scene& scene, float x, float y, const Matrix3& inverse_view_projection,
                     float depth_origin, Sample& out);

}  // namespace Corvid
