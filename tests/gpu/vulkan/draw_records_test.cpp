// What the draw path reads and keeps besides its Vulkan commands: its
// switches, its trace lines, the guest words of drawn targets, the replay
// records of interpolated frames and the orthographic fit. All on a renderer
// record that was never started, so no GPU is needed.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "core/guest_memory.h"
#include "gpu/vulkan/draw_traces.h"
#include "gpu/vulkan/draw_translation.h"
#include "gpu/vulkan/renderer_impl.h"
#include "gpu/vulkan/texture_rules.h"
#include "tests/common/scoped_process_state.h"
#include "tests/gpu/vulkan/ge_draws.h"

namespace kelvane::gpu {
namespace {

using Impl = VulkanRenderer::Impl;
using test_support::identity;

// Answers the lookup from a map instead of the process environment, by names without their VESK_
// prefix. The map is static because the captureless lambda can reach nothing else, and because the
// pointers it returns must stay valid while the switches are read. Each call replaces the whole
// map, so nothing carries over from an earlier one.
DrawSwitches switches_of(std::map<std::string, std::string> set) {
    static std::map<std::string, std::string> values;
    values = std::move(set);
    return draw_switches_from([](const char* name) -> const char* {
        const auto found = values.find(name);
        return found == values.end() ? nullptr : found->second.c_str();
    });
}

TEST(DrawPathSwitches, DecodeRequestsAndTracesAsTheirVariablesSay) {
    // Asked is what the variables request, and allowed is what remains once the traces have had
    // their say. GPU_DECODE counts only when it is exactly "1", so "10" and the empty text leave
    // it off, while the check is turned on by being set at all. Traces that read the processor's
    // vertices leave the request standing but refuse it.
    const struct {
        std::map<std::string, std::string> set;
        bool asked;
        bool allowed;
    } cases[] = {
        {{}, false, false},
        {{{"GPU_DECODE", "1"}}, true, true},
        {{{"GPU_DECODE", "10"}}, false, false},
        {{{"GPU_DECODE", ""}}, false, false},
        {{{"CHECK_GPU_DECODE", ""}}, true, true},
        {{{"GPU_DECODE", "1"}, {"TRACE_SPRITES", "3"}}, true, false},
        {{{"GPU_DECODE", "1"}, {"TRACE_LIGHTING", ""}}, true, false},
        {{{"GPU_DECODE", "1"}, {"TRACE_FB_TEXTURES", ""}}, true, false},
    };
    for (const auto& c : cases) {
        const DrawSwitches s = switches_of(c.set);
        EXPECT_EQ(s.gpu_decode_asked, c.asked) << c.set.size();
        // Default vertex path switches, so the answer depends on the draw switches alone.
        EXPECT_EQ(gpu_decode_allowed(s, {}), c.allowed) << c.set.size();
    }
    // The vertex paths' switches that need CPU vertices keep it off too.
    const DrawSwitches asked = switches_of({{"GPU_DECODE", "1"}});
    // Each round sets one of the four switches and leaves the rest at their defaults, so each is
    // shown to be enough by itself.
    for (int i = 0; i < 4; ++i) {
        VertexPathSwitches paths;
        (i == 0 ? paths.trace_ge : i == 1 ? paths.trace_3d : i == 2 ? paths.no_direct : paths.check_direct) = true;
        EXPECT_FALSE(gpu_decode_allowed(asked, paths)) << i;
    }

    EXPECT_EQ(switches_of({{"TRACE_SPRITES", "12"}}).sprite_frame, std::optional<uint64_t>(12));
    // A value that is no number still turns the trace on, only without picking out a frame.
    const DrawSwitches not_a_frame = switches_of({{"TRACE_SPRITES", "twelve"}});
    EXPECT_TRUE(not_a_frame.trace_sprites);
    EXPECT_FALSE(not_a_frame.sprite_frame.has_value());
    // Two variables lead to the same switch.
    EXPECT_TRUE(switches_of({{"FIND_CAMERA", ""}}).trace_camera);
    EXPECT_TRUE(switches_of({{"TRACE_CAMERA", ""}}).trace_camera);
    EXPECT_TRUE(switches_of({{"NO_ORTHOGRAPHIC_FIT", ""}}).no_orthographic_fit);
    EXPECT_TRUE(switches_of({{"TRACE_VERTEX_SPACE", ""}}).trace_vertex_space);
    EXPECT_TRUE(switches_of({{"NO_SPRITE_CLAMP", ""}}).no_sprite_clamp);
    EXPECT_TRUE(switches_of({{"NO_TIGHT_MERGE", ""}}).no_tight_merge);
    // An empty value is enough to forbid merging. Without the variable merging is allowed.
    const DrawSwitches unmerged = switches_of({{"NO_DRAW_MERGE", ""}});
    EXPECT_TRUE(unmerged.no_draw_merge);
    EXPECT_FALSE(merge_allowed(unmerged));
    EXPECT_TRUE(merge_allowed(switches_of({})));
}

DrawVertex vertex_at(float x, float y, float z = 0, float u = 0, float v = 0) {
    DrawVertex d;
    d.position[0] = x;
    d.position[1] = y;
    d.position[2] = z;
    d.uv[0] = u;
    d.uv[1] = v;
    return d;
}

TEST(DrawTraces, GeLineNamesTheDrawAndItsFirstTwoVertices) {
    DrawCall call;
    call.prim = PrimitiveType::sprites;
    call.through = true;
    test_support::use_texture(call.texture, 0x4154000, TextureFormat::clut8, 64, 32);
    call.framebuffer_address = 0x4088000;
    call.framebuffer_width = 512;
    call.blend.enabled = true;
    std::ostringstream out;
    out << std::hex;  // the trace does not depend on what the stream was left with
    // The first vertex is printed with its depth and the second without. The stream is left in
    // hexadecimal on purpose, and still only the addresses may come out that way.
    trace_ge_line(out, call, {vertex_at(1.5f, 2, 3, 0.25f, 0.5f), vertex_at(4, 5, 6, 7, 8)});
    EXPECT_EQ(out.str(),
              "[ge] prim=6 through verts=2 p0=(1.5,2,3) p1=(4,5) uv0=(0.25,0.5) uv1=(7,8) tex=1 fmt=5 size=64x32 "
              "bufw=64 swizzled=0 addr=0x4154000 target=0x4088000 stride=512 blend=1\n");
    std::ostringstream one;
    call.through = false;
    // With a single vertex the second position repeats the first one, so the trace does not read
    // past the end of the list.
    trace_ge_line(one, call, {vertex_at(1, 2, 3)});
    EXPECT_NE(one.str().find("prim=6 transform verts=1 p0=(1,2,3) p1=(1,2)"), std::string::npos) << one.str();
}

TEST(DrawTraces, SpriteLinesPerSpriteOrAsBounds) {
    DrawCall call;
    call.prim = PrimitiveType::sprites;
    call.through = true;
    call.texture.address = 0x4000;
    call.texture.width = 16;
    call.texture.height = 8;
    call.texture.min_filter = 1;
    call.texture.clamp_u = 1;
    Vertex a, b;
    a.x = 10;
    a.y = 20;
    b.x = 26;
    b.y = 28;
    b.u = 16;
    b.v = 8;
    b.color = 0xff00ff00;
    call.vertices = {a, b, a, b, a};  // the odd last entry is no sprite
    std::ostringstream sprites;
    // Five vertices make two whole sprites. Both use the same pair of corners, so the same line is
    // expected twice.
    trace_sprite_lines(sprites, call, 5);
    const std::string line =
        "[sprite] pos=(10,20)-(26,28) uv=(0,0)-(16,8) tex=0 0x4000 16x8 fmt=0 filter=1/0 wrap=1/0 blend=0 "
        "color=0xff00ff00\n";
    EXPECT_EQ(sprites.str(), line + line);

    call.prim = PrimitiveType::trifan;
    call.through = false;
    // The indices name the far corner first. The expected positions still run from (10,20) to
    // (26,28), since what is printed is the bounds of the indexed vertices and not their order.
    call.indices = {1, 0};
    std::ostringstream other;
    trace_sprite_lines(other, call, 2);
    EXPECT_EQ(other.str(),
              "[sprite] other prim=5 transform n=2 pos=(10,20)-(26,28) uv=(0,0)-(16,8) tex=0 0x4000 16x8 fmt=0 "
              "filter=1/0\n");
    // Sprites that are not in through mode print nothing at all, neither as sprites nor as bounds.
    call.prim = PrimitiveType::sprites;
    std::ostringstream transformed;
    trace_sprite_lines(transformed, call, 2);
    EXPECT_EQ(transformed.str(), "");
}

TEST(DrawTraces, ThreeDClearAndDrawLines) {
    DrawCall call;
    call.clear_mode = true;
    // 5 is bits 0 and 2, which the trace spells out as colour and depth. Bit 1, for alpha, is
    // clear.
    call.clear_flags = 5;
    call.through = true;
    std::ostringstream clear;
    // The depth range comes from the two vertices, 7 and 9, and the number after the # is the last
    // argument.
    trace_3d_clear(clear, call, {vertex_at(0, 0, 7), vertex_at(1, 1, 9)}, 2);
    EXPECT_EQ(clear.str(), "[3d] clear#2 flags=5 (colour=1 alpha=0 depth=1) through=1 verts=2 z=7..9\n");

    DrawCall draw;
    draw.prim = PrimitiveType::triangles;
    draw.vertex_type = 0x11a;
    identity(draw.world);
    identity(draw.view);
    identity(draw.projection);
    // Matrices are stored by columns, so element 14 is the last one in the third row and element
    // 11 the third one in the last row. The trace prints them by rows, which is why the expected
    // text reads [0 0 1 2] [0 0 1 0].
    draw.projection[14] = 2;  // z + 2
    draw.projection[11] = 1;  // w = z
    draw.projection[15] = 0;
    std::ostringstream lines;
    // The second vertex (2,4,2) gets z = 2 + 2 = 4 and w = 2, so dividing gives (1,2,2). The first
    // has z = 0 and therefore w = 0, by which nothing can be divided.
    trace_3d_draw(lines, draw, {vertex_at(1, 2, 0), vertex_at(2, 4, 2)}, 0);
    const std::string text = lines.str();
    // Only the first line is compared as a whole. The others are searched for, so lines added
    // between them do not break the test.
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "[3d] draw#0 prim=3 vtype=0x11a verts=2 clear=0/0 ztest=0 zfunc=0 zwrite=1 zrange=[0,65535] cull=0 "
              "cw=0 blend=0 tex=0");
    EXPECT_NE(text.find("  proj  = [1 0 0 0] [0 1 0 0] [0 0 1 2] [0 0 1 0]\n"), std::string::npos) << text;
    // w 0: no ndc; w 2: divided.
    EXPECT_NE(text.find("  v0 obj=(1,2,0) clip=(1,2,2,0)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  v1 obj=(2,4,2) clip=(2,4,4,2) ndc=(1,2,2)\n"), std::string::npos) << text;
}

TEST(DrawTraces, FrameFiguresAndTheCameraList) {
    Frame3dStats stats;
    DrawCall through;
    through.through = true;
    // A through draw raises its own count and adds nothing to the vertex figures, though the flag
    // is set.
    gather_3d(stats, through, {vertex_at(0, 0)}, true);
    DrawCall draw;
    identity(draw.world);
    identity(draw.view);
    identity(draw.projection);
    draw.framebuffer_address = 0x4088000;
    DrawVertex behind = vertex_at(0, 0);
    draw.projection[15] = 1;
    gather_3d(stats, draw, {vertex_at(0.5f, -0.5f, 0.25f), vertex_at(3, 0, 0)}, true);
    // With the flag off the draw still counts as transformed, but not for its target and not with
    // its vertices. That is why transformed is 2 while the target's count is 1 and there are 2
    // vertices.
    gather_3d(stats, draw, {vertex_at(0, 0)}, false);
    EXPECT_EQ(stats.through, 1u);
    EXPECT_EQ(stats.transformed, 2u);
    EXPECT_EQ(stats.transformed_by_target[0x4088000], 1u);
    EXPECT_EQ(stats.verts, 2u);
    // The vertex at x = 3 lies outside a w of 1 and is not on screen. It still widens the bounds,
    // whose maximum is 3.
    EXPECT_EQ(stats.on_screen, 1u);
    EXPECT_EQ(stats.minimum[0], 0.5f);
    EXPECT_EQ(stats.maximum[0], 3.0f);
    // With this element zero, w is 0 for any position, and such a vertex is counted as behind.
    draw.projection[15] = 0;
    gather_3d(stats, draw, {behind}, true);
    EXPECT_EQ(stats.behind, 1u);

    std::vector<CameraEntry> cameras;
    add_to_camera_list(cameras, draw, 6);
    // The same matrices again add to the entry that is already there, 6 + 3 = 9 vertices. A change
    // in one element of the view is enough to open a second entry.
    add_to_camera_list(cameras, draw, 3);
    draw.view[12] = 5;
    add_to_camera_list(cameras, draw, 4);
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0].vertices, 9u);
    EXPECT_EQ(cameras[1].vertices, 4u);
    // The entry holds its own copy of the matrix, taken when the draw was added.
    EXPECT_EQ(cameras[1].view[12], 5.0f);
}

TEST(GuestWords, OneWordPer256BytesOfTheTargetsBuffer) {
    ambrel::GuestMemory memory(0x2000000);
    constexpr uint32_t kBuffer = 0x04088000;
    memory.store32(kBuffer, 0x11223344);
    memory.store32(kBuffer + 256, 0xAABBCCDD);
    memory.store8(kBuffer + 200, 0x99);  // between two sampled words
    // Filled with other values beforehand, to show that sampling replaces the list and does not
    // add to it.
    std::vector<uint32_t> words{1, 2, 3};
    sample_guest_words(memory, kBuffer, 512, 3, words);
    // In format 3 a line is 512 pixels of 4 bytes. Over 272 lines that is 512 x 1088 bytes, or
    // 2176 words.
    ASSERT_EQ(words.size(), 512u * 1088 / 256);
    EXPECT_EQ(words[0], 0x11223344u);
    EXPECT_EQ(words[1], 0xAABBCCDDu);
    sample_guest_words(memory, kBuffer, 512, 1, words);
    // Format 1 has 2 bytes to a pixel, so half as many words come out of the same width.
    EXPECT_EQ(words.size(), 512u * 544 / 256);
    // A buffer that runs out of guest memory keeps no words.
    sample_guest_words(memory, 0x047FF000, 512, 3, words);
    EXPECT_TRUE(words.empty());
    sample_guest_words(memory, kBuffer, 0, 3, words);
    EXPECT_TRUE(words.empty());
}

TEST(TargetBookkeeping, DrawsSampleTheGuestWordsOncePerFrameAndFormat) {
    ambrel::GuestMemory memory(0x2000000);
    constexpr uint32_t kBuffer = 0x04000000;
    Impl impl;
    // Looking the address up creates an empty target, as if nothing had been drawn to it yet.
    Impl::Target& target = impl.targets[kBuffer];
    DrawCall call;
    call.framebuffer_address = kBuffer;
    call.framebuffer_width = 512;
    call.framebuffer_format = 3;
    memory.store32(kBuffer, 7);
    impl.frame_number = 4;
    // The first draw to the target in the frame takes the sample and notes the frame it was taken
    // in.
    impl.note_target_drawn(memory, call, target);
    EXPECT_EQ(target.guest_words.at(0), 7u);
    EXPECT_EQ(target.drawn_frame, 4u);
    EXPECT_EQ(target.draw_stamp, 1u);

    memory.store32(kBuffer, 8);
    impl.note_target_drawn(memory, call, target);  // same frame, width and format
    // The guest has written an 8 in the meantime, but the words keep what memory held at the first
    // draw. Sampling at each draw would hide that the guest has changed its buffer since.
    EXPECT_EQ(target.guest_words.at(0), 7u);
    // The stamp counts draws and not samples, so it moves even when the words are kept.
    EXPECT_EQ(target.draw_stamp, 2u);

    call.framebuffer_format = 1;  // another format samples again
    impl.note_target_drawn(memory, call, target);
    EXPECT_EQ(target.guest_words.at(0), 8u);
    EXPECT_EQ(target.guest_words.size(), 512u * 544 / 256);
    EXPECT_EQ(target.format, 1u);

    memory.store32(kBuffer, 9);
    impl.frame_number = 5;  // and so does a new frame
    impl.note_target_drawn(memory, call, target);
    EXPECT_EQ(target.guest_words.at(0), 9u);

    memory.store32(kBuffer, 10);
    call.framebuffer_width = 256;  // and another width
    impl.note_target_drawn(memory, call, target);
    EXPECT_EQ(target.buffer_width, 256u);
    EXPECT_EQ(target.guest_words.at(0), 10u);
    // Five draws were noted and four of them sampled the words again or for the first time.
    EXPECT_EQ(target.draw_stamp, 5u);
}

// VESK_CHECK_DIRECT_VERTICES: the indexed path's vertices against the
// expanded ones, a line for each of the first 20 draws that differ.
TEST(DirectCheck, CountsAndTellsDrawsWhoseIndexedVerticesDiffer) {
    Impl impl;
    DrawCall call;
    call.prim = PrimitiveType::tristrip;
    call.vertices.resize(4);
    for (size_t i = 0; i < 4; ++i) {
        // Each vertex has an x of its own, so an index that names the wrong one cannot go
        // unnoticed.
        call.vertices[i].x = static_cast<float>(i);
    }
    // Builds the list that the check will compare. Four vertices of a strip are two triangles, six
    // indices.
    ASSERT_TRUE(triangle_indices(call.prim, 4, call.indices, 4, impl.triangle_list));
    test_support::Captured out(std::cout);
    // True says that the check could be made, not that it found the vertices equal. The mismatch
    // count tells that.
    EXPECT_TRUE(impl.check_direct_vertices(call, 4, std::nullopt));
    EXPECT_EQ(impl.direct_mismatch_count, 0u);

    // The second triangle of the strip uses vertices 1, 2 and 3, so a 0 in this place is wrong
    // whatever order they are listed in.
    impl.triangle_list[4] = 0;  // a wrong index
    impl.draw_number = 7;
    // Emptied so that this check starts from the same state as the first one.
    impl.expanded_vertices.clear();
    EXPECT_TRUE(impl.check_direct_vertices(call, 4, std::nullopt));
    EXPECT_EQ(impl.direct_mismatch_count, 1u);
    // Both sides have six vertices, so it is the contents that differ and not their number.
    const std::string line = "[direct-check] draw 7 prim=4 count=4 vertices=4 expanded 6 indices 6 differ\n";
    EXPECT_EQ(out.str(), line);

    // Setting the count by hand makes the next mismatch the twenty-first without producing twenty
    // lines first.
    impl.direct_mismatch_count = 20;
    impl.expanded_vertices.clear();
    impl.check_direct_vertices(call, 4, std::nullopt);
    EXPECT_EQ(impl.direct_mismatch_count, 21u);
    EXPECT_EQ(out.str(), line);  // past the twentieth, counted only

    call.prim = PrimitiveType::lines;
    // Lines have no triangle list to compare with, so no check is made.
    EXPECT_FALSE(impl.check_direct_vertices(call, 4, std::nullopt));
}

class ReplayRecords : public ::testing::Test {
protected:
    Impl impl;
    DrawCall call;
    Impl::DrawState state;
    void SetUp() override {
        impl.recording = true;
        impl.current.clear();
        // This has to follow clear(), which resets the flag.
        impl.current.recorded = true;
        call.framebuffer_address = 0x4000000;
        // A non-zero weight field makes the draw a skinned one, which decides whether its bones
        // are kept.
        call.vertex_type = 1 << 9;
        state.scissor.extent = {480, 272};
    }
    void record(bool merged, uint32_t first_vertex, uint32_t indices, uint32_t vertices, bool uniform = false,
                std::array<float, 2> fit = {1, 1}) {
        // The 64 and 128 are the byte offsets of the vertices and indices, the same for each draw.
        // The false after merged says that the draw is not a direct one.
        impl.record_draw_for_replay(call, uniform, first_vertex, state, 64, VK_NULL_HANDLE, 128, indices, vertices,
                                    merged, false, fit);
    }
};

TEST_F(ReplayRecords, MergedDrawsExtendOneReplayDrawWithASummaryEach) {
    record(false, 0, 6, 4, true);
    // The three draws follow on without a gap: vertices 0 to 3, 4 to 7 and 8 to 10. So one replay
    // draw can cover them with 11 vertices and 6 + 6 + 3 = 15 elements, under the offsets of the
    // first.
    record(true, 4, 6, 4);
    record(true, 8, 3, 3);
    ASSERT_EQ(impl.current.draws.size(), 1u);
    const Impl::ReplayDraw& draw = impl.current.draws[0];
    EXPECT_EQ(draw.summary_count, 3u);
    EXPECT_EQ(draw.element_count, 15u);
    EXPECT_EQ(draw.cpu_vertex_count, 11u);
    EXPECT_EQ(draw.first_summary, 0u);
    EXPECT_EQ(draw.first_cpu_vertex, 0u);
    EXPECT_EQ(draw.vertex_offset, 64u);
    EXPECT_EQ(draw.index_offset, 128u);
    EXPECT_EQ(draw.target, 0x4000000u);
    EXPECT_EQ(draw.uniform_block, 0u);
    // The vertex type has weights, but the draw is not direct: its vertices came from the
    // processor, so no bones are kept for it.
    EXPECT_EQ(draw.bone_block, Impl::kNoIndex);
    EXPECT_EQ(impl.current.summaries.size(), 3u);
    // One entry for each summary, naming the replay draw it belongs to.
    EXPECT_EQ(impl.current.summary_draws, (std::vector<uint32_t>{0, 0, 0}));

    // A merged draw whose vertices do not follow on loses the draw's link to
    // its processor vertices.
    record(true, 100, 3, 3);
    // Vertex 100 does not follow the 11 recorded so far, so one first vertex and a count can no
    // longer describe them.
    EXPECT_EQ(impl.current.draws[0].first_cpu_vertex, Impl::kNoIndex);
}

TEST_F(ReplayRecords, UniformCopiesAreSharedWhileTheBlockStaysTheSame) {
    // The offset of the object block stands for its contents: as long as it stays the same, the
    // copy made for it can be shared.
    state.uniform_offsets[1] = 256;
    impl.uniforms.object.world[0] = 2;
    record(false, Impl::kNoReplayVertex, 3, 3, true);
    // This draw uses no uniform block and gets none. It does not end the sharing either, so the
    // next draw finds block 0 again.
    record(false, Impl::kNoReplayVertex, 3, 3, false);
    record(false, Impl::kNoReplayVertex, 3, 3, true);
    // A new offset with new contents, as when another block has been written. The next draw has to
    // take a copy of its own.
    state.uniform_offsets[1] = 512;
    impl.uniforms.object.world[0] = 3;
    // Gives the clip matrix a projection in which the scale pair can show. The two summaries
    // compared at the end could not differ if it were all zeros.
    call.projection[0] = call.projection[5] = call.projection[10] = call.projection[15] = 1;
    record(false, Impl::kNoReplayVertex, 3, 3, true, {0.5f, 1});
    ASSERT_EQ(impl.current.draws.size(), 4u);
    EXPECT_EQ(impl.current.draws[0].uniform_block, 0u);
    EXPECT_EQ(impl.current.draws[1].uniform_block, Impl::kNoIndex);
    EXPECT_EQ(impl.current.draws[2].uniform_block, 0u);
    EXPECT_EQ(impl.current.draws[3].uniform_block, 1u);
    EXPECT_EQ(impl.current.draws[3].first_cpu_vertex, Impl::kNoIndex);
    // Three vertices were passed in, but without a first vertex there are none to refer to, so the
    // count is 0.
    EXPECT_EQ(impl.current.draws[3].cpu_vertex_count, 0u);
    EXPECT_EQ(impl.current.draws[3].first_summary, 3u);
    ASSERT_EQ(impl.current.uniform_blocks.size(), 2u);
    EXPECT_EQ(impl.current.uniform_blocks[1].world[0], 3.0f);
    // The generation is the offset of the last block copied.
    EXPECT_EQ(impl.current.uniform_generation, 512);
    // The scale pair reaches the summary's clip matrix.
    EXPECT_EQ(impl.current.summaries[3].clip, kelvane::gpu::interpolation::summarize(call, 0.5f, 1).clip);
    EXPECT_NE(impl.current.summaries[3].clip, kelvane::gpu::interpolation::summarize(call, 1, 1).clip);
    EXPECT_EQ(impl.current.summary_draws[3], 3u);
}

// A skinned direct draw keeps a copy of the bone block its offset names,
// taken from the block cache; draws at the same offset share it.
TEST_F(ReplayRecords, BoneCopiesComeFromTheBlockCacheOncePerOffset) {
    auto direct_draw = [&](uint32_t offset, uint32_t stride) {
        // The stride marks the contents of the cached block, so that the copies can be told apart
        // afterwards.
        impl.uniforms.raw.format[0] = stride;
        state.uniform_offsets[2] = offset;
        impl.record_draw_for_replay(call, false, Impl::kNoReplayVertex, state, 64, VK_NULL_HANDLE, 128, 3, 3, false,
                                    true, {1, 1});
    };
    // The first two draws share an offset and so one copy. The third has a new offset and makes
    // the second copy, whose stride of 24 shows that it was taken at that moment.
    direct_draw(1024, 20);
    direct_draw(1024, 20);
    direct_draw(2048, 24);
    ASSERT_EQ(impl.current.draws.size(), 3u);
    EXPECT_TRUE(impl.current.draws[0].direct);
    EXPECT_EQ(impl.current.draws[0].bone_block, 0u);
    EXPECT_EQ(impl.current.draws[1].bone_block, 0u);
    EXPECT_EQ(impl.current.draws[2].bone_block, 1u);
    ASSERT_EQ(impl.current.bone_blocks.size(), 2u);
    EXPECT_EQ(impl.current.bone_blocks[0].format[0], 20u);
    EXPECT_EQ(impl.current.bone_blocks[1].format[0], 24u);

    call.vertex_type = 0;  // unskinned: nothing to keep
    direct_draw(4096, 12);
    EXPECT_EQ(impl.current.draws[3].bone_block, Impl::kNoIndex);
}

TEST_F(ReplayRecords, NothingIsKeptOutsideARecordedFrame) {
    // The record itself is still marked as recorded by SetUp, so it is this flag alone that keeps
    // the draw out.
    impl.recording = false;
    record(false, 0, 3, 3);
    EXPECT_TRUE(impl.current.draws.empty());
    EXPECT_TRUE(impl.current.summaries.empty());
}

// Clearing keeps the vectors' storage and forgets the generations.
TEST_F(ReplayRecords, AClearedRecordKeepsItsStorage) {
    state.uniform_offsets[1] = 256;
    // Enough draws to make the vector grow, so that the capacity compared below is one it had to
    // allocate.
    for (int i = 0; i < 40; ++i) {
        record(false, Impl::kNoReplayVertex, 3, 3, true);
    }
    const size_t capacity = impl.current.draws.capacity();
    impl.current.valid = true;
    impl.current.clear();
    EXPECT_TRUE(impl.current.draws.empty());
    EXPECT_EQ(impl.current.draws.capacity(), capacity);
    // No offset is negative, so the next draw cannot match and will copy its block even if it lies
    // at 256 again. Without this it would refer to a copy that has been cleared away.
    EXPECT_EQ(impl.current.uniform_generation, -1);
    EXPECT_EQ(impl.current.bone_generation, -1);
    EXPECT_FALSE(impl.current.valid);
    EXPECT_FALSE(impl.current.recorded);
}

// The orthographic fit in the fill aspect of a 1920 x 816 target: sx 4, sy 3,
// so 2D elements shrink to 0.75 across around the screen's centre.
class DrawFit : public ::testing::Test {
protected:
    Impl impl;
    DrawCall call;
    void SetUp() override {
        impl.aspect = settings::Aspect::fill;
        impl.target_extent = {1920, 816};
        impl.displayed_address = 0x4000000;
        // Both the buffer shown now and the one shown before it count as displayed. The call draws
        // to the previous one, so the tests cover the less obvious of the two.
        impl.previous_displayed_address = 0x4088000;
        call.framebuffer_address = 0x4088000;
        call.through = true;
        identity(call.world);
        identity(call.view);
        identity(call.projection);
    }
    Impl::DrawFit fit(std::vector<DrawVertex> vertices) {
        // The fit works on this vector in place, and the tests look there for the moved vertices.
        impl.expanded_vertices = std::move(vertices);
        // The false says that the texture is no frame buffer, and the null pointer that the
        // vertices are the expanded ones and not an indexed list.
        return impl.fit_draw(call, false, nullptr);
    }
};

TEST_F(DrawFit, ThroughElementsMoveTheirVertices) {
    const Impl::DrawFit f = fit({vertex_at(0, 0), vertex_at(100, 136)});
    // Each x moves towards the centre at 240: 240 + (0 - 240) * 0.75 = 60, and 100 becomes 240 -
    // 140 * 0.75 = 135. The y stays.
    EXPECT_EQ(impl.expanded_vertices[0].position[0], 60.0f);
    EXPECT_EQ(impl.expanded_vertices[1].position[0], 135.0f);
    EXPECT_EQ(impl.expanded_vertices[1].position[1], 136.0f);
    // The vertices have been moved already, so the transform must not shrink them a second time.
    // The scissor has not, and is given the scale to follow them.
    EXPECT_EQ(f.transform, (std::array<float, 2>{1, 1}));
    ASSERT_TRUE(f.scissor.has_value());
    EXPECT_EQ(*f.scissor, (std::array<float, 2>{0.75f, 1}));

    // Full-width elements stay as they are.
    EXPECT_FALSE(fit({vertex_at(0, 0), vertex_at(470, 10)}).scissor.has_value());
    // The element covers 470 of the 480 pixels and is taken as one that should go on filling the
    // width.
    EXPECT_EQ(impl.expanded_vertices[1].position[0], 470.0f);
}

TEST_F(DrawFit, OnlyTwoDElementsOfTheDisplayedBuffersInTheFillAspect) {
    const std::vector<DrawVertex> element{vertex_at(0, 0), vertex_at(100, 10)};
    const struct {
        const char* what;
        // A plain function pointer is enough, since the lambdas capture nothing and get the
        // renderer and the call as arguments.
        void (*change)(Impl&, DrawCall&);
    } unfitted[] = {
        {"clear mode", [](Impl&, DrawCall& c) { c.clear_mode = true; }},
        {"another buffer", [](Impl&, DrawCall& c) { c.framebuffer_address = 0x4110000; }},
        {"address 0", [](Impl& r, DrawCall& c) { c.framebuffer_address = r.displayed_address = 0; }},
        {"original aspect", [](Impl& r, DrawCall&) { r.aspect = settings::Aspect::original; }},
        {"screen proportions", [](Impl& r, DrawCall&) { r.target_extent = {960, 544}; }},
        {"perspective", [](Impl&, DrawCall& c) { c.through = false, c.projection[11] = 1; }},
        {"lit", [](Impl&, DrawCall& c) { c.through = false, c.lighting_enabled = true; }},
    };
    for (const auto& c : unfitted) {
        SetUp();
        c.change(impl, call);
        EXPECT_FALSE(fit(element).scissor.has_value()) << c.what;
        // The vertices are checked along with the scissor, because a fitted element would have had
        // this x moved to 135.
        EXPECT_EQ(impl.expanded_vertices[1].position[0], 100.0f) << c.what;
    }
    SetUp();
    impl.expanded_vertices = element;
    EXPECT_FALSE(impl.fit_draw(call, true, nullptr).scissor.has_value()) << "frame-buffer texture";
}

TEST_F(DrawFit, TransformedElementsFitThroughTheirTransform) {
    call.through = false;
    // Identity matrices and a zero viewport: model x is clip x, so a narrow
    // element spans x -0.5..0 (pixels 120..240).
    const Impl::DrawFit narrow = fit({vertex_at(-0.5f, 0), vertex_at(0, 0.5f)});
    // The positions are in model space here and not in pixels, so the scale is handed back for the
    // transform to apply.
    EXPECT_EQ(narrow.transform, (std::array<float, 2>{0.75f, 1}));
    EXPECT_EQ(impl.expanded_vertices[0].position[0], -0.5f);  // vertices stay
    // Nearly the whole width: fitted only when textured and within the edges.
    EXPECT_EQ(fit({vertex_at(-1, 0), vertex_at(1, 0)}).transform, (std::array<float, 2>{1, 1}));
    call.texture.enabled = true;
    // The element reaches both edges exactly and is now textured, so it is fitted. Going past an
    // edge, as with -1.1, rules it out again.
    EXPECT_EQ(fit({vertex_at(-1, 0), vertex_at(1, 0)}).transform, (std::array<float, 2>{0.75f, 1}));
    EXPECT_EQ(fit({vertex_at(-1.1f, 0), vertex_at(1, 0)}).transform, (std::array<float, 2>{1, 1}));

    // On the indexed path the vertices the triangle list names count.
    std::vector<Vertex> source(3);
    source[0].x = -1;
    source[1].x = 1;
    source[2].x = 0.5f;
    // Only the vertex at 0.5 is named. The other two span the whole width, and if they counted the
    // untextured element would be refused.
    impl.triangle_list = {2, 2, 2};
    call.texture.enabled = false;
    EXPECT_EQ(impl.fit_draw(call, false, &source).transform, (std::array<float, 2>{0.75f, 1}));
}

}  // namespace
}  // namespace kelvane::gpu
