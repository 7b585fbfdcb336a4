// Ambient-occlusion ray directions with the renderer's own exact arc cosine, sine and cosine: a
// scalar version and AVX2 and AVX-512 versions of one algorithm that give the same bits, chosen
// once from the CPU, so the directions depend neither on the machine nor on its libm.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records.h"

namespace Corvid {

inline constexpr int AO_SECTORS = 8;  // azimuth sectors of 45 degrees
inline constexpr int AO_BANDS = 4;    // bands of the cosine to the surface plane
inline constexpr int AO_RAYS = AO_SECTORS * AO_BANDS;

// Tangent T and bitangent N x T of a nonzero normal, the frame of the occlusion rays.
struct TangentFrame {
    Vector3 tangent;
    Vector3 bitangent;
};

// Integer hash that seeds the ambient-occlusion rays of a point.
inline uint32_t hash_u32(uint32_t x) {
    x ^= x >> 17;
    x *= 0xED5AD4BBu;
    x ^= x >> 11;
    x *= 0xAC4C1B51u;
    x ^= x >> 15;
    x *= 0x31848BABu;
    x ^= x >> 14;
    return x;
}

// Implementations of the direction math. LIBM is the platform's acosf, sinf and cosf: the
// reference the others reproduce bit for bit, kept for tests and benchmarks only.
enum class AoMath : uint8_t { LIBM, SCALAR, AVX2, AVX512 };

inline constexpr AoMath AO_MATH_ALL[] = {AoMath::LIBM, AoMath::SCALAR, AoMath::AVX2,
                                         AoMath::AVX512};

// "libm", "scalar", "avx2" or "avx512".
const char* ao_math_name(AoMath math);

// Whether this CPU (and its operating system) can run the implementation.
bool ao_math_available(AoMath math);

// The fastest available implementation, chosen from the CPU's features on the first call.
AoMath ao_math_best();

// The implementation ao_directions uses: ao_math_best() unless ao_math_use changed it.
AoMath ao_math_in_use();

// Makes ao_directions use `math` from now on; for tests and benchmarks, never while a render
// runs. Throws std::invalid_argument when the CPU cannot run it.
void ao_math_use(AoMath math);

// The 32 occlusion directions of a sample around a nonzero normal, in the order
// (i, j) = (0, 0), (0, 1), ... of sector i and band j. Allocation-free; any thread.
void ao_directions(const Vector3& normal, const TangentFrame& frame, uint32_t seed,
                   Vector3 (&out)[AO_RAYS]);

// The same with a given implementation; std::invalid_argument when the CPU cannot run it.
void ao_directions_with(AoMath math, const Vector3& normal, const TangentFrame& frame,
                        uint32_t seed, Vector3 (&out)[AO_RAYS]);

// Jittered occlusion ray of azimuth sector i (0..7) and band j (0..3) around normal, by the
// scalar implementation: element 4 i + j of ao_directions.
Vector3 ao_direction(const Vector3& normal, const TangentFrame& frame, uint32_t seed, int i, int j);

// theta[k] = arc cosine of c[k] by `math`: glibc's correctly rounded acosf on every float in
// [0, 1] but two that the hashes never produce. For the exhaustive tests; std::invalid_argument
// as above.
void ao_math_acos(AoMath math, const float* c, float* theta, size_t count);

// Sine and cosine of x[k] by `math`: glibc's sinf and cosf as built without fused multiply-add,
// for |x| < 120 (the range it reduces in one step). Its build with them differs in 34 of those
// 2.2e9 floats, none of them an angle of the rays. For the exhaustive tests.
void ao_math_sincos(AoMath math, const float* x, float* sin_x, float* cos_x, size_t count);

}  // namespace Corvid
