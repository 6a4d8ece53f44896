/*
 * Tests the vector registers of AllegrexContext: how an operand number selects floats in vfpr, how
 * the prefix words change operands and results, and how dot products are summed. Source prefixes
 * (S and T) act on reads and stay in place, while a write through the destination prefix (D) puts
 * the three words back to their reset values. Dot products are compared with hand-computed bit
 * patterns and with an integer model, reference_dot, which must itself meet the same hand-computed
 * cases. The summation mode is static state outside any context, so the tests that set it use a
 * fixture that restores it.
 */
#include "core/vfpu.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/allegrex_context.h"

namespace ambrel {
namespace {

// Comparing bit patterns tells -0 from +0 and lets a NaN equal itself; a plain float comparison
// does neither.
uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }
float fl(uint32_t b) { return std::bit_cast<float>(b); }

// Every register holds its own storage index, so a read names the storage it used.
AllegrexContext numbered_context() {
    AllegrexContext ctx{};
    for (uint32_t i = 0; i < 128; ++i) {
        ctx.vfpr[i] = static_cast<float>(i);
    }
    // A zeroed S word is not neutral, since it broadcasts lane 0, so S and T need their reset word
    // here. D needs nothing, because its reset value is the 0 that it already has.
    ctx.vfpu_ctrl[kVfpuPrefixS] = kVfpuPrefixReset;
    ctx.vfpu_ctrl[kVfpuPrefixT] = kVfpuPrefixReset;
    return ctx;
}

void expect_prefixes_reset(const AllegrexContext& ctx) {
    EXPECT_EQ(ctx.vfpu_ctrl[kVfpuPrefixS], kVfpuPrefixReset);
    EXPECT_EQ(ctx.vfpu_ctrl[kVfpuPrefixT], kVfpuPrefixReset);
    EXPECT_EQ(ctx.vfpu_ctrl[kVfpuPrefixD], 0u);
}

// The expected index is 16 * matrix + 4 * column + row. Bits 0-1 of r give the column, bits 2-4
// the matrix and, for a single, bits 5-6 the row: 0x65 has column 1, matrix 1 and row 3, hence 16
// + 4 + 3 = 23. For longer vectors bit 5 swaps the roles of row and column, and bit 6 moves the
// start lane.
TEST(VfpuOperandAccess, VectorLanesFollowStartLaneAndTransposition) {
    struct Case {
        uint32_t r;
        uint32_t n;
        std::vector<uint32_t> storage;
    };
    const Case cases[] = {
        {0x00, 1, {0}},
        {0x65, 1, {23}},              // matrix 1, column 1, row 3
        {0x1F, 1, {124}},             // matrix 7, column 3, row 0
        {0x00, 2, {0, 1}},
        {0x40, 2, {2, 3}},            // rows 2 and 3 of column 0
        {0x21, 2, {1, 5}},            // row 1, columns 0 and 1
        {0x00, 3, {0, 1, 2}},
        {0x40, 3, {1, 2, 3}},         // triples start at row 1 with bit 6
        {0x60, 3, {4, 8, 12}},        // transposed triple: row 0, columns 1-3
        {0x0A, 4, {40, 41, 42, 43}},  // matrix 2, column 2
        {0x40, 4, {2, 3, 0, 1}},      // wraps after row 3
        {0x20, 4, {0, 4, 8, 12}},     // row 0
        {0x60, 4, {8, 12, 0, 4}},     // row 0 from column 2, wrapping
        {0x7F, 4, {123, 127, 115, 119}},  // matrix 7, row 3
    };
    for (const Case& c : cases) {
        AllegrexContext ctx = numbered_context();
        float out[4] = {-1, -1, -1, -1};
        ctx.read_vfpu_vector(out, c.r, c.n);
        // Lanes at or past n must still hold -1, so a read may not touch more of the caller's
        // buffer than its size.
        for (uint32_t i = 0; i < 4; ++i) {
            const float expected = i < c.n ? static_cast<float>(c.storage[i]) : -1.0f;
            EXPECT_EQ(out[i], expected) << "r=" << c.r << " n=" << c.n << " lane " << i;
        }

        const float in[4] = {1000, 1001, 1002, 1003};
        ctx.write_vfpu_vector(in, c.r, c.n);
        // Scanning all 128 registers, not just the addressed ones, also catches a write that lands
        // outside the operand.
        for (uint32_t s = 0; s < 128; ++s) {
            float expected = static_cast<float>(s);
            for (uint32_t i = 0; i < c.n; ++i) {
                if (c.storage[i] == s) {
                    expected = in[i];
                }
            }
            EXPECT_EQ(ctx.vfpr[s], expected) << "r=" << c.r << " n=" << c.n << " storage " << s;
        }
        EXPECT_EQ(ctx.vfpu_ctrl[kVfpuPrefixS], kVfpuPrefixReset);
    }
}

TEST(VfpuOperandAccess, MatrixVectorsAreColumnsOrRows) {
    struct Case {
        uint32_t r;
        uint32_t n;
        std::vector<std::vector<uint32_t>> vectors;
    };
    const Case cases[] = {
        {0x45, 1, {{22}}},
        {0x01, 2, {{4, 5}, {8, 9}}},
        {0x43, 2, {{14, 15}, {2, 3}}},          // columns wrap from 3 to 0
        {0x40, 3, {{1, 2, 3}, {5, 6, 7}, {9, 10, 11}}},
        {0x60, 3, {{4, 8, 12}, {5, 9, 13}, {6, 10, 14}}},
        {0x04, 4, {{16, 17, 18, 19}, {20, 21, 22, 23}, {24, 25, 26, 27}, {28, 29, 30, 31}}},
        {0x20, 4, {{0, 4, 8, 12}, {1, 5, 9, 13}, {2, 6, 10, 14}, {3, 7, 11, 15}}},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx = numbered_context();
        float out[16];
        std::fill(out, out + 16, -1.0f);
        ctx.read_vfpu_matrix(out, c.r, c.n);
        // Vector k starts at out[4 * k] whatever the size, so a 2x2 matrix fills elements 0, 1, 4
        // and 5 and leaves the rest at -1. The write below expects the same stride in its input.
        for (uint32_t k = 0; k < 4; ++k) {
            for (uint32_t j = 0; j < 4; ++j) {
                const float expected =
                    k < c.n && j < c.n ? static_cast<float>(c.vectors[k][j]) : -1.0f;
                EXPECT_EQ(out[4 * k + j], expected) << "r=" << c.r << " n=" << c.n << " k=" << k
                                                    << " j=" << j;
            }
        }

        float in[16];
        for (uint32_t i = 0; i < 16; ++i) {
            in[i] = 2000.0f + static_cast<float>(i);
        }
        ctx.write_vfpu_matrix(in, c.r, c.n);
        // Register numbers stop at 127, so a value of 2000 or more can only come from the write.
        // The loop below checks that each expected register got its element; a total of exactly n
        // * n then rules out writes anywhere else.
        uint32_t written = 0;
        for (uint32_t k = 0; k < c.n; ++k) {
            for (uint32_t j = 0; j < c.n; ++j) {
                EXPECT_EQ(ctx.vfpr[c.vectors[k][j]], in[4 * k + j]);
            }
        }
        for (uint32_t s = 0; s < 128; ++s) {
            written += ctx.vfpr[s] >= 2000.0f ? 1 : 0;
        }
        EXPECT_EQ(written, c.n * c.n) << "r=" << c.r;
    }
}

// Marks lanes that must come through untouched; it is compared as a bit pattern.
constexpr uint32_t kSentinel = 0x12345678;

// Each lane has a two-bit swizzle at bit 2 * lane, then one bit each for abs (8 + lane), constant
// (12 + lane) and negate (16 + lane). Abs applies before negate: 0x303E4 turns {-2, 1.5} into {-2,
// -1.5}. With the constant bit set, the swizzle and abs bits together choose the constant, so
// 0x1FFF gives index 3 + 4 = 7, which is 1/6. A swizzle that points past the operand's size yields
// 0.
TEST(VfpuSourcePrefix, SwizzleConstantsAbsNegate) {
    const uint32_t x = bits(1.5f), y = bits(-2.0f), z = bits(3.25f), w = bits(-0.0f);
    const uint32_t neg_nan = 0xFFC00001u;
    struct Case {
        const char* what;
        uint32_t word;
        uint32_t n;
        uint32_t in[4];
        // Elements left out of an initializer are zero in both arrays, so the four-lane comparison
        // still requires lanes past n to come back unchanged.
        uint32_t out[4];
    };
    const Case cases[] = {
        {"zero word broadcasts lane 0", 0x0, 4, {x, y, z, w}, {x, x, x, x}},
        {"identity", 0xE4, 4, {x, y, z, w}, {x, y, z, w}},
        {"reverse reads the inputs before the prefix", 0x1B, 4, {x, y, z, w}, {w, z, y, x}},
        {"constant 1/6 on a single", 0x1FFF, 1, {x, kSentinel}, {0x3E2AAAABu, kSentinel}},
        {"negated 1/6", 0x11FFF, 1, {x, kSentinel}, {0xBE2AAAABu, kSentinel}},
        {"constant +0", 0x1000, 1, {x}, {0x00000000u}},
        {"negated constant 0", 0x11000, 1, {x}, {0x80000000u}},
        {"pair swizzle 3 reads 0", 0xE7, 2, {x, y, kSentinel, kSentinel},
         {0, y, kSentinel, kSentinel}},
        {"pair swizzle 2 reads 0", 0xE6, 2, {x, y}, {0, y}},
        {"triple swizzle 3 reads 0", 0xE7, 3, {x, y, z, kSentinel}, {0, y, z, kSentinel}},
        {"abs clears a NaN's sign", 0x1E4, 1, {neg_nan}, {0x7FC00001u}},
        {"negate flips a NaN's sign", 0x100E4, 1, {0x7FC00001u}, {neg_nan}},
        {"abs then negate", 0x303E4, 2, {y, x}, {bits(-2.0f), bits(-1.5f)}},
        {"negate a zero lane", 0xF00E4, 4, {0, 0, 0, 0}, {0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u}},
        {"abs of a broadcast", 0x0F55, 4, {x, y, z, w}, {bits(2.0f), bits(2.0f), bits(2.0f), bits(2.0f)}},
    };
    for (const Case& c : cases) {
        // Runs each case once through S and once through T. The other word holds the reset value,
        // so using the wrong one would not produce the case's result by way of its own word.
        for (uint32_t which = 0; which < 2; ++which) {
            AllegrexContext ctx{};
            ctx.vfpu_ctrl[which] = c.word;
            ctx.vfpu_ctrl[1 - which] = kVfpuPrefixReset;
            float v[4];
            for (uint32_t i = 0; i < 4; ++i) {
                v[i] = fl(c.in[i]);
            }
            ctx.apply_vfpu_source_prefix(v, c.n, which);
            for (uint32_t i = 0; i < 4; ++i) {
                EXPECT_EQ(bits(v[i]), c.out[i]) << c.what << " which=" << which << " lane " << i;
            }
            EXPECT_EQ(ctx.vfpu_ctrl[which], c.word);
        }
    }
}

TEST(VfpuSourcePrefix, ConstantTable) {
    const uint32_t expected[8] = {bits(0.0f), bits(1.0f), bits(2.0f), bits(0.5f),
                                  bits(3.0f), bits(1.0f / 3.0f), bits(0.25f), bits(1.0f / 6.0f)};
    EXPECT_EQ(expected[5], 0x3EAAAAABu);
    EXPECT_EQ(expected[7], 0x3E2AAAABu);
    for (uint32_t lane = 0; lane < 4; ++lane) {
        for (uint32_t index = 0; index < 8; ++index) {
            // Starts from the identity swizzle with this lane's field cleared, then puts the low
            // two bits of the index in that field and the third bit in the abs position. Lane 2
            // with index 5 gives 0xC4 | 0x10 | 0x4000 | 0x400 = 0x44D4, which must read as 1/3.
            const uint32_t word = 0xE4 & ~(3u << (2 * lane));
            const uint32_t p = word | ((index & 3) << (2 * lane)) | (1u << (12 + lane)) |
                               ((index >> 2) << (8 + lane));
            AllegrexContext ctx{};
            ctx.vfpu_ctrl[kVfpuPrefixS] = p;
            float v[4] = {9, 9, 9, 9};
            ctx.apply_vfpu_source_prefix(v, 4, 0);
            EXPECT_EQ(bits(v[lane]), expected[index]) << "lane " << lane << " index " << index;
        }
    }
}

TEST(VfpuSourcePrefix, NothingAppliedForOtherWordsOrEmptySizes) {
    AllegrexContext ctx{};
    float v[4] = {1, 2, 3, 4};
    // A word of 0 would set every lane to 1, so lane 3 still holding 4 shows that neither selector
    // 2 nor size 0 changed anything.
    ctx.apply_vfpu_source_prefix(v, 4, 2);
    ctx.apply_vfpu_source_prefix(v, 0, 0);
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(v[3], 4.0f);
    // A fresh context's S = 0 broadcasts lane 0.
    ctx.apply_vfpu_source_prefix(v, 4, 0);
    EXPECT_EQ(v[3], 1.0f);
}

// Operand 0x04 is matrix 1, column 0, so it reads registers 16 to 19. The reversing S word turns
// them into 19 to 16, and the T word negates only lane 0 of the pair. The prefix words must
// survive these reads, because S and T are read in separate calls and D is still needed by the
// write that follows.
TEST(VfpuSourcePrefix, ReadWithPrefixLeavesPrefixWords) {
    AllegrexContext ctx = numbered_context();
    ctx.vfpu_ctrl[kVfpuPrefixS] = 0x1B;
    ctx.vfpu_ctrl[kVfpuPrefixT] = 0x100E4;
    ctx.vfpu_ctrl[kVfpuPrefixD] = 0x301;
    float s[4] = {};
    float t[4] = {};
    ctx.read_vfpu_vector_with_source_prefix(s, 0x04, 4, 0);
    ctx.read_vfpu_vector_with_source_prefix(t, 0x04, 2, 1);
    EXPECT_EQ(s[0], 19.0f);
    EXPECT_EQ(s[3], 16.0f);
    EXPECT_EQ(t[0], -16.0f);
    EXPECT_EQ(t[1], 17.0f);
    EXPECT_EQ(ctx.vfpu_ctrl[kVfpuPrefixS], 0x1Bu);
    EXPECT_EQ(ctx.vfpu_ctrl[kVfpuPrefixT], 0x100E4u);
    EXPECT_EQ(ctx.vfpu_ctrl[kVfpuPrefixD], 0x301u);
}

template <uint32_t N, uint32_t Which>
void expect_ct_matches(AllegrexContext& ctx, const float* input) {
    float runtime[4];
    float compiled[4];
    std::memcpy(runtime, input, sizeof runtime);
    std::memcpy(compiled, input, sizeof compiled);
    ctx.apply_vfpu_source_prefix(runtime, N, Which);
    ctx.apply_vfpu_source_prefix_ct<N, Which>(compiled);
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_EQ(bits(runtime[i]), bits(compiled[i]))
            << "N=" << N << " which=" << Which << " word=" << ctx.vfpu_ctrl[Which] << " lane " << i;
    }
    // The lane functor refers to the prefix word and to the unmodified input and yields one lane
    // per call, so it is compared only for lanes below N.
    const VfpuSourcePrefixLane<N> lane{&ctx.vfpu_ctrl[Which], input};
    if (ctx.vfpu_ctrl[Which] != kVfpuPrefixReset) {
        for (uint32_t i = 0; i < N; ++i) {
            ASSERT_EQ(bits(lane(i)), bits(runtime[i]));
        }
    }
}

TEST(VfpuSourcePrefix, CompiledSizesAgreeWithRuntimeSizes) {
    static_assert(sizeof(VfpuSourcePrefixLane<4>) == 2 * sizeof(void*));
    std::mt19937 rng(7);
    AllegrexContext ctx{};
    for (int iteration = 0; iteration < 20000; ++iteration) {
        // The mask keeps the 20 bits that the prefix fields occupy: eight for swizzles and four
        // each for abs, constant and negate.
        ctx.vfpu_ctrl[0] = rng() & 0xFFFFF;
        // Random words would almost never hit the reset word, so every 17th iteration sets it on
        // purpose.
        ctx.vfpu_ctrl[1] = iteration % 17 == 0 ? kVfpuPrefixReset : rng() & 0xFFFFF;
        // Raw random bits also produce NaNs, infinities and subnormals, which must pass through
        // both paths bit for bit.
        const float input[4] = {fl(rng()), fl(rng()), fl(rng()), fl(rng())};
        expect_ct_matches<1, 0>(ctx, input);
        expect_ct_matches<3, 0>(ctx, input);
        expect_ct_matches<4, 0>(ctx, input);
        expect_ct_matches<1, 1>(ctx, input);
        expect_ct_matches<3, 1>(ctx, input);
        expect_ct_matches<4, 1>(ctx, input);
    }
}

// Each lane has a two-bit saturation field at bit 2 * lane and a mask bit at 8 + lane. Mode 1
// clamps to [0, 1] and turns -0 into +0; mode 3 clamps to [-1, 1] and keeps -0; modes 0 and 2 pass
// the value on. A NaN becomes the lower bound of the range, and a masked lane keeps its old
// register value even when saturation is also set.
TEST(VfpuDestinationPrefix, SaturationAndMaskOnEveryLaneOfEverySize) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct LaneCase {
        uint32_t saturation;
        bool masked;
        float in;
        uint32_t expected;
    };
    const LaneCase lanes[] = {
        {1, false, -0.0f, bits(0.0f)},  {1, false, -5.0f, bits(0.0f)},
        {1, false, 7.0f, bits(1.0f)},   {1, false, nan, bits(0.0f)},
        {1, false, 0.25f, bits(0.25f)}, {3, false, nan, bits(-1.0f)},
        {3, false, -5.0f, bits(-1.0f)}, {3, false, -0.0f, bits(-0.0f)},
        {3, false, 7.0f, bits(1.0f)},   {3, false, -0.5f, bits(-0.5f)},
        {2, false, 7.0f, bits(7.0f)},   {0, false, -5.0f, bits(-5.0f)},
        {0, true, 7.0f, kSentinel},     {1, true, 7.0f, kSentinel},
    };
    for (uint32_t n = 1; n <= 4; ++n) {
        for (uint32_t lane = 0; lane < n; ++lane) {
            for (const LaneCase& c : lanes) {
                AllegrexContext ctx{};
                const uint32_t r = 0x45;  // matrix 1, column 1, start lane 2 or 1
                float old[4];
                std::fill(old, old + 4, fl(kSentinel));
                ctx.write_vfpu_vector(old, r, n);
                // The neighbouring lanes hold values above 1, so a clamp that reached the wrong
                // lane would change them.
                float in[4] = {10, 20, 30, 40};
                in[lane] = c.in;
                // S and T get values other than the reset word, so that the check at the end of
                // the loop proves the write reset them.
                ctx.vfpu_ctrl[kVfpuPrefixS] = 0x1B;
                ctx.vfpu_ctrl[kVfpuPrefixT] = 0;
                ctx.vfpu_ctrl[kVfpuPrefixD] = (c.saturation << (2 * lane)) |
                                              (static_cast<uint32_t>(c.masked) << (8 + lane));
                ctx.write_vfpu_vector_with_destination_prefix(in, r, n);
                float out[4];
                ctx.read_vfpu_vector(out, r, n);
                for (uint32_t i = 0; i < n; ++i) {
                    const uint32_t expected = i == lane ? c.expected : bits(in[i]);
                    EXPECT_EQ(bits(out[i]), expected)
                        << "n=" << n << " lane " << lane << " sat " << c.saturation << " masked "
                        << c.masked << " in " << c.in << " at " << i;
                }
                expect_prefixes_reset(ctx);
            }
        }
    }
}

// The reset must not depend on a lane being written. If an empty or fully masked write skipped it,
// the old prefixes would still be in force for the next operation.
TEST(VfpuDestinationPrefix, EmptyWriteStillResets) {
    AllegrexContext ctx = numbered_context();
    const AllegrexContext before = ctx;
    ctx.vfpu_ctrl[kVfpuPrefixS] = 0;
    ctx.vfpu_ctrl[kVfpuPrefixT] = 0x1234;
    ctx.vfpu_ctrl[kVfpuPrefixD] = 0xF00;
    const float in[4] = {-1, -1, -1, -1};
    ctx.write_vfpu_vector_with_destination_prefix(in, 0, 0);
    EXPECT_EQ(std::memcmp(ctx.vfpr, before.vfpr, sizeof ctx.vfpr), 0);
    expect_prefixes_reset(ctx);
    // All lanes masked: nothing is written either, and the prefixes reset.
    ctx.vfpu_ctrl[kVfpuPrefixD] = 0xF00;
    ctx.write_vfpu_vector_with_destination_prefix(in, 0, 4);
    EXPECT_EQ(std::memcmp(ctx.vfpr, before.vfpr, sizeof ctx.vfpr), 0);
    expect_prefixes_reset(ctx);
}

// The PSP sum restated over exact integers: every product is an exact integer
// multiple of a power of two; each is truncated toward zero to the unit that
// the largest product exponent fixes, the truncated terms are added exactly,
// and the sum keeps its 24 leading bits. Results below the smallest normal
// flush to a signed zero, results of 2^128 and up become infinities.
uint32_t reference_dot(const float* a, const float* b, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) {
        // Infinities and NaNs have no integer form, so one of them in any factor sends the whole
        // sum through plain float arithmetic in lane order.
        if (!std::isfinite(a[k]) || !std::isfinite(b[k])) {
            float t = 0.0f;
            for (uint32_t i = 0; i < n; ++i) {
                t = t + a[i] * b[i];
            }
            return bits(t);
        }
    }
    struct Term {
        __int128 value;
        int scale;
    };
    std::vector<Term> terms;
    for (uint32_t k = 0; k < n; ++k) {
        // Zeros and subnormals contribute nothing here, not even a sign, which is why a sum
        // without normal products returns +0.
        if (std::fpclassify(a[k]) != FP_NORMAL || std::fpclassify(b[k]) != FP_NORMAL) {
            continue;
        }
        int ea = 0;
        int eb = 0;
        // frexp gives |x| = m * 2^e with m in [0.5, 1): a 24-bit integer times 2^(e - 24).
        const double ma = std::frexp(static_cast<double>(a[k]), &ea);
        const double mb = std::frexp(static_cast<double>(b[k]), &eb);
        // A normal float has 24 significant bits, so this conversion is exact and gives a
        // magnitude from 2^23 up to just under 2^24. The product therefore stays below 2^48.
        const __int128 ia = static_cast<__int128>(std::ldexp(ma, 24));
        const __int128 ib = static_cast<__int128>(std::ldexp(mb, 24));
        terms.push_back({ia * ib, (ea - 24) + (eb - 24)});
    }
    if (terms.empty()) {
        return 0;
    }
    int top = terms[0].scale;
    for (const Term& t : terms) {
        top = std::max(top, t.scale);
    }
    // The unit is 2^(top + 21): three bits above the 48-bit product's lowest
    // place, 21 bits below it.
    const int unit = top + 21;
    __int128 sum = 0;
    for (const Term& t : terms) {
        // The drop is at least 21, because no scale exceeds top. Products are below 2^48, so a
        // drop of 48 already leaves 0, and the limit of 100 merely keeps the shift within the
        // 128-bit type. For 1 * 1 + 2^-30 * 1 both integer products are 2^46; the drops are 21 and
        // 51, so the terms become 2^25 and 0.
        const int drop = unit - t.scale;
        if (drop >= 100) {
            continue;
        }
        // Division truncates toward zero for negative terms too; a right shift would round them
        // down instead.
        sum += t.value / (static_cast<__int128>(1) << drop);
    }
    if (sum == 0) {
        return 0;
    }
    const bool negative = sum < 0;
    __int128 magnitude = negative ? -sum : sum;
    int length = 0;
    while ((magnitude >> length) != 0) {
        ++length;
    }
    // Shifting down and back up clears the bits below the leading 24, which truncates the sum and
    // makes the later conversion to float exact. A sum shortened by cancellation is kept as it is,
    // since the bits dropped from its terms are already gone.
    if (length > 24) {
        magnitude = (magnitude >> (length - 24)) << (length - 24);
    }
    const double value = std::ldexp(static_cast<double>(magnitude), unit);
    const uint32_t sign = negative ? 0x80000000u : 0u;
    // The range checks use a double, which can still represent values below 2^-126 and above 2^128
    // exactly.
    if (value < std::ldexp(1.0, -126)) {
        return sign;
    }
    if (value >= std::ldexp(1.0, 128)) {
        return sign | 0x7F800000u;
    }
    return sign | bits(static_cast<float>(value));
}

// Equal bit patterns, or both NaNs (host arithmetic picks the NaN's bits).
bool same_bits(uint32_t got, uint32_t expected) {
    return got == expected || (std::isnan(fl(got)) && std::isnan(fl(expected)));
}

TEST(VfpuDotProduct, PspSummationCases) {
    const float inf = std::numeric_limits<float>::infinity();
    const float eps = std::ldexp(1.0f, -23);
    const float tiny = std::ldexp(1.0f, -70);
    struct Case {
        const char* what;
        std::vector<float> a;
        std::vector<float> b;
        uint32_t expected;
    };
    const Case cases[] = {
        {"empty", {}, {}, 0},
        {"cancelling terms give +0", {1, 1}, {1, -1}, 0},
        {"exact", {3}, {1}, bits(3.0f)},
        {"low product bits are dropped", {1 + eps}, {1 + eps}, bits(1 + 2 * eps)},
        {"truncation, not rounding",
         {1 + std::ldexp(1.0f, -12)}, {1 + 3 * std::ldexp(1.0f, -12)},
         bits(1 + std::ldexp(1.0f, -10) + eps)},
        {"subnormal factor counts as 0", {2, std::ldexp(1.0f, -130)}, {3, 1e30f}, bits(6.0f)},
        {"far smaller term vanishes", {1, std::ldexp(1.0f, -30)}, {1, 1}, bits(1.0f)},
        {"infinity takes the float sum", {inf, 1}, {1, 2}, bits(inf)},
        {"infinity times zero", {inf}, {0}, bits(inf * 0.0f)},
        {"result below 2^-126 flushes", {tiny}, {tiny}, 0},
        {"negative result below 2^-126 flushes", {-tiny}, {tiny}, 0x80000000u},
        {"overflow", {3e38f, 3e38f}, {2, 2}, 0x7F800000u},
        {"negative overflow", {-3e38f}, {4}, 0xFF800000u},
        {"negative sum", {1, 2}, {-3, 1}, bits(-1.0f)},
        {"four lanes", {1, 2, 3, 4}, {5, 6, 7, 8}, bits(70.0f)},
    };
    for (const Case& c : cases) {
        // An empty vector's data() may be null, so size 0 also requires that neither
        // implementation reads its arrays.
        const uint32_t n = static_cast<uint32_t>(c.a.size());
        const uint32_t got = bits(AllegrexContext::vfpu_dot_psp(c.a.data(), c.b.data(), n));
        EXPECT_TRUE(same_bits(got, c.expected)) << c.what << ": got " << std::hex << got;
        // Holding the model to the same cases keeps the random comparison below from resting on an
        // unchecked reference.
        EXPECT_TRUE(same_bits(reference_dot(c.a.data(), c.b.data(), n), c.expected))
            << "the reference disagrees with the hand-computed case: " << c.what;
    }
}

// Draws 3% zeros, 3% subnormals, 2% infinities, 2% quiet NaNs, 20% arbitrary bit patterns and 10%
// values just above 1 in magnitude. The remaining 60% have exponents within 30 of the given base.
float random_lane(std::mt19937& rng, int base_exponent) {
    const uint32_t kind = rng() % 100;
    const uint32_t sign = (rng() & 1) << 31;
    if (kind < 3) {
        return fl(sign);
    }
    if (kind < 6) {
        // Setting the lowest bit keeps the mantissa nonzero, so the result is a subnormal and not
        // another zero.
        return fl(sign | (rng() & 0x7FFFFF) | 1);
    }
    if (kind < 8) {
        return fl(sign | 0x7F800000u);
    }
    if (kind < 10) {
        return fl(sign | 0x7FC00000u | (rng() & 0x3FFFFF));
    }
    if (kind < 30) {
        return fl(rng());
    }
    if (kind < 40) {
        return fl(sign | 0x3F800000u | (rng() & 0xFF));
    }
    // Exponents near a shared base, so that terms align and cancel.
    const int e = std::clamp(base_exponent + static_cast<int>(rng() % 61) - 30, 1, 254);
    return fl(sign | (static_cast<uint32_t>(e) << 23) | (rng() & 0x7FFFFF));
}

TEST(VfpuDotProduct, PspSummationMatchesExactReference) {
    std::mt19937 rng(12345);
    uint32_t flushed = 0;
    uint32_t overflowed = 0;
    uint32_t finite = 0;
    for (int iteration = 0; iteration < 300000; ++iteration) {
        const uint32_t n = 1 + rng() % 4;
        // Mostly products near 1; a third of them anywhere in the range, so
        // that sums flush to zero and overflow too.
        const bool anywhere = iteration % 3 == 0;
        const int base_a = anywhere ? static_cast<int>(rng() % 254) + 1 : 127 + static_cast<int>(rng() % 9) - 4;
        // The two biased bases add up to 254, twice the bias of 127, which centres the products on
        // 2^0.
        const int base_b = anywhere ? static_cast<int>(rng() % 254) + 1 : 254 - base_a;
        float a[4];
        float b[4];
        for (uint32_t k = 0; k < 4; ++k) {
            a[k] = random_lane(rng, base_a);
            b[k] = random_lane(rng, base_b);
        }
        if (iteration % 5 == 0 && n >= 2) {
            // Near-exact cancellation between the first two terms.
            a[1] = -a[0];
            b[1] = fl(bits(b[0]) ^ (rng() & 3));
        }
        const uint32_t got = bits(AllegrexContext::vfpu_dot_psp(a, b, n));
        const uint32_t expected = reference_dot(a, b, n);
        ASSERT_TRUE(same_bits(got, expected))
            << std::hexfloat << "n=" << n << " a=" << a[0] << "," << a[1] << "," << a[2] << ","
            << a[3] << " b=" << b[0] << "," << b[1] << "," << b[2] << "," << b[3] << std::hex
            << " got " << got << " expected " << expected;
        bool special = false;
        for (uint32_t k = 0; k < n; ++k) {
            special = special || !std::isfinite(a[k]) || !std::isfinite(b[k]);
        }
        if (!special) {
            ++finite;
            overflowed += std::isinf(fl(got)) ? 1 : 0;
            bool any_product = false;
            for (uint32_t k = 0; k < n; ++k) {
                // The smallest normal is 2^-126, so a product of 2^-120 or more would not vanish
                // alone. A zero result here means that other terms cancelled it.
                any_product = any_product || (std::isnormal(a[k]) && std::isnormal(b[k]) &&
                                              std::fabs(static_cast<double>(a[k]) * b[k]) >= 0x1p-120);
            }
            flushed += (any_product && (got & 0x7FFFFFFF) == 0) ? 1 : 0;
        }
    }
    // The seed is fixed, so these counts repeat from run to run. They fail if a change to the
    // generator stops it from reaching finite, overflowing or vanishing sums often enough.
    EXPECT_GT(finite, 150000u);
    EXPECT_GT(overflowed, 1000u);
    EXPECT_GT(flushed, 1000u);
}

// vfpu_dot_mode() returns a reference to the stored mode, so a value set by one test would
// otherwise carry over into later ones.
class VfpuDotModeTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = AllegrexContext::vfpu_dot_mode(); }
    void TearDown() override { AllegrexContext::vfpu_dot_mode() = saved_; }

private:
    uint8_t saved_ = 0;
};

using VfpuDotPrefixed = VfpuDotModeTest;

// Lanes past n still count when they are nonzero: the first pair gives 3 + 8 + 0 + 2 = 13. Callers
// must therefore clear lanes they do not mean to add. Zeros of either sign there change nothing,
// but a NaN does, even against a zero factor.
TEST_F(VfpuDotPrefixed, LanesBeyondTheSizeExtendTheSum) {
    AllegrexContext::vfpu_dot_mode() = 0;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        float a[4];
        float b[4];
        uint32_t n;
        uint32_t expected;
    };
    const Case cases[] = {
        {"extra lane of a pair", {1, 2, 0, 1}, {3, 4, 0, 2}, 2, bits(13.0f)},
        {"zero lanes leave a pair", {1, 2, 0, 0}, {3, 4, 0, 0}, 2, bits(11.0f)},
        {"negative zero is zero", {1, 2, -0.0f, 0}, {3, 4, 5, -0.0f}, 2, bits(11.0f)},
        {"a NaN beyond the size counts", {1, 0, 0, 0}, {1, nan, 0, 0}, 1, bits(nan)},
        {"empty size with a value", {0, 0, 0, 2}, {0, 0, 0, 3}, 0, bits(6.0f)},
        {"empty size", {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        const float result = AllegrexContext::vfpu_dot_prefixed(c.a, c.b, c.n);
        if (std::isnan(fl(c.expected))) {
            EXPECT_TRUE(std::isnan(result)) << c.what;
        } else {
            EXPECT_EQ(bits(result), c.expected) << c.what;
        }
    }
}

TEST_F(VfpuDotPrefixed, ModeSelectsTruncationOrFusedRounding) {
    // The exact product is 1 + 2^-10 + 1.5 * 2^-23. Truncation keeps one unit of 2^-23, while
    // rounding to nearest meets a tie and goes to the even neighbour, two units up, which is
    // 2^-22.
    const float a[4] = {1 + std::ldexp(1.0f, -12), 0, 0, 0};
    const float b[4] = {1 + 3 * std::ldexp(1.0f, -12), 0, 0, 0};
    AllegrexContext::vfpu_dot_mode() = 0;
    EXPECT_EQ(bits(AllegrexContext::vfpu_dot_prefixed(a, b, 1)),
              bits(1 + std::ldexp(1.0f, -10) + std::ldexp(1.0f, -23)));
    AllegrexContext::vfpu_dot_mode() = 1;
    EXPECT_EQ(bits(AllegrexContext::vfpu_dot_prefixed(a, b, 1)),
              bits(1 + std::ldexp(1.0f, -10) + std::ldexp(1.0f, -22)));
    // Fused chain: first product rounded, the rest by fused multiply-add.
    const float c[4] = {1 + std::ldexp(1.0f, -12), 1 + std::ldexp(1.0f, -12), 1, 0};
    const float d[4] = {1 + 3 * std::ldexp(1.0f, -12), -1, 1e-8f, 0};
    // The second term cancels the leading 1 and leaves about 3 * 2^-12, so both the rounding of
    // this first product and the tiny third term stay visible. A different lane order or an
    // unfused step could then change the bits.
    const float first = c[0] * d[0];
    const float expected = std::fma(c[2], d[2], std::fma(c[1], d[1], first));
    EXPECT_EQ(bits(AllegrexContext::vfpu_dot_prefixed(c, d, 3)), bits(expected));
    const float zeros[4] = {};
    EXPECT_EQ(bits(AllegrexContext::vfpu_dot_prefixed(zeros, zeros, 0)), 0u);
    // Mode 2 must give the truncated result of mode 0, not the fused one.
    AllegrexContext::vfpu_dot_mode() = 2;
    EXPECT_EQ(bits(AllegrexContext::vfpu_dot_prefixed(a, b, 1)),
              bits(1 + std::ldexp(1.0f, -10) + std::ldexp(1.0f, -23)));
}

}  // namespace
}  // namespace ambrel
