// The ordered-dither tables: Bayer recursion, blue-noise ranks and their spectrum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include "shading/quantize.h"

using namespace Corvid;

namespace {

// M1 = [0]; M2n = [[4Mn, 4Mn + 2], [4Mn + 3, 4Mn + 1]].
std::vector<std::vector<int>> bayer_by_recursion(int size) {
    // Each pass of the loop doubles the side, so size must be a power of two: 8 takes three
    // passes, while 6 would also end at 8x8.
    std::vector<std::vector<int>> m = {{0}};
    for (int n = 1; n < size; n *= 2) {
        std::vector<std::vector<int>> next(2 * n, std::vector<int>(2 * n));
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                // Every old value v becomes the four values 4v to 4v + 3, one in each quadrant, so
                // a permutation stays a permutation. From [0] the first pass gives [[0, 2], [3,
                // 1]], and the second gives the top row 0, 8, 2, 10.
                next[r][c] = 4 * m[r][c];
                next[r][c + n] = 4 * m[r][c] + 2;
                next[r + n][c] = 4 * m[r][c] + 3;
                next[r + n][c + n] = 4 * m[r][c] + 1;
            }
        }
        m = next;
    }
    return m;
}

constexpr int N = 64;

// Summed power of the point set {rank < count} over the frequencies 0 < |k| <= 8, divided by
// what a uniformly random set of the same size gives on average: n (N² - n) / (N² - 1) each.
double low_frequency_ratio(const std::vector<int>& ranks, int count) {
    // The phase below is a whole number of steps out of N, so one period of N entries serves every
    // frequency and cell without further trigonometry.
    std::vector<double> cosine(N), sine(N);
    for (int i = 0; i < N; ++i) {
        cosine[i] = std::cos(2.0 * std::numbers::pi * i / N);
        sine[i] = std::sin(2.0 * std::numbers::pi * i / N);
    }
    double power = 0.0;
    int frequencies = 0;
    for (int v = -8; v <= 8; ++v) {
        for (int u = -8; u <= 8; ++u) {
            // The zero frequency is left out because its power is count² for any arrangement and
            // would swamp the rest.
            if ((u == 0 && v == 0) || u * u + v * v > 64) {
                continue;
            }
            double re = 0.0;
            double im = 0.0;
            for (int y = 0; y < N; ++y) {
                for (int x = 0; x < N; ++x) {
                    if (ranks[y * N + x] < count) {
                        // The remainder of a negative number is negative in C++, so N is added and
                        // the remainder taken again: u = -1, x = 1, y = 0 gives -1, then 63.
                        int phase = ((u * x + v * y) % N + N) % N;
                        re += cosine[phase];
                        im -= sine[phase];
                    }
                }
            }
            power += re * re + im * im;
            ++frequencies;
        }
    }
    double cells = N * N;
    // For count = 1024 each frequency is expected to hold 1024 * 3072 / 4095, about 768. A count
    // of 0 or N² would make this zero and the ratio meaningless.
    double white = frequencies * count * (cells - count) / (cells - 1.0);
    return power / white;
}

// Taken by value so that sorting leaves the caller's order alone. After sorting, a gap or a
// duplicate shifts some value off its index: {0, 2, 2} fails at index 1.
bool is_permutation_of_range(std::vector<int> values) {
    std::sort(values.begin(), values.end());
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] != static_cast<int>(i)) {
            return false;
        }
    }
    return true;
}

// Flattens the table row by row, giving the y * N + x layout that low_frequency_ratio reads.
std::vector<int> blue_noise_ranks() {
    std::vector<int> ranks;
    for (const auto& row : BLUE_NOISE_64X64) {
        ranks.insert(ranks.end(), std::begin(row), std::end(row));
    }
    return ranks;
}

}  // namespace

TEST(BayerTable, MatchesQuotedRows) {
    const int first[8] = {0, 32, 8, 40, 2, 34, 10, 42};
    const int second[8] = {48, 16, 56, 24, 50, 18, 58, 26};
    const int last[8] = {63, 31, 55, 23, 61, 29, 53, 21};
    for (int c = 0; c < 8; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(BAYER_8X8[0][c], first[c]);
        EXPECT_EQ(BAYER_8X8[1][c], second[c]);
        EXPECT_EQ(BAYER_8X8[7][c], last[c]);
    }
}

TEST(BayerTable, IsTheRecursiveMatrixAndAPermutation) {
    auto expected = bayer_by_recursion(8);
    std::vector<int> values;
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            EXPECT_EQ(BAYER_8X8[r][c], expected[r][c]) << r << "," << c;
            values.push_back(BAYER_8X8[r][c]);
        }
    }
    EXPECT_TRUE(is_permutation_of_range(values));
}

TEST(BlueNoiseTable, HoldsEveryRankOnceAndTheQuotedRowStarts) {
    EXPECT_TRUE(is_permutation_of_range(blue_noise_ranks()));
    const int row0[8] = {764, 435, 1813, 3842, 2309, 2027, 3586, 2839};
    const int row1[8] = {3070, 2428, 1527, 887, 2611, 1333, 51, 1050};
    for (int c = 0; c < 8; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(BLUE_NOISE_64X64[0][c], row0[c]);
        EXPECT_EQ(BLUE_NOISE_64X64[1][c], row1[c]);
    }
}

// Thresholding blue noise leaves almost no power at low frequencies; random ranks leave as much
// as white noise. The shuffled tables show that the measure and the bound can tell them apart.
TEST(BlueNoiseTable, ThresholdsHaveLittleLowFrequencyPower) {
    const std::vector<int> blue = blue_noise_ranks();
    std::vector<std::vector<int>> shuffled;
    for (unsigned seed : {1u, 2u, 3u}) {
        std::vector<int> ranks(N * N);
        std::iota(ranks.begin(), ranks.end(), 0);
        std::mt19937 rng(seed);
        std::shuffle(ranks.begin(), ranks.end(), rng);
        shuffled.push_back(ranks);
    }
    for (double level : {0.1, 0.25, 0.5, 0.75, 0.9}) {
        SCOPED_TRACE(level);
        // The cast truncates: level 0.1 selects ranks 0 to 408, since 409.6 becomes 409.
        int count = static_cast<int>(level * N * N);
        EXPECT_LT(low_frequency_ratio(blue, count), 0.15);
        for (const auto& ranks : shuffled) {
            EXPECT_GT(low_frequency_ratio(ranks, count), 0.5);
        }
    }
}
