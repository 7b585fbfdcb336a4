// Whole-render figures on one bench scene, each a ratio measured in the same run: thread
// scaling, silhouette cost, and the share of quantization per dither mode. One JSON line each.
#include <algorithm>
#include <cinttypes>
#include <sstream>

#include "bench_scenes.h"
#include "render/render_row.h"
#include "render/view.h"
#include "shading/quantize.h"

using namespace bench;

namespace {

// Times one bench scene as a whole and breaks the cost down. main builds the scene, times the full
// render once, and passes that time on as the shared baseline: the silhouette ratio divides by it,
// the quantize share is taken from it, and the scaling run reuses it for the matching worker
// count. The empty-scene measure needs no bench scene and runs before it is built. Results go to
// stdout as they are ready, flushed line by line.
std::vector<int> parse_list(const std::string& text) {
    std::vector<int> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        // Empty pieces are skipped, so "1,,4" gives 1 and 4, and an empty text gives an empty
        // list, which main replaces with the default counts. A piece that does not start with a
        // number makes std::stoi throw.
        if (!item.empty()) {
            out.push_back(std::stoi(item));
        }
    }
    return out;
}

// 1, 2, 4, ... below cores, then cores itself.
std::vector<int> default_worker_counts(int cores) {
    std::vector<int> out;
    // The strict comparison keeps cores from appearing twice: 8 gives 1, 2, 4, 8 and 6 gives 1, 2,
    // 4, 6.
    for (int n = 1; n < cores; n *= 2) {
        out.push_back(n);
    }
    out.push_back(cores);
    return out;
}

// known_s is the render time already measured with known_workers workers.
void scaling(const BenchScene& scene, const std::vector<int>& counts, int repeats, bool warm_up,
             int known_workers, double known_s) {
    double t1 = 0.0;
    for (int n : counts) {
        double t = known_s;
        if (n != known_workers) {
            // Built outside the timed call, so scene commit and thread start-up are not counted.
            // The context dies at the end of the iteration, before the next count starts its own
            // pool.
            std::unique_ptr<Context> ctx = make_context(scene, n);
            t = best_time(repeats, [&] { context_render_view(*ctx, bench_view()); }, warm_up);
        }
        // Speedup is relative to the one-worker time, so 1 has to come before the counts compared
        // with it; until then both figures print as 0. With t1 = 8 s and 2.5 s on 4 workers,
        // speedup is 3.2 and efficiency 0.8.
        if (n == 1) {
            t1 = t;
        }
        std::printf("{\"bench\": \"scaling\", \"scene\": \"%s\", \"threads\": %d, "
                    "\"render_s\": %.6f, \"speedup\": %.4f, \"efficiency\": %.4f}\n",
                    scene.spec->name, n, t, t1 > 0.0 ? t1 / t : 0.0, t1 > 0.0 ? t1 / (t * n) : 0.0);
        std::fflush(stdout);
    }
}

void silhouette(Context& ctx, const BenchScene& scene, int workers, int repeats, double full) {
    // Leaves warm_up at its default, so one untimed call is made here whatever --warmup says.
    double flat = best_time(repeats, [&] { context_render_silhouette(ctx, bench_view()); });
    std::printf("{\"bench\": \"silhouette\", \"scene\": \"%s\", \"threads\": %d, "
                "\"render_s\": %.6f, \"silhouette_s\": %.6f, \"ratio\": %.4f}\n",
                scene.spec->name, workers, full, flat, flat / full);
    std::fflush(stdout);
}

// The canvas the render fills before quantization, made by the same row jobs.
Canvas filled_canvas(Context& ctx, const Matrix3& view) {
    const Scene& scene = *ctx.scene;
    Matrix3 vp = matrix3_multiply(ctx.projection, view);
    PixelBounds b = project_scene_bounds(scene, vp);
    Canvas canvas;
    // Bounds are inclusive, hence the + 1: left = -3 and right = 4 give 8 columns, with the origin
    // at -3.5.
    canvas.width = static_cast<uint32_t>(b.right - b.left + 1);
    canvas.height = static_cast<uint32_t>(b.bottom - b.top + 1);
    canvas.origin_x = static_cast<float>(b.left) - 0.5f;
    canvas.origin_y = static_cast<float>(b.top) - 0.5f;
    canvas.pixels.assign(static_cast<size_t>(canvas.width) * canvas.height, EMPTY_PIXEL);
    // Depth is linear in x, y and z, so its minimum over the scene's box lies at one of the eight
    // corners; row 2 of the matrix gives the depth.
    float nearest = std::numeric_limits<float>::infinity();
    for (float x : {scene.min_x, scene.max_x}) {
        for (float y : {scene.min_y, scene.max_y}) {
            for (float z : {scene.min_z, scene.max_z}) {
                nearest = std::min(nearest, vp.m[6] * x + vp.m[7] * y + vp.m[8] * z);
            }
        }
    }
    Matrix3 inverse_view = matrix3_inverse(view);
    // Works on a copy, because turning the directions by the inverse view in place would alter the
    // context's lights for later renders.
    std::vector<Light> lights = ctx.lights;
    for (Light& l : lights) {
        l.direction = inverse_view * l.direction;
    }
    Matrix3 inverse = matrix3_inverse(vp);
    RowJob job{canvas, scene, inverse, nearest - 2.0f, false, lights};
    // The lambda refers to the local job and the canvas is returned right after, so this relies on
    // run coming back only when the rows are finished.
    ctx.pool->run(static_cast<int>(canvas.height), [&job](int row) { render_row(job, row); });
    return canvas;
}

// The render is timed with DITHER_NONE; quantize_image is then timed alone on copies of the
// same canvas in every mode, since a mode changes nothing but the quantization.
void quantize_share(Context& ctx, const BenchScene& scene, int workers, int repeats, double render,
                    const Image& rendered) {
    const Canvas canvas = filled_canvas(ctx, bench_view());
    uint64_t covered = 0;
    for (const Sample& s : canvas.pixels) {
        // Adds 1 for a pixel that belongs to a region and 0 for background; ns_per_pixel is spread
        // over this count, not over the canvas area.
        covered += s.region != REGION_NONE;
    }
    const char* names[4] = {"none", "floyd_steinberg", "bayer", "blue_noise"};
    double quantize_none = 0.0;
    for (uint8_t mode = 0; mode < 4; ++mode) {
        Image image;
        double best = 1e300;
        // At least one pass, even for --repeats 0, so that image and best hold real results below.
        for (int i = 0; i < std::max(repeats, 1); ++i) {
            Canvas copy = canvas;
            auto start = std::chrono::steady_clock::now();
            image = quantize_image(copy, ctx.palette, mode, ctx.stability);
            best = std::min(best, seconds_since(start));
        }
        if (mode == DITHER_NONE) {
            quantize_none = best;
            // Guards the whole measurement: if the rebuilt canvas differed from what the render
            // quantizes, the times below would describe other work. The comparison holds for this
            // mode because main's context is made with DITHER_NONE.
            if (image.pixels != rendered.pixels) {
                throw std::runtime_error("the rebuilt canvas does not quantize to the render");
            }
        }
        // Swaps the plain quantization time inside the render for this mode's. With a render of
        // 0.100 s, 0.010 s for none and 0.030 s for this mode, whole is 0.120 s and share 0.25.
        double whole = render - quantize_none + best;
        std::printf("{\"bench\": \"quantize\", \"scene\": \"%s\", \"threads\": %d, "
                    "\"dither\": \"%s\", \"covered_pixels\": %" PRIu64 ", \"quantize_s\": %.6f, "
                    "\"render_s\": %.6f, \"ns_per_pixel\": %.1f, \"share\": %.4f}\n",
                    scene.spec->name, workers, names[mode], covered, best, whole,
                    best * 1e9 / static_cast<double>(covered), best / whole);
        std::fflush(stdout);
    }
}

// Calls per second of context_render_view on an empty committed scene: the fixed cost of a
// render (framing, the pool's wake-up and hand-back, quantization of a 3 x 3 canvas).
void empty_calls(int workers, double seconds) {
    Context ctx;
    context_init(ctx, LIGHTS, 3, DITHER_NONE, 1.0f, palette_make_default(), 1.0f, workers);
    context_begin_scene(ctx);
    context_commit_scene(ctx);
    // Untimed calls first, so that first-use costs stay out of the rate.
    for (int i = 0; i < 100; ++i) {
        context_render_view(ctx, bench_view());
    }
    uint64_t calls = 0;
    auto start = std::chrono::steady_clock::now();
    double elapsed = 0.0;
    while (elapsed < seconds) {
        // The clock is read once per 100 calls to keep its cost out of the figure. The loop may
        // overrun seconds by up to a batch, which does no harm as the rate divides by the time
        // really elapsed.
        for (int i = 0; i < 100; ++i) {
            context_render_view(ctx, bench_view());
        }
        calls += 100;
        elapsed = seconds_since(start);
    }
    std::printf("{\"bench\": \"empty_calls\", \"threads\": %d, \"calls\": %" PRIu64
                ", \"seconds\": %.4f, \"calls_per_s\": %.1f}\n",
                workers, calls, elapsed, static_cast<double>(calls) / elapsed);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Args args{argc, argv};
    const std::string scene_name = args.get("--scene", "medium");
    const std::string measure = args.get("--measure", "scaling,silhouette,quantize");
    const int workers = args.get_int("--threads", hardware_workers());
    const int repeats = args.get_int("--repeats", 3);
    const bool warm_up = args.get_int("--warmup", 1) != 0;
    std::vector<int> counts = parse_list(args.get("--scaling-threads", ""));
    if (counts.empty()) {
        // The default list ends with workers, so its last entry reuses the render time measured
        // below.
        counts = default_worker_counts(workers);
    }

    // Measures are found by substring, so their order and separator do not matter; this one is not
    // in the default list.
    if (measure.find("empty") != std::string::npos) {
        empty_calls(workers, std::stod(args.get("--seconds", "1")));
    }
    BenchScene scene = build_scene(scene_spec(scene_name, args.get("--upt", "")));
    std::unique_ptr<Context> ctx = make_context(scene, workers);
    Image rendered;
    // Each call overwrites rendered, which leaves the last image for quantize_share to compare
    // against.
    double render =
        best_time(repeats, [&] { rendered = context_render_view(*ctx, bench_view()); }, warm_up);
    if (measure.find("silhouette") != std::string::npos) {
        silhouette(*ctx, scene, workers, repeats, render);
    }
    if (measure.find("quantize") != std::string::npos) {
        quantize_share(*ctx, scene, workers, repeats, render, rendered);
    }
    // Ends this context and its pool before scaling creates others; the scene stays alive, since
    // the new contexts are built from its meshes.
    ctx.reset();
    if (measure.find("scaling") != std::string::npos) {
        scaling(scene, counts, repeats, warm_up, workers, render);
    }
    return 0;
}
