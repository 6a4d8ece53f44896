// The .gerec payloads: what the writer puts is what the reader gets back,
// bit for bit; the optional groups at the end of a draw; reads that do not
// fit yield zeros and mark the reader failed.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>

#include "diagnostics/gerec_reader.h"
#include "gerec_test_support.h"

namespace {

using gerec_test::distinct_draw;
using gerec_test::draw_payload;
using gerec_test::kGroupA;
using gerec_test::kGroupB;
using gerec_test::kGroupC;
using kelvane::gpu::DrawCall;
using vesk::gerec::Kind;
using vesk::gerec::Reader;
using vesk::gerec::RecordedDraw;
using vesk::gerec::Writer;

// Parses one draw payload with a fresh Reader and hands back both the draw and the reader's
// verdict. The flag is overwritten on every call, so a caller presets it to the value it does not
// expect and a stale result cannot pass. The result outlives the reader because its raw bytes and
// bones sit in its own vectors.
RecordedDraw read_draw(const std::vector<uint8_t>& payload, bool& failed) {
    Reader reader(payload.data(), payload.size());
    RecordedDraw recorded;
    reader.get(recorded);
    failed = reader.failed;
    return recorded;
}

// Two kinds of check work together: the draw that was read is written again and compared as bytes,
// then single fields are looked at, so that a mistake the writer and the reader share still has a
// chance to show.
TEST(GerecFormat, ADrawComesBackBitForBitWithItsNanAndNegativeZero) {
    DrawCall draw = distinct_draw();
    std::vector<uint8_t> raw(24);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(0xA0 + i);
    float bones[96];
    for (int i = 0; i < 96; ++i) bones[i] = static_cast<float>(i) - 0.5f;
    bones[7] = -0.0f;
    // The draw only borrows these buffers, so they have to live until draw_payload has run. Count
    // and stride must agree with the buffer: 3 vertices of 8 bytes are the 24 bytes filled above.
    draw.raw_vertices = raw.data();
    draw.raw_vertex_count = 3;
    draw.raw_vertex_stride = 8;
    draw.bones = bones;

    const std::vector<uint8_t> payload = draw_payload(draw);
    bool failed = true;
    const RecordedDraw recorded = read_draw(payload, failed);
    EXPECT_FALSE(failed);
    // Bytes are compared instead of fields because a NaN is unequal to itself and negative zero
    // equals zero; a field comparison would reject the first and miss the loss of the second.
    EXPECT_EQ(draw_payload(recorded.draw), payload);
    EXPECT_EQ(std::bit_cast<uint32_t>(recorded.draw.vertices[0].x), 0x7FC12345u);
    EXPECT_EQ(std::bit_cast<uint32_t>(recorded.draw.vertices[1].y), 0x80000000u);
    EXPECT_EQ(std::bit_cast<uint32_t>(recorded.draw.texture.offset_u), 0x80000000u);
    EXPECT_EQ(std::bit_cast<uint32_t>(recorded.draw.bones[7]), 0x80000000u);
    ASSERT_NE(recorded.draw.raw_vertices, nullptr);
    // The pointer has to lead into the record's own copy, not into the payload, which the caller
    // may free.
    EXPECT_EQ(recorded.draw.raw_vertices, recorded.raw.data());
    EXPECT_EQ(std::vector<uint8_t>(recorded.draw.raw_vertices, recorded.draw.raw_vertices + 24), raw);
    EXPECT_EQ(recorded.draw.bones, recorded.bones.data());
    EXPECT_EQ(recorded.draw.lighting.lights[2].type, draw.lighting.lights[2].type);
    EXPECT_EQ(recorded.draw.lighting.lights[2].computation, draw.lighting.lights[2].computation);
    EXPECT_EQ(recorded.draw.texture.level_bias, -7);
}

// A RecordedDraw holds pointers into its own vectors, so a plain memberwise copy would leave them
// aimed at the source. Each of the four ways to copy or move is checked for pointers that follow
// the new object's buffers.
TEST(GerecFormat, ARecordedDrawCopiedOrMovedPointsAtItsOwnBuffers) {
    DrawCall draw = distinct_draw();
    const uint8_t raw[4] = {1, 2, 3, 4};
    float bones[96] = {};
    draw.raw_vertices = raw;
    draw.raw_vertex_count = 1;
    draw.raw_vertex_stride = 4;
    draw.bones = bones;
    bool failed = false;
    const std::vector<uint8_t> payload = draw_payload(draw);
    RecordedDraw original = read_draw(payload, failed);

    RecordedDraw copy(original);
    EXPECT_EQ(copy.draw.raw_vertices, copy.raw.data());
    EXPECT_EQ(copy.draw.bones, copy.bones.data());
    RecordedDraw moved(std::move(copy));
    EXPECT_EQ(moved.draw.raw_vertices, moved.raw.data());
    EXPECT_EQ(moved.draw.bones, moved.bones.data());
    RecordedDraw assigned;
    assigned = original;
    EXPECT_EQ(assigned.draw.raw_vertices, assigned.raw.data());
    EXPECT_EQ(assigned.draw.bones, assigned.bones.data());
    // Equal pointers alone would also hold for two empty buffers that are both null; writing the
    // draw again shows that the contents came along too. It has to happen before assigned is moved
    // from below.
    EXPECT_EQ(draw_payload(assigned.draw), payload);
    RecordedDraw move_assigned;
    move_assigned = std::move(assigned);
    EXPECT_EQ(move_assigned.draw.raw_vertices, move_assigned.raw.data());
    EXPECT_EQ(draw_payload(move_assigned.draw), payload);
}

// With no vertices and no indices the state after them must still be read from the right place.
// The draw has no raw vertices or bones either, and these must come back as null, not as pointers
// to empty buffers.
TEST(GerecFormat, AnEmptyDrawKeepsItsStateAndHasNoPointers) {
    DrawCall draw = distinct_draw();
    draw.vertices.clear();
    draw.indices.clear();
    const std::vector<uint8_t> payload = draw_payload(draw);
    EXPECT_EQ(payload[1], 0);  // the vertex count
    bool failed = true;
    const RecordedDraw recorded = read_draw(payload, failed);
    EXPECT_FALSE(failed);
    EXPECT_TRUE(recorded.draw.vertices.empty());
    EXPECT_TRUE(recorded.draw.indices.empty());
    EXPECT_EQ(recorded.draw.raw_vertices, nullptr);
    EXPECT_EQ(recorded.draw.bones, nullptr);
    EXPECT_EQ(draw_payload(recorded.draw), payload);
}

// Payloads cut before groups A, B and C: the groups left out take their
// defaults and the reader does not fail.
TEST(GerecFormat, TheLastThreeGroupsAreOptional) {
    const DrawCall draw = distinct_draw();
    const std::vector<uint8_t> whole = draw_payload(draw);
    struct Case {
        const char* what;
        size_t cut;  // bytes left off the end
        bool has_a, has_b, has_c;
    };
    // The groups are cut from the end, so a missing group takes those after it along. In the last
    // case 30 of C's 31 bytes remain, and the group still counts as absent as a whole: none of its
    // fields is taken from the part that is there.
    const Case cases[] = {
        {"all three groups", 0, true, true, true},
        {"without C", kGroupC, true, true, false},
        {"without B and C", kGroupB + kGroupC, true, false, false},
        {"ending after group 21", kGroupA + kGroupB + kGroupC, false, false, false},
        {"C cut by a byte", 1, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> payload(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(c.cut));
        bool failed = true;
        const RecordedDraw recorded = read_draw(payload, failed);
        const DrawCall& d = recorded.draw;
        EXPECT_FALSE(failed);
        EXPECT_EQ(d.texture_map_mode, c.has_a ? draw.texture_map_mode : 0u);
        EXPECT_EQ(d.shade_light_v, c.has_a ? draw.shade_light_v : 0u);
        EXPECT_EQ(d.texture.levels, c.has_b ? draw.texture.levels : 1u);
        EXPECT_EQ(d.texture.level[6].address, c.has_b ? draw.texture.level[6].address : 0u);
        EXPECT_EQ(d.texture.level_bias, c.has_b ? -7 : 0);
        EXPECT_EQ(d.color_test.enabled, c.has_c);
        EXPECT_EQ(d.color_test.mask, c.has_c ? draw.color_test.mask : 0xFFFFFFu);
        EXPECT_EQ(d.dither.enabled, c.has_c);
        EXPECT_EQ(d.dither.rows[3], c.has_c ? draw.dither.rows[3] : 0u);
        EXPECT_EQ(d.depth_clamp, c.has_c);
        // Stencil and masks come before group A, so no cut here reaches them and they hold the
        // written values in every case.
        EXPECT_EQ(d.stencil.pass_op, draw.stencil.pass_op);
        EXPECT_EQ(d.alpha_mask, draw.alpha_mask);
    }
}

// The vertex count follows the prim byte and is low byte first. A count the payload cannot hold
// must stop the read before any vertex is stored and before later fields are touched.
TEST(GerecFormat, AVertexCountPastThePayloadFailsAndLeavesTheRestUntouched) {
    std::vector<uint8_t> payload = draw_payload(distinct_draw());
    payload[1] = 0xFF, payload[2] = 0xFF, payload[3] = 0xFF, payload[4] = 0x0F;  // 0x0FFFFFFF vertices
    Reader reader(payload.data(), payload.size());
    RecordedDraw recorded;
    // A marker that neither the defaults nor the counter in distinct_draw would give, so its
    // survival shows that the read ended before this field.
    recorded.draw.framebuffer_address = 0xDEADBEEF;
    reader.get(recorded);
    EXPECT_TRUE(reader.failed);
    EXPECT_TRUE(recorded.draw.vertices.empty());
    EXPECT_EQ(recorded.draw.framebuffer_address, 0xDEADBEEFu);
    // The prim byte precedes the bad count, so it has been read already and stays.
    EXPECT_EQ(recorded.draw.prim, kelvane::gpu::PrimitiveType::trifan);
}

TEST(GerecFormat, CountsAndRawBytesPastThePayloadFail) {
    DrawCall draw = distinct_draw();
    const uint8_t raw[8] = {};
    draw.raw_vertices = raw;
    draw.raw_vertex_count = 2;
    draw.raw_vertex_stride = 4;
    const std::vector<uint8_t> whole = draw_payload(draw);
    // The index count sits after the prim byte, the vertex count and three
    // vertices.
    const size_t index_count = 1 + 4 + 3 * 40;
    std::vector<uint8_t> indices = whole;
    // Setting the high byte turns the count of 4 into 0x7F000004, far past the payload. The
    // vertices before it stay readable, hence three of them below.
    indices[index_count + 3] = 0x7F;
    bool failed = false;
    RecordedDraw recorded = read_draw(indices, failed);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(recorded.draw.indices.empty());
    EXPECT_EQ(recorded.draw.vertices.size(), 3u);

    // The raw byte count is the third word after the four matrices.
    const size_t tail = 4 + 4 + 4 + 8 + 1 + 25 + 8 + kGroupA + kGroupB + kGroupC;
    std::vector<uint8_t> bytes = whole;
    // Counted from the end: vertex count, stride and byte count take 4 bytes each, the raw bytes
    // 8, then come one byte, 25 for the stencil, 8 for the two masks and the 147 of the groups,
    // 205 in all. Skipping the first two words gives size - 205 + 8.
    const size_t count_at = whole.size() - tail + 8;
    // Two vertices of 4 bytes make 8. If the layout changes, this stops the test before the next
    // line damages some other field; with the layout as it is, the count becomes 0x40000008.
    ASSERT_EQ(bytes[count_at], 8u);
    bytes[count_at + 3] = 0x40;
    recorded = read_draw(bytes, failed);
    EXPECT_TRUE(failed);
    EXPECT_EQ(recorded.draw.raw_vertices, nullptr);
}

// A failed read takes no bytes, so the position stays and a narrower read can still succeed. Of
// three bytes, u32 takes none, u16 takes two, u64 none and u8 the last one; from there on
// everything yields zero, false or an empty text.
TEST(GerecFormat, AReadThatDoesNotFitYieldsZeroAndTheNextNarrowerOneStillReads) {
    const uint8_t bytes[] = {0x11, 0x22, 0x33};
    Reader reader(bytes, sizeof(bytes));
    EXPECT_EQ(reader.u32(), 0u);
    EXPECT_TRUE(reader.failed);
    EXPECT_EQ(reader.position, 0u);
    EXPECT_EQ(reader.u16(), 0x2211u);
    EXPECT_EQ(reader.u64(), 0u);
    EXPECT_EQ(reader.u8(), 0x33u);
    EXPECT_EQ(reader.u8(), 0u);
    EXPECT_FALSE(reader.flag());
    EXPECT_EQ(reader.f32(), 0.0f);
    EXPECT_EQ(reader.text(), "");
}

// The values are chosen so that the bytes of the integers count upwards when stored low byte
// first: 0x0302 becomes 02 03, and the u64 ends with 0F. A swapped or wrongly sized field breaks
// the row at once.
TEST(GerecFormat, ScalarsAreLittleEndianAndTextsCarryTheirLength) {
    Writer w;
    w.u8(0x01);
    w.flag(true);
    w.u16(0x0302);
    w.u32(0x07060504);
    w.u64(0x0F0E0D0C0B0A0908ull);
    w.f32(-1.5f);
    w.text("vulkan");
    const std::vector<uint8_t> head{0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                    0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    EXPECT_EQ(std::vector<uint8_t>(w.bytes.begin(), w.bytes.begin() + 16), head);
    Reader r(w.bytes.data(), w.size());
    EXPECT_EQ(r.u8(), 1u);
    EXPECT_TRUE(r.flag());
    EXPECT_EQ(r.u16(), 0x0302u);
    EXPECT_EQ(r.u32(), 0x07060504u);
    EXPECT_EQ(r.u64(), 0x0F0E0D0C0B0A0908ull);
    EXPECT_EQ(r.f32(), -1.5f);
    EXPECT_EQ(r.text(), "vulkan");
    EXPECT_FALSE(r.failed);
    // Nothing left over means that the reader took exactly as many bytes as the writer put, the
    // text's length included.
    EXPECT_EQ(r.remaining(), 0u);
}

// The fields are numbered by position, so word i holds i + 1, except the last, which is 4 bytes
// per pixel. The values are below 256, so looking at the low byte of each word is enough to see
// the order.
TEST(GerecFormat, ATransferIsElevenWordsInOrder) {
    const kelvane::gpu::BlockTransfer t{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 4};
    Writer w;
    w.put(t);
    ASSERT_EQ(w.size(), 44u);
    for (uint32_t i = 0; i < 11; ++i) {
        EXPECT_EQ(w.bytes[4 * i], i == 10 ? 4 : i + 1);
    }
    Reader r(w.bytes.data(), w.size());
    kelvane::gpu::BlockTransfer back;
    r.get(back);
    // The sixth field must come back as 6; a reader that skipped or swapped words would give a
    // neighbour's number.
    EXPECT_EQ(back.dst_stride, 6u);
    EXPECT_EQ(back.bytes_per_pixel, 4u);
}

// The index in the table is the kind's number in the file, so renumbering a kind fails here. Both
// ends, 0 and 13, lie just outside the named kinds.
TEST(GerecFormat, KindNames) {
    const char* names[] = {"?",        "Begin",          "Memory",         "Words",  "DisplayList",
                           "Draw",     "Transfer",       "ReadBack",       "WriteBackFrame",
                           "WriteBackDepth", "Upload",   "FrameEnd",       "End",    "?"};
    for (int kind = 0; kind <= 13; ++kind) {
        EXPECT_STREQ(vesk::gerec::kind_name(static_cast<Kind>(kind)), names[kind]) << kind;
    }
    EXPECT_STREQ(vesk::gerec::kind_name(static_cast<Kind>(255)), "?");
}

}  // namespace
