// The render driver: frames a view into a canvas, runs one pool job per row, then quantizes.
#include "render/view.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "render/canvas.h"
#include "render/render_row.h"
#include "shading/quantize.h"

namespace Corvid {

namespace {

struct Corners {
    Vector3 p[8];
};

Corners scene_corners(const Scene& scene) {
    Corners c;
    int k = 0;
    for (float x : {scene.min_x, scene.max_x}) {
        for (float y : {scene.min_y, scene.max_y}) {
            for (float z : {scene.min_z, scene.max_z}) {
                c.p[k++] = {x, y, z};
            }
        }
    }
    return c;
}

// NaN never reaches here: the min/max folds above skip it.
int32_t to_pixel(float v) {
    constexpr float LIMIT = 536870912.0f;  // 2^29: differences of two bounds fit in 32 bits
    return static_cast<int32_t>(v > LIMIT ? LIMIT : (v < -LIMIT ? -LIMIT : v));
}

bool scene_is_empty(const Scene& scene) { return scene.max_x < scene.min_x; }

// Where the primary rays start. Every depth of a render is measured from here, and only
// differences of depths are ever compared, so the choice moves no output but must be fixed.
float depth_origin_for(const Scene& scene, const Matrix3& m) {
    if (scene_is_empty(scene)) {
        // Rays of an empty scene meet nothing; the bounds (+inf/-inf) would give no finite
        // origin, so any fixed value serves.
        return -512.0f;
    }
    Corners c = scene_corners(scene);
    float nearest = INF;
    for (const Vector3& p : c.p) {
        float z = m.m[6] * p.x + m.m[7] * p.y + m.m[8] * p.z;
        nearest = z < nearest ? z : nearest;
    }
    // Two units in front of the nearest corner: far more than the rounding of the ray origins
    // through the inverse projection, so no surface starts behind a ray (tnear is 0).
    return nearest - 2.0f;
}

// Whether a corner of the scene's box projects to NaN, as under a view matrix holding NaN or
// where infinite coordinates meet (inf - inf); the bounds folds would skip such a corner.
bool projects_to_nan(const Scene& scene, const Matrix3& m) {
    if (scene_is_empty(scene)) {
        return false;
    }
    Corners c = scene_corners(scene);
    for (const Vector3& p : c.p) {
        for (int row = 0; row < 3; ++row) {
            float q = m.m[3 * row] * p.x + m.m[3 * row + 1] * p.y + m.m[3 * row + 2] * p.z;
            if (std::isnan(q)) {
                return true;
            }
        }
    }
    return false;
}

Image ContextRenderViewInternal(Context& context, Matrix3 view, bool silhouette,
                                const std::function<void()>& poll) {
    const Scene& scene = *context.scene;
    Matrix3 view_projection = matrix3_multiply(context.projection, view);
    if (projects_to_nan(scene, view_projection)) {
        throw std::runtime_error(
            "Scene bounds too large to render (not a number: the view matrix, units_per_tile or "
            "the scene's coordinates hold NaN or infinities that cancel). Check the view "
            "matrix, units_per_tile or scene scale.");
    }
    PixelBounds bounds = project_scene_bounds(scene, view_projection);
    float depth_origin = depth_origin_for(scene, view_projection);

    uint32_t width = static_cast<uint32_t>(bounds.right - bounds.left + 1);
    uint32_t height = static_cast<uint32_t>(bounds.bottom - bounds.top + 1);
    if (width > MAX_RENDER_SIZE || height > MAX_RENDER_SIZE) {
        throw std::runtime_error("Scene bounds too large to render (" + std::to_string(width) +
                                 "x" + std::to_string(height) +
                                 " pixels; max 16384x16384). Check units_per_tile or scene scale.");
    }

    Canvas canvas;
    canvas.width = width;
    canvas.height = height;
    canvas.origin_x = static_cast<float>(bounds.left) - 0.5f;
    canvas.origin_y = static_cast<float>(bounds.top) - 0.5f;
    canvas.pixels.assign(static_cast<size_t>(width) * height, EMPTY_PIXEL);

    Matrix3 inverse_view = matrix3_inverse(view);
    std::vector<Light> view_lights = context.lights;
    for (Light& light : view_lights) {
        light.direction = inverse_view * light.direction;
    }
    Matrix3 inverse_view_projection = matrix3_inverse(view_projection);

    RowJob job{canvas, scene, inverse_view_projection, depth_origin, silhouette, view_lights};
    context.pool->run(static_cast<int>(height), [&job](int row) { render_row(job, row); }, poll);
    return quantize_image(canvas, context.palette, context.dither_mode, context.stability);
}

}  // namespace

Matrix3 matrix3_multiply(const Matrix3& a, const Matrix3& b) {
    Matrix3 r;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r.m[3 * i + j] = a.m[3 * i + 0] * b.m[0 + j] + a.m[3 * i + 1] * b.m[3 + j] +
                             a.m[3 * i + 2] * b.m[6 + j];
        }
    }
    return r;
}

Matrix3 matrix3_inverse(const Matrix3& m) {
    const float* a = m.m;
    float det = a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
                a[2] * (a[3] * a[7] - a[4] * a[6]);
    if (det == 0.0f) {
        return {{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f}};
    }
    float s = 1.0f / det;
    return {{(a[4] * a[8] - a[5] * a[7]) * s, (a[2] * a[7] - a[1] * a[8]) * s,
             (a[1] * a[5] - a[2] * a[4]) * s, (a[5] * a[6] - a[3] * a[8]) * s,
             (a[0] * a[8] - a[2] * a[6]) * s, (a[2] * a[3] - a[0] * a[5]) * s,
             (a[3] * a[7] - a[4] * a[6]) * s, (a[1] * a[6] - a[0] * a[7]) * s,
             (a[0] * a[4] - a[1] * a[3]) * s}};
}

PixelBounds project_scene_bounds(const Scene& scene, const Matrix3& m) {
    if (scene_is_empty(scene)) {
        return {-1, -1, 1, 1};
    }
    Corners c = scene_corners(scene);
    float left = INF, right = -INF, top = INF, bottom = -INF;
    for (const Vector3& p : c.p) {
        float qx = m.m[0] * p.x + m.m[1] * p.y + m.m[2] * p.z;
        float qy = m.m[3] * p.x + m.m[4] * p.y + m.m[5] * p.z;
        left = std::min(left, std::floor(qx));
        right = std::max(right, std::ceil(qx));
        top = std::min(top, std::floor(qy));
        bottom = std::max(bottom, std::ceil(qy));
    }
    // Infinite or huge projections (upt 0, absurd scales) must not overflow the integer
    // conversion; clamped, they still fail the size limit with a readable message.
    return {to_pixel(left) - 1, to_pixel(top) - 1, to_pixel(right) + 1, to_pixel(bottom) + 1};
}

Image context_render_view(Context& ctx, const Matrix3& view, const std::function<void()>& poll) {
    return ContextRenderViewInternal(ctx, view, false, poll);
}

Image context_render_silhouette(Context& ctx, const Matrix3& view,
                                const std::function<void()>& poll) {
    return ContextRenderViewInternal(ctx, view, true, poll);
}

}  // namespace Corvid
