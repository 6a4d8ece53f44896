/*
 * Puts hand-written or seeded random vertex bytes into emulated PSP memory, decodes them and
 * checks the resulting vertices, the returned distance between vertices, the component layout and
 * the colour expansion. A 32-bit vertex type word selects the format of each component, so a case
 * is mostly a type word, its bytes and the expected result. Where the fast and general decoders
 * must agree, the same bytes are decoded twice under different switches and the results compared
 * bit for bit. Those switches and the comparison counters are shared beyond a single test, so
 * tests that change them put them back or reset them.
 */
#include "gpu/ge/vertex_decoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/guest_memory.h"

namespace kelvane::gpu {
namespace {

constexpr uint32_t kData = 0x08100000;

// Sets the decoder's switches for one test and puts them back afterwards.
class SwitchGuard {
public:
    // The old switches are copied before the body overwrites them, so guards can nest: the inner
    // one restores what the outer one had set.
    SwitchGuard(bool check, bool no_fast) : saved(vertex_decode_switches()) {
        vertex_decode_switches() = {check, no_fast};
    }
    ~SwitchGuard() { vertex_decode_switches() = saved; }

private:
    VertexDecodeSwitches saved;
};

// GoogleTest builds a new fixture for each test, so memory and out carry nothing over from one
// test to the next. The memory size is 32 MiB, which the out-of-range test relies on for its end
// address.
class VertexDecoder : public ::testing::Test {
protected:
    ambrel::GuestMemory memory{0x2000000};
    std::vector<Vertex> out;

    void put(uint32_t address, const std::vector<uint8_t>& bytes) { memory.copy_in(address, bytes); }

    template <typename T>
    void put_value(uint32_t address, T value) {
        std::vector<uint8_t> bytes(sizeof(T));
        std::memcpy(bytes.data(), &value, sizeof(T));
        put(address, bytes);
    }

    // Decodes once through the fast decoders (where eligible) and once through
    // the general decoder, and expects the same bytes.
    std::vector<Vertex> decode_both(uint32_t address, uint32_t type, uint32_t count,
                                    const float* bones) {
        std::vector<Vertex> fast;
        std::vector<Vertex> general;
        {
            // Checking is off in both runs, so neither adds to the comparison counters. The inner
            // scope ends the guard before the second one is made. For a type with no fast decoder
            // both runs take the general path and agree trivially.
            SwitchGuard guard(false, false);
            decode_vertices(memory, address, type, count, fast, bones);
        }
        {
            SwitchGuard guard(false, true);
            decode_vertices(memory, address, type, count, general, bones);
        }
        EXPECT_EQ(fast.size(), general.size());
        // Sizes are compared first because memcmp over unequal vectors would read past the shorter
        // one. Comparing bytes instead of floats lets identical NaNs match and tells -0 from +0.
        if (fast.size() == general.size() && !fast.empty()) {
            EXPECT_EQ(std::memcmp(fast.data(), general.data(), fast.size() * sizeof(Vertex)), 0)
                << "vertex type 0x" << std::hex << type;
        }
        return general;
    }
};

// Stricter than comparing fields with ==, since a zero of the wrong sign fails. It also covers
// fields a case does not name, which must still hold the values of a default Vertex.
bool same_bytes(const Vertex& a, const Vertex& b) { return std::memcmp(&a, &b, sizeof(Vertex)) == 0; }

TEST(VertexFormatLayout, ComponentsFollowTheirAlignment) {
    struct Case {
        uint32_t type;
        VertexFormat expected;
    };
    // Expected values are the stride, then the offsets of weight, texture coordinates, colour,
    // normal and position, with -1 for an absent component. Example 0xC3A3: four 8-bit weights
    // fill 0 to 3, float texture coordinates 4 to 11, an 8-bit normal 12 to 14, and the float
    // position is aligned up from 15 to 16, giving stride 28. In 0x11D the position ends at 14,
    // and the stride is rounded up to 16 for the 4-byte colour.
    const Case cases[] = {
        {0x0, {0, -1, -1, -1, -1, -1}},
        {0x800000, {0, -1, -1, -1, -1, -1}},
        {0x800112, {12, -1, 0, 4, -1, 6}},
        {0xC3A3, {28, 0, 4, -1, 12, 16}},
        {0x3C0, {20, 0, -1, -1, 2, 8}},
        {0x7, {8, -1, 0, -1, -1, -1}},
        // Only byte-sized components: no padding at all.
        {0x81, {5, -1, 0, -1, -1, 2}},
        // 8888 colour after 8-bit texture coordinates starts at 4.
        {0x11D, {16, -1, 0, 4, -1, 8}},
    };
    for (const Case& c : cases) {
        const VertexFormat f = vertex_format(c.type);
        EXPECT_EQ(f.stride, c.expected.stride) << std::hex << c.type;
        EXPECT_EQ(f.weight_offset, c.expected.weight_offset) << std::hex << c.type;
        EXPECT_EQ(f.texcoord_offset, c.expected.texcoord_offset) << std::hex << c.type;
        EXPECT_EQ(f.color_offset, c.expected.color_offset) << std::hex << c.type;
        EXPECT_EQ(f.normal_offset, c.expected.normal_offset) << std::hex << c.type;
        EXPECT_EQ(f.position_offset, c.expected.position_offset) << std::hex << c.type;
    }
}

// A type without components, with or without the through bit 0x800000, has no distance to return
// and must leave earlier output alone. A zero count, by contrast, clears it.
TEST_F(VertexDecoder, EmptyTypeReturnsZeroAndKeepsOutput) {
    out.assign(3, Vertex{});
    EXPECT_EQ(decode_vertices(memory, kData, 0x0, 5, out, nullptr), 0u);
    EXPECT_EQ(decode_vertices(memory, kData, 0x800000, 5, out, nullptr), 0u);
    EXPECT_EQ(out.size(), 3u);
}

// The distance depends on the type alone, so it is returned even when no vertex is decoded: 12
// bytes for one frame, 24 once bit 18 asks for two.
TEST_F(VertexDecoder, CountZeroEmptiesAndReturnsTheDistance) {
    out.assign(3, Vertex{});
    EXPECT_EQ(decode_vertices(memory, kData, 0x800112, 0, out, nullptr), 12u);
    EXPECT_TRUE(out.empty());
    // Even at an address outside guest memory nothing is read.
    EXPECT_EQ(decode_vertices(memory, 0x1000, 0x800112 | (1u << 18), 0, out, nullptr), 24u);
}

TEST_F(VertexDecoder, MorphFramesWidenTheDistanceAndOnlyTheFirstIsRead) {
    // 16-bit position, two morph frames of 6 bytes each: vertex i at 12 i.
    const uint32_t type = 0x100 | (1u << 18);
    // Little-endian 1, 2, 3 is the first frame of vertex 0, and the nines are its second frame.
    // Had that frame been blended in, or the step been 6 bytes, the nines would show in the
    // results.
    put(kData, {1, 0, 2, 0, 3, 0, 9, 9, 9, 9, 9, 9, 4, 0, 5, 0, 6, 0});
    ASSERT_EQ(decode_vertices(memory, kData, type, 2, out, nullptr), 12u);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].x, 1.0f / 32768.0f);
    EXPECT_EQ(out[1].x, 4.0f / 32768.0f);
    EXPECT_EQ(out[1].z, 6.0f / 32768.0f);
}

TEST_F(VertexDecoder, ElementConversionsInBothModes) {
    struct Case {
        const char* what;
        uint32_t type;
        std::vector<uint8_t> bytes;
        Vertex expected;
    };
    // Components left out keep the defaults of Vertex, so the byte comparison also checks that the
    // decoder leaves them at those values.
    const auto vertex = [](float x, float y, float z, float u, float v, float nx = 0.0f) {
        Vertex out;
        out.x = x;
        out.y = y;
        out.z = z;
        out.u = u;
        out.v = v;
        out.nx = nx;
        return out;
    };
    // Normal mode divides 8-bit values by 128 and 16-bit values by 32768, with positions signed
    // and texture coordinates unsigned: 0xFFFF becomes 65535 / 32768. Through mode keeps positions
    // and 16-bit texture coordinates as raw numbers, but 8-bit texture coordinates and normals are
    // still scaled.
    const Case cases[] = {
        {"16-bit position 0x8000", 0x100, {0, 0x80, 0, 0x80, 0, 0x80}, vertex(-1, -1, -1, 0, 0)},
        {"16-bit through position 0x8000, z unsigned", 0x800100, {0, 0x80, 0, 0x80, 0, 0x80},
         vertex(-32768, -32768, 32768, 0, 0)},
        {"8-bit position", 0x80, {0x80, 0x7F, 0x01}, vertex(-1, 127.0f / 128, 1.0f / 128, 0, 0)},
        {"8-bit through position", 0x800080, {0x80, 0x7F, 0x01}, vertex(-128, 127, 1, 0, 0)},
        {"16-bit texture coordinates", 0x102, {0xFF, 0xFF, 0, 0x40, 0, 0, 0, 0, 0, 0},
         vertex(0, 0, 0, 65535.0f / 32768, 0.5f)},
        {"16-bit through texture coordinates", 0x800102, {0xFF, 0xFF, 0, 0x40, 0, 0, 0, 0, 0, 0},
         vertex(0, 0, 0, 65535, 16384)},
        {"8-bit texture coordinates", 0x81, {255, 64, 0, 0, 0}, vertex(0, 0, 0, 1.9921875f, 0.5f)},
        {"8-bit through texture coordinates", 0x800081, {255, 64, 0, 0, 0},
         vertex(0, 0, 0, 1.9921875f, 0.5f)},
        {"8-bit normal", 0xA0, {0x80, 0, 0, 0, 0, 0}, vertex(0, 0, 0, 0, 0, -1)},
        {"16-bit through normal keeps its scale", 0x8000C0, {0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         vertex(0, 0, 0, 0, 0, 0.5f)},
    };
    for (const Case& c : cases) {
        put(kData, c.bytes);
        const std::vector<Vertex> got = decode_both(kData, c.type, 1, nullptr);
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_TRUE(same_bytes(got[0], c.expected))
            << c.what << ": got " << got[0].x << " " << got[0].y << " " << got[0].z << " uv "
            << got[0].u << " " << got[0].v << " n " << got[0].nx;
    }
}

TEST(VertexColor, ExpandsByTheIntegerRules) {
    struct Case {
        uint32_t value;
        uint32_t format;
        uint32_t expected;
    };
    // The channels scale as value x 255 / maximum, rounded down: 16 x 255 / 31 is 131.6, giving
    // 131. Repeating the high bits would give 132 instead, so the two methods are not
    // interchangeable. Red ends up in the lowest byte and alpha in the highest.
    const Case cases[] = {
        {0x0010, 4, 0xFF000083},     // 5-bit 16 becomes 131, not 132
        {0x0400, 4, 0xFF008100},     // 6-bit 32 becomes 129, not 130
        {0xFFFF, 4, 0xFFFFFFFF},
        {0x8000, 5, 0xFF000000},
        {0x7FFF, 5, 0x00FFFFFF},
        {0x1234, 6, 0x11223344},     // red 68, green 51, blue 34, alpha 17
        {0x12345678, 7, 0x12345678},
        {0x12345678, 1, 0x12345678},  // formats without colour pass the value on
    };
    for (const Case& c : cases) {
        EXPECT_EQ(expand_color(c.value, c.format), c.expected) << std::hex << c.value << " " << c.format;
    }
}

TEST_F(VertexDecoder, ColorlessFormatsGiveOpaqueWhite) {
    // Float texture coordinates with colour format 1: no colour bytes.
    put(kData, std::vector<uint8_t>(16, 0x11));
    // The returned 8 shows that format 1 takes no room: two float coordinates fill the whole
    // vertex. The 0x11 filler would show in the colour if bytes were read for it.
    ASSERT_EQ(decode_vertices(memory, kData, 0x7, 2, out, nullptr), 8u);
    EXPECT_EQ(out[0].color, 0xFFFFFFFFu);
    EXPECT_EQ(out[1].color, 0xFFFFFFFFu);
}

// Bone k translates by (k + 1) x 10 along x and is otherwise the identity.
std::vector<float> translating_bones() {
    std::vector<float> bones(96, 0.0f);
    for (int k = 0; k < 8; ++k) {
        // A bone is 12 floats: three groups of three for the x, y and z axes, then the translation
        // at 9 to 11. Eight bones make the 96 floats.
        float* m = bones.data() + 12 * k;
        m[0] = m[4] = m[8] = 1.0f;
        m[9] = 10.0f * static_cast<float>(k + 1);
    }
    return bones;
}

TEST_F(VertexDecoder, SkinningSumsTheWeightedBones) {
    // Two float weights, float normal, float position.
    const uint32_t type = 0x600 | 0x60 | 0x180 | (1u << 14);
    const std::vector<float> bones = translating_bones();
    struct Case {
        const char* what;
        float w0, w1;
        float x;      // expected position x
        float nx;     // expected normal x
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // For position x = 1, bone 0 gives 11 and bone 1 gives 21, so equal halves give 5.5 + 10.5 =
    // 16. The normal stays at 1 because translation does not apply to it. Weights are not
    // normalised: when both are zero the result collapses to zero.
    const Case cases[] = {
        {"half and half", 0.5f, 0.5f, 1.0f + 15.0f, 1.0f},
        {"all zero", 0.0f, 0.0f, 0.0f, 0.0f},
        {"minus zero is skipped", -0.0f, 1.0f, 21.0f, 1.0f},
        {"NaN is applied", nan, 1.0f, nan, nan},
    };
    for (const Case& c : cases) {
        const float floats[] = {c.w0, c.w1, 1.0f, 0.0f, 0.0f, 1.0f, 2.0f, 3.0f};
        std::vector<uint8_t> bytes(sizeof(floats));
        std::memcpy(bytes.data(), floats, sizeof(floats));
        put(kData, bytes);
        const std::vector<Vertex> got = decode_both(kData, type, 1, bones.data());
        ASSERT_EQ(got.size(), 1u);
        // NaN never compares equal to itself, so this case needs its own check.
        if (std::isnan(c.x)) {
            EXPECT_TRUE(std::isnan(got[0].x)) << c.what;
            EXPECT_TRUE(std::isnan(got[0].nx)) << c.what;
        } else {
            EXPECT_EQ(got[0].x, c.x) << c.what;
            EXPECT_EQ(got[0].nx, c.nx) << c.what;
        }
        // w is not part of the weighted sum; it stays 1 even when the weights add up to 0.
        EXPECT_EQ(got[0].w, 1.0f) << c.what;
        if (c.w0 == 0.0f && c.w1 == 0.0f) {
            EXPECT_EQ(got[0].y, 0.0f);
            EXPECT_EQ(got[0].z, 0.0f);
            EXPECT_EQ(got[0].nz, 0.0f);
        }
    }
}

TEST_F(VertexDecoder, WeightsWithoutBonesOrInThroughModeAreIgnored) {
    const uint32_t type = 0x600 | 0x180;
    const float floats[] = {0.5f, 1.0f, 2.0f, 3.0f};
    std::vector<uint8_t> bytes(sizeof(floats));
    std::memcpy(bytes.data(), floats, sizeof(floats));
    put(kData, bytes);
    const std::vector<float> bones = translating_bones();
    // Both pairs must deduce to the same type for the braced list, hence the cast on the null
    // pointer. If the weight were applied, x would be 0.5 x (1 + 10) = 5.5 instead of 1.
    for (const auto& [word, b] : {std::pair{type, static_cast<const float*>(nullptr)},
                                  std::pair{type | 0x800000, bones.data()}}) {
        const std::vector<Vertex> got = decode_both(kData, word, 1, b);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].x, 1.0f);
        EXPECT_EQ(got[0].y, 2.0f);
        EXPECT_EQ(got[0].z, 3.0f);
    }
}

TEST_F(VertexDecoder, SkinningRoundsEachProductBeforeAdding) {
    // With a = 1 + 2^-12, a x a = 1 + 2^-11 + 2^-24 needs 25 bits: rounded,
    // the 2^-24 is lost, so a x a - a x a is 0. A fused multiply-add keeps it
    // and leaves +-2^-24, in the bone transform (x) as in the weighted sum (y).
    const float a = 1.0f + std::ldexp(1.0f, -12);
    std::vector<float> bones(96, 0.0f);
    // Bone 0 yields x = a x a - a x a. For y, bone 0 gives a and bone 1 gives -a, so the weighted
    // sum is again a x a - a x a.
    bones[0] = a;
    bones[3] = -a;
    bones[4] = 1.0f;
    bones[12 + 4] = -1.0f;
    // Two float weights, float position (a, a, 0).
    const float floats[] = {a, a, a, a, 0.0f};
    std::vector<uint8_t> bytes(sizeof(floats));
    std::memcpy(bytes.data(), floats, sizeof(floats));
    put(kData, bytes);
    const std::vector<Vertex> got = decode_both(kData, 0x600 | 0x180 | (1u << 14), 1, bones.data());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].x, 0.0f);
    EXPECT_EQ(got[0].y, 0.0f);
}

// Every combination of weight, normal and position format, with random
// texture-coordinate and colour formats, weight counts, through bits, bones
// and bytes: the fast decoder gives the general decoder's bytes.
TEST_F(VertexDecoder, FastDecodersEqualTheGeneralDecoder) {
    std::mt19937 random(1234);
    std::vector<float> bones(96);
    // Room for 64 vertices of the largest stride: 32 bytes for eight float weights, 8 for texture
    // coordinates, 4 for colour and 12 each for normal and position, 68 in all.
    std::vector<uint8_t> bytes(64 * 68);
    for (uint32_t combination = 0; combination < 64; ++combination) {
        // The low two bits are the position format, and 0 means no position. Skipping it leaves 48
        // combinations of 12 rounds.
        if ((combination & 3) == 0) {
            continue;
        }
        for (int round = 0; round < 12; ++round) {
            const uint32_t weight = combination >> 4;
            const uint32_t normal = (combination >> 2) & 3;
            const uint32_t position = combination & 3;
            // Bits 0 to 4 hold the texture-coordinate and colour formats, 5 to 6 normal, 7 to 8
            // position, 9 to 10 weight, 14 to 16 the weight count minus one, and 23 through mode.
            // The morph bits from 18 stay clear, since morphing is never fast.
            const uint32_t type = (random() & 0x1F) | (normal << 5) | (position << 7) | (weight << 9) |
                                  ((random() & 7) << 14) | ((random() & 1) << 23);
            for (float& f : bones) {
                f = std::uniform_real_distribution<float>(-4.0f, 4.0f)(random);
            }
            for (uint8_t& b : bytes) {
                b = static_cast<uint8_t>(random());
            }
            put(kData, bytes);
            const uint32_t count = 1 + random() % 64;
            // Rounds 3, 7 and 11 pass no bones, so weighted types are also compared with skinning
            // off.
            decode_both(kData, type, count, (round & 3) == 3 ? nullptr : bones.data());
        }
    }
}

TEST_F(VertexDecoder, SpanWithoutHostPointerDecodesElementByElement) {
    // A span across the end of one VRAM mirror lies in guest memory but has no
    // single host pointer; its bytes continue at the start of VRAM.
    const uint32_t type = 0x600 | 0x100 | 0x1C | 0x3 | (1u << 14);
    const uint32_t stride = vertex_format(type).stride;
    const uint32_t count = 6;
    // Only 16 bytes remain before the mirror ends at 0x04200000, while the stride is 28, so the
    // first vertex itself straddles the boundary.
    const uint32_t split = 0x041FFFF0;
    std::vector<uint8_t> bytes(count * stride);
    std::mt19937 random(7);
    for (uint8_t& b : bytes) {
        // Keeping the top byte at or below 0x3F makes the floats finite, positive and below 0.75,
        // so no NaN can enter the comparison.
        b = static_cast<uint8_t>(random() & 0x3F);
    }
    put(split, bytes);
    put(kData, bytes);
    // Guards the premise: if the span had one host pointer, or were not in guest memory at all,
    // the test would no longer exercise the split case.
    ASSERT_EQ(memory.raw_pointer(split, bytes.size()), nullptr);
    ASSERT_TRUE(memory.contains(split, bytes.size()));
    const std::vector<float> bones = translating_bones();
    std::vector<Vertex> pieces;
    decode_vertices(memory, split, type, count, pieces, bones.data());
    decode_vertices(memory, kData, type, count, out, bones.data());
    ASSERT_EQ(pieces.size(), count);
    EXPECT_EQ(std::memcmp(pieces.data(), out.data(), count * sizeof(Vertex)), 0);
}

TEST_F(VertexDecoder, ElementOutsideGuestMemoryThrowsAndKeepsWhatWasDecoded) {
    // 32 MiB of RAM end at 0x0A000000: the third 12-byte vertex is outside.
    const uint32_t address = 0x0A000000 - 24;
    std::string message;
    try {
        decode_vertices(memory, address, 0x180, 3, out, nullptr);
    } catch (const ambrel::Error& error) {
        message = error.what();
    }
    // The address named is that of the first element that fails, not the start of the span. If
    // nothing is thrown, message stays empty and this check fails.
    EXPECT_EQ(message, "Guest memory access outside PSP RAM/EDRAM at 0x0A000000");
    EXPECT_EQ(out.size(), 2u);
    // An absurd count asks for no absurd reservation before it fails.
    EXPECT_THROW(decode_vertices(memory, address, 0x180, 0xFFFFFFFFu, out, nullptr), ambrel::Error);
}

TEST_F(VertexDecoder, CheckModeComparesAndSummarises) {
    SwitchGuard guard(true, true);
    // The counter outlives a single test, so it must start from zero for the summary to fall
    // exactly on the 100000th run.
    vertex_decode_check() = {};
    put(kData, std::vector<uint8_t>(64, 0x21));
    testing::internal::CaptureStdout();
    // One run short of the summary, so nothing may be printed yet. A run is one call, not one
    // vertex: the four vertices decoded here count once.
    for (int i = 0; i < 99999; ++i) {
        decode_vertices(memory, kData, 0x11C, 4, out, nullptr);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    decode_vertices(memory, kData, 0x11C, 4, out, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[decode-check] 100000 runs compared, 0 differed\n");
    EXPECT_EQ(vertex_decode_check().compared, 100000u);
    // Morphing is never fast, so nothing is compared.
    decode_vertices(memory, kData, 0x11C | (1u << 18), 4, out, nullptr);
    EXPECT_EQ(vertex_decode_check().compared, 100000u);
    // Leaves no count behind for whatever runs later in the same process.
    vertex_decode_check() = {};
}

}  // namespace
}  // namespace kelvane::gpu
