/*
 * Runs the vector and matrix operations of AllegrexContext on known operands and compares
 * registers, condition bits and prefixes with expected values, then checks the half-float
 * conversions against values computed from first principles. A typical test takes a fresh context
 * filled with a sentinel, loads operands with set, writes prefix words straight into vfpu_ctrl,
 * runs one operation and reads the result back with get. Comparison is on bit patterns, so the
 * sign of a zero and an untouched lane both show. Prefixes are used up by the operation that
 * follows them, so they are written again before each run that needs them. The dot mode is shared
 * by all contexts, and the VfpuOps fixture saves and restores it.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "core/allegrex_context.h"
#include "core/vfpu.h"

namespace ambrel {
namespace {

uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }
float fl(uint32_t b) { return std::bit_cast<float>(b); }

const float kInf = std::numeric_limits<float>::infinity();
// The NaNs are built from bit patterns so that their sign and payload are fixed; several tests
// below depend on the sign.
const float kNan = fl(0x7FC00000u);
const float kNegNan = fl(0xFFC00000u);
// Fills each register before a test. A lane that still holds it afterwards was not written, so no
// test should use it as a real result.
constexpr uint32_t kSentinel = 0x12345678;

// Quad-sized operands in three different matrices.
constexpr uint32_t kVs = 0x00;
// Bits 2 to 4 of a register number choose the matrix, so 0x00, 0x04 and 0x08 lie in matrices 0, 1
// and 2 and a result never overwrites an operand. Adding 0x20 walks the same matrix in the other
// direction.
constexpr uint32_t kVt = 0x04;
constexpr uint32_t kVd = 0x08;

// S and T need an explicit neutral value because theirs is not zero, while D's is. Tests that want
// a non-neutral prefix must set it after this call.
AllegrexContext fresh_context() {
    AllegrexContext ctx{};
    ctx.vfpu_ctrl[kVfpuPrefixS] = kVfpuPrefixReset;
    ctx.vfpu_ctrl[kVfpuPrefixT] = kVfpuPrefixReset;
    for (float& r : ctx.vfpr) {
        r = fl(kSentinel);
    }
    return ctx;
}

// The length of v is the operand size: {1, 2} writes a pair and leaves the remaining lanes of the
// quad at the sentinel. Several tests rely on those lanes being outside the operand.
void set(AllegrexContext& ctx, uint32_t r, std::vector<float> v) {
    ctx.write_vfpu_vector(v.data(), r, static_cast<uint32_t>(v.size()));
}

// Returns lanes as bit patterns, so that NaNs compare equal to themselves and -0 differs from +0.
// The buffer holds four lanes, so n must not exceed 4.
std::vector<uint32_t> get(const AllegrexContext& ctx, uint32_t r, uint32_t n) {
    float out[4] = {};
    ctx.read_vfpu_vector(out, r, n);
    return std::vector<uint32_t>(reinterpret_cast<uint32_t*>(out), reinterpret_cast<uint32_t*>(out) + n);
}

// Turns expected floats into the form get returns, which makes each comparison exact with no
// tolerance.
std::vector<uint32_t> as_bits(std::vector<float> v) {
    std::vector<uint32_t> b;
    for (float x : v) {
        b.push_back(bits(x));
    }
    return b;
}

// The neutral D prefix is 0, with no clamp and no mask, unlike S and T, whose neutral value is
// kVfpuPrefixReset.
bool prefixes_reset(const AllegrexContext& ctx) {
    return ctx.vfpu_ctrl[kVfpuPrefixS] == kVfpuPrefixReset &&
           ctx.vfpu_ctrl[kVfpuPrefixT] == kVfpuPrefixReset && ctx.vfpu_ctrl[kVfpuPrefixD] == 0;
}

// vfpu_dot_mode() returns a reference to state outside any one context, so a test that switches it
// would affect the tests after it. Each test starts in mode 0, and TearDown puts back whatever was
// there before, even when a loop ended in mode 1.
class VfpuOps : public ::testing::Test {
protected:
    void SetUp() override {
        saved_mode_ = AllegrexContext::vfpu_dot_mode();
        AllegrexContext::vfpu_dot_mode() = 0;
    }
    void TearDown() override { AllegrexContext::vfpu_dot_mode() = saved_mode_; }

private:
    uint8_t saved_mode_ = 0;
};

// One operation with its registers already bound, so that a test only has to vary the size n.
struct Operation {
    const char* name;
    std::function<void(AllegrexContext&, uint32_t)> run;
};

// The table feeds both the prefix test and the invalid-size test. An entry added here must
// therefore accept sizes 1 to 4, consume the prefixes for each, and leave the whole context alone
// for sizes 0 and 5. vrot is left out because it does not check its size.
const std::vector<Operation>& all_operations() {
    static const std::vector<Operation> ops = {
        {"cross_quat", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_cross_quat(kVd, kVs, kVt, n); }},
        {"vfad", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_horizontal(kVd, kVs, n, false); }},
        {"vavg", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_horizontal(kVd, kVs, n, true); }},
        {"vmin", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_vminmax(kVd, kVs, kVt, n, false); }},
        {"vmax", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_vminmax(kVd, kVs, kVt, n, true); }},
        {"vocp", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_vocp(kVd, kVs, n); }},
        {"vmscl", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_vmscl(kVd, kVs, kVt, n); }},
        {"vmidt", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_matrix_init(kVd, n, 3); }},
        {"vmzero", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_matrix_init(kVd, n, 6); }},
        {"vmone", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_matrix_init(kVd, n, 7); }},
        {"vmmov", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_vmmov(kVd, kVs, n); }},
        {"vf2h", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_vf2h(kVd, kVs, n); }},
        {"vh2f", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_vh2f(kVd, kVs, n); }},
        {"vi2uc", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_vi2uc(kVd, kVs, n); }},
        {"vi2s", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_vi2s(kVd, kVs, n); }},
        {"vt5650", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_vt5650(kVd, kVs, n); }},
        {"vrndi", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_vrnd(kVd, n, 1); }},
        {"vrndf2", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_vrnd(kVd, n, 3); }},
        {"vuc2i", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_vx2i(kVd, kVs, n, 0); }},
        {"vs2i", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_vx2i(kVd, kVs, n, 3); }},
        {"vscl", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_vscl(kVd, kVs, kVt, n); }},
        {"vdot", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_vdot(kVd, kVs, kVt, n); }},
        {"vhdp", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_vhdp(kVd, kVs, kVt, n); }},
        {"vscmp", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_compare3(kVd, kVs, kVt, n, 5); }},
        {"vslt", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_compare3(kVd, kVs, kVt, n, 7); }},
        {"vcmp", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_vcmp(kVs, kVt, n, 2); }},
        {"vcmovt", [](AllegrexContext& c, uint32_t n) { c.execute_vfpu_vcmov(kVd, kVs, n, 6, false); }},
    };
    return ops;
}

// Covers sizes 1 to 4 of each table entry, including operations that take no s or t operand: they
// must reset all three prefixes too, or a stale prefix would act on a later instruction.
TEST_F(VfpuOps, EveryOperationConsumesThePrefixesOnce) {
    for (const Operation& op : all_operations()) {
        for (uint32_t n = 1; n <= 4; ++n) {
            AllegrexContext ctx = fresh_context();
            set(ctx, kVs, {1, 2, 3, 4});
            set(ctx, kVt, {5, 6, 7, 8});
            // An S or T prefix holds a two-bit source lane per lane in bits 0-7, abs flags in bits
            // 8-11, constant flags in bits 12-15 and negate flags in bits 16-19. 0xE4 is the
            // identity order 0, 1, 2, 3; 0x1B reverses it, and 0x1E4 adds abs on lane 0.
            ctx.vfpu_ctrl[kVfpuPrefixS] = 0x1B;
            ctx.vfpu_ctrl[kVfpuPrefixT] = 0x1E4;
            // D holds a two-bit clamp mode per lane in bits 0-7 and write masks in bits 8-11.
            // 0x201 clamps lane 0 to [0, 1] and masks lane 1.
            ctx.vfpu_ctrl[kVfpuPrefixD] = 0x201;
            op.run(ctx, n);
            EXPECT_TRUE(prefixes_reset(ctx)) << op.name << " n=" << n;
        }
    }
    // vrot checks no size, so an empty one still consumes them.
    AllegrexContext ctx = fresh_context();
    ctx.vfpu_ctrl[kVfpuPrefixD] = 0x201;
    ctx.execute_vfpu_vrot(kVd, kVs, 0, 1);
    EXPECT_TRUE(prefixes_reset(ctx));
}

// A rejected operation must not even consume the prefixes. The snapshot is taken after the
// prefixes and condition bits are set to non-neutral values, so a reset of any of them counts as a
// change.
TEST_F(VfpuOps, InvalidSizeOrKindChangesNothing) {
    std::vector<Operation> ops = all_operations();
    // The two extra entries ignore n and pass a valid size of 4, so only the unsupported kind can
    // make them refuse. They go into a local copy because the shared table is const.
    ops.push_back({"matrix_init kind 4",
                   [](AllegrexContext& c, uint32_t) { c.execute_vfpu_matrix_init(kVd, 4, 4); }});
    ops.push_back({"compare3 kind 4",
                   [](AllegrexContext& c, uint32_t) { c.execute_vfpu_compare3(kVd, kVs, kVt, 4, 4); }});
    for (const Operation& op : ops) {
        for (uint32_t n : {0u, 5u}) {
            AllegrexContext ctx = fresh_context();
            set(ctx, kVs, {1, 2, 3, 4});
            ctx.vfpu_ctrl[kVfpuPrefixS] = 0x1B;
            ctx.vfpu_ctrl[kVfpuPrefixT] = 0x1E4;
            ctx.vfpu_ctrl[kVfpuPrefixD] = 0x201;
            ctx.vfpu_ctrl[kVfpuCc] = 0x15;
            const AllegrexContext before = ctx;
            op.run(ctx, n);
            EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0) << op.name << " n=" << n;
        }
    }
}

TEST_F(VfpuOps, PrefixAppliesToTheNextOperationOnly) {
    AllegrexContext ctx = fresh_context();
    set(ctx, kVs, {1, 2});
    set(ctx, kVt, {3, 4});
    ctx.vfpu_ctrl[kVfpuPrefixS] = 0x300E4;  // negate both lanes of s
    ctx.execute_vfpu_vminmax(kVd, kVs, kVt, 2, false);
    EXPECT_EQ(get(ctx, kVd, 2), as_bits({-1, -2}));
    // S is not written again, so this run sees plain s: min(1, 3) and min(2, 4) give 1 and 2,
    // where the first run gave min(-1, 3) and min(-2, 4).
    ctx.execute_vfpu_vminmax(kVd, kVs, kVt, 2, false);
    EXPECT_EQ(get(ctx, kVd, 2), as_bits({1, 2}));
}

// The size picks the product: three lanes give the cross product, four the quaternion product with
// the scalar part in lane 3. For the last case the scalar is 4*8 - 1*5 - 2*6 - 3*7 = -6, and lane
// 0 is 4*5 + 8*1 + (2*7 - 3*6) = 24. Small integers keep every sum exact, so both dot modes must
// agree.
TEST_F(VfpuOps, CrossProductAndQuaternionProduct) {
    for (uint8_t mode : {0, 1}) {
        AllegrexContext::vfpu_dot_mode() = mode;
        struct Case {
            std::vector<float> s, t, expected;
        };
        const Case cases[] = {
            {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
            {{1, 2, 3}, {4, 5, 6}, {-3, 6, -3}},
            {{0, 0, 0, 1}, {5, 6, 7, 8}, {5, 6, 7, 8}},  // identity quaternion
            {{1, 2, 3, 4}, {5, 6, 7, 8}, {24, 48, 48, -6}},
        };
        for (const Case& c : cases) {
            AllegrexContext ctx = fresh_context();
            set(ctx, kVs, c.s);
            set(ctx, kVt, c.t);
            const uint32_t n = static_cast<uint32_t>(c.s.size());
            ctx.execute_vfpu_cross_quat(kVd, kVs, kVt, n);
            EXPECT_EQ(get(ctx, kVd, n), as_bits(c.expected)) << "mode " << int(mode) << " n=" << n;
        }
    }
}

// These operations treat prefixes unlike lane-wise ones: the leading lanes ignore them, and lane
// 0's D settings are moved to the last lane. Each block below isolates one such rule.
TEST_F(VfpuOps, CrossQuatPrefixesActOnTheLastLaneOnly) {
    {
        // Lane 0's saturation lands on lane 3; lane 0 is written unsaturated.
        AllegrexContext ctx = fresh_context();
        set(ctx, kVs, {0, 0, 0, 1});
        set(ctx, kVt, {5, -5, 0.5f, 7});
        // With s the identity quaternion the plain product is t itself, {5, -5, 0.5, 7}. Only the
        // 7 is clamped, to 1; the 5 and -5 show that lanes 0 and 1 were not.
        ctx.vfpu_ctrl[kVfpuPrefixD] = 1;
        ctx.execute_vfpu_cross_quat(kVd, kVs, kVt, 4);
        EXPECT_EQ(get(ctx, kVd, 4), as_bits({5, -5, 0.5f, 1}));
    }
    {
        // Lane 0's mask lands on lane 2 of a cross product.
        AllegrexContext ctx = fresh_context();
        set(ctx, kVs, {1, 2, 3});
        set(ctx, kVt, {4, 5, 6});
        ctx.vfpu_ctrl[kVfpuPrefixD] = 0x100;
        ctx.execute_vfpu_cross_quat(kVd, kVs, kVt, 3);
        EXPECT_EQ(get(ctx, kVd, 3), (std::vector<uint32_t>{bits(-3), bits(6), kSentinel}));
    }
    {
        // S negates the last lane's first factor only: d2 = (-s0) t1 - s1 t0.
        AllegrexContext ctx = fresh_context();
        set(ctx, kVs, {1, 2, 3});
        set(ctx, kVt, {4, 5, 6});
        // The negate flag of lane 0 gives (-1)*5 - 2*4 = -13 in the last lane, where the plain
        // product has 5 - 8 = -3. The other two lanes stay as without a prefix.
        ctx.vfpu_ctrl[kVfpuPrefixS] = 0x100E4;
        ctx.execute_vfpu_cross_quat(kVd, kVs, kVt, 3);
        EXPECT_EQ(get(ctx, kVd, 3), as_bits({-3, 6, -13}));
    }
    {
        // A size-1 product writes +0 straight through a masking D.
        AllegrexContext ctx = fresh_context();
        ctx.vfpu_ctrl[kVfpuPrefixD] = 0x100;
        ctx.execute_vfpu_cross_quat(kVd, kVs, kVt, 1);
        EXPECT_EQ(get(ctx, kVd, 1), as_bits({0}));
        EXPECT_TRUE(prefixes_reset(ctx));
    }
    {
        // Pair: (+0, s'2 * t'2) with t'2 = |t0| under T lane 2's abs bit.
        AllegrexContext ctx = fresh_context();
        set(ctx, kVs, {7, 9});
        set(ctx, kVt, {-3, 11});
        ctx.vfpu_ctrl[kVfpuPrefixS] = 0x40E4;  // lane 2: constant 2
        ctx.vfpu_ctrl[kVfpuPrefixT] = 0x4E4 | 0x40000;  // abs on lane 2; negation ignored
        // The value is 2 * |-3| = 6. A result of -6 would mean that the negate flag was applied,
        // and 22 that t1 was read in place of t0.
        ctx.execute_vfpu_cross_quat(kVd, kVs, kVt, 2);
        EXPECT_EQ(get(ctx, kVd, 2), as_bits({0, 6}));
    }
}

// Works as a dot product of s with constants that the T prefix can alter, which is why a T prefix
// matters to an operation with a single source. An average of a single gives 0, not the element
// itself.
TEST_F(VfpuOps, HorizontalSumAndAverage) {
    struct Case {
        const char* what;
        bool average;
        std::vector<float> s;
        uint32_t s_prefix;
        uint32_t t_prefix;
        float expected;
    };
    // 0xC0E4 makes lanes 2 and 3 of S constants, 2 and 1/2, so the pair {1, 2} sums to 5.5: the
    // sum runs over four lanes whatever the size. Abs on a T constant of 1 turns it into 1/3, so 3
    // becomes 1. Negating T's lane 1 gives 1 - 2 = -1.
    const Case cases[] = {
        {"vfad triple", false, {1, 2, 3}, 0xE4, 0xE4, 6},
        {"vavg pair", true, {2, 4}, 0xE4, 0xE4, 3},
        {"vavg single", true, {5}, 0xE4, 0xE4, 0},
        {"vavg quad", true, {1, 2, 3, 6}, 0xE4, 0xE4, 3},
        {"vfad over four lanes", false, {1, 2}, 0xC0E4, 0xE4, 5.5f},
        {"vfad with T abs: a third", false, {3}, 0xE4, 0x1E4, 1},
        {"vfad with T negation", false, {1, 2}, 0xE4, 0x200E4, -1},
    };
    for (uint8_t mode : {0, 1}) {
        AllegrexContext::vfpu_dot_mode() = mode;
        for (const Case& c : cases) {
            AllegrexContext ctx = fresh_context();
            set(ctx, kVs, c.s);
            ctx.vfpu_ctrl[kVfpuPrefixS] = c.s_prefix;
            ctx.vfpu_ctrl[kVfpuPrefixT] = c.t_prefix;
            ctx.execute_vfpu_horizontal(kVd, kVs, static_cast<uint32_t>(c.s.size()), c.average);
            EXPECT_EQ(get(ctx, kVd, 1), as_bits({c.expected})) << c.what << " mode " << int(mode);
            // With 0x20 the pair runs the other way through kVd's matrix, so its lane 1 is a
            // neighbour that a one-lane result must leave at the sentinel.
            EXPECT_EQ(get(ctx, kVd + 0x20, 2)[1], kSentinel) << c.what << ": one lane written";
        }
    }
}

// The order is negative NaN, -inf, finite values, +inf, positive NaN, so a NaN can be the minimum
// or the maximum depending on its sign. Zeros of either sign count as equal, and then s is
// returned for both operations: min and max of (+0, -0) are both +0, and of (-0, +0) both -0.
TEST_F(VfpuOps, MinMaxOrdersSpecialValuesByBits) {
    const float pos_zero = 0.0f;
    const float neg_zero = -0.0f;
    struct Case {
        float s, t, min, max;
    };
    const Case cases[] = {
        {1, 2, 1, 2},
        {pos_zero, neg_zero, pos_zero, pos_zero},
        {neg_zero, pos_zero, neg_zero, neg_zero},
        {1, kNan, 1, kNan},
        {-kInf, kNegNan, kNegNan, -kInf},
        {kInf, 5, 5, kInf},
        {-kInf, 5, -kInf, 5},
        {kNan, kInf, kInf, kNan},
        {kNegNan, 1, kNegNan, 1},
    };
    for (const Case& c : cases) {
        for (bool maximum : {false, true}) {
            AllegrexContext ctx = fresh_context();
            set(ctx, kVs, {c.s});
            set(ctx, kVt, {c.t});
            ctx.execute_vfpu_vminmax(kVd, kVs, kVt, 1, maximum);
            EXPECT_EQ(get(ctx, kVd, 1)[0], bits(maximum ? c.max : c.min))
                << c.s << " " << c.t << " max=" << maximum;
        }
    }
    // An absent lane gives +0 whatever the comparison would give.
    AllegrexContext ctx = fresh_context();
    set(ctx, kVs, {1, 2});
    set(ctx, kVt, {-5, -7});
    ctx.vfpu_ctrl[kVfpuPrefixS] = 0xEC;  // lane 1 reads lane 3 of a pair
    // An absent lane is not simply read as zero: that would make lane 1 min(0, -7) = -7. The
    // result itself is forced to +0.
    ctx.execute_vfpu_vminmax(kVd, kVs, kVt, 2, false);
    EXPECT_EQ(get(ctx, kVd, 2), as_bits({-5, 0}));
    // A constant lane is never absent, whatever its swizzle.
    ctx.vfpu_ctrl[kVfpuPrefixS] = 0x20E4 | 0x8;  // lane 1: the constant of swizzle 3, 1/2
    // Lane 1 compares the constant 1/2 with -7 and gives -7, so the swizzle 3 that was out of
    // range for a pair above does no harm once the constant flag is set.
    ctx.execute_vfpu_vminmax(kVd, kVs, kVt, 2, false);
    EXPECT_EQ(get(ctx, kVd, 2), as_bits({-5, -7}));
}

// Computes T's constant minus s. The T prefix acts on the constant, which is 1 by default: abs
// makes it 1/3, so s = 1 gives 1/3 - 1, and negation makes it -1, so s = 1 gives -2. A NaN result
// comes out positive whatever the sign of the source.
TEST_F(VfpuOps, OnesComplement) {
    struct Case {
        float s;
        uint32_t t_prefix;
        uint32_t expected;
    };
    const Case cases[] = {
        {0.25f, 0xE4, bits(0.75f)},
        {kNegNan, 0xE4, 0x7FC00000u},
        {kNan, 0xE4, 0x7FC00000u},  // negated to a negative NaN, then its sign cleared
        {2, 0xE4, bits(-1.0f)},
        {1, 0x1E4, bits(1.0f / 3.0f - 1.0f)},
        {1, 0x100E4, bits(-2.0f)},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx = fresh_context();
        set(ctx, kVs, {c.s});
        ctx.vfpu_ctrl[kVfpuPrefixT] = c.t_prefix;
        ctx.execute_vfpu_vocp(kVd, kVs, 1);
        EXPECT_EQ(get(ctx, kVd, 1)[0], c.expected) << c.s << " T=" << c.t_prefix;
    }
}

// read_vfpu_matrix places vector k at out[4 * k] whatever the size, so a 2x2 matrix occupies
// elements 0, 1, 4 and 5. The loops pack those into n * n consecutive words, the layout of the
// expected tables.
std::vector<uint32_t> matrix_bits(const AllegrexContext& ctx, uint32_t r, uint32_t n) {
    float out[16] = {};
    ctx.read_vfpu_matrix(out, r, n);
    std::vector<uint32_t> b;
    for (uint32_t k = 0; k < n; ++k) {
        for (uint32_t j = 0; j < n; ++j) {
            b.push_back(bits(out[4 * k + j]));
        }
    }
    return b;
}

// Kinds 3, 6 and 7 give the identity, zero and all-one matrices. Only the last vector is subject
// to the S prefix and to D's mask, and D's clamp has no effect at all.
TEST_F(VfpuOps, MatrixInitPrefixesTouchTheLastVector) {
    const float third = 1.0f / 3.0f;
    struct Case {
        const char* what;
        uint32_t n;
        uint32_t kind;
        uint32_t s_prefix;
        uint32_t d_prefix;
        std::vector<float> expected;  // vectors one after the other; NaN marks an untouched element
    };
    const float keep = kNan;
    // The last identity vector is made of constants, so abs flags change their values: with 0x9E4,
    // lane 0 goes from 0 to 3 and lane 3 from 1 to 1/3. In the case without saturation lane 0 also
    // becomes 3, and stays 3 although D asks for a clamp to [0, 1]. Mask 0x200 at size 3 keeps
    // lane 1 of vector 2, element 2*3 + 1 = 7.
    const Case cases[] = {
        {"identity", 4, 3, 0xE4, 0, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        {"identity, abs bits 0 and 3", 4, 3, 0x9E4, 0, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 0, 0, third}},
        {"zero, masked element", 3, 6, 0xE4, 0x200, {0, 0, 0, 0, 0, 0, 0, keep, 0}},
        {"one, negated element", 2, 7, 0x100E4, 0, {1, 1, -1, 1}},
        {"no saturation", 2, 3, 0x1E4, 0x5, {1, 0, 3, 1}},
        {"single", 1, 3, 0xE4, 0, {1}},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx = fresh_context();
        ctx.vfpu_ctrl[kVfpuPrefixS] = c.s_prefix;
        ctx.vfpu_ctrl[kVfpuPrefixD] = c.d_prefix;
        ctx.execute_vfpu_matrix_init(kVd, c.n, c.kind);
        const std::vector<uint32_t> got = matrix_bits(ctx, kVd, c.n);
        for (size_t i = 0; i < got.size(); ++i) {
            // NaN serves as the marker here, so a row of this table cannot ask for a real NaN as a
            // result.
            const uint32_t expected = std::isnan(c.expected[i]) ? kSentinel : bits(c.expected[i]);
            EXPECT_EQ(got[i], expected) << c.what << " element " << i;
        }
        EXPECT_TRUE(prefixes_reset(ctx));
    }
}

// Both operations work vector by vector and let the prefixes act on the last vector alone. The
// source is -1 to -16 in order, so each result element shows which source element it came from.
TEST_F(VfpuOps, MatrixScaleAndMove) {
    AllegrexContext ctx = fresh_context();
    float m[16];
    for (uint32_t i = 0; i < 16; ++i) {
        m[i] = -static_cast<float>(i + 1);
    }
    ctx.write_vfpu_matrix(m, kVs, 4);
    // vt = 0x64: matrix 1, column 0, row 3; its row selects the T swizzle.
    ctx.vfpr[AllegrexContext::vfpu_index(0x64)] = 2.0f;
    ctx.vfpu_ctrl[kVfpuPrefixD] = 0x100 | (1u << 2);  // mask element 0, clamp element 1 to [0, 1]
    // The last vector would be -26, -28, -30, -32. Element 12 is masked and keeps the sentinel,
    // element 13 clamps from -28 to +0, and the rest pass through. The first three vectors are
    // plainly doubled.
    ctx.execute_vfpu_vmscl(kVd, kVs, 0x64, 4);
    std::vector<uint32_t> got = matrix_bits(ctx, kVd, 4);
    for (uint32_t i = 0; i < 12; ++i) {
        EXPECT_EQ(got[i], bits(m[i] * 2)) << "element " << i << " of the leading vectors";
    }
    EXPECT_EQ(got[12], kSentinel);
    EXPECT_EQ(got[13], bits(0.0f));
    EXPECT_EQ(got[14], bits(-30.0f));
    EXPECT_EQ(got[15], bits(-32.0f));

    // A constant T lane takes its swizzle from vt's row (3 here): with the
    // abs bit that is 1/6, whatever t is.
    ctx.vfpu_ctrl[kVfpuPrefixT] = 0x11E4;
    ctx.execute_vfpu_vmscl(kVd, kVs, 0x64, 2);
    // The 2x2 source is -1, -2 and -5, -6. T's flags belong to lane 0, so only -5 is scaled by the
    // constant; -6 still meets the 2 held in the scale register and gives -12.
    got = matrix_bits(ctx, kVd, 2);
    EXPECT_EQ(got, as_bits({-2, -4, -5.0f * fl(0x3E2AAAABu), -12}));

    // vmmov of a transposed matrix, S reversing the last vector.
    AllegrexContext mov = fresh_context();
    mov.write_vfpu_matrix(m, kVs, 4);
    mov.vfpu_ctrl[kVfpuPrefixS] = 0x1B;
    mov.execute_vfpu_vmmov(kVd, kVs | 0x20, 4);
    got = matrix_bits(mov, kVd, 4);
    // The transposed read takes every fourth source element. The last vector would be -4, -8, -12,
    // -16, and the reversing S turns it round while the first three keep their order.
    EXPECT_EQ(got, as_bits({-1, -5, -9, -13, -2, -6, -10, -14, -3, -7, -11, -15, -16, -12, -8, -4}));
}

// Every lane of every register by the lane numbering itself, against
// straightforward sums from +0 in the order of k: the quad forms reach the
// registers a block at a time.
bool same_value(float got, float expected) {
    return bits(got) == bits(expected) || (std::isnan(got) && std::isnan(expected));
}

// One draw in sixteen gives a signed zero and one a signed infinity, so products such as 0 * inf
// occur. The rest are k / 7 with k from -1000 to 1000, scaled by 2^-20 to 2^20; the spread of
// exponents makes the order of the additions visible in the rounding.
float random_element(std::mt19937& rng) {
    const uint32_t kind = rng() % 16;
    if (kind == 0) {
        return fl((rng() & 1) << 31);
    }
    if (kind == 1) {
        return fl(((rng() & 1) << 31) | 0x7F800000u);
    }
    return std::ldexp(static_cast<float>(static_cast<int32_t>(rng() % 2001) - 1000) / 7.0f, static_cast<int>(rng() % 41) - 20);
}

// Goes through all 128 * 128 pairs of source registers with a random destination, so transposed
// forms and destinations that overlap a source are met as well. Expected values are computed from
// the registers drawn, so nothing depends on a particular random sequence. ASSERT stops at the
// first mismatch.
TEST_F(VfpuOps, QuadMatrixProductAndTransformOverEveryRegister) {
    std::mt19937 rng(2024);
    // Finds lane j of vector k through the index function instead of read_vfpu_matrix, so the
    // reference sums do not share the block-wise access they are checking.
    const auto element = [](const AllegrexContext& c, uint32_t r, uint32_t k, uint32_t j) {
        return c.vfpr[vfpu_matrix_index(r, 4, k, j)];
    };
    for (uint32_t vs = 0; vs < 128; ++vs) {
        for (uint32_t vt = 0; vt < 128; ++vt) {
            const uint32_t vd = rng() % 128;
            AllegrexContext ctx = fresh_context();
            for (float& x : ctx.vfpr) {
                x = random_element(rng);
            }
            // The reference is computed from this copy because vd may lie in the same matrix as vs
            // or vt; the operation must act as if it had read all its operands before writing.
            const AllegrexContext before = ctx;
            float expected[16];
            for (uint32_t j = 0; j < 4; ++j) {
                for (uint32_t i = 0; i < 4; ++i) {
                    float sum = 0.0f;
                    for (uint32_t k = 0; k < 4; ++k) {
                        // Lane i of result vector j is vector i of vs times vector j of vt, summed
                        // over the lanes k. Starting from +0 means that products that are all -0
                        // still add up to +0.
                        sum += element(before, vs, i, k) * element(before, vt, j, k);
                    }
                    expected[4 * j + i] = sum;
                }
            }
            ctx.execute_vfpu_vmmul(vd, vs, vt, 4);
            for (uint32_t e = 0; e < 128; ++e) {
                // A quad matrix fills one whole block of 16 registers, and bits 2 to 4 of vd name
                // the block. Everything outside it must be unchanged.
                const bool in_result = e / 16 == ((vd >> 2) & 7);
                if (!in_result) {
                    ASSERT_EQ(bits(ctx.vfpr[e]), bits(before.vfpr[e])) << "vmmul " << vs << " " << vt << " " << vd;
                }
            }
            for (uint32_t j = 0; j < 4; ++j) {
                for (uint32_t i = 0; i < 4; ++i) {
                    ASSERT_TRUE(same_value(element(ctx, vd, j, i), expected[4 * j + i]))
                        << "vmmul vd " << vd << " vs " << vs << " vt " << vt << " element " << j << "," << i;
                }
            }

            for (const uint32_t n : {4u, 3u}) {
                AllegrexContext tfm = before;
                float vec[4];
                for (uint32_t k = 0; k < 4; ++k) {
                    // With n = 3 the fourth factor is 1, whatever the register holds, so the last
                    // lane of each matrix vector is added as an offset. The result still has four
                    // lanes.
                    vec[k] = k < n ? before.vfpr[vfpu_vector_index(vt, 4, k)] : 1.0f;
                }
                float out[4];
                for (uint32_t i = 0; i < 4; ++i) {
                    float sum = 0.0f;
                    for (uint32_t k = 0; k < 4; ++k) {
                        sum += element(before, vs, i, k) * vec[k];
                    }
                    out[i] = sum;
                }
                tfm.execute_vfpu_vtfm(vd, vs, vt, n, 4);
                for (uint32_t i = 0; i < 4; ++i) {
                    ASSERT_TRUE(same_value(tfm.vfpr[vfpu_vector_index(vd, 4, i)], out[i]))
                        << "vtfm n " << n << " vd " << vd << " vs " << vs << " vt " << vt << " lane " << i;
                    // Puts back each lane that has been checked, so that the comparison after the
                    // loop can cover the whole register file and any difference left is a write
                    // outside vd.
                    tfm.vfpr[vfpu_vector_index(vd, 4, i)] = before.vfpr[vfpu_vector_index(vd, 4, i)];
                }
                ASSERT_EQ(std::memcmp(tfm.vfpr, before.vfpr, sizeof tfm.vfpr), 0) << "vtfm wrote beyond vd";
                ASSERT_TRUE(prefixes_reset(tfm));
            }
        }
    }
}

// Two halves share a word, the earlier lane in the low half: 1.0 is 0x3C00 and -2.0 is 0xC000,
// giving 0xC0003C00. 65504 is the largest finite half, 0x7BFF, and 65520 rounds up to infinity,
// 0x7C00. Packing a pair writes one lane; unpacking a single writes two.
TEST_F(VfpuOps, HalfFloatPacking) {
    AllegrexContext ctx = fresh_context();
    set(ctx, kVs, {1.0f, -2.0f, 65504.0f, 65520.0f});
    ctx.execute_vfpu_vf2h(kVd, kVs, 4);
    EXPECT_EQ(get(ctx, kVd, 2), (std::vector<uint32_t>{0xC0003C00u, 0x7C007BFFu}));

    ctx = fresh_context();
    set(ctx, kVs, {std::ldexp(1.0f, -25), fl(0x7FC00001u)});
    ctx.execute_vfpu_vf2h(kVd, kVs, 2);
    // 2^-25 is half the smallest subnormal and rounds away from zero to 0x0001. The NaN keeps its
    // low payload bit and becomes 0x7E01.
    EXPECT_EQ(get(ctx, kVd, 2), (std::vector<uint32_t>{0x7E010001u, kSentinel}));

    ctx = fresh_context();
    set(ctx, kVs, {fl(0xC0007E01u), fl(0x00013C00u)});
    ctx.execute_vfpu_vh2f(kVd, kVs, 2);
    // The low half is unpacked first. The NaN 0x7E01 becomes 0x7F800201, since this instruction
    // keeps the payload in the low bits and does not shift it up.
    EXPECT_EQ(get(ctx, kVd, 4), (std::vector<uint32_t>{0x7F800201u, bits(-2.0f), bits(1.0f),
                                                       bits(std::ldexp(1.0f, -24))}));
    ctx = fresh_context();
    set(ctx, kVs, {fl(0x3C00BC00u)});
    ctx.execute_vfpu_vh2f(kVd, kVs, 1);
    EXPECT_EQ(get(ctx, kVd, 4), (std::vector<uint32_t>{bits(-1.0f), bits(1.0f), kSentinel, kSentinel}));
}

TEST_F(VfpuOps, IntegerPacking) {
    AllegrexContext ctx = fresh_context();
    set(ctx, kVs, {fl(0x7FFFFFFFu), fl(0xFFFFFFFFu), fl(0x00800000u), fl(0x01000000u)});
    ctx.execute_vfpu_vi2uc(kVd, kVs, 4);
    // Each lane is clamped at zero from below and then gives bits 23-30: 0x7FFFFFFF becomes FF,
    // the negative lane 00, 0x00800000 becomes 01 and 0x01000000 becomes 02. Lane 0 lands in the
    // lowest byte.
    EXPECT_EQ(get(ctx, kVd, 2), (std::vector<uint32_t>{0x020100FFu, kSentinel}));

    ctx = fresh_context();
    set(ctx, kVs, {fl(0x12345678u), fl(0xABCD9999u), fl(0x00070000u)});
    ctx.execute_vfpu_vi2s(kVd, kVs, 3);
    // Keeps the upper 16 bits of each lane, the earlier lane in the low half. For a triple the
    // fourth lane counts as 0, so the second word is just 7.
    EXPECT_EQ(get(ctx, kVd, 2), (std::vector<uint32_t>{0xABCD1234u, 0x00000007u}));

    ctx = fresh_context();
    set(ctx, kVs, {fl(0xFFFFFFFFu), fl(0x000000F8u), fl(0x0000FC00u)});
    ctx.execute_vfpu_vt5650(kVd, kVs, 3);
    // Each lane shrinks to 16 bits by dropping the low bits of its colour bytes: 0xF8 keeps five
    // bits and becomes 0x1F, and 0xFC00 keeps six and becomes 0x3F << 5 = 0x7E0. The absent fourth
    // lane again counts as 0.
    EXPECT_EQ(get(ctx, kVd, 2), (std::vector<uint32_t>{0x001FFFFFu, 0x000007E0u}));

    struct Case {
        uint32_t kind;
        uint32_t n;
        std::vector<uint32_t> in;
        std::vector<uint32_t> expected;
    };
    // Kind 0 repeats a byte four times and shifts right by one, so 0x80 gives 0x80808080 >> 1 =
    // 0x40404040 and 0xFF gives 0x7FFFFFFF. Kind 1 moves the byte to the top. Kinds 2 and 3 shift
    // a half left by 15 and by 16: 0xFFFF gives 0x7FFF8000 or 0xFFFF0000. The byte kinds fill four
    // lanes from one word, so the second word, 5, has no effect; the half kinds need two words for
    // four lanes.
    const Case cases[] = {
        {0, 1, {0x80FF0001u}, {0x00808080u, 0, 0x7FFFFFFFu, 0x40404040u}},
        {1, 2, {0x80FF0001u, 5}, {0x01000000u, 0, 0xFF000000u, 0x80000000u}},
        {2, 1, {0x8000FFFFu}, {0x7FFF8000u, 0x40000000u, kSentinel, kSentinel}},
        {3, 1, {0x8000FFFFu}, {0xFFFF0000u, 0x80000000u, kSentinel, kSentinel}},
        {3, 2, {0x00010002u, 0x00030004u}, {0x00020000u, 0x00010000u, 0x00040000u, 0x00030000u}},
    };
    for (const Case& c : cases) {
        ctx = fresh_context();
        std::vector<float> in;
        for (uint32_t w : c.in) {
            in.push_back(fl(w));
        }
        set(ctx, kVs, in);
        ctx.execute_vfpu_vx2i(kVd, kVs, c.n, c.kind);
        EXPECT_EQ(get(ctx, kVd, 4), c.expected) << "kind " << c.kind << " n=" << c.n;
    }
}

TEST_F(VfpuOps, RandomGeneratorStartsFromFixedWordsAndSteps) {
    AllegrexContext one = fresh_context();
    one.execute_vfpu_vrnd(kVd, 4, 1);
    EXPECT_EQ(get(one, kVd, 4),
              (std::vector<uint32_t>{0x45544086u, 0xF883630Fu, 0x27373DBDu, 0x02E87253u}));
    // The state is the last four outputs, newest first: word 0 equals lane 3 of the result and
    // word 3 equals lane 0.
    EXPECT_EQ(one.vfpu_ctrl[kVfpuRng0], 0x02E87253u);
    EXPECT_EQ(one.vfpu_ctrl[kVfpuRng0 + 3], 0x45544086u);

    AllegrexContext two = fresh_context();
    two.execute_vfpu_vrnd(kVd, 2, 1);
    const std::vector<uint32_t> first = get(two, kVd, 2);
    two.execute_vfpu_vrnd(kVd, 2, 1);
    const std::vector<uint32_t> second = get(two, kVd, 2);
    // Lanes are drawn in order, one step each, so two pairs continue the sequence exactly as one
    // quad does and must leave the same four state words behind.
    EXPECT_EQ((std::vector<uint32_t>{first[0], first[1], second[0], second[1]}), get(one, kVd, 4));
    EXPECT_EQ(std::memcmp(&one.vfpu_ctrl[kVfpuRng0], &two.vfpu_ctrl[kVfpuRng0], 16), 0);

    for (uint32_t kind : {2u, 3u}) {
        AllegrexContext ctx = fresh_context();
        for (int i = 0; i < 100; ++i) {
            ctx.execute_vfpu_vrnd(kVd, 4, kind);
            for (uint32_t b : get(ctx, kVd, 4)) {
                const float x = fl(b);
                // Kind 2 gives floats in [1, 2) and kind 3 in [2, 4); the upper bound is excluded
                // in both.
                EXPECT_GE(x, kind == 2 ? 1.0f : 2.0f);
                EXPECT_LT(x, kind == 2 ? 2.0f : 4.0f);
            }
        }
    }
}

// The angle is in quarter turns, so the source is multiplied by pi/2. In imm5, bits 0-1 name the
// cosine lane, bits 2-3 the sine lane, and bit 4 negates the sine. 0x15 names lane 1 for both: the
// cosine takes it, and the negated sine fills all the other lanes.
TEST_F(VfpuOps, RotationSineCosineAndOverlap) {
    struct Case {
        const char* what;
        uint32_t vd;
        uint32_t n;
        uint32_t imm5;
        float source;
        uint32_t s_prefix;
        uint32_t d_prefix;
        std::function<std::vector<uint32_t>(float)> expected;
    };
    const float h = 1.5707964f;
    // When vd starts at the source register, the sine written there is what the cosine then reads.
    // A source of 1 cannot show this, because sin(pi/2) is 1 again; with 0.5 the cosine is taken
    // of 0.707 quarter turns, about 0.44 in place of 0.71. In the case with a D prefix both lanes
    // are masked, yet only the sine lane keeps the sentinel.
    const Case cases[] = {
        {"sine lane 0, cosine lane 1", kVd, 2, 1, 1.0f, 0xE4, 0,
         [h](float a) { return as_bits({std::sin(a * h), std::cos(a * h)}); }},
        {"source in vd's lane 0", kVs, 2, 1, 1.0f, 0xE4, 0,
         [h](float a) { return as_bits({std::sin(a * h), std::cos(std::sin(a * h) * h)}); }},
        {"source in vd's lane 0, half", kVs, 2, 1, 0.5f, 0xE4, 0,
         [h](float a) { return as_bits({std::sin(a * h), std::cos(std::sin(a * h) * h)}); }},
        {"negated sine everywhere, cosine lane 1", kVd, 4, 0x15, 0.25f, 0xE4, 0,
         [h](float a) {
             const float s = -std::sin(a * h);
             return as_bits({s, std::cos(a * h), s, s});
         }},
        {"S acts on the sine only", kVd, 2, 4, 0.5f, 0x100E4, 0,
         [h](float a) { return as_bits({std::cos(a * h), std::sin(-a * h)}); }},
        {"D of the cosine lane is ignored", kVd, 2, 1, 0.5f, 0xE4, 0x30C | 0x300,
         [](float) { return std::vector<uint32_t>{kSentinel, bits(std::cos(0.5f * 1.5707964f))}; }},
        {"cosine lane beyond the size", kVd, 1, 3, 1.0f, 0xE4, 0,
         [h](float a) { return as_bits({std::sin(a * h)}); }},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx = fresh_context();
        ctx.vfpr[AllegrexContext::vfpu_index(kVs)] = c.source;
        ctx.vfpu_ctrl[kVfpuPrefixS] = c.s_prefix;
        ctx.vfpu_ctrl[kVfpuPrefixD] = c.d_prefix;
        ctx.execute_vfpu_vrot(c.vd, kVs, c.n, c.imm5);
        std::vector<uint32_t> expected = c.expected(c.source);
        // At size 1 the cosine lane, 3, lies outside the result, so nothing but the sine may be
        // written.
        if (c.vd == kVd && c.n == 1) {
            EXPECT_EQ(get(ctx, kVd + 0x20, 2)[1], kSentinel) << c.what;
        }
        EXPECT_EQ(get(ctx, c.vd, c.n), expected) << c.what;
        EXPECT_TRUE(prefixes_reset(ctx)) << c.what;
    }
}

TEST_F(VfpuOps, ScaleByTPrefixedSingle) {
    AllegrexContext ctx = fresh_context();
    set(ctx, kVs, {1, 2, 3, 4});
    ctx.vfpr[AllegrexContext::vfpu_index(kVt)] = -2.0f;
    // Lane 0 abs, lane 1 constant with abs (3), lane 2 constant (0), lane 3 negated.
    ctx.vfpu_ctrl[kVfpuPrefixT] = 0xE4 | 0x100 | 0x2200 | 0x4000 | 0x80000;
    // All four lanes scale by the same single, with T's flags taken lane by lane. A constant lane
    // takes its index from vt's row, which is 0 here, and not from the swizzle bits: lane 1 is
    // therefore 2 * 3 = 6, where swizzle 1 with abs would have meant 2 * 1/3. Lane 3 is 4 * -(-2)
    // = 8.
    ctx.execute_vfpu_vscl(kVd, kVs, kVt, 4);
    EXPECT_EQ(get(ctx, kVd, 4), as_bits({2, 6, 0, 8}));
}

// vhdp replaces the last lane of s by the constant 1: {1, 2, 9} with {4, 5, 6} gives 4 + 10 + 6 =
// 20 and the 9 is never used. Abs on that lane makes the constant 1/3, giving 4 + 10 + 1 = 15.
TEST_F(VfpuOps, DotAndHomogeneousDot) {
    struct Case {
        const char* what;
        bool homogeneous;
        uint32_t n;
        std::vector<float> s, t;
        uint32_t s_prefix, t_prefix, d_prefix;
        uint32_t expected;
    };
    // A dot product always adds four lanes, and lanes outside the operand add nothing unless they
    // are constants. In the second case lane 3 is the constant 2 in S and 1 in T, so the sum is 5
    // + 12 + 2 = 19. The saturating case clamps -5 + 2 = -3 to 0.
    const Case cases[] = {
        {"vdot.q", false, 4, {1, 2, 3, 4}, {5, 6, 7, 8}, 0xE4, 0xE4, 0, bits(70.0f)},
        {"vdot.p with constants beyond the pair", false, 2, {1, 2}, {5, 6}, 0x80A4, 0x8064, 0, bits(19.0f)},
        {"vdot under a saturating D", false, 2, {1, 2}, {-5, 1}, 0xE4, 0xE4, 1, bits(0.0f)},
        {"vhdp.t", true, 3, {1, 2, 9}, {4, 5, 6}, 0xE4, 0xE4, 0, bits(20.0f)},
        {"vhdp.t with abs: a third", true, 3, {1, 2, 9}, {4, 5, 3}, 0x4E4, 0xE4, 0, bits(15.0f)},
        {"vhdp clears a NaN's sign", true, 2, {kNegNan, 1}, {1, 1}, 0xE4, 0xE4, 0, 0x7FC00000u},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx = fresh_context();
        set(ctx, kVs, c.s);
        set(ctx, kVt, c.t);
        ctx.vfpu_ctrl[kVfpuPrefixS] = c.s_prefix;
        ctx.vfpu_ctrl[kVfpuPrefixT] = c.t_prefix;
        ctx.vfpu_ctrl[kVfpuPrefixD] = c.d_prefix;
        if (c.homogeneous) {
            ctx.execute_vfpu_vhdp(kVd, kVs, kVt, c.n);
        } else {
            ctx.execute_vfpu_vdot(kVd, kVs, kVt, c.n);
        }
        const uint32_t got = get(ctx, kVd, 1)[0];
        // For a NaN only the clear sign bit is checked; the payload is left open.
        if (std::isnan(fl(c.expected))) {
            EXPECT_TRUE(std::isnan(fl(got)) && (got >> 31) == 0) << c.what;
        } else {
            EXPECT_EQ(got, c.expected) << c.what;
        }
        EXPECT_EQ(get(ctx, kVd + 0x20, 2)[1], kSentinel) << c.what;
    }
}

// Kind 5 gives -1, 0 or 1, kind 6 tests s >= t and kind 7 tests s < t. With a NaN on either side
// kinds 6 and 7 both give 0, so one is not the opposite of the other. Kind 5 still orders NaNs by
// sign: a positive NaN is above 1, a negative one below it, and a NaN equals itself.
TEST_F(VfpuOps, ThreeWayCompare) {
    struct Case {
        float s, t;
        float scmp, sge, slt;
    };
    const Case cases[] = {
        {1, 2, -1, 0, 1},     {2, 2, 0, 1, 0},         {3, 2, 1, 1, 0},
        {kNan, 1, 1, 0, 0},   {kNegNan, 1, -1, 0, 0},  {kInf, kInf, 0, 1, 0},
        {-kInf, kInf, -1, 0, 1}, {-0.0f, 0.0f, 0, 1, 0}, {kNan, kNan, 0, 0, 0},
        {1, kNegNan, 1, 0, 0},
    };
    for (const Case& c : cases) {
        const float expected[3] = {c.scmp, c.sge, c.slt};
        for (uint32_t kind = 5; kind <= 7; ++kind) {
            AllegrexContext ctx = fresh_context();
            set(ctx, kVs, {c.s});
            set(ctx, kVt, {c.t});
            ctx.execute_vfpu_compare3(kVd, kVs, kVt, 1, kind);
            EXPECT_EQ(get(ctx, kVd, 1)[0], bits(expected[kind - 5]))
                << c.s << " " << c.t << " kind " << kind;
        }
    }
    // Absent lane: T's swizzle reads beyond a single.
    AllegrexContext ctx = fresh_context();
    set(ctx, kVs, {-4});
    set(ctx, kVt, {1});
    ctx.vfpu_ctrl[kVfpuPrefixT] = 0xE5;
    ctx.execute_vfpu_compare3(kVd, kVs, kVt, 1, 5);
    // Treating the absent t as zero would compare -4 with 0 and give -1; the absent lane forces
    // the result to +0.
    EXPECT_EQ(get(ctx, kVd, 1)[0], bits(0.0f));
}

// Each string holds the outcome of conditions 0 to 15 for one pair. Conditions 0 to 7 compare s
// with t, and 4 to 7 are the opposites of 0 to 3 except where a NaN is involved. Conditions 8 to
// 15 look at s alone, 12 to 15 being the opposites of 8 to 11, which is why {1, NaN} and {1, 2}
// end alike.
TEST_F(VfpuOps, CompareConditions) {
    struct Case {
        float s, t;
        const char* results;  // conditions 0 to 15
    };
    const Case cases[] = {
        {1, 2, "0011110000001111"},      {2, 2, "0101101000001111"},
        {3, 2, "0000111100001111"},      {kNan, 1, "0000110001011010"},
        {-0.0f, 0.0f, "0101101010000111"}, {kInf, 1, "0000111100111100"},
        {-kInf, -kInf, "0101101000111100"}, {1, kNan, "0000110000001111"},
    };
    for (const Case& c : cases) {
        for (uint32_t condition = 0; condition < 16; ++condition) {
            AllegrexContext ctx = fresh_context();
            set(ctx, kVs, {c.s});
            set(ctx, kVt, {c.t});
            ctx.vfpu_ctrl[kVfpuCc] = 0xFFFFFFC0u | 0x2;
            ctx.execute_vfpu_vcmp(kVs, kVt, 1, condition);
            const uint32_t lane = c.results[condition] == '1' ? 1 : 0;
            // Lane 1's bit and bits 6-31 are kept; any and all follow the one lane.
            EXPECT_EQ(ctx.vfpu_ctrl[kVfpuCc], 0xFFFFFFC0u | 0x2 | lane | (lane << 4) | (lane << 5))
                << c.s << " " << c.t << " condition " << condition;
        }
    }
    AllegrexContext ctx = fresh_context();
    set(ctx, kVs, {1, 5, 3});
    set(ctx, kVt, {2, 2, 3});
    // Starts with lane 3's bit and the all bit set. The triple must leave lane 3's bit alone, and
    // must clear the all bit because only one of its lanes is true.
    ctx.vfpu_ctrl[kVfpuCc] = 0x8 | 0x20;
    ctx.execute_vfpu_vcmp(kVs, kVt, 3, 2);  // LT: true, false, false
    EXPECT_EQ(ctx.vfpu_ctrl[kVfpuCc], 0x8u | 0x1u | 0x10u);
    // The comparison sees t through its prefix.
    ctx.vfpu_ctrl[kVfpuPrefixT] = 0x700E4;
    ctx.execute_vfpu_vcmp(kVs, kVt, 3, 7);  // GT against negated t: all true
    EXPECT_EQ(ctx.vfpu_ctrl[kVfpuCc], 0x8u | 0x7u | 0x30u);
}

// Condition bits 0 and 2 are set. Index 6 decides each lane by its own bit, so lanes 0 and 2 take
// s, or the other two when the test is inverted. Indexes 0 and 1 apply one bit to the whole
// vector. Index 7 moves nothing either way, but the old vd is still written back through the T
// prefix, hence the negated values.
TEST_F(VfpuOps, ConditionalMove) {
    struct Case {
        uint32_t cc_index;
        bool if_false;
        uint32_t t_prefix;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {6, false, 0xE4, {1, 20, 3, 40}},
        {6, true, 0xE4, {10, 2, 30, 4}},
        {0, false, 0xE4, {1, 2, 3, 4}},
        {0, true, 0xE4, {10, 20, 30, 40}},
        {1, false, 0xE4, {10, 20, 30, 40}},
        {1, true, 0xE4, {1, 2, 3, 4}},
        {7, false, 0xF00E4, {-10, -20, -30, -40}},
        {7, true, 0xE4, {10, 20, 30, 40}},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx = fresh_context();
        set(ctx, kVs, {1, 2, 3, 4});
        set(ctx, kVd, {10, 20, 30, 40});
        ctx.vfpu_ctrl[kVfpuCc] = 0x5;
        ctx.vfpu_ctrl[kVfpuPrefixT] = c.t_prefix;
        ctx.execute_vfpu_vcmov(kVd, kVs, 4, c.cc_index, c.if_false);
        EXPECT_EQ(get(ctx, kVd, 4), as_bits(c.expected)) << "cc " << c.cc_index << " f " << c.if_false;
    }
}

// Half values computed from their definition: a subnormal is f * 2^-24, a
// normal number (1024 + f) * 2^(e - 25).
TEST(HalfFloat, HalfToFloatOverAllHalves) {
    for (uint32_t h = 0; h < 0x10000; ++h) {
        const uint32_t sign = (h >> 15) << 31;
        const uint32_t e = (h >> 10) & 0x1F;
        const uint32_t f = h & 0x3FF;
        uint32_t expected;
        uint32_t expected_vh2f;
        if (e == 31) {
            expected = sign | 0x7F800000u | (f << 13);
            expected_vh2f = sign | 0x7F800000u | f;
        } else {
            const double magnitude = e == 0 ? std::ldexp(static_cast<double>(f), -24)
                                            : std::ldexp(1024.0 + f, static_cast<int>(e) - 25);
            expected = sign | bits(static_cast<float>(magnitude));
            expected_vh2f = expected;
        }
        ASSERT_EQ(half_to_float(h), expected) << std::hex << h;
        ASSERT_EQ(vfpu_half_to_float(h), expected_vh2f) << std::hex << h;
        ASSERT_EQ(half_to_float(h | 0xABCD0000u), expected) << "upper bits ignored";
    }
    EXPECT_EQ(half_to_float(0x3C00), 0x3F800000u);
    EXPECT_EQ(half_to_float(0x7E00), 0x7FC00000u);
    EXPECT_EQ(half_to_float(0x7E01), 0x7F800000u | (0x201u << 13));
    EXPECT_EQ(vfpu_half_to_float(0x7E01), 0x7F800000u + 0x201u);
}

// Round to nearest with ties away from zero, computed in double precision.
uint32_t reference_float_to_half(uint32_t x) {
    const float v = fl(x);
    const uint32_t sign = (x >> 16) & 0x8000;
    if (std::isnan(v)) {
        // The quiet bit is always set and the low nine payload bits are copied unshifted:
        // 0x7FC00001 becomes 0x7E01.
        return sign | 0x7E00 | (x & 0x1FF);
    }
    if (std::isinf(v)) {
        return sign | 0x7C00;
    }
    const double a = std::fabs(static_cast<double>(v));
    if (a < 0x1p-14) {
        // Units of the smallest subnormal; 0x400 is the smallest normal.
        return sign | static_cast<uint32_t>(std::floor(a * 0x1p24 + 0.5));
    }
    int exponent = 0;
    std::frexp(a, &exponent);
    // frexp returns a fraction in [0.5, 1), so its exponent is one above that of the 1.f form used
    // here. With it, q lies between 1024 and 2048 and its leading bit is dropped when the result
    // is put together.
    int e = exponent - 1;
    double q = std::floor(std::ldexp(a, 10 - e) + 0.5);
    if (q == 2048.0) {
        ++e;
        q = 1024.0;
    }
    if (e > 15) {
        return sign | 0x7C00;
    }
    return sign | (static_cast<uint32_t>(e + 15) << 10) | (static_cast<uint32_t>(q) - 1024);
}

TEST(HalfFloat, FloatToHalfOverEveryExponentAndUpperMantissa) {
    // The rounding decision looks at mantissa bit 12 or above, so varying the
    // low byte over three patterns loses nothing but NaN payload bits 1-7.
    for (uint32_t upper = 0; upper < (1u << 24); ++upper) {
        // Sign, exponent and the upper 15 mantissa bits are covered in full, about 50 million
        // inputs in all. The patterns 0x00 and 0x01 tell an exact tie from a value just above it.
        // FAIL leaves the test at the first mismatch.
        for (uint32_t low : {0x00u, 0x01u, 0xFFu}) {
            const uint32_t x = (upper << 8) | low;
            const uint32_t got = vfpu_float_to_half(x);
            if (got != reference_float_to_half(x)) {
                FAIL() << std::hex << x << " gives " << got << ", expected " << reference_float_to_half(x);
            }
        }
    }
    struct Case {
        float x;
        uint32_t half;
    };
    // Fixed values at the edges, independent of the reference function: 2^-25 is a tie and rounds
    // up to the smallest subnormal, 2^-26 falls to zero, and 1.5 * 2^-24 is a tie that goes up to
    // 2. A tiny negative input keeps its sign and becomes 0x8000.
    const Case cases[] = {
        {65520.0f, 0x7C00}, {65504.0f, 0x7BFF}, {std::ldexp(1.0f, -25), 0x0001},
        {std::ldexp(1.0f, -26), 0x0000}, {fl(0x7FC00001u), 0x7E01}, {-0.0f, 0x8000},
        {fl(0x80000001u), 0x8000}, {-kInf, 0xFC00}, {std::ldexp(1.0f, -14), 0x0400},
        {1.5f * std::ldexp(1.0f, -24), 0x0002},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vfpu_float_to_half(bits(c.x)), c.half) << c.x;
    }
}

}  // namespace
}  // namespace ambrel
