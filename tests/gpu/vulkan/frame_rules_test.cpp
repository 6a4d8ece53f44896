/*
 * Checks renderer decisions that need no GPU: picture and swapchain sizes, present modes, device
 * and memory choice, timing sums, the breadcrumb report and switches read from text. Many tests
 * run a table of inputs against results worked out by hand. The debounce, breadcrumb and
 * result-check tests carry one object through several calls, so the order of their steps matters.
 * The last test builds the renderer's state without starting it and compares its limits with the
 * buffer sizes.
 */
#include "gpu/vulkan/frame_rules.h"

#include <gtest/gtest.h>

#include <array>
#include <sstream>

#include "gpu/vulkan/vulkan_check.h"

namespace {

using kelvane::gpu::Extent;
using kelvane::settings::Aspect;
using kelvane::settings::PresentMode;
namespace gpu = kelvane::gpu;

// A scale of 0 means automatic: the window is divided by 480x272, 0.01 is taken off and the result
// is rounded up, within 1 to 6. So 960x544 gives ceil(1.99) = 2, and a window a hair larger does
// not jump to 3. Fill keeps the window's shape instead of whole steps.
TEST(TargetExtent, FollowsTheWindowByAspectAndScale) {
    struct Case {
        Extent view;
        uint32_t scale;
        Aspect aspect;
        Extent want;
    };
    const Case cases[] = {
        {{1280, 720}, 0, Aspect::original, {1440, 816}},  // ceil(2.65 - 0.01) = 3
        {{1280, 720}, 0, Aspect::stretch, {1440, 816}},   // ceil(2.67 - 0.01) = 3
        {{1920, 1080}, 0, Aspect::original, {1920, 1088}},
        {{1920, 1080}, 0, Aspect::stretch, {1920, 1088}},
        {{8000, 6000}, 0, Aspect::original, {2880, 1632}},  // at most 6
        {{100, 50}, 0, Aspect::original, {480, 272}},       // at least 1
        {{960, 544}, 0, Aspect::original, {960, 544}},
        {{1920, 1080}, 3, Aspect::original, {1440, 816}},  // a set scale wins
        {{2560, 1080}, 0, Aspect::fill, {2560, 1080}},     // r = 2.370, h = 1080
        {{10000, 100}, 0, Aspect::fill, {2176, 272}},      // r clamped to 8, h to 272
        {{2560, 1080}, 2, Aspect::fill, {1289, 544}},      // h = 272 x 2
        {{0, 0}, 0, Aspect::original, {960, 544}},         // no view yet: the target
    };
    for (const Case& c : cases) {
        const Extent got = gpu::wanted_target_extent(c.view, {960, 544}, c.scale, c.aspect);
        EXPECT_EQ(got, c.want) << c.view.width << "x" << c.view.height << " scale " << c.scale << " aspect "
                               << static_cast<int>(c.aspect) << ": " << got.width << "x" << got.height;
    }
}

// `clear` is expected wherever the picture leaves part of the swapchain uncovered. In the first
// case 480 x 3.97 is 1906, so (1920 - 1906) / 2 = 7 columns stay free on each side, and the right
// edge, one past the last column, is 7 + 1906 = 1913.
TEST(GameBlit, PlacesThePictureByAspect) {
    struct Case {
        gpu::Rect view;
        Extent swapchain;
        Aspect aspect;
        gpu::BlitPlacement want;
    };
    const Case cases[] = {
        // s = min(4, 3.97): 1906x1080 centred at x = 7, the sides cleared.
        {{0, 0, 1920, 1080}, {1920, 1080}, Aspect::original, {7, 0, 1913, 1080, true}},
        {{0, 0, 1920, 1080}, {1920, 1080}, Aspect::stretch, {0, 0, 1920, 1080, false}},
        {{0, 0, 1920, 1080}, {1920, 1080}, Aspect::fill, {0, 0, 1920, 1080, false}},
        {{0, 0, 960, 544}, {960, 544}, Aspect::original, {0, 0, 960, 544, false}},
        // A view smaller than the window: centred in the view, cleared.
        {{0, 0, 800, 544}, {960, 544}, Aspect::stretch, {0, 0, 800, 544, true}},
    };
    for (const Case& c : cases) {
        const gpu::BlitPlacement got = gpu::game_blit_placement(c.view, c.swapchain, c.aspect);
        EXPECT_EQ(got.x0, c.want.x0);
        EXPECT_EQ(got.y0, c.want.y0);
        EXPECT_EQ(got.x1, c.want.x1);
        EXPECT_EQ(got.y1, c.want.y1);
        EXPECT_EQ(got.clear, c.want.clear);
    }
}

TEST(PresentChoice, ModeAndImageCount) {
    constexpr uint32_t immediate = 0, mailbox = 1, fifo = 2;
    struct Case {
        PresentMode setting;
        std::vector<uint32_t> modes;
        uint32_t min_images;
        uint32_t max_images;
        uint32_t want_mode;
        uint32_t want_count;
    };
    // The image count follows the mode that was chosen, not the one set: 3 for mailbox, else 2,
    // then raised to the surface's minimum and capped by its maximum, where 0 means no limit.
    const Case cases[] = {
        {PresentMode::mailbox, {fifo}, 2, 8, fifo, 2},            // no mailbox: FIFO with 2
        {PresentMode::mailbox, {fifo, mailbox}, 2, 0, mailbox, 3},  // no maximum
        {PresentMode::mailbox, {fifo, mailbox}, 2, 2, mailbox, 2},  // capped by the maximum
        {PresentMode::vsync, {immediate, fifo}, 3, 0, fifo, 3},     // raised to the minimum
        {PresentMode::immediate, {immediate, fifo}, 1, 0, immediate, 2},
    };
    for (const Case& c : cases) {
        const gpu::PresentChoice got = gpu::choose_present(c.setting, c.modes, c.min_images, c.max_images);
        EXPECT_EQ(got.mode, c.want_mode);
        EXPECT_EQ(got.image_count, c.want_count);
    }
    EXPECT_STREQ(gpu::present_mode_name(fifo), "FIFO");
    EXPECT_STREQ(gpu::present_mode_name(3), "FIFO_RELAXED");
    EXPECT_STREQ(gpu::present_mode_name(1000361000), "OTHER");
}

TEST(SwapchainExtent, FromTheSurfaceOrTheWindow) {
    const Extent target{960, 544};
    const Extent any_min{1, 1};
    const Extent any_max{16384, 16384};
    EXPECT_EQ(gpu::choose_swapchain_extent({1280, 720}, any_min, any_max, 5, 5, target), (Extent{1280, 720}));
    // A surface reporting 0x0 (a minimised window): the target's size.
    EXPECT_EQ(gpu::choose_swapchain_extent({0, 0}, any_min, any_max, 0, 0, target), target);
    // No current extent: the window's pixels within the surface's limits.
    EXPECT_EQ(gpu::choose_swapchain_extent({0xFFFFFFFF, 0xFFFFFFFF}, {64, 64}, {1000, 1000}, 0, 2000, target),
              (Extent{64, 1000}));
    // A width of -5 with a minimum of 0 leaves no usable width, so both sides come from the target
    // and the valid height of 300 is dropped too.
    EXPECT_EQ(gpu::choose_swapchain_extent({0xFFFFFFFF, 0xFFFFFFFF}, {0, 0}, any_max, -5, 300, target), target);
}

// One object runs through the whole test, so a step starts from the count left by the one before.
TEST(ResizeDebounce, TwelveEqualChecksBeforeAResize) {
    gpu::ResizeDebounce debounce;
    const Extent target{960, 544};
    const Extent wanted{1440, 816};
    for (int i = 0; i < 11; ++i) {
        EXPECT_FALSE(debounce.check(wanted, target, false));
    }
    // A different size restarts the count at 1.
    EXPECT_FALSE(debounce.check({1920, 1088}, target, false));
    EXPECT_EQ(debounce.pending_count, 1u);
    // With the restart at 1, ten more checks reach 11 and the next is the twelfth.
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(debounce.check({1920, 1088}, target, false));
    }
    EXPECT_TRUE(debounce.check({1920, 1088}, target, false));
    EXPECT_EQ(debounce.pending_count, 0u);

    // While a frame is held only a setting change resizes.
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(debounce.check(wanted, target, true));
    }
    // The request skips both the hold and the twelve checks, and is used up by the resize it
    // causes.
    debounce.resize_requested = true;
    EXPECT_TRUE(debounce.check(wanted, target, true));
    EXPECT_FALSE(debounce.resize_requested);
    // The wanted size reached: the state settles.
    debounce.pending_count = 5;
    EXPECT_FALSE(debounce.check(target, target, false));
    EXPECT_EQ(debounce.pending_count, 0u);
}

// The fit is the share of each axis that keeps the interface at 480:272. At 2560x1080 the scales
// are 5.33 across and 3.97 down, so x = 3.97 / 5.33 = 0.7445 and y stays 1. A fill target of
// 960x544 scales by 2 both ways and needs no fit.
TEST(InterfaceFit, ShareOfAFillTarget) {
    float x = 0;
    float y = 0;
    EXPECT_FALSE(gpu::interface_fit({960, 544}, Aspect::original, x, y));
    EXPECT_FALSE(gpu::interface_fit({960, 544}, Aspect::fill, x, y));
    EXPECT_TRUE(gpu::interface_fit({2560, 1080}, Aspect::fill, x, y));
    EXPECT_NEAR(x, (1080.0f / 272) / (2560.0f / 480), 1e-5);
    EXPECT_FLOAT_EQ(y, 1.0f);
}

// Half of what the fit leaves over goes to each margin. For 2560x1080 the right edge is 2560 - 327
// = 2233. For 480x544 the scales are 1 and 2, the height's share is 0.5, and a quarter of 544, 136
// rows, stays black above and below.
TEST(UploadPlacement, AFillTargetOfAnotherShapeKeepsTheFrameUndistortedBetweenBlackMargins) {
    struct Case {
        gpu::Extent target;
        Aspect aspect;
        gpu::BlitPlacement place;
    };
    // 2560x1080: f = (0.7445, 1), L = lroundf(0.1278 x 2560) = 327.
    for (const Case& c : {Case{{2560, 1080}, Aspect::fill, {327, 0, 2233, 1080, true}},
                          Case{{2560, 1080}, Aspect::original, {0, 0, 2560, 1080, false}},
                          Case{{960, 544}, Aspect::fill, {0, 0, 960, 544, false}},
                          Case{{480, 544}, Aspect::fill, {0, 136, 480, 408, true}},
                          Case{{1440, 816}, Aspect::stretch, {0, 0, 1440, 816, false}}}) {
        const gpu::BlitPlacement got = gpu::upload_placement(c.target, c.aspect);
        EXPECT_EQ((std::array<int32_t, 4>{got.x0, got.y0, got.x1, got.y1}),
                  (std::array<int32_t, 4>{c.place.x0, c.place.y0, c.place.x1, c.place.y1}))
            << c.target.width << "x" << c.target.height;
        EXPECT_EQ(got.clear, c.place.clear) << c.target.width << "x" << c.target.height;
    }
}

TEST(DeviceSettings, FramesInFlightWindowScaleAndTimestampMask) {
    // Text that holds no number counts like 0 and gives one frame, not the default of two that an
    // unset switch gets.
    for (const char* one : {"0", "1", "many"}) {
        EXPECT_EQ(gpu::frames_in_flight_from(one), 1u) << one;
    }
    for (const char* two : {"2", "3", "-1"}) {
        EXPECT_EQ(gpu::frames_in_flight_from(two), 2u) << two;
    }
    EXPECT_EQ(gpu::frames_in_flight_from(nullptr), 2u);
    EXPECT_EQ(gpu::usable_window_scale(0), 1u);
    EXPECT_EQ(gpu::usable_window_scale(3), 3u);
    EXPECT_EQ(gpu::usable_window_scale(7), 4u);
    // 64 valid bits need a case of their own, since shifting a 64-bit value by 64 is undefined in
    // C++.
    EXPECT_EQ(gpu::timestamp_mask_for(64), ~uint64_t{0});
    EXPECT_EQ(gpu::timestamp_mask_for(36), (uint64_t{1} << 36) - 1);
}

TEST(DeviceChoice, DiscreteFirstElseTheFirstListed) {
    // Vulkan's device type values. The answer is an index into the list, not a type, so the first
    // discrete device of the last case gives 1.
    constexpr uint32_t integrated = 1, discrete = 2, cpu = 4;
    EXPECT_EQ(gpu::choose_device({integrated, discrete}), 1u);
    EXPECT_EQ(gpu::choose_device({integrated, integrated}), 0u);
    EXPECT_EQ(gpu::choose_device({cpu}), 0u);
    EXPECT_EQ(gpu::choose_device({cpu, discrete, discrete}), 1u);
}

TEST(GpuTime, PairsOfAvailableTimestamps) {
    // (value, availability) for five queries: pairs (0, 1) and (2, 3) count,
    // the fifth has no partner.
    const uint64_t words[10] = {100, 1, 300, 1, 1000, 1, 1500, 1, 9000, 1};
    // Ticks are summed over the pairs: 200 + 500 = 700, which at 1000 ns a tick is 700,000 ns or
    // 0.7 ms. The gap between 300 and 1000 is not counted.
    EXPECT_DOUBLE_EQ(*gpu::timestamp_milliseconds(words, 5, ~uint64_t{0}, 1000.0), 0.7);
    EXPECT_EQ(gpu::timestamp_milliseconds(words, 1, ~uint64_t{0}, 1000.0), std::nullopt);
    // A pair whose end is not available yet is left out.
    const uint64_t late[4] = {100, 1, 0, 0};
    EXPECT_EQ(gpu::timestamp_milliseconds(late, 2, ~uint64_t{0}, 1.0), std::nullopt);
    // A counter that wrapped within its valid bits.
    const uint64_t wrapped[4] = {0xFFFFFFFF0ull, 1, 0x10ull, 1};
    // The start lies 16 ticks below 2^36 and the end 16 past it: masked to 36 bits the difference
    // is 32 ticks of 1 ms. Without the mask the unsigned subtraction would give a huge time.
    EXPECT_DOUBLE_EQ(*gpu::timestamp_milliseconds(wrapped, 2, (uint64_t{1} << 36) - 1, 1e6), 32.0);
}

TEST(BreadcrumbReport, MarksDoneBusyAndQueued) {
    gpu::BreadcrumbLog log;
    log.count = 40;
    for (uint32_t i = 1; i <= 40; ++i) {
        log.labels[i] = "label " + std::to_string(i);
    }
    std::ostringstream out;
    // 7 is the last label reached and 5 the last finished, so 6 and 7 are busy. Labels count from
    // 1, which puts label n + 1 in `entries[n]`.
    gpu::write_breadcrumb_report(out, 7, 5, log);
    std::istringstream lines(out.str());
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "[render] breadcrumbs: last finished 5 label 5; last reached 7 label 7; last recorded 40");
    std::vector<std::string> entries;
    while (std::getline(lines, line)) {
        entries.push_back(line);
    }
    ASSERT_EQ(entries.size(), 29u);  // 1 to min(5 + 24, 40)
    EXPECT_EQ(entries[0], "[render]   1 done label 1");
    EXPECT_EQ(entries[4], "[render]   5 done label 5");
    EXPECT_EQ(entries[5], "[render]   6 busy label 6");
    EXPECT_EQ(entries[6], "[render]   7 busy label 7");
    EXPECT_EQ(entries[7], "[render]   8 queued label 8");
    EXPECT_EQ(entries[28], "[render]   29 queued label 29");

    // Far into a run the report starts 8 before the last finished one.
    log.count = 2000;
    std::ostringstream late;
    gpu::write_breadcrumb_report(late, 1500, 1500, log);
    // 1500 - 8 = 1492 opens the list; the leading newline ties the match to the start of a line.
    // In the first report 5 - 8 would fall below 1, so it begins at 1.
    EXPECT_NE(late.str().find("\n[render]   1492 done"), std::string::npos);
    EXPECT_EQ(late.str().find("\n[render]   1491 "), std::string::npos);
}

TEST(VulkanCheck, NamesTheCallAndTheResult) {
    std::string error;
    EXPECT_TRUE(gpu::vulkan_check(VK_SUCCESS, "vkCreateDevice", error));
    EXPECT_TRUE(error.empty());
    EXPECT_FALSE(gpu::vulkan_check(VK_ERROR_INITIALIZATION_FAILED, "vkCreateDevice", error));
    EXPECT_EQ(error, "vkCreateDevice failed with VkResult -3");
    // VK_INCOMPLETE is positive, which Vulkan does not class as an error, yet it is refused here.
    // The message also replaces the one from the failure before.
    EXPECT_FALSE(gpu::vulkan_check(VK_INCOMPLETE, "vkCreateSwapchainKHR", error));
    EXPECT_EQ(error, "vkCreateSwapchainKHR failed with VkResult 5");
}

TEST(FindMemoryType, FirstAllowedTypeWithEveryFlagOrNone) {
    VkPhysicalDeviceMemoryProperties properties{};
    properties.memoryTypeCount = 3;
    properties.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    properties.memoryTypes[1].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    properties.memoryTypes[2].propertyFlags =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    constexpr VkMemoryPropertyFlags host =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    EXPECT_EQ(gpu::find_memory_type(properties, 0b111, host), 2u);
    EXPECT_EQ(gpu::find_memory_type(properties, 0b111, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT), 0u);
    // Nothing fits: no answer rather than type 0.
    EXPECT_EQ(gpu::find_memory_type(properties, 0b011, host), std::nullopt);
    // Bit 3 names a type past the count of 3; no flags are asked for, so the count alone rules it
    // out.
    EXPECT_EQ(gpu::find_memory_type(properties, 0b1000, 0), std::nullopt);
}

// A frame buffer shown through a VRAM mirror still names the draws' target.
TEST(FrameRules, FrameAddressesTakeTheFormTheDrawsName) {
    struct Case {
        uint32_t address;
        uint32_t expected;
    };
    // The address loses its high mirror bits and, within VRAM, multiples of 2 MB: 0x04288000 -
    // 0x200000 = 0x04088000. Main memory at 0x08800000 must come through whole, so the 2 MB fold
    // cannot apply to it.
    const Case cases[] = {
        {0x04000000, 0x04000000}, {0x44088000, 0x04088000}, {0x04288000, 0x04088000},
        {0x84000000, 0x04000000}, {0x08800000, 0x08800000}, {0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gpu::canonical_frame_address(c.address), c.expected) << std::hex << c.address;
    }
}

TEST(FrameRules, ShowTargetAndExtraMillisecondsReadTheirSwitches) {
    struct Case {
        const char* text;
        std::optional<uint32_t> expected;
    };
    // Numbers are read with C's prefix rules: 0x is hexadecimal and a leading 0 octal, so 010 is
    // 8. Reading stops at the first character that does not fit, and -1 wraps to the largest
    // 32-bit value.
    const Case cases[] = {
        {nullptr, std::nullopt}, {"", std::nullopt},       {"x", std::nullopt}, {"0x4088000", 0x4088000},
        {"  010", 8},            {"123abc", 123},          {"+0x10", 16},       {"-1", 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gpu::show_target_from(c.text), c.expected) << (c.text != nullptr ? c.text : "(unset)");
    }
    EXPECT_EQ(gpu::extra_ms_from(nullptr), 0.0);
    EXPECT_EQ(gpu::extra_ms_from("80"), 50.0);
    EXPECT_EQ(gpu::extra_ms_from("-3"), 0.0);
    EXPECT_EQ(gpu::extra_ms_from("2.5"), 2.5);
    // NaN compares false with both limits, so a plain clamp to 0 to 50 would let it through.
    EXPECT_EQ(gpu::extra_ms_from("nan"), 0.0);
}

}  // namespace

#include "gpu/vulkan/renderer_impl.h"

namespace {

TEST(FrameSpace, EveryRegionTheFramesUseFitsBothBuffers) {
    const kelvane::gpu::VulkanRenderer::Impl impl;
    // The frame slots' two, the third a recorded frame may take, and the
    // replay areas behind them.
    std::vector<uint32_t> regions{0, 1, 2, 3};
    for (uint32_t region : regions) {
        EXPECT_LT(region, kelvane::gpu::kBufferRegions);
        EXPECT_LE((region + 1) * kelvane::gpu::kVertexRegionBytes, kelvane::gpu::kVertexBufferBytes);
        EXPECT_LE((region + 1) * kelvane::gpu::kIndexRegionBytes, kelvane::gpu::kIndexBufferBytes);
    }
    // A freshly built state already has its limits: vertices stop 256 bytes short of their region,
    // while indices may fill theirs.
    EXPECT_EQ(impl.vertex_limit, kelvane::gpu::kVertexRegionBytes - 256);
    EXPECT_EQ(impl.index_limit, kelvane::gpu::kIndexRegionBytes);
}

}  // namespace
