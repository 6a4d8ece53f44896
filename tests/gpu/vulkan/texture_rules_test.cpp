#include "gpu/vulkan/texture_rules.h"

#include <gtest/gtest.h>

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
    for (const Case& c : {Case{nullptr, 1024}, Case{"", 1024}, Case{"0", 1024}, Case{"many", 1024},
                          Case{"-3", 1024}, Case{"5000", 1024}, Case{"1024", 1024}, Case{"3", 3}, Case{"3x", 3}}) {
        EXPECT_EQ(texture_cache_limit(c.text), c.limit) << (c.text != nullptr ? c.text : "unset");
    }
}

TEST(TextureContentKey, OneLevelIsLevelZerosKeyAndMoreLevelsAnother) {
    ambrel::GuestMemory memory{0x2000000};
    for (uint32_t i = 0; i < 0x400; ++i) {
        memory.store32(kVram + i * 4, i * 0x01010101u);
    }
    TextureState state;
    state.address = kVram;
    state.format = TextureFormat::rgba8888;
    state.width = 16;
    state.height = 16;
    state.buffer_width = 16;
    state.level[0] = {kVram + 0x400, 8, 8, 8};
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

class FramebufferTextures : public ::testing::Test {
protected:
    ambrel::GuestMemory memory{0x2000000};
    std::vector<std::vector<uint32_t>> words_;

    // The candidates point into `words_`, which therefore never moves.
    FramebufferTextures() { words_.reserve(16); }

    // A target drawn at `address`, its guest words taken from memory now.
    FramebufferCandidate target(uint32_t address, uint32_t format, uint64_t stamp, uint32_t width = 512) {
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
    const auto match = find_framebuffer_match(memory, texture(kVram + 2 * 512 * 4, TextureFormat::rgba8888), targets);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->x, 0u);
    EXPECT_EQ(match->y, 2u);
    // Past column 479 there is nothing the target drew.
    EXPECT_FALSE(find_framebuffer_match(memory, texture(kVram + 480 * 4, TextureFormat::rgba8888), targets));
}

TEST_F(FramebufferTextures, AnExactStartBeatsAContainingTargetAndThenTheLatestDrawn) {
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
    memory.store32(kVram + 100 * 256, 0xDEADBEEF);
    EXPECT_FALSE(find_framebuffer_match(memory, state, targets));
    // A word past the texture's own rows does not count.
    memory.store32(kVram + 100 * 256, 0);
    memory.store32(kVram + 200 * 512 * 4, 0xDEADBEEF);
    EXPECT_TRUE(find_framebuffer_match(memory, state, targets));
}

TEST(TextureLevelsInTargets, OverlapCountsOnlyTargetsWithLayouts) {
    std::vector<FramebufferCandidate> targets = {{kVram, 512, 3, 1, true, nullptr}};
    EXPECT_TRUE(overlaps_live_target(kVram + 512 * 271 * 4, 16, targets));
    EXPECT_FALSE(overlaps_live_target(kVram + 512 * 272 * 4, 16, targets));
    EXPECT_TRUE(overlaps_live_target((kVram + 0x100) | 0x40000000, 16, targets));
    targets[0].format = 0;
    EXPECT_FALSE(overlaps_live_target(kVram + 512 * 272 * 2, 16, targets));
    targets[0].layouts_ready = false;
    EXPECT_FALSE(overlaps_live_target(kVram, 16, targets));
}

}  // namespace
}  // namespace kelvane::gpu
