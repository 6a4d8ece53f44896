/*
 * Tests the rules that decide how a guest texture is cached and where its texels come from. The
 * first tests cover the cache limit, the content key and the height a draw really uses. The
 * framebuffer tests then ask whether a texture address lies inside a target the renderer has
 * drawn, and whether guest memory there still holds the words recorded with that target. The last
 * two cover the trace text and the overlap check. The rules are called directly with hand-built
 * states, draws and candidates, so no Vulkan device is started.
 */
#include "gpu/vulkan/texture_rules.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "core/guest_memory.h"
#include "gpu/ge/texture_decoder.h"

namespace kelvane::gpu {
namespace {

constexpr uint32_t kVram = 0x04000000;

TEST(TextureCacheLimit, ReadsOneToTheDefaultAndFallsBackOtherwise) {
    struct Case {
        const char* text;
        uint32_t limit;
    };
    // Values from 1 to 1024 are taken, and anything else gives 1024. Leading digits are enough, so
    // "3x" reads as 3, while "many" has none and falls back.
    for (const Case& c : {Case{nullptr, 1024}, Case{"", 1024}, Case{"0", 1024}, Case{"many", 1024},
                          Case{"-3", 1024}, Case{"5000", 1024}, Case{"1024", 1024}, Case{"3", 3}, Case{"3x", 3}}) {
        EXPECT_EQ(texture_cache_limit(c.text), c.limit) << (c.text != nullptr ? c.text : "unset");
    }
}

TEST(TextureContentKey, OneLevelIsLevelZerosKeyAndMoreLevelsAnother) {
    ambrel::GuestMemory memory{0x2000000};
    // Fills 0x1000 bytes, which covers both levels: level 0 takes 16 x 16 x 4 = 0x400 bytes and
    // level 1 the 0x100 bytes right behind it.
    for (uint32_t i = 0; i < 0x400; ++i) {
        memory.store32(kVram + i * 4, i * 0x01010101u);
    }
    TextureState state;
    state.address = kVram;
    state.format = TextureFormat::rgba8888;
    state.width = 16;
    state.height = 16;
    state.buffer_width = 16;
    // Entry 0 of the array describes level 1, because level 0 is held in the state's own fields.
    state.level[0] = {kVram + 0x400, 8, 8, 8};
    // A level hash of 0 stands for a single level, which keeps the one-level key equal to the
    // plain texture_key.
    EXPECT_EQ(texture_key_input(state, 1).level_hash, 0u);
    EXPECT_EQ(texture_content_key(memory, state, 1), texture_key(memory, state));
    EXPECT_NE(texture_key_input(state, 2).level_hash, 0u);
    EXPECT_NE(texture_key_input(state, 2), texture_key_input(state, 1));
    EXPECT_NE(texture_content_key(memory, state, 2), texture_content_key(memory, state, 1));
    // Level 1's bytes are part of the key of two levels.
    const uint64_t two = texture_content_key(memory, state, 2);
    memory.store32(kVram + 0x400, 0x12345678);
    EXPECT_NE(texture_content_key(memory, state, 2), two);
}

TEST(TextureUsedHeight, ThroughDrawsOfA512HighTextureNameTheRowsTheyReach) {
    struct Case {
        uint16_t height;
        bool through;
        float largest_v;
        uint16_t hint;
    };
    // For a through draw of a 512-high texture the largest v is cut to a whole row, raised to at
    // least 272 and capped at 512: 200 gives 272, 450.7 gives 450 and 900 gives 512. A v of 0 or
    // less gives 0. A draw that is not through counts as using all 512 rows, and other heights get
    // no hint, which is 0.
    for (const Case& c : {Case{512, true, 200, 272}, Case{512, true, 400, 400}, Case{512, true, 450.7f, 450},
                          Case{512, true, 0, 0}, Case{512, true, -5, 0}, Case{512, true, 900, 512},
                          Case{512, false, 200, 512}, Case{256, true, 200, 0}, Case{256, false, 200, 0}}) {
        DrawCall draw;
        draw.texture.height = c.height;
        draw.through = c.through;
        draw.vertices.resize(2);
        draw.vertices[1].v = c.largest_v;
        EXPECT_EQ(used_height_hint(draw), c.hint) << c.height << " " << c.through << " " << c.largest_v;
    }
}

TEST(TextureUsedHeight, ALaterDrawOnlyRaisesTheHint) {
    struct Case {
        uint16_t current;
        bool through;
        float largest_v;
        uint16_t next;
    };
    // A current height of 0 takes the draw's own hint, so 200 gives 272. After that, a draw within
    // the height keeps it, and one that reaches past it goes straight to 512 rather than to its
    // own row: 272 with a v of 273 gives 512. The height never shrinks.
    for (const Case& c : {Case{400, true, 450, 512}, Case{400, true, 300, 400}, Case{272, true, 272, 272},
                          Case{272, true, 273, 512}, Case{0, true, 0, 0}, Case{0, true, 200, 272},
                          Case{0, true, 300, 300}, Case{300, false, 10, 512}, Case{512, true, 10, 512}}) {
        DrawCall draw;
        draw.texture.height = 512;
        draw.through = c.through;
        draw.vertices.resize(1);
        draw.vertices[0].v = c.largest_v;
        EXPECT_EQ(next_used_height(c.current, draw), c.next) << c.current << " " << c.through << " " << c.largest_v;
    }
}

class FramebufferTextures : public ::testing::Test {
protected:
    ambrel::GuestMemory memory{0x2000000};
    // Room is reserved for 16 targets; a test that makes more would reallocate and leave the
    // earlier candidates with dangling pointers.
    std::vector<std::vector<uint32_t>> words_;

    // The candidates point into `words_`, which therefore never moves.
    FramebufferTextures() { words_.reserve(16); }

    // A target drawn at `address`, its guest words taken from memory now.
    FramebufferCandidate target(uint32_t address, uint32_t format, uint64_t stamp, uint32_t width = 512) {
        // Format 3 has 4 bytes a pixel and the others 2. One word is kept for every 256 bytes, so
        // a 512-wide target of format 3 has 557056 / 256 = 2176 words.
        const uint32_t bytes = width * 272 * (format == 3 ? 4 : 2);
        std::vector<uint32_t> words;
        for (uint32_t offset = 0; offset < bytes; offset += 256) {
            words.push_back(memory.load32(address + offset));
        }
        words_.push_back(std::move(words));
        return {address, width, format, stamp, true, &words_.back()};
    }

    static TextureState texture(uint32_t address, TextureFormat format, uint32_t buffer_width = 512) {
        TextureState state;
        state.address = address;
        state.format = format;
        state.width = 256;
        state.height = 128;
        state.buffer_width = buffer_width;
        return state;
    }
};

TEST_F(FramebufferTextures, OnlyDirectUnswizzledTexturesOfTheTargetsPixelSizeAndStrideQualify) {
    // Target 0 has 4-byte pixels and target 1 has 2-byte pixels, both with a stride of 512. Each
    // rejected texture below starts exactly at a target, so its address cannot be the reason for
    // the refusal.
    const std::vector<FramebufferCandidate> targets = {target(kVram, 3, 1), target(kVram + 0x100000, 0, 2)};
    EXPECT_FALSE(find_framebuffer_match(memory, texture(kVram, TextureFormat::clut4), targets));
    EXPECT_FALSE(find_framebuffer_match(memory, texture(kVram + 0x100000, TextureFormat::rgba8888), targets));
    EXPECT_FALSE(find_framebuffer_match(memory, texture(kVram, TextureFormat::rgba8888, 256), targets));
    TextureState swizzled = texture(kVram, TextureFormat::rgba8888);
    swizzled.swizzled = true;
    EXPECT_FALSE(find_framebuffer_match(memory, swizzled, targets));
    const auto at_start = find_framebuffer_match(memory, texture(kVram + 0x100000, TextureFormat::rgb565), targets);
    ASSERT_TRUE(at_start);
    EXPECT_EQ(at_start->target, 1u);
}

TEST_F(FramebufferTextures, TwoRowsIntoAWideTargetGivesItsTexelPosition) {
    const std::vector<FramebufferCandidate> targets = {target(kVram, 3, 1)};
    // The offset is 4096 bytes and a row is 512 x 4 = 2048, which gives row 2, column 0.
    const auto match = find_framebuffer_match(memory, texture(kVram + 2 * 512 * 4, TextureFormat::rgba8888), targets);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->x, 0u);
    EXPECT_EQ(match->y, 2u);
    // Past column 479 there is nothing the target drew.
    EXPECT_FALSE(find_framebuffer_match(memory, texture(kVram + 480 * 4, TextureFormat::rgba8888), targets));
}

TEST_F(FramebufferTextures, AnExactStartBeatsAContainingTargetAndThenTheLatestDrawn) {
    // Target 0 was drawn last, with stamp 9, but only contains the address, four rows in. Targets
    // 1 and 2 both start there, and stamp 5 beats stamp 1.
    const std::vector<FramebufferCandidate> targets = {target(kVram, 3, 9), target(kVram + 0x2000, 3, 1),
                                                       target(kVram + 0x2000, 3, 5)};
    const auto match = find_framebuffer_match(memory, texture(kVram + 0x2000, TextureFormat::rgba8888), targets);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->target, 2u);
    EXPECT_EQ(match->x, 0u);
}

TEST_F(FramebufferTextures, GuestMemoryChangedSinceTheDrawIsDecodedInstead) {
    const std::vector<FramebufferCandidate> targets = {target(kVram, 3, 1)};
    const TextureState state = texture(kVram, TextureFormat::rgba8888);
    ASSERT_TRUE(find_framebuffer_match(memory, state, targets));
    // Byte 25600 is a multiple of 256, so it is one of the recorded words. It lies in row 12 at
    // column 256, just right of the 256-wide texture, so the comparison takes in whole rows of the
    // stride.
    memory.store32(kVram + 100 * 256, 0xDEADBEEF);
    EXPECT_FALSE(find_framebuffer_match(memory, state, targets));
    // A word past the texture's own rows does not count.
    memory.store32(kVram + 100 * 256, 0);
    // Row 200 is recorded too, but the texture ends after 128 rows. The store above first puts
    // back the 0 that fresh memory held, so this word is the only difference left.
    memory.store32(kVram + 200 * 512 * 4, 0xDEADBEEF);
    EXPECT_TRUE(find_framebuffer_match(memory, state, targets));
}

TEST(FramebufferTextureTrace, ReportsALargeTextureAndEachTargetItOverlapsOnce) {
    std::vector<uint32_t> words(1);
    // The first target covers 0x88000 bytes and contains the texture, which starts 2048 bytes in.
    // The second starts at 0x100000, well past the texture's end, and so gets no line.
    const std::vector<FramebufferCandidate> targets = {{kVram, 512, 3, 4, true, &words, 17},
                                                       {kVram + 0x100000, 512, 1, 5, true, &words, 18}};
    DrawCall draw;
    draw.texture.address = kVram + 0x800;
    draw.texture.format = TextureFormat::rgba8888;
    draw.texture.width = 256;
    draw.texture.height = 128;
    draw.texture.buffer_width = 512;
    draw.texture.function = 2;
    draw.framebuffer_address = kVram + 0x88000;
    draw.framebuffer_format = 3;
    draw.through = true;
    draw.prim = PrimitiveType::sprites;
    draw.vertices.resize(2);
    draw.vertices[1].x = 480;
    draw.vertices[1].y = 272;
    draw.vertices[1].u = 256;
    draw.vertices[1].v = 128;
    FramebufferTraceLog log;
    std::ostringstream out;
    trace_framebuffer_texture(out, draw, 9, targets, log);
    EXPECT_EQ(out.str(),
              "[fbtex] frame 9 large or copied texture 0x4000800 fmt=3 256x128 bufw=512 swizzled=0 drawn to "
              "0x4088000 through\n"
              "[fbtex] frame 9 texture 0x4000800 fmt=3 256x128 bufw=512 swizzled=0 filter=0/0 wrap=0/0 in "
              "framebuffer 0x4000000 (stride=512 fmt=3 last drawn frame 17, offset 2048) drawn to 0x4088000 fmt=3 "
              "through prim=6 verts=2 pos=(0,0)-(480,272) uv=(0,0)-(256,128) uvscale=(1,1,0,0) blend=0 tfx=2\n");
    std::ostringstream again;
    // The frame number differs but the log is the same, so the log remembers the texture and
    // target regardless of the frame.
    trace_framebuffer_texture(again, draw, 10, targets, log);
    EXPECT_EQ(again.str(), "");
}

TEST(TextureLevelsInTargets, OverlapCountsOnlyTargetsWithLayouts) {
    // The null words pointer shows that overlap is judged without comparing guest memory.
    std::vector<FramebufferCandidate> targets = {{kVram, 512, 3, 1, true, nullptr}};
    // Row 271 is the last of the target's 272 rows, and the address of row 272 is the first one
    // outside.
    EXPECT_TRUE(overlaps_live_target(kVram + 512 * 271 * 4, 16, targets));
    EXPECT_FALSE(overlaps_live_target(kVram + 512 * 272 * 4, 16, targets));
    // The bit 0x40000000 is ignored, so this address still falls inside the target.
    EXPECT_TRUE(overlaps_live_target((kVram + 0x100) | 0x40000000, 16, targets));
    // With 2 bytes a pixel the target ends at half the distance, so an address that was in row 136
    // before is now just past the end.
    targets[0].format = 0;
    EXPECT_FALSE(overlaps_live_target(kVram + 512 * 272 * 2, 16, targets));
    targets[0].layouts_ready = false;
    EXPECT_FALSE(overlaps_live_target(kVram, 16, targets));
}

}  // namespace
}  // namespace kelvane::gpu
