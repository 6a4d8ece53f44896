#include "core/allegrex_context.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace ambrel {
namespace {

// Binary float arithmetic keeps the first NaN operand, made quiet, whatever
// order the compiler gives the host's instruction; without a NaN operand the
// host's result stands (its own NaN for an invalid operation).
TEST(GuestArithmetic, ANanOperandGivesTheFirstNanQuiet) {
    using Binary = float (*)(float, float);
    const Binary operations[] = {guest_add, guest_sub, guest_mul, guest_div};
    struct Case {
        uint32_t a;
        uint32_t b;
        uint32_t expected;
    };
    const Case cases[] = {
        {0x7FC00001u, 0x7FC00002u, 0x7FC00001u},  // two quiet NaNs: the first
        {0x7FC00002u, 0x7FC00001u, 0x7FC00002u},
        {0xFFC00003u, 0x7FC00004u, 0xFFC00003u},  // its sign too
        {0x7F800005u, 0x7FC00006u, 0x7FC00005u},  // a signalling NaN first, made quiet
        {0x7FC00006u, 0x7F800005u, 0x7FC00006u},
        {0x3F800000u, 0x7F800007u, 0x7FC00007u},  // one NaN, either side
        {0x7F800007u, 0x3F800000u, 0x7FC00007u},
    };
    for (const Binary operation : operations) {
        for (const Case& c : cases) {
            const float a = std::bit_cast<float>(c.a);
            const float b = std::bit_cast<float>(c.b);
            EXPECT_EQ(std::bit_cast<uint32_t>(operation(a, b)), c.expected) << std::hex << c.a << " " << c.b;
        }
    }
    EXPECT_EQ(guest_add(1.0f, 2.0f), 3.0f);
    EXPECT_EQ(guest_sub(1.0f, 2.0f), -1.0f);
    EXPECT_EQ(guest_mul(3.0f, 2.0f), 6.0f);
    EXPECT_EQ(guest_div(1.0f, 4.0f), 0.25f);
    const float tiny = std::bit_cast<float>(0x00000001u);
    EXPECT_EQ(std::bit_cast<uint32_t>(guest_add(tiny, tiny)), 0x00000002u);  // subnormals stay
    EXPECT_EQ(std::bit_cast<uint32_t>(guest_mul(tiny, 0.5f)), 0x00000000u);
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(std::isnan(guest_sub(inf, inf)));
    EXPECT_TRUE(std::isnan(guest_mul(inf, 0.0f)));
    EXPECT_TRUE(std::isnan(guest_div(0.0f, 0.0f)));
}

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
