// The ray-tracing ceiling: a full render against a plain loop that issues the very same Embree
// queries in the render's packets (the pixel centre's rtcIntersect1; the 16 supersamples as two
// rtcIntersect8 packets, with two rtcInterpolate calls per hit in place of the renderer's own
// hit arithmetic; shadow rays of 8 samples per rtcOccluded8 packet and ambient-occlusion rays
// 8 per packet, all through the scene's occlusion filter) on the same scene and the same
// number of threads; beside it the same loop with every ray on its own. Prints one JSON line.
//
// The loop replays rays recorded beforehand, untimed, with the renderer's own ray functions, so
// its timed part is nothing but the queries: direction math (hash, acos, cos, sin), shading,
// resolve, quantization and the pool all count as the renderer's overhead. Recording goes by
// chunks of rows to bound memory; each chunk is replayed by all threads claiming blocks of
// pixels from an atomic counter.
#include <embree4/rtcore.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <limits>

#include "bench_scenes.h"
#include "render/rays.h"
#include "render/resolve.h"
#include "render/view.h"
#include "shading/shade.h"

using namespace bench;

namespace {

constexpr int PRIMARIES_PER_PIXEL = 1 + SUPERSAMPLES;
constexpr uint32_t BLOCK_PIXELS = 16;

// The framing of one render, computed as the render driver does.
struct Framing {
    Canvas canvas;  // header only
    Matrix3 inverse_view_projection;
    float depth_origin = 0.0f;
    std::vector<Light> view_lights;
};

Framing frame_view(const Context& ctx, const Matrix3& view) {
    const Scene& scene = *ctx.scene;
    Framing f;
    Matrix3 vp = matrix3_multiply(ctx.projection, view);
    PixelBounds b = project_scene_bounds(scene, vp);
    f.canvas.width = static_cast<uint32_t>(b.right - b.left + 1);
    f.canvas.height = static_cast<uint32_t>(b.bottom - b.top + 1);
    f.canvas.origin_x = static_cast<float>(b.left) - 0.5f;
    f.canvas.origin_y = static_cast<float>(b.top) - 0.5f;
    float nearest = INF;
    for (float x : {scene.min_x, scene.max_x}) {
        for (float y : {scene.min_y, scene.max_y}) {
            for (float z : {scene.min_z, scene.max_z}) {
                float q = vp.m[6] * x + vp.m[7] * y + vp.m[8] * z;
                nearest = q < nearest ? q : nearest;
            }
        }
    }
    f.depth_origin = nearest - 2.0f;
    f.inverse_view_projection = matrix3_inverse(vp);
    Matrix3 inverse_view = matrix3_inverse(view);
    f.view_lights = ctx.lights;
    for (Light& l : f.view_lights) {
        l.direction = inverse_view * l.direction;
    }
    return f;
}

// Supersample j + 4k of the pixel centred on (px, py); index -1 is the centre.
inline void primary_point(float px, float py, int index, float& x, float& y) {
    if (index < 0) {
        x = px;
        y = py;
        return;
    }
    int j = index % 4, k = index / 4;
    x = px + (static_cast<float>(j) + 0.5f) * 0.25f - 0.5f;
    y = py + (static_cast<float>(k) + 0.5f) * 0.25f - 0.5f;
}

// The occlusion directions each primary ray of one row leads to, in the render's order.
struct RowRays {
    std::vector<uint8_t> counts;          // per primary: occlusion rays after it
    std::vector<Vector3> directions;      // all occlusion directions of the row
    std::vector<uint64_t> block_offsets;  // first direction of each block of pixels
};

void record_row(const Scene& scene, const Framing& f, int row, RowRays& out) {
    out.counts.clear();
    out.directions.clear();
    out.block_offsets.clear();
    const Matrix3& inv = f.inverse_view_projection;
    float py = static_cast<float>(row) + f.canvas.origin_y;
    for (uint32_t c = 0; c < f.canvas.width; ++c) {
        if (c % BLOCK_PIXELS == 0) {
            out.block_offsets.push_back(out.directions.size());
        }
        float px = static_cast<float>(c) + f.canvas.origin_x;
        for (int index = -1; index < SUPERSAMPLES; ++index) {
            float x, y;
            primary_point(px, py, index, x, y);
            Ray ray = primary_ray(inv, x, y, f.depth_origin);
            SurfaceHit hit{};
            if (index < 0 || !intersect_surface(scene, ray.origin, ray.direction, hit)) {
                out.counts.push_back(0);
                continue;
            }
            const Material& m = hit_material(scene, hit.geometry_id, hit.primitive_id);
            if (scene.mask_bits.test(hit.geometry_id) || (m.flags & MATERIAL_IS_MASK) != 0) {
                out.counts.push_back(0);
                continue;
            }
            size_t before = out.directions.size();
            for (const Light& l : f.view_lights) {
                if (l.shadow) {
                    out.directions.push_back(l.direction);
                }
            }
            const Vector3& n = hit.normal;
            if ((m.flags & MATERIAL_NO_AO) == 0 && n.x * n.x + n.y * n.y + n.z * n.z > 0.0f) {
                Vector3 ao[AO_RAYS];
                ao_directions(n, tangent_frame(n), ao_seed(hit.position), ao);
                out.directions.insert(out.directions.end(), ao, ao + AO_RAYS);
            }
            out.counts.push_back(static_cast<uint8_t>(out.directions.size() - before));
        }
    }
}

struct ReplayCounts {
    uint64_t primaries = 0;
    uint64_t occlusion = 0;
    uint64_t occluded = 0;
};

// Occlusion directions of a covered sample computed as shading does, for the diagnostic
// replay that includes the direction math.
int shading_directions(const Framing& f, const float* position, const float* normal, int count,
                       Vector3* out) {
    int k = 0;
    for (const Light& l : f.view_lights) {
        if (l.shadow) {
            out[k++] = l.direction;
        }
    }
    if (count > k) {
        Vector3 p{position[0], position[1], position[2]};
        Vector3 n = normalize({normal[0], normal[1], normal[2]});
        Vector3 ao[AO_RAYS];
        ao_directions(n, tangent_frame(n), ao_seed(p), ao);
        for (const Vector3& d : ao) {
            out[k++] = d;
        }
    }
    return k;
}

// The primary query of projected point (x, y), as primary_ray makes it, with no hit yet.
RTCRayHit primary_query(const float* m, float d0, float x, float y) {
    RTCRayHit q;
    q.ray.org_x = m[0] * x + m[1] * y + m[2] * d0;
    q.ray.org_y = m[3] * x + m[4] * y + m[5] * d0;
    q.ray.org_z = m[6] * x + m[7] * y + m[8] * d0;
    q.ray.dir_x = m[2];
    q.ray.dir_y = m[5];
    q.ray.dir_z = m[8];
    q.ray.tnear = 0.0f;
    q.ray.tfar = INF;
    q.ray.time = 0.0f;
    q.ray.mask = 0xFFFFFFFFu;
    q.ray.id = 0;
    q.ray.flags = 0;
    q.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    q.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    return q;
}

// Embree's own position and normal of a hit, where the render computes its own.
void embree_interpolate(RTCScene scene, uint32_t geometry, uint32_t primitive, float u, float v,
                        float* position, float* normal) {
    RTCInterpolateArguments args = {};
    args.geometry = rtcGetGeometry(scene, geometry);
    args.primID = primitive;
    args.u = u;
    args.v = v;
    args.bufferType = RTC_BUFFER_TYPE_VERTEX;
    args.P = position;
    args.valueCount = 3;
    rtcInterpolate(&args);
    args.bufferType = RTC_BUFFER_TYPE_VERTEX_ATTRIBUTE;
    args.P = normal;
    rtcInterpolate(&args);
}

// Issues the recorded queries of pixels [c0, c1) of one row one ray at a time: nothing but
// Embree calls.
void replay_block_single(const Scene& scene, const Framing& f, int row, const RowRays& rays,
                         uint32_t c0, uint32_t c1, ReplayCounts& counts) {
    RTCScene rtc_scene = scene.rtc_scene.get();
    const float* m = f.inverse_view_projection.m;
    const float d0 = f.depth_origin;
    const Vector3* dir = rays.directions.data() + rays.block_offsets[c0 / BLOCK_PIXELS];
    const uint8_t* count = rays.counts.data() + static_cast<size_t>(c0) * PRIMARIES_PER_PIXEL;
    float py = static_cast<float>(row) + f.canvas.origin_y;
    for (uint32_t c = c0; c < c1; ++c) {
        float px = static_cast<float>(c) + f.canvas.origin_x;
        for (int index = -1; index < SUPERSAMPLES; ++index, ++count) {
            float x, y;
            primary_point(px, py, index, x, y);
            RTCRayHit q = primary_query(m, d0, x, y);
            rtcIntersect1(rtc_scene, &q, nullptr);
            ++counts.primaries;
            // The centre query is unshaded: no interpolation, as in the render.
            if (q.hit.geomID == RTC_INVALID_GEOMETRY_ID || index < 0) {
                continue;
            }
            float position[3], normal[3];
            embree_interpolate(rtc_scene, q.hit.geomID, q.hit.primID, q.hit.u, q.hit.v, position,
                               normal);
            const Vector3* next = dir;
            for (int k = 0; k < *count; ++k, ++next) {
                RTCRay r;
                r.org_x = position[0] - OCCLUSION_BACKOFF * next->x;
                r.org_y = position[1] - OCCLUSION_BACKOFF * next->y;
                r.org_z = position[2] - OCCLUSION_BACKOFF * next->z;
                r.dir_x = next->x;
                r.dir_y = next->y;
                r.dir_z = next->z;
                r.tnear = 0.0f;
                r.tfar = INF;
                r.time = 0.0f;
                r.mask = 0xFFFFFFFFu;
                r.id = 0;
                r.flags = 0;
                rtcOccluded1(rtc_scene, &r, nullptr);
                counts.occluded += r.tfar <= 0.0f;
            }
            counts.occlusion += *count;
            dir += *count;
        }
    }
}

// Issues the recorded queries of pixels [c0, c1) of one row in the render's packets: the
// centre's rtcIntersect1, the 16 supersample primaries as two rtcIntersect8 packets, each
// shadow-casting light's rays of 8 samples as one rtcOccluded8 packet and the 32
// ambient-occlusion rays of a sample as four. Nothing but Embree calls, unless
// compute_directions makes it compute the occlusion directions as shading does.
template <bool compute_directions>
void replay_block(const Scene& scene, const Framing& f, int row, const RowRays& rays, uint32_t c0,
                  uint32_t c1, ReplayCounts& counts) {
    constexpr int LANES = 8;
    RTCScene rtc_scene = scene.rtc_scene.get();
    const float* m = f.inverse_view_projection.m;
    const float d0 = f.depth_origin;
    const Vector3* dir = rays.directions.data() + rays.block_offsets[c0 / BLOCK_PIXELS];
    const uint8_t* count = rays.counts.data() + static_cast<size_t>(c0) * PRIMARIES_PER_PIXEL;
    float py = static_cast<float>(row) + f.canvas.origin_y;
    for (uint32_t c = c0; c < c1; ++c, count += PRIMARIES_PER_PIXEL) {
        float px = static_cast<float>(c) + f.canvas.origin_x;
        RTCRayHit centre = primary_query(m, d0, px, py);
        rtcIntersect1(rtc_scene, &centre, nullptr);
        ++counts.primaries;

        Vector3 position[SUPERSAMPLES];
        Vector3 computed[SUPERSAMPLES][64];
        const Vector3* first_direction[SUPERSAMPLES];
        alignas(32) static constexpr int ALL[LANES] = {-1, -1, -1, -1, -1, -1, -1, -1};
        const Vector3* next = dir;
        for (int half = 0; half < SUPERSAMPLES / LANES; ++half) {
            RTCRayHit8 q;
            for (int lane = 0; lane < LANES; ++lane) {
                float x, y;
                primary_point(px, py, half * LANES + lane, x, y);
                q.ray.org_x[lane] = m[0] * x + m[1] * y + m[2] * d0;
                q.ray.org_y[lane] = m[3] * x + m[4] * y + m[5] * d0;
                q.ray.org_z[lane] = m[6] * x + m[7] * y + m[8] * d0;
                q.ray.dir_x[lane] = m[2];
                q.ray.dir_y[lane] = m[5];
                q.ray.dir_z[lane] = m[8];
                q.ray.tnear[lane] = 0.0f;
                q.ray.tfar[lane] = INF;
                q.ray.time[lane] = 0.0f;
                q.ray.mask[lane] = 0xFFFFFFFFu;
                q.ray.id[lane] = 0;
                q.ray.flags[lane] = 0;
                q.hit.geomID[lane] = RTC_INVALID_GEOMETRY_ID;
                q.hit.instID[0][lane] = RTC_INVALID_GEOMETRY_ID;
            }
            rtcIntersect8(ALL, rtc_scene, &q, nullptr);
            counts.primaries += LANES;
            for (int lane = 0; lane < LANES; ++lane) {
                const int s = half * LANES + lane;
                first_direction[s] = next;
                next += count[1 + s];
                if (q.hit.geomID[lane] == RTC_INVALID_GEOMETRY_ID) {
                    continue;
                }
                float p[3], n[3];
                embree_interpolate(rtc_scene, q.hit.geomID[lane], q.hit.primID[lane], q.hit.u[lane],
                                   q.hit.v[lane], p, n);
                position[s] = {p[0], p[1], p[2]};
                if constexpr (compute_directions) {
                    if (count[1 + s] > 0 &&
                        shading_directions(f, p, n, count[1 + s], computed[s]) != count[1 + s]) {
                        throw std::runtime_error("recorded and computed ray counts differ");
                    }
                    first_direction[s] = computed[s];
                }
            }
        }
        dir = next;

        // Shadow rays: the first directions of every covered sample, one packet per light
        // and 8 samples.
        int shadow_lights = 0;
        for (const Light& l : f.view_lights) {
            shadow_lights += l.shadow ? 1 : 0;
        }
        for (int light = 0; light < shadow_lights; ++light) {
            for (int half = 0; half < SUPERSAMPLES / LANES; ++half) {
                RTCRay8 r;
                alignas(32) int valid[LANES];
                for (int lane = 0; lane < LANES; ++lane) {
                    const int s = half * LANES + lane;
                    valid[lane] = count[1 + s] > 0 ? -1 : 0;
                    static constexpr Vector3 UNUSED{0.0f, 1.0f, 0.0f};
                    const Vector3& d = valid[lane] ? first_direction[s][light] : UNUSED;
                    const Vector3& o = position[s];
                    r.org_x[lane] = o.x - OCCLUSION_BACKOFF * d.x;
                    r.org_y[lane] = o.y - OCCLUSION_BACKOFF * d.y;
                    r.org_z[lane] = o.z - OCCLUSION_BACKOFF * d.z;
                    r.dir_x[lane] = d.x;
                    r.dir_y[lane] = d.y;
                    r.dir_z[lane] = d.z;
                    r.tnear[lane] = 0.0f;
                    r.tfar[lane] = INF;
                    r.time[lane] = 0.0f;
                    r.mask[lane] = 0xFFFFFFFFu;
                    r.id[lane] = 0;
                    r.flags[lane] = 0;
                }
                rtcOccluded8(valid, rtc_scene, &r, nullptr);
                for (int lane = 0; lane < LANES; ++lane) {
                    counts.occluded += valid[lane] != 0 && r.tfar[lane] <= 0.0f;
                    counts.occlusion += valid[lane] != 0;
                }
            }
        }
        for (int s = 0; s < SUPERSAMPLES; ++s) {
            if (count[1 + s] >= AO_RAYS) {
                int open = count_unoccluded(scene, position[s], first_direction[s] + shadow_lights,
                                            AO_RAYS);
                counts.occluded += static_cast<uint64_t>(AO_RAYS - open);
                counts.occlusion += AO_RAYS;
            }
        }
    }
}

// Runs body(worker) on `workers` threads and returns the wall time.
template <typename F>
double on_threads(int workers, F&& body) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&body, w] { body(w); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    return seconds_since(start);
}

// The ceiling itself (the render's queries in its packet shapes), the same with every ray on
// its own, and two diagnostics that tell where the rest of the render's time goes.
enum Variant { RECORDED, SINGLE_RAYS, WITH_DIRECTIONS, WHOLE_ROWS, VARIANTS };

struct CeilingResult {
    double seconds[VARIANTS] = {};
    ReplayCounts counts;
};

CeilingResult ceiling(const Context& ctx, const Framing& f, int workers, int repeats,
                      double memory_budget, bool diagnostics) {
    const Scene& scene = *ctx.scene;
    if (scene.ghost_bits.any()) {
        throw std::runtime_error("the replay loop does not follow ghost meshes");
    }
    const int height = static_cast<int>(f.canvas.height);
    const uint32_t width = f.canvas.width;
    const uint32_t blocks = (width + BLOCK_PIXELS - 1) / BLOCK_PIXELS;
    // A fully covered row: 16 supersamples of 34 occlusion directions per pixel.
    double row_bytes = static_cast<double>(width) * SUPERSAMPLES * 34 * sizeof(Vector3);
    int chunk_rows = std::clamp(static_cast<int>(memory_budget / row_bytes), 1, height);
    std::vector<RowRays> rows(static_cast<size_t>(chunk_rows));

    CeilingResult result;
    ReplayCounts first_counts;
    std::vector<ReplayCounts> per_worker(static_cast<size_t>(workers));
    for (int first = 0; first < height; first += chunk_rows) {
        int last = std::min(first + chunk_rows, height);
        std::atomic<int> next_row{first};
        on_threads(workers, [&](int) {
            for (int r = next_row.fetch_add(1); r < last; r = next_row.fetch_add(1)) {
                record_row(scene, f, r, rows[static_cast<size_t>(r - first)]);
            }
        });
        for (int variant = 0; variant < (diagnostics ? VARIANTS : SINGLE_RAYS + 1); ++variant) {
            // Work units: blocks of pixels, or whole rows as the render's jobs are.
            const int unit_blocks = variant == WHOLE_ROWS ? 1 : static_cast<int>(blocks);
            const uint32_t unit_pixels = variant == WHOLE_ROWS ? width : BLOCK_PIXELS;
            const int units = (last - first) * unit_blocks;
            double best = 1e300;
            for (int rep = 0; rep < repeats; ++rep) {
                std::fill(per_worker.begin(), per_worker.end(), ReplayCounts{});
                std::atomic<int> next_unit{0};
                double t = on_threads(workers, [&](int w) {
                    ReplayCounts local;
                    for (int u = next_unit.fetch_add(1); u < units; u = next_unit.fetch_add(1)) {
                        int r = first + u / unit_blocks;
                        uint32_t c0 = static_cast<uint32_t>(u % unit_blocks) * unit_pixels;
                        uint32_t c1 = std::min(c0 + unit_pixels, width);
                        const RowRays& rays = rows[static_cast<size_t>(r - first)];
                        if (variant == WITH_DIRECTIONS) {
                            replay_block<true>(scene, f, r, rays, c0, c1, local);
                        } else if (variant == SINGLE_RAYS) {
                            replay_block_single(scene, f, r, rays, c0, c1, local);
                        } else {
                            replay_block<false>(scene, f, r, rays, c0, c1, local);
                        }
                    }
                    per_worker[static_cast<size_t>(w)] = local;
                });
                best = std::min(best, t);
            }
            result.seconds[variant] += best;
            ReplayCounts chunk;
            for (const ReplayCounts& c : per_worker) {
                chunk.primaries += c.primaries;
                chunk.occlusion += c.occlusion;
                chunk.occluded += c.occluded;
            }
            // Every variant issues as many rays, and the same rays but in WITH_DIRECTIONS (whose
            // directions come from Embree's interpolated points) get the same answers.
            if (variant == 0) {
                first_counts = chunk;
            } else if (chunk.primaries != first_counts.primaries ||
                       chunk.occlusion != first_counts.occlusion ||
                       (variant != WITH_DIRECTIONS && chunk.occluded != first_counts.occluded)) {
                throw std::runtime_error("replay variants disagree on the rays or their answers");
            }
        }
        result.counts.primaries += first_counts.primaries;
        result.counts.occlusion += first_counts.occlusion;
        result.counts.occluded += first_counts.occluded;
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    Args args{argc, argv};
    const std::string scene_name = args.get("--scene", "medium");
    const int workers = args.get_int("--threads", hardware_workers());
    const int repeats = args.get_int("--repeats", 3);
    const bool warm_up = args.get_int("--warmup", 1) != 0;
    const bool diagnostics = args.get_int("--diagnostics", 1) != 0;
    const double budget = std::stod(args.get("--memory-mb", "1024")) * 1024.0 * 1024.0;

    BenchScene scene = build_scene(scene_spec(scene_name, args.get("--upt", "")));
    const SceneSpec& spec = *scene.spec;
    std::unique_ptr<Context> ctx = make_context(scene, workers);
    const Matrix3 view = bench_view();
    Framing framing = frame_view(*ctx, view);

    Image image;
    Timing render_timing =
        best_timing(repeats, [&] { image = context_render_view(*ctx, view); }, warm_up);
    const double render = render_timing.wall;
    CeilingResult ceil = ceiling(*ctx, framing, workers, repeats, budget, diagnostics);

    const double rays = static_cast<double>(ceil.counts.primaries + ceil.counts.occlusion);
    std::printf(
        "{\"bench\": \"ceiling\", \"scene\": \"%s\", \"triangles\": %" PRIu64
        ", \"canvas\": [%u, %u], \"sprite\": [%u, %u], \"threads\": %d, \"repeats\": %d, "
        "\"primary_rays\": %" PRIu64 ", \"occlusion_rays\": %" PRIu64 ", \"occluded\": %" PRIu64
        ", \"render_s\": %.6f, \"render_cpu_s\": %.6f, \"ceiling_s\": %.6f, "
        "\"render_rays_per_s\": %.1f, "
        "\"ceiling_rays_per_s\": %.1f, \"ratio\": %.4f, \"with_directions_s\": %.6f, "
        "\"whole_rows_s\": %.6f, \"single_rays_s\": %.6f}\n",
        spec.name, scene.triangles, framing.canvas.width, framing.canvas.height, image.width,
        image.height, workers, repeats, ceil.counts.primaries, ceil.counts.occlusion,
        ceil.counts.occluded, render, render_timing.cpu, ceil.seconds[RECORDED], rays / render,
        rays / ceil.seconds[RECORDED], ceil.seconds[RECORDED] / render,
        ceil.seconds[WITH_DIRECTIONS], ceil.seconds[WHOLE_ROWS], ceil.seconds[SINGLE_RAYS]);
    return 0;
}
