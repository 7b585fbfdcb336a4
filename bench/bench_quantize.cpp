// Nanoseconds per pixel of quantize_image on a canvas of varied colours, one line per dither mode.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>

#include "render/canvas.h"
#include "shading/palette.h"
#include "shading/quantize.h"

using namespace Corvid;

namespace {

// Times palette quantization alone, away from rendering. One noisy gradient canvas is built from a
// fixed seed, and each of the four modes quantizes fresh copies of it, the fastest run giving the
// printed figure. The palette and source canvas are shared by all modes, so the printed times
// differ by mode and machine noise, not by input. The resulting indices feed a checksum printed
// last.
constexpr uint32_t SIZE = 512;

// Smooth gradients with noise on top, like shaded surfaces, all in region 0.
Canvas make_canvas(uint32_t seed) {
    Canvas canvas;
    canvas.width = SIZE;
    canvas.height = SIZE;
    canvas.origin_x = -255.5f;
    canvas.origin_y = 10.5f;
    canvas.pixels.assign(static_cast<size_t>(SIZE) * SIZE, EMPTY_PIXEL);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (uint32_t y = 0; y < SIZE; ++y) {
        for (uint32_t x = 0; x < SIZE; ++x) {
            // Noise can push a channel slightly outside the gradient's range: at x = 0 red lies
            // between about -0.05 and 0.05.
            Sample& s = canvas.pixels[static_cast<size_t>(y) * SIZE + x];
            float u = static_cast<float>(x) / SIZE;
            float v = static_cast<float>(y) / SIZE;
            s.color[0] = u + noise(rng);
            s.color[1] = v * 0.8f + noise(rng);
            s.color[2] = (1.0f - u) * v + noise(rng);
            s.region = 0;
        }
    }
    return canvas;
}

}  // namespace

int main() {
    const Palette palette = palette_make_default();
    const Canvas source = make_canvas(7);
    const char* names[4] = {"none", "floyd_steinberg", "bayer", "blue_noise"};
    constexpr int REPEATS = 5;
    uint64_t checksum = 0;
    for (uint8_t mode = 0; mode < 4; ++mode) {
        double best = 1e300;
        for (int rep = 0; rep < REPEATS; ++rep) {
            // The copy is made before the clock starts, so its cost stays out of the figure and
            // each run begins from the same pixels.
            Canvas canvas = source;
            auto start = std::chrono::steady_clock::now();
            Image image = quantize_image(canvas, palette, mode, 1.0f);
            auto stop = std::chrono::steady_clock::now();
            double ns = std::chrono::duration<double, std::nano>(stop - start).count();
            best = ns < best ? ns : best;
            for (uint8_t index : image.pixels) {
                // Reading each index keeps the quantizer's work in use; unsigned wrap-around is
                // harmless here.
                checksum = checksum * 31 + index;
            }
        }
        std::printf("quantize %-16s %8.1f ns/pixel (%ux%u, region 0, best of %d)\n", names[mode],
                    best / (static_cast<double>(SIZE) * SIZE), SIZE, SIZE, REPEATS);
    }
    std::printf("checksum %llu\n", static_cast<unsigned long long>(checksum));
    return 0;
}
