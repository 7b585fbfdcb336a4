// The row job of a render: the centre sample and the supersamples of every pixel of one row,
// handed to the resolve.
#include "render/render_row.h"

#include <cstddef>

#include "render/rays.h"
#include "render/resolve.h"
#include "render/silhouette.h"
#include "shading/shade.h"

namespace Corvid {

namespace {

CentreSample centre_sample(const PrimaryHit& hit) {
    CentreSample centre;
    centre.first_depth = hit.first_depth;
    if (hit.material == nullptr) {
        centre.depth = INF;
        return centre;
    }
    centre.depth = hit.depth;
    centre.region = shown_region(hit);
    centre.flags = hit.material->flags;
    // A visible mask shows its surface, yet lets a background-AA surface claim the pixel.
    centre.masked = hit.masked || (hit.material->flags & MATERIAL_IS_VISIBLE_MASK) != 0;
    return centre;
}

// The pixels of row `row`, the supersamples of each filled by fill(x, y, samples) at the
// projected points x[k], y[k] from EMPTY_SAMPLE. A template, so that the choice of fill is
// made once per row and the fill inlines.
template <class Fill>
void render_pixels(const RowJob& job, int row, const Fill& fill) {
    Canvas& canvas = job.canvas;
    Sample* pixels = canvas.pixels.data() + static_cast<size_t>(row) * canvas.width;
    float py = static_cast<float>(row) + canvas.origin_y;
    for (uint32_t c = 0; c < canvas.width; ++c) {
        float px = static_cast<float>(c) + canvas.origin_x;
        CentreSample centre = centre_sample(
            trace_primary(job.scene, px, py, job.inverse_view_projection, job.depth_origin));

        Sample samples[SUPERSAMPLES];
        float xs[SUPERSAMPLES];
        float ys[SUPERSAMPLES];
        for (int k = 0; k < 4; ++k) {
            float y = py + (static_cast<float>(k) + 0.5f) * 0.25f - 0.5f;
            for (int j = 0; j < 4; ++j) {
                xs[j + 4 * k] = px + (static_cast<float>(j) + 0.5f) * 0.25f - 0.5f;
                ys[j + 4 * k] = y;
                samples[j + 4 * k] = EMPTY_SAMPLE;
            }
        }
        fill(xs, ys, samples);
        resolve_pixel(centre, samples, pixels[c]);
    }
}

}  // namespace

void render_row(const RowJob& job, int row) {
    const Scene& scene = job.scene;
    const Matrix3& inverse = job.inverse_view_projection;
    const float origin = job.depth_origin;
    if (job.silhouette) {
        render_pixels(job, row, [&](const float* x, const float* y, Sample* samples) {
            for (int k = 0; k < SUPERSAMPLES; ++k) {
                silhouette_fill(scene, x[k], y[k], inverse, origin, samples[k]);
            }
        });
    } else {
        const std::vector<Light>& lights = job.view_lights;
        render_pixels(job, row, [&](const float* x, const float* y, Sample* samples) {
            shade_samples(scene, x, y, SUPERSAMPLES, inverse, origin, lights, samples);
        });
    }
}

}  // namespace Corvid
