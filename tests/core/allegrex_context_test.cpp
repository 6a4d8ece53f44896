#include "core/allegrex_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ambrel {
namespace {

TEST(AllegrexContext, FloatToWordRoundingAndClamping) {
    AllegrexContext ctx{};
    struct Case {
        float x;
        uint32_t mode;
        uint32_t fcr31;
        int32_t expected;
    };
    const Case cases[] = {
        {2.5f, 0, 0, 3},       {-2.5f, 0, 0, -2},     {2.5f, 4, 0, 2},
        {3.5f, 4, 0, 4},       {-2.5f, 4, 0, -2},     {-3.5f, 4, 0, -4},
        {2.7f, 1, 0, 2},       {-2.7f, 1, 0, -2},     {2.1f, 2, 0, 3},
        {-2.1f, 3, 0, -3},     {2.7f, 4, 1, 2},       {2.1f, 4, 2, 3},
        {-2.1f, 4, 3, -3},     {3e9f, 0, 0, INT32_MAX}, {-3e9f, 1, 0, INT32_MIN},
        {-2147483648.0f, 4, 0, INT32_MIN},
        {std::numeric_limits<float>::infinity(), 1, 0, INT32_MAX},
        {-std::numeric_limits<float>::infinity(), 1, 0, INT32_MIN},
    };
    for (const Case& c : cases) {
        ctx.fcr31 = c.fcr31;
        EXPECT_EQ(static_cast<int32_t>(ctx.fpu_float_to_word(c.x, c.mode)), c.expected)
            << "x=" << c.x << " mode=" << c.mode << " fcr31=" << c.fcr31;
    }
    for (uint32_t mode = 0; mode <= 4; ++mode) {
        EXPECT_EQ(ctx.fpu_float_to_word(std::nanf(""), mode), 0x7FFFFFFFu);
    }
}

TEST(AllegrexContext, VfpuRegisterStorageIsColumnMajor) {
    // Row j of column c of matrix m lives at m*16 + c*4 + j.
    EXPECT_EQ(AllegrexContext::vfpu_index(0), 0u);
    EXPECT_EQ(AllegrexContext::vfpu_index(1), 4u);        // column 1
    EXPECT_EQ(AllegrexContext::vfpu_index(0x20), 1u);     // row 1
    EXPECT_EQ(AllegrexContext::vfpu_index(0x04), 16u);    // matrix 1
    EXPECT_EQ(AllegrexContext::vfpu_index(0x7F), 127u);
}

}  // namespace
}  // namespace ambrel
