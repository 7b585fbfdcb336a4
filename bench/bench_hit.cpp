// The cost of the renderer computing a hit's numbers itself instead of taking Embree's: per
// accepted primary hit of the bench scene's render, rtcIntersect1 with Embree's distance and
// two rtcInterpolate calls against intersect_surface, on one thread, and what the difference
// amounts to beside the whole render. Prints one JSON line.
#include <embree4/rtcore.h>

#include <cinttypes>
#include <limits>

#include "bench_scenes.h"
#include "render/rays.h"
#include "render/resolve.h"
#include "render/view.h"

using namespace bench;

namespace {

// Embree's own numbers of a hit: what intersect_surface took from it before.
SurfaceHit embree_numbers(const Scene& scene, const Ray& ray) {
    RTCRayHit q;
    q.ray.org_x = ray.origin.x;
    q.ray.org_y = ray.origin.y;
    q.ray.org_z = ray.origin.z;
    q.ray.tnear = 0.0f;
    q.ray.dir_x = ray.direction.x;
    q.ray.dir_y = ray.direction.y;
    q.ray.dir_z = ray.direction.z;
    q.ray.time = 0.0f;
    q.ray.tfar = INF;
    q.ray.mask = 0xFFFFFFFFu;
    q.ray.id = 0;
    q.ray.flags = 0;
    q.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    q.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene.rtc_scene.get(), &q, nullptr);
    SurfaceHit hit;
    hit.geometry_id = q.hit.geomID;
    hit.primitive_id = q.hit.primID;
    hit.u = q.hit.u;
    hit.v = q.hit.v;
    hit.depth = q.ray.tfar;
    hit.first_depth = q.ray.tfar;
    float values[2][3] = {};
    RTCBufferType types[2] = {RTC_BUFFER_TYPE_VERTEX, RTC_BUFFER_TYPE_VERTEX_ATTRIBUTE};
    for (int k = 0; k < 2; ++k) {
        RTCInterpolateArguments args = {};
        args.geometry = rtcGetGeometry(scene.rtc_scene.get(), q.hit.geomID);
        args.primID = q.hit.primID;
        args.u = q.hit.u;
        args.v = q.hit.v;
        args.bufferType = types[k];
        args.bufferSlot = 0;
        args.P = values[k];
        args.valueCount = 3;
        rtcInterpolate(&args);
    }
    hit.position = {values[0][0], values[0][1], values[0][2]};
    hit.normal = normalize({values[1][0], values[1][1], values[1][2]});
    return hit;
}

}  // namespace

int main(int argc, char** argv) {
    Args args{argc, argv};
    const std::string scene_name = args.get("--scene", "medium");
    const int workers = args.get_int("--threads", hardware_workers());
    const int repeats = args.get_int("--repeats", 3);
    BenchScene scene = build_scene(scene_spec(scene_name, args.get("--upt", "")));
    std::unique_ptr<Context> ctx = make_context(scene, workers);
    double render = best_time(repeats, [&] { context_render_view(*ctx, bench_view()); });

    // Every supersample primary ray of the render, as the row job builds them.
    const Scene& s = *ctx->scene;
    Matrix3 vp = matrix3_multiply(ctx->projection, bench_view());
    PixelBounds b = project_scene_bounds(s, vp);
    Matrix3 inv = matrix3_inverse(vp);
    // Any start in front of the scene will do: the hits are the same.
    float d0 = INF;
    for (float x : {s.min_x, s.max_x}) {
        for (float y : {s.min_y, s.max_y}) {
            for (float z : {s.min_z, s.max_z}) {
                float q = vp.m[6] * x + vp.m[7] * y + vp.m[8] * z;
                d0 = q < d0 ? q : d0;
            }
        }
    }
    d0 -= 2.0f;
    std::vector<Ray> rays;
    for (int32_t py = b.top; py <= b.bottom; ++py) {
        for (int32_t px = b.left; px <= b.right; ++px) {
            for (int k = 0; k < SUPERSAMPLES; ++k) {
                float x =
                    static_cast<float>(px) + (static_cast<float>(k % 4) + 0.5f) * 0.25f - 0.5f;
                float y =
                    static_cast<float>(py) + (static_cast<float>(k / 4) + 0.5f) * 0.25f - 0.5f;
                Ray ray = primary_ray(inv, x, y, d0);
                SurfaceHit hit{};
                if (intersect_surface(s, ray.origin, ray.direction, hit)) {
                    rays.push_back(ray);
                }
            }
        }
    }
    float sink = 0.0f;
    double embree = best_time(repeats, [&] {
        for (const Ray& r : rays) {
            sink += embree_numbers(s, r).position.x;
        }
    });
    double own = best_time(repeats, [&] {
        for (const Ray& r : rays) {
            SurfaceHit hit{};
            intersect_surface(s, r.origin, r.direction, hit);
            sink += hit.position.x;
        }
    });
    const double hits = static_cast<double>(rays.size());
    // The render's work spread over its workers: the extra per hit, times the hits, over that.
    std::printf("{\"bench\": \"hit_numbers\", \"scene\": \"%s\", \"threads\": %d, "
                "\"hits\": %zu, \"embree_ns_per_hit\": %.1f, \"own_ns_per_hit\": %.1f, "
                "\"render_s\": %.6f, \"render_share\": %.4f, \"sink\": %g}\n",
                scene.spec->name, workers, rays.size(), embree * 1e9 / hits, own * 1e9 / hits,
                render, (own - embree) / (render * workers), static_cast<double>(sink));
    return 0;
}
