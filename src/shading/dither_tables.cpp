// The two ordered-dither threshold tables: the 8x8 Bayer matrix and the 64x64 blue-noise ranks.
#include "shading/quantize.h"

namespace Corvid {

// The recursive Bayer index matrix: M2n = [[4Mn, 4Mn + 2], [4Mn + 3, 4Mn + 1]] from M1 = [0].
const int32_t BAYER_8X8[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21},
};

// Ranks 0..4095, each once; made by tools/blue_noise.py, which the build never runs.
const uint16_t BLUE_NOISE_64X64[64][64] = {
#include "shading/dither_tables_blue.inc"
};

}  // namespace Corvid
