// The record helpers: normalize, the matrix product and the placement of a point.
#include "core/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "fixtures.h"

using namespace Corvid;
using kiln_test::bits;

TEST(Normalize, ScalesByTheReciprocalOfTheLength) {
    struct Case {
        Vector3 in;
        Vector3 out;
    };
    const Case cases[] = {
        {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
        // 3 * (1/5) rounds to 0.6f and 4 * (1/5) is exactly 0.8f.
        {{3.0f, 0.0f, 4.0f}, {0.6f, 0.0f, 0.8f}},
        {{0.0f, -2.0f, 0.0f}, {0.0f, -1.0f, 0.0f}},
        // 3 * (1/sqrt(11)) is 0x3f678f8b; dividing 3 by sqrt(11) would give 0x3f678f8a.
        {{1.0f, 1.0f, 3.0f}, {0.30151134729385376f, 0.30151134729385376f, 0.9045340418815613f}},
        // The squares underflow, the length is 0: no division by zero.
        {{1e-30f, 0.0f, -1e-30f}, {0.0f, 0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in.x << ", " << c.in.y << ", " << c.in.z);
        Vector3 r = normalize(c.in);
        EXPECT_EQ(bits(r.x), bits(c.out.x));
        EXPECT_EQ(bits(r.y), bits(c.out.y));
        EXPECT_EQ(bits(r.z), bits(c.out.z));
    }
    EXPECT_EQ(bits(normalize({1.0f, 1.0f, 3.0f}).z), 0x3f678f8bu);
}

TEST(Normalize, NanInputGivesNanComponents) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (Vector3 in : {Vector3{nan, 0.0f, 0.0f}, Vector3{1.0f, nan, 2.0f}, Vector3{0, 0, nan}}) {
        Vector3 r = normalize(in);
        EXPECT_TRUE(std::isnan(r.x));
        EXPECT_TRUE(std::isnan(r.y));
        EXPECT_TRUE(std::isnan(r.z));
    }
}

TEST(Transform, MatrixIsRowMajorAndTranslationIsAddedAfter) {
    Transform t{{{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 10.0f}}, {10.0f, -1.0f, 0.5f}};
    // (1 - 2 + 6, 4 - 5 + 12, 7 - 8 + 20)
    Vector3 q = t.matrix * Vector3{1.0f, -1.0f, 2.0f};
    EXPECT_EQ(q.x, 5.0f);
    EXPECT_EQ(q.y, 11.0f);
    EXPECT_EQ(q.z, 19.0f);
    Vector3 p = apply(t, {1.0f, -1.0f, 2.0f});
    EXPECT_EQ(p.x, 15.0f);
    EXPECT_EQ(p.y, 10.0f);
    EXPECT_EQ(p.z, 19.5f);
}
