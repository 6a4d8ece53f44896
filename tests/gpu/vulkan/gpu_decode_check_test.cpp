// The GPU-decode check's bookkeeping and comparison over plain check words,
// as the checking vertex shader leaves them.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "gpu/vulkan/gpu_decode_check.h"
#include "tests/gpu/vulkan/ge_draws.h"

namespace {

using namespace kelvane::gpu;
using test_support::at;

TEST(GpuDecodeCheck, EachSlotComparesUpTo65536VerticesAndSendsTheRestWhereNothingIsCompared) {
    DecodeCheckSlot checks;
    uint32_t offset = 0;
    EXPECT_TRUE(take_check_offset(checks, 1, 100, offset));
    EXPECT_EQ(offset, 393216u);
    EXPECT_TRUE(take_check_offset(checks, 1, 65436, offset));
    EXPECT_EQ(offset, 393216u + 300u);
    EXPECT_EQ(checks.checked, 65536u);
    EXPECT_FALSE(take_check_offset(checks, 1, 1, offset));
    EXPECT_EQ(offset, 393216u + 196608u);
    EXPECT_EQ(checks.checked, 65536u);
    DecodeCheckSlot other;
    EXPECT_FALSE(take_check_offset(other, 0, 65537, offset));
    EXPECT_EQ(offset, 196608u);
}

// The twelve values the checking shader writes for a vertex.
void write_vertex(std::vector<float>& check, size_t vector, const Vertex& v) {
    const float values[12] = {v.x,
                              v.y,
                              v.z,
                              v.u,
                              v.nx,
                              v.ny,
                              v.nz,
                              v.v,
                              float(v.color & 0xFF) / 255.0f,
                              float((v.color >> 8) & 0xFF) / 255.0f,
                              float((v.color >> 16) & 0xFF) / 255.0f,
                              float(v.color >> 24) / 255.0f};
    std::copy(values, values + 12, check.begin() + 4 * static_cast<std::ptrdiff_t>(vector));
}

TEST(GpuDecodeCheck, ComparesTheUsedVerticesOfEachDrawAndCountsWhatDiffers) {
    DecodeCheckSlot checks;
    std::vector<float> check(4 * 3 * 16, -7.0f);  // unwritten vectors hold junk
    DecodeCheckCounters counters;

    // An unskinned draw of four vertices whose triangle list skips vertex 2.
    DrawCall flat;
    flat.vertex_type = 3u << 7 | 7u << 2;
    flat.raw_vertex_count = 4;
    flat.vertices = {at(1, 2, 0xFF102030, 3), at(100, -50, 0xFFFFFFFF, 0.5f), at(0, 0, 0, 0),
                     at(-4, 8, 0x80808080, 16)};
    uint32_t offset = 0;
    ASSERT_TRUE(take_check_offset(checks, 0, 4, offset));
    add_check_records(checks, offset, flat, std::nullopt, {0, 1, 3});
    for (size_t i = 0; i < 4; ++i) {
        if (i != 2) {
            write_vertex(check, offset + 3 * i, flat.vertices[i]);
        }
    }
    // Vertex 1 differs in blue alone, by a rounding step: measured against
    // a scale of at least 1.
    check[4 * (offset + 3 * 1 + 2) + 2] += 2e-7f;
    // Vertex 3 differs in x by far more than rounding.
    check[4 * (offset + 3 * 3)] = -4.5f;

    // An entry without vertices counts as a draw.
    DrawCall empty;
    empty.vertex_type = 3u << 7;
    ASSERT_TRUE(take_check_offset(checks, 0, 0, offset));
    add_check_records(checks, offset, empty, std::nullopt, {});

    // A skinned draw whose material colour replaces the vertex colour; it
    // differs in y by less than the skinned tolerance.
    DrawCall skinned;
    skinned.vertex_type = 3u << 7 | 2u << 9;
    skinned.raw_vertex_count = 1;
    skinned.vertices = {at(10, 20, 0xFFFFFFFF, 30)};
    ASSERT_TRUE(take_check_offset(checks, 0, 1, offset));
    add_check_records(checks, offset, skinned, 0xFF00FF00u, {0, 0, 0});
    Vertex shaded = skinned.vertices[0];
    shaded.color = 0xFF00FF00;
    write_vertex(check, offset, shaded);
    check[4 * offset + 1] += 1e-4f;  // 30 x 1e-4 / 30 relative: 3.3e-6 of the largest position

    std::ostringstream out;
    compare_decode_slot(checks, check.data(), check.size() / 4, counters, out);
    EXPECT_EQ(counters.draws, 3u);
    EXPECT_EQ(counters.vertices, 4u);
    EXPECT_EQ(counters.exact, 1u);
    EXPECT_EQ(counters.within, 2u);
    EXPECT_EQ(counters.differed, 1u);
    EXPECT_EQ(counters.unskinned[10], 1u);
    EXPECT_EQ(counters.unskinned[0], 1u);
    EXPECT_EQ(counters.skinned[1], 1u);
    EXPECT_NEAR(counters.largest, 0.5 / 16.0, 1e-9);
    EXPECT_EQ(out.str(),
              "[gpu-decode-check] vertex type 0x19c vertex 3 differs by 0.03125: got (-4.5, 8, 16) expected "
              "(-4, 8, 16)\n");
    EXPECT_TRUE(checks.entries.empty());
    EXPECT_TRUE(checks.expected.empty());
    EXPECT_TRUE(checks.used.empty());
    EXPECT_EQ(checks.checked, 0u);
}

TEST(GpuDecodeCheck, AnEntryBeyondTheCheckWordsIsNotRead) {
    DecodeCheckSlot checks;
    DrawCall call;
    call.vertex_type = 3u << 7;
    call.raw_vertex_count = 2;
    call.vertices = {at(1, 1, 0, 1), at(2, 2, 0, 2)};
    add_check_records(checks, 3, call, std::nullopt, {0, 1, 1});
    std::vector<float> check(4 * 8, 0.0f);  // room for vertex 0 only
    write_vertex(check, 3, call.vertices[0]);
    DecodeCheckCounters counters;
    std::ostringstream out;
    compare_decode_slot(checks, check.data(), check.size() / 4, counters, out);
    EXPECT_EQ(counters.vertices, 1u);
    EXPECT_EQ(counters.exact, 1u);
}

TEST(GpuDecodeCheck, TheSummaryComesEvery300FramesOnceADrawWasCompared) {
    DecodeCheckCounters counters;
    std::ostringstream none;
    report_decode_check(counters, 0, none);
    EXPECT_EQ(none.str(), "");
    counters.draws = 2;
    counters.vertices = 6;
    counters.exact = 4;
    counters.within = 1;
    counters.differed = 1;
    counters.largest = 0.25;
    counters.unskinned[3] = 2;
    counters.skinned[11] = 5;
    std::ostringstream off;
    report_decode_check(counters, 299, off);
    EXPECT_EQ(off.str(), "");
    std::ostringstream out;
    report_decode_check(counters, 600, out);
    EXPECT_EQ(out.str(),
              "[gpu-decode-check] 2 draws, 6 vertices: 4 exact, 1 within rounding (largest 0.25), 1 differed\n"
              "[gpu-decode-check] inexact unskinned: 0 0 0 2 0 0 0 0 0 0 0 0\n"
              "[gpu-decode-check] inexact skinned: 0 0 0 0 0 0 0 0 0 0 0 5\n");
}

}  // namespace
