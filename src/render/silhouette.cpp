// The supersample fill of silhouette renders: flat grey wherever a surface is found.
#include "render/silhouette.h"

#include "render/rays.h"

namespace Corvid {

namespace {

constexpr float SILHOUETTE_GREY = 0.5f;  // linear

}  // namespace

void silhouette_fill(const Scene& scene, float x, float y, const Matrix3& inverse_view_projection,
                     float depth_origin, Sample& out) {
    PrimaryHit hit = trace_primary(scene, x, y, inverse_view_projection, depth_origin);
    out.first_depth = hit.first_depth;
    if (hit.material == nullptr) {
        return;
    }
    out.color[0] = SILHOUETTE_GREY;
    out.color[1] = SILHOUETTE_GREY;
    out.color[2] = SILHOUETTE_GREY;
    out.region = shown_region(hit);
    // Flags stay as the material has them: a masked hit is not marked as a mask here.
    out.flags = hit.material->flags;
    out.depth = hit.depth;
}

}  // namespace Corvid
