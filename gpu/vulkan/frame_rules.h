// The arithmetic of the window side of the renderer, kept apart from the
// Vulkan objects so that it can be checked without a GPU: the internal
// resolution that follows the window, the place of the game picture in the
// window image, the present mode and image count asked of the surface, the
// swap-chain extent, the settling of window sizes and the report of GPU
// breadcrumbs after a lost device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/settings.h"

namespace kelvane::gpu {

struct Extent {
    uint32_t width = 0;
    uint32_t height = 0;
    friend bool operator==(const Extent&, const Extent&) = default;
};

struct Rect {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

inline constexpr uint32_t kPspWidth = 480;
inline constexpr uint32_t kPspHeight = 272;
inline constexpr uint32_t kLargestInternalScale = 8;
inline constexpr uint32_t kLargestAutomaticScale = 6;
inline constexpr uint32_t kLargestImageSide = 8192;
// Window sizes must be seen this many checks in a row before the targets
// follow them, so that dragging a window edge does not rebuild every frame.
inline constexpr uint32_t kResizeSettleChecks = 12;

// The render-target size for a view of `view` pixels (or `target` when the
// view has no size yet), at internal scale `internal_scale` (0: follow the
// window) and the given aspect mode.
Extent wanted_target_extent(Extent view, Extent target, uint32_t internal_scale, settings::Aspect aspect);

// Where the game picture lands in the window image.
struct BlitPlacement {
    int32_t x0 = 0;
    int32_t y0 = 0;
    int32_t x1 = 0;
    int32_t y1 = 0;
    bool clear = false;  // the window image is cleared to black first
};
BlitPlacement game_blit_placement(Rect view, Extent swapchain, settings::Aspect aspect);

// Vulkan's present-mode numbers.
enum class PresentModeNumber : uint32_t { immediate = 0, mailbox = 1, fifo = 2, fifo_relaxed = 3 };

struct PresentChoice {
    uint32_t mode = 2;  // a VkPresentModeKHR
    uint32_t image_count = 2;
};
// `modes` are the surface's modes; min_images and max_images its capability
// counts (max 0: no limit).
PresentChoice choose_present(settings::PresentMode setting, const std::vector<uint32_t>& modes, uint32_t min_images,
                             uint32_t max_images);
// "IMMEDIATE", "MAILBOX", "FIFO", "FIFO_RELAXED" or "OTHER".
const char* present_mode_name(uint32_t mode);

// The swap-chain extent from the surface's current, smallest and largest
// extents and the window's size in pixels (negative counts as 0); `target`
// when a side comes out 0.
Extent choose_swapchain_extent(Extent current, Extent min_extent, Extent max_extent, int window_width,
                               int window_height, Extent target);

// The share of a fill-mode target that a 480x272 interface covers; true when
// it does not cover the whole target.
bool interface_fit(Extent target, settings::Aspect aspect, float& x, float& y);
// Where a processor-drawn 480:272 frame lands in its render target: the
// whole target, except in a fill-mode target of another shape, where it is
// centred undistorted between black margins (`clear`).
BlitPlacement upload_placement(Extent target, settings::Aspect aspect);

// The settling of window sizes before the render targets follow them.
struct ResizeDebounce {
    Extent pending_extent;
    uint32_t pending_count = 0;
    bool resize_requested = false;  // a setting changed: resize at the next check

    // One check with the wanted extent; true when the targets should be
    // resized to it now.
    bool check(Extent wanted, Extent target, bool frame_held);
};

// A frame-buffer address in the form the draws name their target in: VRAM
// seen through any of its mirrors (0x44000000 and the like) becomes
// 0x04000000 plus its offset; other addresses stay as they are.
uint32_t canonical_frame_address(uint32_t address);

// VESK_SHOW_TARGET's number: decimal, hexadecimal after 0x, octal after a
// leading 0, with leading blanks and a sign; nothing when no digit fits.
std::optional<uint32_t> show_target_from(const char* text);

// VESK_INTERPOLATION_EXTRA_MS's milliseconds, clamped to 0..50.
double extra_ms_from(const char* text);

// The device to use among devices of these VkPhysicalDeviceType values: the
// first discrete GPU, else the first device. `types` is not empty.
size_t choose_device(const std::vector<uint32_t>& types);

// VESK_FRAMES_IN_FLIGHT's value: 1 below 2 (read as an unsigned number, so
// text that is not a number counts as 0), else 2.
uint32_t frames_in_flight_from(const char* text);
// video.window_scale as used: 0 becomes 1, 5 and above 4.
uint32_t usable_window_scale(uint32_t scale);
// The valid bits of a timestamp of `bits` bits.
uint64_t timestamp_mask_for(uint32_t bits);

// GPU time of one frame slot from its timestamps: `words` holds n pairs of
// (value, availability) as the query read returns them; queries pair up as
// (0, 1), (2, 3), ... and a pair counts when both are available. Nothing
// when no pair counted.
std::optional<double> timestamp_milliseconds(const uint64_t* words, uint32_t n, uint64_t mask, double period_ns);

inline constexpr uint32_t kBreadcrumbLabels = 1024;
struct BreadcrumbLog {
    uint32_t count = 0;
    std::array<std::string, kBreadcrumbLabels> labels;
    const std::string& label(uint32_t n) const { return labels[n % kBreadcrumbLabels]; }
};
// The lines that tell how far the GPU got: `reached` is the last breadcrumb
// that reached the top of the pipe, `finished` the last that left its bottom.
void write_breadcrumb_report(std::ostream& out, uint32_t reached, uint32_t finished, const BreadcrumbLog& log);

}  // namespace kelvane::gpu
