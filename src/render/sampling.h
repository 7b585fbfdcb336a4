// The row job of a render: sixteen supersamples per pixel and the anti-aliasing resolve.
#pragma once

#include <vector>

#include "core/records.h"
#include "core/scene.h"
#include "render/canvas.h"

namespace Corvid {

inline constexpr int SUPERSAMPLES = 16;

// What the unshaded pixel-centre sample saw.
struct CentreSample {
    float first_depth = 0.0f;
    float depth = 0.0f;  // +inf on a miss
    uint8_t region = REGION_NONE;
    uint16_t flags = 0;
    bool masked = false;  // masked hit or visible mask
};

// Shared state of all rows of one render; read-only while the rows run.
struct RowJob {
    Canvas& canvas;
    const Scene& scene;
    const Matrix3& inverse_view_projection;
    float depth_origin;
    bool silhouette;
    const std::vector<Light>& view_lights;
};

// Resolves one pixel from its centre and its 16 supersamples (index j + 4k for column j,
// row k); writes region and flags of pixel, and its colour when any sample contributes.
void resolve_pixel(const CentreSample& centre, const Sample* samples, Sample& pixel);

// Renders every pixel of canvas row `row`; writes only that row.
void render_row(const RowJob& job, int row);

// Fills one silhouette supersample: flat grey wherever a surface is found. out starts empty.
void silhouette_fill(const Scene& scene, float x, float y, const Matrix3& inverse_view_projection,
                     float depth_origin, Sample& out);

}  // namespace Corvid
