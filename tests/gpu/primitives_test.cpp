/*
 * Runs small display lists through the GE state and checks how its draw command turns registers,
 * vertices and indices into draw calls. A test writes vertex and index data to guest memory,
 * draw() builds and runs a list over them, and the captured calls in drawn are compared with the
 * expected ones. The registers left in ge matter as much: a draw that succeeds advances the index
 * address, or the vertex address when it has no indices, and a skipped draw leaves both alone.
 * Tests that draw repeatedly clear drawn between cases, since captured calls pile up there.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "gpu/ge/ge_state.h"
#include "tests/gpu/ge_list.h"

namespace kelvane::gpu::test {
namespace {

// Vertices and indices get areas of their own in guest RAM, 1 MiB apart, so that the small cases
// do not overwrite one another.
constexpr uint32_t kVertices = 0x08100000;
constexpr uint32_t kIndices = 0x08200000;
// These are fields of the vertex type word, OR-ed together by the tests: the position format from
// bit 7, the index size from bit 11 and the through flag at bit 23. A position of three floats
// takes 12 bytes.
constexpr uint32_t kFloatPosition = 3u << 7;  // stride 12
constexpr uint32_t kIndex8 = 1u << 11;
constexpr uint32_t kIndex16 = 2u << 11;
constexpr uint32_t kIndex32 = 3u << 11;
constexpr uint32_t kThrough = 1u << 23;

// The type goes above bit 16 and the count below it. Nothing is masked, so the count must stay
// under 65536 or it would spill into the type.
uint32_t prim_argument(PrimitiveType prim, uint32_t count) {
    return (static_cast<uint32_t>(prim) << 16) | count;
}

class Primitives : public GeList {
protected:
    void SetUp() override { capture_draws(); }

    // Vertex i at position (i, 2i, -i).
    void put_positions(uint32_t address, uint32_t count) {
        std::vector<float> values;
        for (uint32_t i = 0; i < count; ++i) {
            // x equals the vertex number, so a test can tell from x alone which vertex was
            // decoded.
            values.insert(values.end(), {float(i), float(2 * i), -float(i)});
        }
        put(address, values);
    }

    // The draw uses the registers as they stand when command 0x04 runs, so the vertex type and
    // both addresses have to be emitted before it. Resetting the cursor writes each list over the
    // last one, which lets a test call this in a loop.
    void draw(uint32_t vertex_type, PrimitiveType prim, uint32_t count, uint32_t vertices = kVertices,
              uint32_t indices = kIndices) {
        cursor = kList;
        emit(0x12, vertex_type);
        emit_address(0x01, vertices);
        emit_address(0x02, indices);
        emit(0x04, prim_argument(prim, count));
        emit(0x0C);
        run();
    }
};

// The indices run from 10 to 13, so four vertices are decoded and 10 is taken off each index. The
// call keeps the requested count of 6 while ge.vertices counts the 4 decoded. The index address
// moves on by 6 x 2 = 12 bytes; the vertex address stays, as it does for indexed draws.
TEST_F(Primitives, IndexedDrawDecodesOnlyTheUsedRangeAndRebases) {
    put_positions(kVertices, 16);
    put<uint16_t>(kIndices, {10, 11, 12, 12, 11, 13});
    draw(kFloatPosition | kIndex16, PrimitiveType::triangles, 6);
    ASSERT_EQ(drawn.size(), 1u);
    const DrawCall& d = drawn[0];
    EXPECT_EQ(d.prim, PrimitiveType::triangles);
    EXPECT_EQ(d.indices, (std::vector<uint16_t>{0, 1, 2, 2, 1, 3}));
    ASSERT_EQ(d.vertices.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(d.vertices[i].x, float(10 + i));
        EXPECT_EQ(d.vertices[i].y, float(2 * (10 + i)));
    }
    EXPECT_EQ(d.index_address, kIndices);
    EXPECT_EQ(d.vertex_address, kVertices);
    EXPECT_EQ(d.vertex_count, 6u);
    EXPECT_EQ(ge.index_address, kIndices + 12);
    EXPECT_EQ(ge.vertex_address, kVertices);
    EXPECT_EQ(ge.draws, 1u);
    EXPECT_EQ(ge.vertices, 4u);
}

TEST_F(Primitives, IndexSizesAndTheSixteenBitWrapOfThirtyTwoBitIndices) {
    struct Case {
        uint32_t format;
        std::vector<uint32_t> indices;
        std::vector<uint16_t> rebased;
        uint32_t first_vertex;
        uint32_t used;
    };
    // first_vertex is the lowest index and used the span from lowest to highest, gaps included: 9,
    // 5, 7 needs vertices 5 to 9. In the last case 70000 and 135535 are stored as 4464 and 4463;
    // taking off 4464 modulo 65536 gives 0 and 65535, the widest span that 16-bit indices can
    // hold.
    const std::vector<Case> cases = {
        {kIndex8, {9, 5, 7}, {4, 0, 2}, 5, 5},
        {kIndex16, {300, 299, 301}, {1, 0, 2}, 299, 3},
        // Stored modulo 65536 before rebasing: the range stays exact.
        {kIndex32, {65535, 65536, 65537}, {0, 1, 2}, 65535, 3},
        {kIndex32, {70000, 70000 + 65535}, {0, 65535}, 70000, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_vertex);
        drawn.clear();
        const uint32_t size = c.format == kIndex8 ? 1 : c.format == kIndex16 ? 2 : 4;
        for (size_t i = 0; i < c.indices.size(); ++i) {
            const uint32_t at = kIndices + static_cast<uint32_t>(i) * size;
            if (size == 1) {
                memory.store8(at, static_cast<uint8_t>(c.indices[i]));
            } else if (size == 2) {
                memory.store16(at, static_cast<uint16_t>(c.indices[i]));
            } else {
                memory.store32(at, c.indices[i]);
            }
        }
        // Vertex data: x of vertex v is v, for the vertices used.
        put<float>(kVertices + c.first_vertex * 12, {float(c.first_vertex), 0, 0});
        draw(kFloatPosition | c.format, PrimitiveType::lines, static_cast<uint32_t>(c.indices.size()));
        ASSERT_EQ(drawn.size(), 1u);
        EXPECT_EQ(drawn[0].indices, c.rebased);
        ASSERT_EQ(drawn[0].vertices.size(), c.used);
        EXPECT_EQ(drawn[0].vertices[0].x, float(c.first_vertex));
        EXPECT_EQ(ge.index_address, kIndices + size * c.indices.size());
    }
}

TEST_F(Primitives, DrawWithoutIndicesAdvancesTheVertexAddress) {
    // Texture coordinates 16-bit, colour 8888 and float position: 20 bytes.
    const uint32_t type = 2u | (7u << 2) | kFloatPosition;
    // Without an index format the vertex address moves past the data read, 5 x 20 = 100 bytes, and
    // the index address register is left as it was, although the call itself reports 0.
    draw(type, PrimitiveType::tristrip, 5);
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_TRUE(drawn[0].indices.empty());
    EXPECT_EQ(drawn[0].index_address, 0u);
    EXPECT_EQ(drawn[0].vertices.size(), 5u);
    EXPECT_TRUE(drawn[0].vertex_colors);
    EXPECT_EQ(ge.vertex_address, kVertices + 100);
    EXPECT_EQ(ge.index_address, kIndices);

    // An index format with index address 0 draws as without indices.
    drawn.clear();
    put_positions(kVertices, 3);
    draw(kFloatPosition | kIndex16, PrimitiveType::triangles, 3, kVertices, 0);
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_TRUE(drawn[0].indices.empty());
    EXPECT_EQ(drawn[0].index_address, 0u);
    EXPECT_EQ(drawn[0].vertices[2].x, 2.0f);
    EXPECT_EQ(ge.vertex_address, kVertices + 36);
}

TEST_F(Primitives, DrawCarriesTheRegisterSnapshot) {
    // This list is written by hand because draw() sets only the vertex type, the addresses and the
    // primitive.
    cursor = kList;
    emit(0x9C, 0x088000);
    emit(0x9D, 0x000200);
    emit(0x1E, 1);
    emit(0xA0, 0x001000);
    // 0x3A sets the position in the world matrix and 0x3B then writes one element there, so their
    // order matters. No view element is written: view[5] is 1 from the starting state.
    emit(0x3A, 0);
    emit(0x3B, ge_float_argument(2.0f));
    emit(0x21, 1);
    // The one argument carries two values: bit 0 turns clear mode on and the bits from 8 up give
    // the flags, 0x501 >> 8 = 5.
    emit(0xD3, 0x000501);
    emit(0x12, kFloatPosition | kThrough);
    emit_address(0x01, kVertices);
    emit(0x04, prim_argument(PrimitiveType::sprites, 2));
    emit(0x0C);
    run();
    ASSERT_EQ(drawn.size(), 1u);
    const DrawCall& d = drawn[0];
    EXPECT_EQ(d.prim, PrimitiveType::sprites);
    EXPECT_TRUE(d.through);
    EXPECT_FALSE(d.vertex_colors);
    EXPECT_EQ(d.framebuffer_address, 0x04088000u);
    EXPECT_EQ(d.framebuffer_width, 512u);
    EXPECT_TRUE(d.texture.enabled);
    EXPECT_EQ(d.texture.address, 0x04001000u);
    EXPECT_EQ(d.world[0], 2.0f);
    EXPECT_EQ(d.view[5], 1.0f);
    EXPECT_TRUE(d.blend.enabled);
    EXPECT_TRUE(d.clear_mode);
    EXPECT_EQ(d.clear_flags, 5u);
    EXPECT_EQ(d.vertex_type, kFloatPosition | kThrough);
    EXPECT_EQ(d.light_generation, ge.light_generation);
}

TEST_F(Primitives, GpuDecodePathHandsOverGuestBytesForPlainTriangles) {
    struct Case {
        const char* name;
        uint32_t type;
        PrimitiveType prim;
        bool raw;
    };
    // Raw bytes are handed over only for the triangle types, and only without the through flag or
    // morphing. The other cases fall back to decoded vertices and carry neither a raw pointer nor
    // bones.
    const std::vector<Case> cases = {
        {"triangles", kFloatPosition, PrimitiveType::triangles, true},
        {"strip", kFloatPosition, PrimitiveType::tristrip, true},
        {"fan", kFloatPosition, PrimitiveType::trifan, true},
        {"sprites", kFloatPosition, PrimitiveType::sprites, false},
        {"lines", kFloatPosition, PrimitiveType::lines, false},
        {"through", kFloatPosition | kThrough, PrimitiveType::triangles, false},
        {"morph", kFloatPosition | (1u << 18), PrimitiveType::triangles, false},
    };
    put_positions(kVertices, 6);
    ge.gpu_decode = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drawn.clear();
        draw(c.type, c.prim, 3);
        ASSERT_EQ(drawn.size(), 1u);
        const DrawCall& d = drawn[0];
        if (c.raw) {
            // The call points straight into guest memory, 3 vertices x 12 bytes = 36, and holds no
            // copy of them.
            EXPECT_EQ(d.raw_vertices, memory.raw_pointer(kVertices, 36));
            EXPECT_EQ(d.raw_vertex_count, 3u);
            EXPECT_EQ(d.raw_vertex_stride, 12u);
            EXPECT_EQ(d.bones, ge.bones);
            EXPECT_TRUE(d.vertices.empty());
        } else {
            EXPECT_EQ(d.raw_vertices, nullptr);
            EXPECT_EQ(d.bones, nullptr);
            EXPECT_EQ(d.vertices.size(), 3u);
        }
    }
    // Checking asks for the decoded vertices as well.
    ge.check_gpu_decode = true;
    drawn.clear();
    draw(kFloatPosition, PrimitiveType::triangles, 3);
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_NE(drawn[0].raw_vertices, nullptr);
    EXPECT_EQ(drawn[0].vertices.size(), 3u);
    // Three vertices count per draw whether raw or decoded, and the checked draw, which delivers
    // both forms, counts once: 3 x 8 = 24.
    EXPECT_EQ(ge.vertices, 3u * (cases.size() + 1));
}

TEST_F(Primitives, DrawsThatCannotBeMadeLeaveTheAddressesAlone) {
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t count;
        uint32_t vertices;
        uint32_t indices;
        std::vector<uint32_t> index_values;  // 32-bit indices written at kIndices
    };
    // Most ranges miss by a little: 3 vertices need 36 bytes where 24 are left, and 4 indices need
    // 8 where 6 are left. In the last case 0xFFFFFFF0 x 12 wraps to -192 in 32 bits, which would
    // land just below kVertices in valid RAM, so the range has to be worked out in wider
    // arithmetic.
    const std::vector<Case> cases = {
        {"count 0", kFloatPosition, 0, kVertices, kIndices, {}},
        {"vertex address 0", kFloatPosition, 3, 0, kIndices, {}},
        {"vertex type without components", 0, 3, kVertices, kIndices, {}},
        {"vertices past the end of RAM", kFloatPosition, 3, kRamEnd - 24, kIndices, {}},
        {"vertices outside guest memory", kFloatPosition, 3, 0x0B000000, kIndices, {}},
        {"indices past the end of RAM", kFloatPosition | kIndex16, 4, kVertices, kRamEnd - 6, {}},
        {"indices reach vertices past the end of RAM",
         kFloatPosition | kIndex32,
         2,
         kRamEnd - 1200,
         kIndices,
         {0, 200}},
        {"huge index times stride wraps 32 bits",
         kFloatPosition | kIndex32,
         2,
         kVertices,
         kIndices,
         {0xFFFFFFF0, 0xFFFFFFFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drawn.clear();
        // A fresh state drops the addresses and counts of the previous case. The capture is then
        // set up again as in SetUp, so that a draw made by mistake would be seen.
        ge = GeState();
        capture_draws();
        put<uint32_t>(kIndices, c.index_values);
        // The capture only keeps traces out of the test output; their text is not checked here.
        testing::internal::CaptureStderr();
        draw(c.type, PrimitiveType::triangles, c.count, c.vertices, c.indices);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(drawn.empty());
        EXPECT_EQ(ge.draws, 0u);
        EXPECT_EQ(ge.vertex_address, c.vertices & 0x0FFFFFFF);
        EXPECT_EQ(ge.index_address, c.indices);
        // A skipped draw does not stop the list, which still runs to its end.
        EXPECT_TRUE(last_finished);
    }
}

TEST_F(Primitives, UndefinedPrimitiveTypeIsSkippedWithATrace) {
    put_positions(kVertices, 3);
    testing::internal::CaptureStderr();
    // The vertices and the count are valid, so the type is the only reason to skip the draw.
    draw(kFloatPosition, static_cast<PrimitiveType>(7), 3);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(drawn.empty());
    EXPECT_EQ(ge.vertex_address, kVertices);
    EXPECT_NE(trace.find("[ge] draw of the undefined primitive type 7 skipped"), std::string::npos);
}

TEST_F(Primitives, WideIndexSpanIsSkippedWithATrace) {
    // The span from 0 to 65536 is 65537 vertices, one more than the widest accepted case above.
    // Cut to 16 bits both indices would be 0, so the span has to be measured on the full values.
    put<uint32_t>(kIndices, {0, 65536});
    testing::internal::CaptureStderr();
    draw(kFloatPosition | kIndex32, PrimitiveType::lines, 2);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(drawn.empty());
    EXPECT_EQ(ge.index_address, kIndices);
    EXPECT_EQ(ge.vertex_address, kVertices);
    EXPECT_NE(trace.find("[ge] draw skipped: its 32-bit indices span 65537 vertices, more than 65536"),
              std::string::npos)
        << trace;
}

TEST_F(Primitives, IndicesAcrossAVramMirrorAreReadOneByOne) {
    // The 16-bit indices straddle the end of one VRAM mirror, where guest
    // memory has no single host pointer for the range.
    const uint32_t indices = 0x041FFFFC;
    memory.store16(indices, 2);
    memory.store16(indices + 2, 1);
    memory.store16(indices + 4, 0);
    put_positions(kVertices, 3);
    draw(kFloatPosition | kIndex16, PrimitiveType::triangles, 3, kVertices, indices);
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].indices, (std::vector<uint16_t>{2, 1, 0}));
}

}  // namespace
}  // namespace kelvane::gpu::test
