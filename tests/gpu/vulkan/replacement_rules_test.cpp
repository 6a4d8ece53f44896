/*
 * Checks the rules for replacement textures that need no GPU: the memory budget, mip chains, size
 * limits, uploads per frame, eviction and the status text. The functions under test work on plain
 * values, so each case passes in numbers and compares the result. Only the upload allowance keeps
 * state between calls.
 */
#include "gpu/vulkan/replacement_rules.h"

#include <gtest/gtest.h>

namespace kelvane::gpu {
namespace {

constexpr uint64_t kMiB = 1ull << 20;

// A number below 64 falls back to the default of 1024 MiB and is not raised to 64. Reading stops
// at the first character that is no digit, so 512MB counts as 512.
TEST(ReplacementBudget, ReadsMebibytesFromSixtyFourAndOneGibibyteOtherwise) {
    struct Case {
        const char* text;
        uint64_t bytes;
    };
    for (const Case& c : {Case{nullptr, 1024 * kMiB}, Case{"", 1024 * kMiB}, Case{"lots", 1024 * kMiB},
                          Case{"32", 1024 * kMiB}, Case{"63", 1024 * kMiB}, Case{"64", 64 * kMiB},
                          Case{"2048", 2048 * kMiB}, Case{"512MB", 512 * kMiB}}) {
        // A null pointer must not be streamed as text, so the unset case prints a word instead.
        EXPECT_EQ(replacement_budget(c.text), c.bytes) << (c.text != nullptr ? c.text : "unset");
    }
}

TEST(ReplacementMips, TheFullChainHalvesEachSideDownToOne) {
    EXPECT_EQ(replacement_levels(1024, 512), 11u);
    EXPECT_EQ(replacement_levels(1, 1), 1u);
    // The longer side sets the count: 300 halves eight times before it reaches 1, which makes 9
    // levels. The shorter side gets to 1 early and stays there.
    EXPECT_EQ(replacement_levels(300, 7), 9u);
    const std::vector<MipExtent> chain = replacement_mip_extents(300, 7);
    const std::vector<MipExtent> expected = {{300, 7}, {150, 3}, {75, 1}, {37, 1}, {18, 1},
                                             {9, 1},   {4, 1},   {2, 1},  {1, 1}};
    EXPECT_EQ(chain, expected);
}

TEST(ReplacementSize, RefusesWhatTheDeviceCannotHoldWithAMessage) {
    // The limit itself is still allowed, and an empty result means that the size is accepted. Each
    // side is checked by itself, and a side of 0 is refused.
    EXPECT_EQ(replacement_size_error("a.png", 4096, 4096, 4096), "");
    EXPECT_EQ(replacement_size_error("big.png", 8192, 16, 4096),
              "[texpack] big.png is 8192x16, larger than the 4096 pixels this GPU takes");
    EXPECT_NE(replacement_size_error("tall.png", 16, 4097, 4096), "");
    EXPECT_NE(replacement_size_error("none.png", 0, 16, 4096), "");
}

TEST(ReplacementAllowance, TheFirstUploadOfAFrameAlwaysGoesAndLaterOnesWithin32MiB) {
    ReplacementAllowance allowance;
    // Two 20 MiB replacements in one frame: the second waits a frame.
    ASSERT_TRUE(allowance.admits(1, 20 * kMiB));
    // Asking changes no total; only this call adds to it. 20 + 20 MiB would pass 32 and is
    // refused, 20 + 12 lands exactly on it and is admitted, and frame 2 starts again from nothing.
    allowance.uploaded(20 * kMiB);
    EXPECT_FALSE(allowance.admits(1, 20 * kMiB));
    EXPECT_TRUE(allowance.admits(1, 12 * kMiB));
    EXPECT_TRUE(allowance.admits(2, 20 * kMiB));
    allowance.uploaded(20 * kMiB);
    // A single 40 MiB one goes at once in a fresh frame.
    EXPECT_TRUE(allowance.admits(3, 40 * kMiB));
}

TEST(ReplacementEviction, EvictsTheOldestDownToSevenEighthsAndSparesRecentOrUploading) {
    const uint64_t budget = 64 * kMiB;
    // Each entry holds the frame it was last drawn in, its bytes and whether it is still
    // uploading. The sizes add up to 72 MiB.
    std::vector<EvictionCandidate> residents = {
        {100, 16 * kMiB, false}, {50, 16 * kMiB, false}, {60, 16 * kMiB, true}, {70, 16 * kMiB, false},
        {10, 8 * kMiB, false}};
    const uint64_t total = 72 * kMiB;
    // Under budget nothing goes.
    EXPECT_TRUE(replacement_evictions(residents, total, 128 * kMiB, 200).empty());
    // Over: oldest first down to 56 MiB; the uploading one stays.
    EXPECT_EQ(replacement_evictions(residents, total, budget, 200), (std::vector<size_t>{4, 1}));
    // Drawn in frame 100: spared at 104, may go at 105.
    std::vector<EvictionCandidate> one = {{100, 80 * kMiB, false}};
    // The protection for recent use outranks the budget: 80 MiB stay although only 64 are allowed.
    EXPECT_TRUE(replacement_evictions(one, 80 * kMiB, budget, 104).empty());
    EXPECT_EQ(replacement_evictions(one, 80 * kMiB, budget, 105), (std::vector<size_t>{0}));
    // 4096 small residents under budget: one goes to make room.
    std::vector<EvictionCandidate> many(kMaxReplacementResidents, EvictionCandidate{1, 1, false});
    // The number of residents is limited as well as their bytes, and 4096 bytes in total are far
    // below the budget.
    EXPECT_EQ(replacement_evictions(many, many.size(), budget, 10).size(), 1u);
}

TEST(TexturePackStatus, ReadsTheSwitchesBeforeTheLastApply) {
    struct Case {
        TexturePackSwitches switches;
        const char* text;
    };
    // The 5 extra bytes show that the size is rounded down to whole megabytes.
    const TexturePackSwitches open{true, true, false, false, true, "1200 textures", 37, 96 * kMiB + 5};
    TexturePackSwitches held = open;
    held.held = true;
    // The text still says Off from the last apply, but the switch has been turned on since, so the
    // status reads Loading until the change is applied.
    TexturePackSwitches turning_on{true, false, false, false, false, "Off"};
    TexturePackSwitches turning_off = open;
    turning_off.enabled = false;
    TexturePackSwitches reloading = open;
    reloading.reload = true;
    // No pack is open here, so the stored text is shown alone, without a count of textures on the
    // GPU.
    const TexturePackSwitches missing{true, true, false, false, false, "Not installed"};
    for (const Case& c : {Case{open, "1200 textures, 37 on the GPU (96 MB)"}, Case{held, "Updating"},
                          Case{turning_on, "Loading"}, Case{turning_off, "Off"}, Case{reloading, "Loading"},
                          Case{missing, "Not installed"}}) {
        EXPECT_EQ(texture_pack_status_text(c.switches), c.text);
    }
    // The first argument tells whether the folder exists. A missing folder is named only if the
    // user chose it, by setting or environment; if it exists, the loader's own error is shown.
    EXPECT_EQ(texture_pack_open_failure(false, TexturePackSource::installed, "/p/ULUS", "x"), "Not installed");
    EXPECT_EQ(texture_pack_open_failure(false, TexturePackSource::setting, "/p/mine", "x"), "Folder missing: /p/mine");
    EXPECT_EQ(texture_pack_open_failure(false, TexturePackSource::environment, "/p/env", "x"), "Folder missing: /p/env");
    EXPECT_EQ(texture_pack_open_failure(true, TexturePackSource::setting, "/p/mine", "bad index"), "Not loaded: bad index");
}

}  // namespace
}  // namespace kelvane::gpu
