// The row job of a render: one centre sample and sixteen supersamples per pixel, resolved into
// the pixel's surface and colour.
#pragma once

#include <vector>

#include "core/records.h"
#include "core/scene.h"
#include "render/canvas.h"

namespace Corvid {

// Shared state of all rows of one render; read-only while the rows run.
struct RowJob {
    Canvas& canvas;
    const Scene& scene;
    const Matrix3& inverse_view_projection;
    float depth_origin;
    bool silhouette;  // fill the supersamples with silhouette_fill instead of shade_sample
    const std::vector<Light>& view_lights;
};

// Renders every pixel of canvas row `row`; writes only that row.
void render_row(const RowJob& job, int row);

}  // namespace Corvid
