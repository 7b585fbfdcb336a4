// The ambient-occlusion direction math: nanoseconds per sample (32 directions) of every
// implementation this CPU runs, the platform's libm included, on one thread; then whole renders
// of a bench scene with the libm directions and with each implementation, same run. The renders
// must give the same image bytes. One JSON line per figure.
#include <algorithm>
#include <bit>

#include "bench_scenes.h"
#include "render/view.h"
#include "shading/ao_directions.h"
#include "shading/shade.h"

using namespace bench;

namespace {

// Parallel arrays: index s in all three describes one sample. Frames are built up front so that
// the timed loops pay for the directions alone.
struct Inputs {
    std::vector<Vector3> normals;
    std::vector<TangentFrame> frames;
    std::vector<uint32_t> seeds;
};

// Varied unit normals and seeds, as a render's samples bring them.
Inputs make_inputs(size_t count) {
    Inputs in;
    // The loop counts accepted normals, not k, so a rejected candidate is replaced by one hashed
    // from the next k.
    for (uint32_t k = 0; in.normals.size() < count; ++k) {
        auto unit = [&](uint32_t salt) {
            // The shift leaves 24 bits, which a float holds exactly, and scaling by 2^-23 and
            // subtracting 1 maps them to [-1, 1): 0 gives -1, 0x800000 gives 0.
            return static_cast<float>(hash_u32(k * 3u + salt) >> 8) * 0x1p-23f - 1.0f;
        };
        Vector3 n = normalize({unit(0), unit(1), unit(2)});
        // A zero vector has no direction to build a tangent frame around.
        if (n.x * n.x + n.y * n.y + n.z * n.z == 0.0f) {
            continue;
        }
        in.normals.push_back(n);
        in.frames.push_back(tangent_frame(n));
        in.seeds.push_back(hash_u32(k ^ 0x9E3779B9u));
    }
    return in;
}

constexpr int MATH_REPEATS = 5;  // best of, each at least --seconds long

struct MathTiming {
    double ns_per_sample = 1e300;
    uint64_t checksum = 0;
};

// A first, untimed pass hashes the directions, keeping the checksum's cost out of the measurement;
// the timed passes then repeat the same calls and keep the fastest repeat.
MathTiming time_math(AoMath math, const Inputs& in, int repeats, double min_seconds) {
    MathTiming result;
    Vector3 out[AO_RAYS];
    const size_t count = in.normals.size();
    for (size_t s = 0; s < count; ++s) {
        ao_directions_with(math, in.normals[s], in.frames[s], in.seeds[s], out);
        for (const Vector3& d : out) {
            for (float v : {d.x, d.y, d.z}) {
                // Hashing the bit patterns makes the comparison exact, so even 0.0 and -0.0
                // differ, and the multiplication between XORs makes the order of the values count.
                result.checksum = (result.checksum ^ std::bit_cast<uint32_t>(v)) * 0x100000001B3ull;
            }
        }
    }
    for (int r = 0; r < repeats; ++r) {
        uint64_t samples = 0;
        auto start = std::chrono::steady_clock::now();
        double elapsed = 0.0;
        do {
            for (size_t s = 0; s < count; ++s) {
                ao_directions_with(math, in.normals[s], in.frames[s], in.seeds[s], out);
                // The empty asm takes the address of out and clobbers memory, so the compiler must
                // assume the directions are read and cannot drop the calls.
                asm volatile("" : : "r"(out) : "memory");
            }
            samples += count;
            // The clock is read once per pass over all inputs, which keeps its cost negligible.
            // The body runs at least once, so samples is not zero for non-empty inputs even when
            // min_seconds is 0.
            elapsed = seconds_since(start);
        } while (elapsed < min_seconds);
        // For example, 10 passes over 4096 inputs in 0.05 s are 40960 samples, about 1221 ns each.
        result.ns_per_sample =
            std::min(result.ns_per_sample, elapsed * 1e9 / static_cast<double>(samples));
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
    const double seconds = std::stod(args.get("--seconds", "0.05"));
    // "all" renders with every implementation, "best" with libm and the renderer's pick only,
    // "none" not at all.
    const std::string renders = args.get("--renders", "all");

    const Inputs inputs = make_inputs(4096);
    const AoMath best = ao_math_best();
    double libm_ns = 0.0;
    uint64_t libm_checksum = 0;
    // LIBM has to come first in AO_MATH_ALL: until it has run, libm_checksum and libm_ns are still
    // 0 and the others have nothing valid to be compared with.
    for (AoMath math : AO_MATH_ALL) {
        if (!ao_math_available(math)) {
            continue;
        }
        MathTiming t = time_math(math, inputs, MATH_REPEATS, seconds);
        if (math == AoMath::LIBM) {
            libm_ns = t.ns_per_sample;
            libm_checksum = t.checksum;
        } else if (t.checksum != libm_checksum) {
            throw std::runtime_error(std::string(ao_math_name(math)) +
                                     " directions differ from libm's");
        }
        std::printf("{\"bench\": \"directions\", \"math\": \"%s\", \"chosen\": %s, "
                    "\"samples\": %zu, \"ns_per_sample\": %.2f, \"speedup\": %.3f}\n",
                    ao_math_name(math), math == best ? "true" : "false", inputs.normals.size(),
                    t.ns_per_sample, libm_ns / t.ns_per_sample);
        // Flushed per line so that finished figures are not lost if a later mismatch throws out of
        // main.
        std::fflush(stdout);
    }

    BenchScene scene = build_scene(scene_spec(scene_name, args.get("--upt", "")));
    std::unique_ptr<Context> ctx = make_context(scene, workers);
    Image reference;
    double libm_render = 0.0;
    for (AoMath math : AO_MATH_ALL) {
        // Any value other than "all" or "best" renders nothing.
        bool wanted =
            renders == "all" || (renders == "best" && (math == AoMath::LIBM || math == best));
        if (!ao_math_available(math) || !wanted) {
            continue;
        }
        // The render call takes no implementation argument, so the choice must be set before it.
        ao_math_use(math);
        Image image;
        Timing t =
            best_timing(repeats, [&] { image = context_render_view(*ctx, bench_view()); }, warm_up);
        if (math == AoMath::LIBM) {
            reference = image;
            libm_render = t.wall;
        } else if (image.pixels != reference.pixels) {
            throw std::runtime_error(std::string("the render with ") + ao_math_name(math) +
                                     " directions differs from libm's");
        }
        // Here a ratio below 1 means faster than libm, the inverse of speedup above: 0.8 s against
        // 1.0 s prints 0.8.
        std::printf("{\"bench\": \"directions_render\", \"scene\": \"%s\", \"threads\": %d, "
                    "\"math\": \"%s\", \"chosen\": %s, \"render_s\": %.6f, \"render_cpu_s\": "
                    "%.6f, \"libm_render_s\": %.6f, \"ratio\": %.4f}\n",
                    scene.spec->name, workers, ao_math_name(math), math == best ? "true" : "false",
                    t.wall, t.cpu, libm_render, t.wall / libm_render);
        std::fflush(stdout);
    }
    // The loop leaves the last rendered implementation selected, so the default pick is put back.
    ao_math_use(best);
    return 0;
}
