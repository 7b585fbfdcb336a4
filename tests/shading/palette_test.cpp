#include <gtest/gtest.h>

#include "shading/palette.h"

using namespace Corvid;

TEST(SrgbConversion, EveryByteRoundTrips) {
    for (int i = 0; i < 256; ++i) {
        uint8_t b = static_cast<uint8_t>(i);
        Rgb8 back = linear_to_srgb8(srgb8_to_linear({b, b, b}));
        ASSERT_EQ(back.r, b) << i;
    }
}
