// Framing a view into a canvas and driving one render from rays to palette indices.
#pragma once

#include <cstdint>
#include <functional>

#include "core/context.h"
#include "core/records.h"
#include "core/scene.h"

namespace Corvid {

inline constexpr uint32_t MAX_RENDER_SIZE = 16384;

// Inclusive projected pixel rectangle.
struct PixelBounds {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

// Pixel rectangle of the scene's world box under m, widened by one pixel on each side.
PixelBounds project_scene_bounds(const Scene& scene, const Matrix3& m);
// Inverse of a; the identity when the determinant is exactly zero.
Matrix3 matrix3_inverse(const Matrix3& a);
// a * b, each element summed over k = 0, 1, 2 in order.
Matrix3 matrix3_multiply(const Matrix3& a, const Matrix3& b);

// Render the committed scene; called with the interpreter lock released. While the rows run,
// the calling thread calls poll (if given) about every 50 ms; an exception from it stops the
// render once the rows already started are done, and propagates.
Image context_render_view(Context& ctx, const Matrix3& view,
                          const std::function<void()>& poll = {});
Image context_render_silhouette(Context& ctx, const Matrix3& view,
                                const std::function<void()>& poll = {});

}  // namespace Corvid
