// The renderer's own direction math against the platform's libm (today's bits), exhaustively
// over every azimuth and cosine the hashes can produce, and whole directions of every
// implementation against the libm reference.
#include "shading/ao_directions.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "shading/shade.h"

using namespace Corvid;

namespace {

constexpr size_t CHUNK = size_t{1} << 16;
constexpr uint32_t JITTERS = uint32_t{1} << 24;

std::string hex(float x) {
    char text[32];
    std::snprintf(text, sizeof text, "%a", static_cast<double>(x));
    return text;
}

// Calls visit(inputs, count) in chunks with input(key) for every distinct key(k, m) over k < outer
// and m < 2^24; keys are monotonic in m, so equal neighbours are the only repeats within one k.
template <typename Key, typename Input, typename Visit>
uint64_t for_each_distinct(uint32_t outer, Key&& key, Input&& input, Visit&& visit) {
    std::vector<float> chunk;
    chunk.reserve(CHUNK);
    uint64_t distinct = 0;
    for (uint32_t k = 0; k < outer; ++k) {
        bool first = true;
        float previous = 0.0f;
        for (uint32_t m = 0; m < JITTERS; ++m) {
            float v = key(k, static_cast<float>(m) * 0x1p-24f);
            if (!first && v == previous) {
                continue;
            }
            first = false;
            previous = v;
            chunk.push_back(input(v));
            ++distinct;
            if (chunk.size() == CHUNK) {
                visit(chunk.data(), chunk.size());
                chunk.clear();
            }
        }
    }
    if (!chunk.empty()) {
        visit(chunk.data(), chunk.size());
    }
    return distinct;
}

// Every azimuth ((i + xi1) / 8) 2 pi, as shading forms it, once per distinct sum i + xi1. The
// sums are every float in [i, i + 1] (the largest xi1 rounds up to i + 1 for i > 0): 2^24 for
// i = 0, 2^23 + 1 for i = 1, 2^22 + 1 for i = 2, 3 and 2^21 + 1 for i = 4 ... 7.
template <typename Visit>
uint64_t for_each_azimuth(Visit&& visit) {
    return for_each_distinct(
        AO_SECTORS, [](uint32_t i, float xi1) { return static_cast<float>(i) + xi1; },
        [](float sum) { return (sum * 0.125f) * 6.2831855f; }, visit);
}
constexpr uint64_t AZIMUTHS = 5 * (uint64_t{1} << 23) + 7;

// Every cosine 1 - (j + xi2) / 4: 2^22 + 1 values in each band, its two ends included.
template <typename Visit>
uint64_t for_each_cosine(Visit&& visit) {
    return for_each_distinct(
        AO_BANDS,
        [](uint32_t j, float xi2) { return 1.0f - (static_cast<float>(j) + xi2) * 0.25f; },
        [](float c) { return c; }, visit);
}
constexpr uint64_t COSINES = 4 * ((uint64_t{1} << 22) + 1);

// Counts the positions where two results differ in any bit and keeps the first.
struct Mismatches {
    uint64_t count = 0;
    std::string first;

    void compare(const char* what, const float* input, const float* expected, const float* actual,
                 size_t n) {
        for (size_t k = 0; k < n; ++k) {
            if (std::bit_cast<uint32_t>(expected[k]) == std::bit_cast<uint32_t>(actual[k])) {
                continue;
            }
            if (count++ == 0) {
                first = std::string(what) + " of " + hex(input[k]) + ": libm " + hex(expected[k]) +
                        ", got " + hex(actual[k]);
            }
        }
    }
};

class AoMathExact : public testing::TestWithParam<AoMath> {
protected:
    void SetUp() override {
        if (!ao_math_available(GetParam())) {
            GTEST_SKIP() << ao_math_name(GetParam()) << " is not available on this CPU";
        }
    }
};

TEST_P(AoMathExact, SineAndCosineOfEveryAzimuth) {
    const AoMath math = GetParam();
    std::vector<float> s_ref(CHUNK), c_ref(CHUNK), s(CHUNK), c(CHUNK);
    Mismatches sine, cosine;
    uint64_t visited = for_each_azimuth([&](const float* phi, size_t n) {
        ao_math_sincos(AoMath::LIBM, phi, s_ref.data(), c_ref.data(), n);
        ao_math_sincos(math, phi, s.data(), c.data(), n);
        sine.compare("sin", phi, s_ref.data(), s.data(), n);
        cosine.compare("cos", phi, c_ref.data(), c.data(), n);
    });
    EXPECT_EQ(visited, AZIMUTHS);
    EXPECT_EQ(sine.count, 0u) << sine.first;
    EXPECT_EQ(cosine.count, 0u) << cosine.first;
}

TEST_P(AoMathExact, ArcCosineAndItsSineAndCosineOfEveryCosine) {
    const AoMath math = GetParam();
    std::vector<float> theta_ref(CHUNK), theta(CHUNK);
    std::vector<float> s_ref(CHUNK), c_ref(CHUNK), s(CHUNK), c(CHUNK);
    Mismatches arc, sine, cosine;
    uint64_t visited = for_each_cosine([&](const float* cosines, size_t n) {
        ao_math_acos(AoMath::LIBM, cosines, theta_ref.data(), n);
        ao_math_acos(math, cosines, theta.data(), n);
        arc.compare("acos", cosines, theta_ref.data(), theta.data(), n);
        ao_math_sincos(AoMath::LIBM, theta_ref.data(), s_ref.data(), c_ref.data(), n);
        ao_math_sincos(math, theta_ref.data(), s.data(), c.data(), n);
        sine.compare("sin", theta_ref.data(), s_ref.data(), s.data(), n);
        cosine.compare("cos", theta_ref.data(), c_ref.data(), c.data(), n);
    });
    EXPECT_EQ(visited, COSINES);
    EXPECT_EQ(arc.count, 0u) << arc.first;
    EXPECT_EQ(sine.count, 0u) << sine.first;
    EXPECT_EQ(cosine.count, 0u) << cosine.first;
}

// The inverse of hash_u32, to build seeds that put a chosen hash into a chosen ray.
uint32_t unshift(uint32_t y, int shift) {
    uint32_t x = y;
    for (int done = shift; done < 32; done += shift) {
        x = y ^ (x >> shift);
    }
    return x;
}
uint32_t inverse_odd(uint32_t a) {
    uint32_t inverse = a;  // correct to 3 bits; each step doubles that
    for (int step = 0; step < 4; ++step) {
        inverse *= 2u - a * inverse;
    }
    return inverse;
}
uint32_t unhash_u32(uint32_t x) {
    x = unshift(x, 14) * inverse_odd(0x31848BABu);
    x = unshift(x, 15) * inverse_odd(0xAC4C1B51u);
    x = unshift(x, 11) * inverse_odd(0xED5AD4BBu);
    return unshift(x, 17);
}

// Seeds from a plain hash, and for every ray (i, j) seeds that give it each extreme jitter:
// azimuth 0 (the small-input path), the top of its sector, c = 1 - j / 4 and the bottom of
// its band (c = 0 and c = 1/2 are the arc cosine's edge and branch point).
std::vector<uint32_t> sample_seeds(uint32_t plain) {
    std::vector<uint32_t> seeds;
    for (uint32_t k = 0; k < plain; ++k) {
        seeds.push_back(hash_u32(k ^ 0x9E3779B9u));
    }
    for (uint32_t i = 0; i < AO_SECTORS; ++i) {
        for (uint32_t j = 0; j < AO_BANDS; ++j) {
            uint32_t key = (i * 73856093u) ^ (j * 19349663u);
            for (uint32_t top : {0u, 0xFFFFFFu}) {
                uint32_t h = top << 8 | 0x5Au;
                seeds.push_back(unhash_u32(h) ^ key);              // xi1 extreme
                seeds.push_back(unhash_u32(unhash_u32(h)) ^ key);  // xi2 extreme
            }
        }
    }
    return seeds;
}

std::vector<Vector3> sample_normals(uint32_t random) {
    const float r = std::sqrt(0.5f);
    std::vector<Vector3> normals = {{1, 0, 0},        {0, 1, 0},           {0, 0, 1}, {-1, 0, 0},
                                    {0, -1, 0},       {0, 0, -1},          {r, r, 0}, {-r, r, 0},
                                    {0.6f, -0.8f, 0}, {0.48f, 0.6f, 0.64f}};
    for (uint32_t k = 0; k < random; ++k) {
        auto unit = [&](uint32_t salt) {
            return static_cast<float>(hash_u32(k * 3u + salt) >> 8) * 0x1p-23f - 1.0f;
        };
        Vector3 n = normalize({unit(0), unit(1), unit(2)});
        if (n.x * n.x + n.y * n.y + n.z * n.z > 0.0f) {
            normals.push_back(n);
        }
    }
    return normals;
}

bool same_bits(const Vector3& a, const Vector3& b) {
    return std::bit_cast<uint32_t>(a.x) == std::bit_cast<uint32_t>(b.x) &&
           std::bit_cast<uint32_t>(a.y) == std::bit_cast<uint32_t>(b.y) &&
           std::bit_cast<uint32_t>(a.z) == std::bit_cast<uint32_t>(b.z);
}

TEST(AoMathSeeds, UnhashInvertsTheHash) {
    for (uint32_t x : {0u, 1u, 0x5Au, 0xFFFFFF5Au, 0x80000000u, 0xDEADBEEFu}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(hash_u32(unhash_u32(x)), x);
        EXPECT_EQ(unhash_u32(hash_u32(x)), x);
    }
}

TEST_P(AoMathExact, WholeDirectionsMatchTheLibmReference) {
    const AoMath math = GetParam();
    const std::vector<uint32_t> seeds = sample_seeds(2048);
    const std::vector<Vector3> normals = sample_normals(90);
    uint64_t checked = 0;
    uint64_t differ = 0;
    for (const Vector3& n : normals) {
        TangentFrame frame = tangent_frame(n);
        for (uint32_t seed : seeds) {
            Vector3 expected[AO_RAYS];
            Vector3 actual[AO_RAYS];
            ao_directions_with(AoMath::LIBM, n, frame, seed, expected);
            ao_directions_with(math, n, frame, seed, actual);
            for (int k = 0; k < AO_RAYS; ++k) {
                ++checked;
                if (!same_bits(expected[k], actual[k]) && differ++ == 0) {
                    ADD_FAILURE() << "seed " << seed << " ray " << k << " normal " << n.x << " "
                                  << n.y << " " << n.z << ": libm " << hex(expected[k].x) << " "
                                  << hex(expected[k].y) << " " << hex(expected[k].z) << ", got "
                                  << hex(actual[k].x) << " " << hex(actual[k].y) << " "
                                  << hex(actual[k].z);
                }
            }
        }
    }
    EXPECT_EQ(differ, 0u) << "of " << checked << " directions";
}

INSTANTIATE_TEST_SUITE_P(Implementations, AoMathExact,
                         testing::Values(AoMath::SCALAR, AoMath::AVX2, AoMath::AVX512),
                         [](const testing::TestParamInfo<AoMath>& param) {
                             return std::string(ao_math_name(param.param));
                         });

TEST(AoDirection, IsTheRayOfItsSectorAndBand) {
    const Vector3 n = normalize({0.3f, -0.5f, 0.8f});
    const TangentFrame frame = tangent_frame(n);
    for (uint32_t seed : sample_seeds(16)) {
        Vector3 all[AO_RAYS];
        ao_directions_with(AoMath::LIBM, n, frame, seed, all);
        for (int i = 0; i < AO_SECTORS; ++i) {
            for (int j = 0; j < AO_BANDS; ++j) {
                SCOPED_TRACE(testing::Message() << "seed " << seed << " i " << i << " j " << j);
                EXPECT_TRUE(same_bits(ao_direction(n, frame, seed, i, j), all[AO_BANDS * i + j]));
            }
        }
    }
}

TEST(AoMathDispatch, AoDirectionsUsesTheChosenImplementation) {
    const Vector3 n = normalize({-0.2f, 0.9f, 0.1f});
    const TangentFrame frame = tangent_frame(n);
    const AoMath before = ao_math_in_use();
    ASSERT_TRUE(ao_math_available(ao_math_best()));
    EXPECT_EQ(before, ao_math_best());
    for (AoMath math : AO_MATH_ALL) {
        SCOPED_TRACE(ao_math_name(math));
        if (!ao_math_available(math)) {
            EXPECT_THROW(ao_math_use(math), std::invalid_argument);
            EXPECT_EQ(ao_math_in_use(), before);
            continue;
        }
        ao_math_use(math);
        EXPECT_EQ(ao_math_in_use(), math);
        Vector3 dispatched[AO_RAYS];
        Vector3 direct[AO_RAYS];
        ao_directions(n, frame, 12345u, dispatched);
        ao_directions_with(math, n, frame, 12345u, direct);
        for (int k = 0; k < AO_RAYS; ++k) {
            EXPECT_TRUE(same_bits(dispatched[k], direct[k])) << k;
        }
    }
    ao_math_use(before);
}

}  // namespace
