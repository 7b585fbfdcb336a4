// Ambient-occlusion ray directions with the renderer's own exact arc cosine, sine and cosine.
//
// The directions used to come from the platform's acosf, sinf and cosf. The code below
// reproduces glibc 2.43's results on every value the hashes can produce, so images keep their
// bytes: the arc cosine is the accurate path of glibc's acosf (CORE-MATH, correctly rounded) in
// double precision; sine and cosine are glibc's sinf/cosf algorithm (from Arm's
// optimized-routines) with its constants, its one-step argument reduction, its quadrant
// handling and its small-input shortcut, in double precision. glibc builds those with fused
// multiply-adds on CPUs that have them and without elsewhere; both give the same floats here,
// and so does this plain multiply-then-add code. The vector versions do the same operations in
// the same order per lane; nothing may be contracted into fused multiply-adds (the build sets
// -ffp-contract=off), or the bits would change.
#include "shading/ao_directions.h"

#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace Corvid {

namespace {

// Lambdas would not inherit these targets, so the vector code has none.
#define KILN_AVX2 __attribute__((target("avx2")))
#define KILN_AVX512 __attribute__((target("avx512f")))

constexpr float UNIT_JITTER = 0x1p-24f;  // maps the top 24 bits of a hash to [0, 1)
constexpr uint32_t SECTOR_PRIME = 73856093u;
constexpr uint32_t BAND_PRIME = 19349663u;
constexpr float TWO_PI = 6.2831855f;

// Sine and cosine. HPI_INV is 2/pi scaled by 2^24: the quadrant comes from a truncating
// conversion plus 2^23, shifted down by 24, which rounds to nearest.
constexpr double HPI_INV = 0x1.45F306DC9C883p+23;
constexpr double HPI = 0x1.921FB54442D18p0;
constexpr double COS_C0 = 1.0;
constexpr double COS_C1 = -0x1.ffffffd0c621cp-2;
constexpr double COS_C2 = 0x1.55553e1068f19p-5;
constexpr double COS_C3 = -0x1.6c087e89a359dp-10;
constexpr double COS_C4 = 0x1.99343027bf8c3p-16;
constexpr double SIN_S1 = -0x1.555545995a603p-3;
constexpr double SIN_S2 = 0x1.1107605230bc4p-7;
constexpr double SIN_S3 = -0x1.994eb3774cf24p-13;
constexpr float SINCOS_TINY = 0x1p-12f;  // below it sin x = x and cos x = 1

// Arc cosine: acos c = pi/2 - c - c^3 p(c^2) for c < 1/2, sqrt(1 - c) q(1 - c) above.
constexpr double ACOS_HALF_PI = 0x1.921fb54442d18p+0;
constexpr double ACOS_SMALL[12] = {
    0x1.555555555529cp-3, 0x1.333333337e0ddp-4, 0x1.6db6db3b4465ep-5,  0x1.f1c72e13ac306p-6,
    0x1.6e89cebe06bc4p-6, 0x1.1c6dcf5289094p-6, 0x1.c6dbbcc7c6315p-7,  0x1.8f8dc2615e996p-7,
    0x1.a5833b7bf15e8p-8, 0x1.43f44ace1665cp-6, -0x1.0fb17df881c73p-6, 0x1.07520c026b2d6p-5};
constexpr double ACOS_LARGE[12] = {
    0x1.6a09e667f3bcbp+0,  0x1.e2b7dddff2db9p-4,  0x1.b27247ab42dbcp-6,   0x1.02995cc4e0744p-7,
    0x1.5ffb0276ec8eap-9,  0x1.033885a928decp-10, 0x1.911f2be23f8c7p-12,  0x1.4c3c55d2437fdp-13,
    0x1.af477e1d7b461p-15, 0x1.abd6bdff67dcbp-15, -0x1.1717e86d0fa28p-16, 0x1.6ff526de46023p-16};

// Sector i of lane i, and i times the sector prime, for the vector hashes.
alignas(32) constexpr int32_t SECTOR_INDEX[8] = {0, 1, 2, 3, 4, 5, 6, 7};
alignas(32) constexpr uint32_t SECTOR_HASH[8] = {
    0u * SECTOR_PRIME, 1u * SECTOR_PRIME, 2u * SECTOR_PRIME, 3u * SECTOR_PRIME,
    4u * SECTOR_PRIME, 5u * SECTOR_PRIME, 6u * SECTOR_PRIME, 7u * SECTOR_PRIME};

float flip_sign(float x, uint32_t sign_bit) {
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    u ^= sign_bit;
    std::memcpy(&x, &u, sizeof u);
    return x;
}

// The degree-11 polynomial of both arc-cosine branches, in glibc's evaluation order.
double acos_poly(double z, const double* c) {
    double z2 = z * z;
    double z4 = z2 * z2;
    double c0 = c[0] + z * c[1];
    double c2 = c[2] + z * c[3];
    double c4 = c[4] + z * c[5];
    double c6 = c[6] + z * c[7];
    double c8 = c[8] + z * c[9];
    double c10 = c[10] + z * c[11];
    c0 = c0 + c2 * z2;
    c4 = c4 + c6 * z2;
    c8 = c8 + z2 * c10;
    return c0 + z4 * (c4 + z4 * c8);
}

float acos_exact(float c) {
    double x = c;
    if (c < 0.5f) {
        double x2 = x * x;
        return static_cast<float>((ACOS_HALF_PI - x) - (x * x2) * acos_poly(x2, ACOS_SMALL));
    }
    double z = 1.0 - x;
    return static_cast<float>(std::sqrt(z) * acos_poly(z, ACOS_LARGE));
}

struct SinCos {
    float sin;
    float cos;
};

SinCos sincos_exact(float y) {
    if (std::fabs(y) < SINCOS_TINY) {
        return {y, 1.0f};
    }
    double x = y;
    // x minus the nearest multiple n of pi/2; quadrant n picks signs and swaps.
    int32_t n = (static_cast<int32_t>(x * HPI_INV) + 0x800000) >> 24;
    double r = x - static_cast<double>(n) * HPI;
    double r2 = r * r;
    double r3 = r2 * r;
    double r4 = r2 * r2;
    double s = (r + r3 * SIN_S1) + (r3 * r2) * (SIN_S2 + r2 * SIN_S3);
    double c = ((COS_C0 + r2 * COS_C1) + r4 * COS_C2) + (r4 * r2) * (COS_C3 + r2 * COS_C4);
    // Both polynomials are exactly odd and even in r, so signs can be applied afterwards.
    float sin_r = flip_sign(static_cast<float>(s), static_cast<uint32_t>((n ^ (n >> 1)) & 1) << 31);
    float cos_r = flip_sign(static_cast<float>(c), static_cast<uint32_t>((n >> 1) & 1) << 31);
    if ((n & 1) != 0) {
        return {cos_r, sin_r};
    }
    return {sin_r, cos_r};
}

// Azimuth and cosine of ray (i, j): ((i + xi1) / 8) * 2 pi and 1 - (j + xi2) / 4.
void ray_angles(uint32_t seed, uint32_t i, uint32_t j, float& phi, float& c) {
    uint32_t h1 = hash_u32((i * SECTOR_PRIME) ^ (j * BAND_PRIME) ^ seed);
    uint32_t h2 = hash_u32(h1);
    float xi1 = static_cast<float>(h1 >> 8) * UNIT_JITTER;
    float xi2 = static_cast<float>(h2 >> 8) * UNIT_JITTER;
    phi = ((static_cast<float>(i) + xi1) * 0.125f) * TWO_PI;
    c = 1.0f - (static_cast<float>(j) + xi2) * 0.25f;
}

// d = (cos phi cos theta) B + (sin phi cos theta) T + sin theta N, summed left to right.
Vector3 assemble(const Vector3& n, const TangentFrame& frame, SinCos phi, SinCos theta) {
    const Vector3& b = frame.bitangent;
    const Vector3& t = frame.tangent;
    float along_b = phi.cos * theta.cos;
    float along_t = phi.sin * theta.cos;
    return {along_b * b.x + along_t * t.x + theta.sin * n.x,
            along_b * b.y + along_t * t.y + theta.sin * n.y,
            along_b * b.z + along_t * t.z + theta.sin * n.z};
}

// Both scalar versions go stage by stage over independent rays, so that the work of different
// rays overlaps instead of waiting on each other.
void all_ray_angles(uint32_t seed, float (&phi)[AO_RAYS], float (&c)[AO_RAYS]) {
    for (int k = 0; k < AO_RAYS; ++k) {
        ray_angles(seed, static_cast<uint32_t>(k / AO_BANDS), static_cast<uint32_t>(k % AO_BANDS),
                   phi[k], c[k]);
    }
}

void directions_libm(const Vector3& n, const TangentFrame& frame, uint32_t seed,
                     Vector3 (&out)[AO_RAYS]) {
    float phi[AO_RAYS];
    float c[AO_RAYS];
    all_ray_angles(seed, phi, c);
    for (int k = 0; k < AO_RAYS; ++k) {
        float theta = std::acos(c[k]);
        out[k] = assemble(n, frame, {std::sin(phi[k]), std::cos(phi[k])},
                          {std::sin(theta), std::cos(theta)});
    }
}

void directions_scalar(const Vector3& n, const TangentFrame& frame, uint32_t seed,
                       Vector3 (&out)[AO_RAYS]) {
    float phi[AO_RAYS];
    float c[AO_RAYS];
    all_ray_angles(seed, phi, c);
    for (int k = 0; k < AO_RAYS; ++k) {
        out[k] = assemble(n, frame, sincos_exact(phi[k]), sincos_exact(acos_exact(c[k])));
    }
}

// Vector versions. Lanes run over the 8 sectors of one band, so that a band's cosines all take
// the same arc-cosine branch (bands 0 and 1 lie in [1/2, 1], bands 2 and 3 in [0, 1/2] but for
// c = 1/2 itself); the directions are written back in sector-major order at the end. The float
// and integer stages are 8 lanes of AVX2 in both; only the double-precision stages differ.

KILN_AVX2 inline __m256i hash8(__m256i x) {
    x = _mm256_xor_si256(x, _mm256_srli_epi32(x, 17));
    x = _mm256_mullo_epi32(x, _mm256_set1_epi32(static_cast<int32_t>(0xED5AD4BBu)));
    x = _mm256_xor_si256(x, _mm256_srli_epi32(x, 11));
    x = _mm256_mullo_epi32(x, _mm256_set1_epi32(static_cast<int32_t>(0xAC4C1B51u)));
    x = _mm256_xor_si256(x, _mm256_srli_epi32(x, 15));
    x = _mm256_mullo_epi32(x, _mm256_set1_epi32(static_cast<int32_t>(0x31848BABu)));
    return _mm256_xor_si256(x, _mm256_srli_epi32(x, 14));
}

KILN_AVX2 inline __m256 jitter8(__m256i h) {
    return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(h, 8)), _mm256_set1_ps(UNIT_JITTER));
}

// Azimuths and cosines of the 8 rays of band j.
KILN_AVX2 inline void band_angles8(uint32_t seed, uint32_t j, __m256& phi, __m256& c) {
    __m256i key =
        _mm256_xor_si256(_mm256_load_si256(reinterpret_cast<const __m256i*>(SECTOR_HASH)),
                         _mm256_set1_epi32(static_cast<int32_t>((j * BAND_PRIME) ^ seed)));
    __m256i h1 = hash8(key);
    __m256i h2 = hash8(h1);
    __m256 sector =
        _mm256_cvtepi32_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(SECTOR_INDEX)));
    phi = _mm256_mul_ps(_mm256_mul_ps(_mm256_add_ps(sector, jitter8(h1)), _mm256_set1_ps(0.125f)),
                        _mm256_set1_ps(TWO_PI));
    c = _mm256_sub_ps(
        _mm256_set1_ps(1.0f),
        _mm256_mul_ps(_mm256_add_ps(_mm256_set1_ps(static_cast<float>(j)), jitter8(h2)),
                      _mm256_set1_ps(0.25f)));
}

// Signs and swaps of quadrant n on the rounded polynomials, and the small-input shortcut.
KILN_AVX2 inline void sincos_finish8(__m256 y, __m256 s, __m256 c, __m256i n, __m256& sin_y,
                                     __m256& cos_y) {
    s = _mm256_xor_ps(s, _mm256_castsi256_ps(
                             _mm256_slli_epi32(_mm256_xor_si256(n, _mm256_srai_epi32(n, 1)), 31)));
    c = _mm256_xor_ps(c, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_srai_epi32(n, 1), 31)));
    __m256 odd = _mm256_castsi256_ps(_mm256_slli_epi32(n, 31));
    __m256 sin_r = _mm256_blendv_ps(s, c, odd);
    __m256 cos_r = _mm256_blendv_ps(c, s, odd);
    __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), y);
    __m256 tiny = _mm256_cmp_ps(magnitude, _mm256_set1_ps(SINCOS_TINY), _CMP_LT_OQ);
    sin_y = _mm256_blendv_ps(sin_r, y, tiny);
    cos_y = _mm256_blendv_ps(cos_r, _mm256_set1_ps(1.0f), tiny);
}

// One coordinate of 8 directions: (along_b b + along_t t) + sin_theta n.
KILN_AVX2 inline __m256 axis8(__m256 along_b, __m256 along_t, __m256 sin_theta, float b, float t,
                              float n) {
    return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(along_b, _mm256_set1_ps(b)),
                                       _mm256_mul_ps(along_t, _mm256_set1_ps(t))),
                         _mm256_mul_ps(sin_theta, _mm256_set1_ps(n)));
}

// Writes band j's directions, lane i to out[4 i + j].
KILN_AVX2 inline void assemble8(const Vector3& n, const TangentFrame& frame, int j, __m256 sin_phi,
                                __m256 cos_phi, __m256 sin_theta, __m256 cos_theta,
                                Vector3 (&out)[AO_RAYS]) {
    const Vector3& b = frame.bitangent;
    const Vector3& t = frame.tangent;
    __m256 along_b = _mm256_mul_ps(cos_phi, cos_theta);
    __m256 along_t = _mm256_mul_ps(sin_phi, cos_theta);
    alignas(32) float x[8], y[8], z[8];
    _mm256_store_ps(x, axis8(along_b, along_t, sin_theta, b.x, t.x, n.x));
    _mm256_store_ps(y, axis8(along_b, along_t, sin_theta, b.y, t.y, n.y));
    _mm256_store_ps(z, axis8(along_b, along_t, sin_theta, b.z, t.z, n.z));
    for (int i = 0; i < AO_SECTORS; ++i) {
        out[AO_BANDS * i + j] = {x[i], y[i], z[i]};
    }
}

// a + z b
KILN_AVX2 inline __m256d linear4(__m256d z, double a, double b) {
    return _mm256_add_pd(_mm256_set1_pd(a), _mm256_mul_pd(z, _mm256_set1_pd(b)));
}

KILN_AVX2 inline __m256d poly4(__m256d z, const double* c) {
    __m256d z2 = _mm256_mul_pd(z, z);
    __m256d z4 = _mm256_mul_pd(z2, z2);
    __m256d c0 = linear4(z, c[0], c[1]);
    __m256d c2 = linear4(z, c[2], c[3]);
    __m256d c4 = linear4(z, c[4], c[5]);
    __m256d c6 = linear4(z, c[6], c[7]);
    __m256d c8 = linear4(z, c[8], c[9]);
    __m256d c10 = linear4(z, c[10], c[11]);
    c0 = _mm256_add_pd(c0, _mm256_mul_pd(c2, z2));
    c4 = _mm256_add_pd(c4, _mm256_mul_pd(c6, z2));
    c8 = _mm256_add_pd(c8, _mm256_mul_pd(z2, c10));
    return _mm256_add_pd(c0, _mm256_mul_pd(z4, _mm256_add_pd(c4, _mm256_mul_pd(z4, c8))));
}

// Arc cosine of 4 cosines; only the branches some lane needs are evaluated.
KILN_AVX2 inline __m128 acos4(__m128 c) {
    __m256d x = _mm256_cvtps_pd(c);
    __m256d small = _mm256_cmp_pd(x, _mm256_set1_pd(0.5), _CMP_LT_OQ);
    int lanes = _mm256_movemask_pd(small);
    __m256d r_small = _mm256_setzero_pd();
    __m256d r_large = _mm256_setzero_pd();
    if (lanes != 0) {
        __m256d x2 = _mm256_mul_pd(x, x);
        r_small = _mm256_sub_pd(_mm256_sub_pd(_mm256_set1_pd(ACOS_HALF_PI), x),
                                _mm256_mul_pd(_mm256_mul_pd(x, x2), poly4(x2, ACOS_SMALL)));
    }
    if (lanes != 0xF) {
        __m256d z = _mm256_sub_pd(_mm256_set1_pd(1.0), x);
        r_large = _mm256_mul_pd(_mm256_sqrt_pd(z), poly4(z, ACOS_LARGE));
    }
    return _mm256_cvtpd_ps(_mm256_blendv_pd(r_large, r_small, small));
}

KILN_AVX2 inline __m256 acos8_avx2(__m256 c) {
    return _mm256_set_m128(acos4(_mm256_extractf128_ps(c, 1)), acos4(_mm256_castps256_ps128(c)));
}

// The rounded sine and cosine polynomials of 4 reduced arguments, and their quadrants.
KILN_AVX2 inline void sincos_poly4(__m128 y, __m128& s, __m128& c, __m128i& n) {
    __m256d x = _mm256_cvtps_pd(y);
    n = _mm_srai_epi32(_mm_add_epi32(_mm256_cvttpd_epi32(_mm256_mul_pd(x, _mm256_set1_pd(HPI_INV))),
                                     _mm_set1_epi32(0x800000)),
                       24);
    __m256d r = _mm256_sub_pd(x, _mm256_mul_pd(_mm256_cvtepi32_pd(n), _mm256_set1_pd(HPI)));
    __m256d r2 = _mm256_mul_pd(r, r);
    __m256d r3 = _mm256_mul_pd(r2, r);
    __m256d r4 = _mm256_mul_pd(r2, r2);
    __m256d sd = _mm256_add_pd(
        _mm256_add_pd(r, _mm256_mul_pd(r3, _mm256_set1_pd(SIN_S1))),
        _mm256_mul_pd(
            _mm256_mul_pd(r3, r2),
            _mm256_add_pd(_mm256_set1_pd(SIN_S2), _mm256_mul_pd(r2, _mm256_set1_pd(SIN_S3)))));
    __m256d cd = _mm256_add_pd(
        _mm256_add_pd(
            _mm256_add_pd(_mm256_set1_pd(COS_C0), _mm256_mul_pd(r2, _mm256_set1_pd(COS_C1))),
            _mm256_mul_pd(r4, _mm256_set1_pd(COS_C2))),
        _mm256_mul_pd(
            _mm256_mul_pd(r4, r2),
            _mm256_add_pd(_mm256_set1_pd(COS_C3), _mm256_mul_pd(r2, _mm256_set1_pd(COS_C4)))));
    s = _mm256_cvtpd_ps(sd);
    c = _mm256_cvtpd_ps(cd);
}

KILN_AVX2 inline void sincos8_avx2(__m256 y, __m256& sin_y, __m256& cos_y) {
    __m128 s_lo, c_lo, s_hi, c_hi;
    __m128i n_lo, n_hi;
    sincos_poly4(_mm256_castps256_ps128(y), s_lo, c_lo, n_lo);
    sincos_poly4(_mm256_extractf128_ps(y, 1), s_hi, c_hi, n_hi);
    sincos_finish8(y, _mm256_set_m128(s_hi, s_lo), _mm256_set_m128(c_hi, c_lo),
                   _mm256_set_m128i(n_hi, n_lo), sin_y, cos_y);
}

KILN_AVX512 inline __m512d linear8(__m512d z, double a, double b) {
    return _mm512_add_pd(_mm512_set1_pd(a), _mm512_mul_pd(z, _mm512_set1_pd(b)));
}

KILN_AVX512 inline __m512d poly8(__m512d z, const double* c) {
    __m512d z2 = _mm512_mul_pd(z, z);
    __m512d z4 = _mm512_mul_pd(z2, z2);
    __m512d c0 = linear8(z, c[0], c[1]);
    __m512d c2 = linear8(z, c[2], c[3]);
    __m512d c4 = linear8(z, c[4], c[5]);
    __m512d c6 = linear8(z, c[6], c[7]);
    __m512d c8 = linear8(z, c[8], c[9]);
    __m512d c10 = linear8(z, c[10], c[11]);
    c0 = _mm512_add_pd(c0, _mm512_mul_pd(c2, z2));
    c4 = _mm512_add_pd(c4, _mm512_mul_pd(c6, z2));
    c8 = _mm512_add_pd(c8, _mm512_mul_pd(z2, c10));
    return _mm512_add_pd(c0, _mm512_mul_pd(z4, _mm512_add_pd(c4, _mm512_mul_pd(z4, c8))));
}

KILN_AVX512 inline __m256 acos8_avx512(__m256 c) {
    __m512d x = _mm512_cvtps_pd(c);
    __mmask8 small = _mm512_cmp_pd_mask(x, _mm512_set1_pd(0.5), _CMP_LT_OQ);
    __m512d r_small = _mm512_setzero_pd();
    __m512d r_large = _mm512_setzero_pd();
    if (small != 0) {
        __m512d x2 = _mm512_mul_pd(x, x);
        r_small = _mm512_sub_pd(_mm512_sub_pd(_mm512_set1_pd(ACOS_HALF_PI), x),
                                _mm512_mul_pd(_mm512_mul_pd(x, x2), poly8(x2, ACOS_SMALL)));
    }
    if (small != 0xFF) {
        __m512d z = _mm512_sub_pd(_mm512_set1_pd(1.0), x);
        r_large = _mm512_mul_pd(_mm512_sqrt_pd(z), poly8(z, ACOS_LARGE));
    }
    return _mm512_cvtpd_ps(_mm512_mask_blend_pd(small, r_large, r_small));
}

KILN_AVX512 inline void sincos8_avx512(__m256 y, __m256& sin_y, __m256& cos_y) {
    __m512d x = _mm512_cvtps_pd(y);
    __m256i n = _mm256_srai_epi32(
        _mm256_add_epi32(_mm512_cvttpd_epi32(_mm512_mul_pd(x, _mm512_set1_pd(HPI_INV))),
                         _mm256_set1_epi32(0x800000)),
        24);
    __m512d r = _mm512_sub_pd(x, _mm512_mul_pd(_mm512_cvtepi32_pd(n), _mm512_set1_pd(HPI)));
    __m512d r2 = _mm512_mul_pd(r, r);
    __m512d r3 = _mm512_mul_pd(r2, r);
    __m512d r4 = _mm512_mul_pd(r2, r2);
    __m512d sd = _mm512_add_pd(
        _mm512_add_pd(r, _mm512_mul_pd(r3, _mm512_set1_pd(SIN_S1))),
        _mm512_mul_pd(
            _mm512_mul_pd(r3, r2),
            _mm512_add_pd(_mm512_set1_pd(SIN_S2), _mm512_mul_pd(r2, _mm512_set1_pd(SIN_S3)))));
    __m512d cd = _mm512_add_pd(
        _mm512_add_pd(
            _mm512_add_pd(_mm512_set1_pd(COS_C0), _mm512_mul_pd(r2, _mm512_set1_pd(COS_C1))),
            _mm512_mul_pd(r4, _mm512_set1_pd(COS_C2))),
        _mm512_mul_pd(
            _mm512_mul_pd(r4, r2),
            _mm512_add_pd(_mm512_set1_pd(COS_C3), _mm512_mul_pd(r2, _mm512_set1_pd(COS_C4)))));
    sincos_finish8(y, _mm512_cvtpd_ps(sd), _mm512_cvtpd_ps(cd), n, sin_y, cos_y);
}

// All bands stage by stage, so that the independent work of different bands overlaps.
KILN_AVX2 void directions_avx2(const Vector3& n, const TangentFrame& frame, uint32_t seed,
                               Vector3 (&out)[AO_RAYS]) {
    __m256 phi[AO_BANDS], c[AO_BANDS];
    __m256 sin_phi[AO_BANDS], cos_phi[AO_BANDS], sin_theta[AO_BANDS], cos_theta[AO_BANDS];
    for (int j = 0; j < AO_BANDS; ++j) {
        band_angles8(seed, static_cast<uint32_t>(j), phi[j], c[j]);
    }
    for (int j = 0; j < AO_BANDS; ++j) {
        sincos8_avx2(acos8_avx2(c[j]), sin_theta[j], cos_theta[j]);
    }
    for (int j = 0; j < AO_BANDS; ++j) {
        sincos8_avx2(phi[j], sin_phi[j], cos_phi[j]);
    }
    for (int j = 0; j < AO_BANDS; ++j) {
        assemble8(n, frame, j, sin_phi[j], cos_phi[j], sin_theta[j], cos_theta[j], out);
    }
}

KILN_AVX512 void directions_avx512(const Vector3& n, const TangentFrame& frame, uint32_t seed,
                                   Vector3 (&out)[AO_RAYS]) {
    __m256 phi[AO_BANDS], c[AO_BANDS];
    __m256 sin_phi[AO_BANDS], cos_phi[AO_BANDS], sin_theta[AO_BANDS], cos_theta[AO_BANDS];
    for (int j = 0; j < AO_BANDS; ++j) {
        band_angles8(seed, static_cast<uint32_t>(j), phi[j], c[j]);
    }
    for (int j = 0; j < AO_BANDS; ++j) {
        sincos8_avx512(acos8_avx512(c[j]), sin_theta[j], cos_theta[j]);
    }
    for (int j = 0; j < AO_BANDS; ++j) {
        sincos8_avx512(phi[j], sin_phi[j], cos_phi[j]);
    }
    for (int j = 0; j < AO_BANDS; ++j) {
        assemble8(n, frame, j, sin_phi[j], cos_phi[j], sin_theta[j], cos_theta[j], out);
    }
}

// Array forms for the tests: a kernel maps 8 inputs to 8 of each output; the tail goes through
// one more call on a zero-padded copy.
using Kernel8 = void (*)(const float* in, float* out0, float* out1);

void over_vectors(Kernel8 kernel, const float* in, float* out0, float* out1, size_t count) {
    size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        kernel(in + k, out0 + k, out1 == nullptr ? nullptr : out1 + k);
    }
    if (k < count) {
        float padded[8] = {};
        float first[8];
        float second[8];
        std::memcpy(padded, in + k, (count - k) * sizeof(float));
        kernel(padded, first, second);
        std::memcpy(out0 + k, first, (count - k) * sizeof(float));
        if (out1 != nullptr) {
            std::memcpy(out1 + k, second, (count - k) * sizeof(float));
        }
    }
}

KILN_AVX2 void acos_kernel_avx2(const float* in, float* theta, float*) {
    _mm256_storeu_ps(theta, acos8_avx2(_mm256_loadu_ps(in)));
}

KILN_AVX512 void acos_kernel_avx512(const float* in, float* theta, float*) {
    _mm256_storeu_ps(theta, acos8_avx512(_mm256_loadu_ps(in)));
}

KILN_AVX2 void sincos_kernel_avx2(const float* in, float* sin_x, float* cos_x) {
    __m256 s, c;
    sincos8_avx2(_mm256_loadu_ps(in), s, c);
    _mm256_storeu_ps(sin_x, s);
    _mm256_storeu_ps(cos_x, c);
}

KILN_AVX512 void sincos_kernel_avx512(const float* in, float* sin_x, float* cos_x) {
    __m256 s, c;
    sincos8_avx512(_mm256_loadu_ps(in), s, c);
    _mm256_storeu_ps(sin_x, s);
    _mm256_storeu_ps(cos_x, c);
}

void directions(AoMath math, const Vector3& n, const TangentFrame& frame, uint32_t seed,
                Vector3 (&out)[AO_RAYS]) {
    switch (math) {
        case AoMath::AVX512:
            directions_avx512(n, frame, seed, out);
            return;
        case AoMath::AVX2:
            directions_avx2(n, frame, seed, out);
            return;
        case AoMath::SCALAR:
            directions_scalar(n, frame, seed, out);
            return;
        case AoMath::LIBM:
            directions_libm(n, frame, seed, out);
            return;
    }
}

std::atomic<AoMath>& chosen() {
    static std::atomic<AoMath> math{ao_math_best()};
    return math;
}

// Indexed by AoMath; read on every call with an explicit implementation, so looked up once.
struct Availability {
    bool by_math[std::size(AO_MATH_ALL)] = {};
};

const Availability& availability() {
    static const Availability table = [] {
        __builtin_cpu_init();
        Availability a;
        a.by_math[static_cast<int>(AoMath::LIBM)] = true;
        a.by_math[static_cast<int>(AoMath::SCALAR)] = true;
        a.by_math[static_cast<int>(AoMath::AVX2)] = __builtin_cpu_supports("avx2");
        a.by_math[static_cast<int>(AoMath::AVX512)] = __builtin_cpu_supports("avx512f");
        return a;
    }();
    return table;
}

void require(AoMath math) {
    if (!ao_math_available(math)) {
        throw std::invalid_argument("AO direction math not available on this CPU");
    }
}

}  // namespace

const char* ao_math_name(AoMath math) {
    switch (math) {
        case AoMath::LIBM:
            return "libm";
        case AoMath::SCALAR:
            return "scalar";
        case AoMath::AVX2:
            return "avx2";
        case AoMath::AVX512:
            return "avx512";
    }
    return "unknown";
}

bool ao_math_available(AoMath math) {
    auto index = static_cast<size_t>(math);
    return index < std::size(AO_MATH_ALL) && availability().by_math[index];
}

AoMath ao_math_best() {
    if (ao_math_available(AoMath::AVX512)) {
        return AoMath::AVX512;
    }
    return ao_math_available(AoMath::AVX2) ? AoMath::AVX2 : AoMath::SCALAR;
}

AoMath ao_math_in_use() { return chosen().load(std::memory_order_relaxed); }

void ao_math_use(AoMath math) {
    require(math);
    chosen().store(math, std::memory_order_relaxed);
}

void ao_directions(const Vector3& normal, const TangentFrame& frame, uint32_t seed,
                   Vector3 (&out)[AO_RAYS]) {
    directions(ao_math_in_use(), normal, frame, seed, out);
}

void ao_directions_with(AoMath math, const Vector3& normal, const TangentFrame& frame,
                        uint32_t seed, Vector3 (&out)[AO_RAYS]) {
    require(math);
    directions(math, normal, frame, seed, out);
}

Vector3 ao_direction(const Vector3& normal, const TangentFrame& frame, uint32_t seed, int i,
                     int j) {
    float phi, c;
    ray_angles(seed, static_cast<uint32_t>(i), static_cast<uint32_t>(j), phi, c);
    return assemble(normal, frame, sincos_exact(phi), sincos_exact(acos_exact(c)));
}

void ao_math_acos(AoMath math, const float* c, float* theta, size_t count) {
    require(math);
    switch (math) {
        case AoMath::AVX512:
            over_vectors(acos_kernel_avx512, c, theta, nullptr, count);
            return;
        case AoMath::AVX2:
            over_vectors(acos_kernel_avx2, c, theta, nullptr, count);
            return;
        case AoMath::SCALAR:
            for (size_t k = 0; k < count; ++k) {
                theta[k] = acos_exact(c[k]);
            }
            return;
        case AoMath::LIBM:
            for (size_t k = 0; k < count; ++k) {
                theta[k] = std::acos(c[k]);
            }
            return;
    }
}

void ao_math_sincos(AoMath math, const float* x, float* sin_x, float* cos_x, size_t count) {
    require(math);
    switch (math) {
        case AoMath::AVX512:
            over_vectors(sincos_kernel_avx512, x, sin_x, cos_x, count);
            return;
        case AoMath::AVX2:
            over_vectors(sincos_kernel_avx2, x, sin_x, cos_x, count);
            return;
        case AoMath::SCALAR:
            for (size_t k = 0; k < count; ++k) {
                SinCos r = sincos_exact(x[k]);
                sin_x[k] = r.sin;
                cos_x[k] = r.cos;
            }
            return;
        case AoMath::LIBM:
            for (size_t k = 0; k < count; ++k) {
                sin_x[k] = std::sin(x[k]);
                cos_x[k] = std::cos(x[k]);
            }
            return;
    }
}

}  // namespace Corvid
