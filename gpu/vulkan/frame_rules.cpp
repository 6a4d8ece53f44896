/*
 * Turns window sizes, settings, surface limits and query results into plain decisions that can be
 * acted on without calling Vulkan here. The functions work from their arguments alone; only
 * ResizeDebounce carries state from one call to the next. Fill mode links several of them:
 * wanted_target_extent gives the target the window's shape, and interface_fit and upload_placement
 * then work out how a 480:272 picture sits inside it undistorted. A size with a zero side is
 * replaced by the current target when choosing a target or swap-chain extent.
 */
#include "gpu/vulkan/frame_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kelvane::gpu {

namespace {

uint32_t round_half_away(double value) {
    return static_cast<uint32_t>(std::llround(value));
}

}  // namespace

Extent wanted_target_extent(Extent view, Extent target, uint32_t internal_scale, settings::Aspect aspect) {
    const Extent size = view.width != 0 && view.height != 0 ? view : target;
    const double w = size.width;
    const double h = size.height;
    if (aspect == settings::Aspect::fill) {
        // The divisor is at least 1, so a zero height cannot divide by zero, and the clamp bounds
        // the shape of extreme windows.
        const double ratio = std::clamp(w / std::max(1.0, h), 0.25, 8.0);
        const double height = internal_scale != 0 ? double(kPspHeight) * internal_scale
                                                  : std::clamp(h, double(kPspHeight), double(kPspHeight) * 6);
        // Limiting the height first keeps the ratio when the width would pass kLargestImageSide:
        // at ratio 8 and scale 8, the height drops from 2176 to 1024 and the width is 8192.
        const double fitted = std::min(double(kLargestImageSide) / ratio, height);
        const uint32_t width = std::clamp<uint32_t>(round_half_away(fitted * ratio), 1, kLargestImageSide);
        return {width, std::max<uint32_t>(1, round_half_away(fitted))};
    }
    uint32_t n = internal_scale;
    if (n == 0) {
        const double sx = w / kPspWidth;
        const double sy = h / kPspHeight;
        const double s = aspect == settings::Aspect::stretch ? std::max(sx, sy) : std::min(sx, sy);
        // Rounds up so the target is not smaller than the picture, but forgives an excess of up to
        // 0.01. A 1920x1080 window outside stretch mode gives s = 3.97 and n = 4, while s = 2.007
        // stays at 2.
        n = static_cast<uint32_t>(std::clamp(std::ceil(s - 0.01), 1.0, double(kLargestAutomaticScale)));
    }
    return {kPspWidth * n, kPspHeight * n};
}

BlitPlacement game_blit_placement(Rect view, Extent swapchain, settings::Aspect aspect) {
    const bool partial = view.width < swapchain.width || view.height < swapchain.height;
    BlitPlacement placement;
    if (aspect != settings::Aspect::original && !partial) {
        placement.x0 = view.x;
        placement.y0 = view.y;
        placement.x1 = view.x + static_cast<int32_t>(view.width);
        placement.y1 = view.y + static_cast<int32_t>(view.height);
        return placement;
    }
    uint32_t dw = view.width;
    uint32_t dh = view.height;
    if (aspect == settings::Aspect::original) {
        // The smaller ratio makes the picture fit both ways: a 1920x1080 view gives s = 3.97 and a
        // 1906x1080 picture, starting 7 pixels from the left edge.
        const double s = std::min(double(view.width) / kPspWidth, double(view.height) / kPspHeight);
        // The inner max keeps the upper bound at 1 or more, because std::clamp is undefined when
        // its bounds cross.
        dw = std::clamp<uint32_t>(static_cast<uint32_t>(std::lround(kPspWidth * s)), 1, std::max(1u, view.width));
        dh = std::clamp<uint32_t>(static_cast<uint32_t>(std::lround(kPspHeight * s)), 1, std::max(1u, view.height));
    }
    placement.x0 = view.x + static_cast<int32_t>((view.width - dw) / 2);
    placement.y0 = view.y + static_cast<int32_t>((view.height - dh) / 2);
    placement.x1 = placement.x0 + static_cast<int32_t>(dw);
    placement.y1 = placement.y0 + static_cast<int32_t>(dh);
    // Clearing is needed whenever the picture leaves some of the window image uncovered, be it
    // bars inside the view or space around it.
    placement.clear = partial || dw < view.width || dh < view.height;
    return placement;
}

PresentChoice choose_present(settings::PresentMode setting, const std::vector<uint32_t>& modes, uint32_t min_images,
                             uint32_t max_images) {
    uint32_t wanted = static_cast<uint32_t>(PresentModeNumber::fifo);
    if (setting == settings::PresentMode::mailbox) {
        wanted = static_cast<uint32_t>(PresentModeNumber::mailbox);
    } else if (setting == settings::PresentMode::immediate) {
        wanted = static_cast<uint32_t>(PresentModeNumber::immediate);
    }
    PresentChoice choice;
    if (std::find(modes.begin(), modes.end(), wanted) != modes.end()) {
        choice.mode = wanted;
        choice.image_count = wanted == static_cast<uint32_t>(PresentModeNumber::mailbox) ? 3 : 2;
    } else {
        // FIFO is the one mode Vulkan requires of every surface that can present, so it needs no
        // lookup.
        choice.mode = static_cast<uint32_t>(PresentModeNumber::fifo);
        choice.image_count = 2;
    }
    // The minimum is applied before the maximum, so the surface's upper limit has the last word:
    // mailbox asks for 3 images but gets 2 when max_images is 2.
    choice.image_count = std::max(choice.image_count, min_images);
    if (max_images != 0 && max_images < choice.image_count) {
        choice.image_count = max_images;
    }
    return choice;
}

const char* present_mode_name(uint32_t mode) {
    static const char* const names[] = {"IMMEDIATE", "MAILBOX", "FIFO", "FIFO_RELAXED"};
    return mode < 4 ? names[mode] : "OTHER";
}

Extent choose_swapchain_extent(Extent current, Extent min_extent, Extent max_extent, int window_width,
                               int window_height, Extent target) {
    Extent extent = current;
    // Vulkan reports this width when the surface takes its size from the swap chain; any other
    // current extent is kept as it is.
    if (current.width == 0xFFFFFFFFu) {
        extent.width = window_width > 0 ? static_cast<uint32_t>(window_width) : 0;
        extent.height = window_height > 0 ? static_cast<uint32_t>(window_height) : 0;
        extent.width = std::min(std::max(extent.width, min_extent.width), max_extent.width);
        extent.height = std::min(std::max(extent.height, min_extent.height), max_extent.height);
    }
    if (extent.width == 0 || extent.height == 0) {
        return target;
    }
    return extent;
}

// x and y are written only in fill mode with a non-empty target; otherwise they keep the caller's
// values. A 1920x816 target has scales 4 and 3, so x = 0.75 and y = 1.
bool interface_fit(Extent target, settings::Aspect aspect, float& x, float& y) {
    if (aspect != settings::Aspect::fill || target.width == 0 || target.height == 0) {
        return false;
    }
    const float sx = float(target.width) / kPspWidth;
    const float sy = float(target.height) / kPspHeight;
    const float m = std::min(sx, sy);
    x = m / sx;
    y = m / sy;
    // The small tolerance stops a pixel of rounding in the target size from counting as a
    // different shape.
    return x < 0.999f || y < 0.999f;
}

BlitPlacement upload_placement(Extent target, settings::Aspect aspect) {
    BlitPlacement place;
    place.x1 = static_cast<int32_t>(target.width);
    place.y1 = static_cast<int32_t>(target.height);
    float x = 1.0f;
    float y = 1.0f;
    if (interface_fit(target, aspect, x, y)) {
        const auto left = static_cast<int32_t>(std::lroundf((1.0f - x) * 0.5f * float(target.width)));
        const auto top = static_cast<int32_t>(std::lroundf((1.0f - y) * 0.5f * float(target.height)));
        // The right and bottom edges mirror the left and top margins. For 1920x816 the left margin
        // is 240, so the picture spans 240 to 1680.
        place = {left, top, place.x1 - left, place.y1 - top, true};
    }
    return place;
}

bool ResizeDebounce::check(Extent wanted, Extent target, bool frame_held) {
    // A match also drops any pending request, since there is nothing left to resize.
    if (wanted == target) {
        pending_count = 0;
        resize_requested = false;
        return false;
    }
    bool now = false;
    // While a frame is held only an explicit request gets through; the settling count neither
    // advances nor restarts.
    if (frame_held) {
        now = resize_requested;
    } else if (resize_requested) {
        now = true;
    } else if (wanted == pending_extent) {
        pending_count += 1;
        now = pending_count >= kResizeSettleChecks;
    } else {
        // A new size counts as its own first sighting, so the twelfth unheld check in a row
        // returns true.
        pending_extent = wanted;
        pending_count = 1;
    }
    if (now) {
        pending_count = 0;
        resize_requested = false;
    }
    return now;
}

size_t choose_device(const std::vector<uint32_t>& types) {
    constexpr uint32_t kDiscreteGpu = 2;
    const auto found = std::find(types.begin(), types.end(), kDiscreteGpu);
    return found != types.end() ? static_cast<size_t>(found - types.begin()) : 0;
}

uint32_t frames_in_flight_from(const char* text) {
    if (text == nullptr) {
        return 2;
    }
    const unsigned long long value = std::strtoull(text, nullptr, 10);
    return value < 2 ? 1 : 2;
}

uint32_t usable_window_scale(uint32_t scale) {
    return scale == 0 ? 1 : std::min<uint32_t>(scale, 4);
}

uint64_t timestamp_mask_for(uint32_t bits) {
    // Shifting a 64-bit value by 64 is undefined, so full-width counters are handled apart.
    return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
}

std::optional<double> timestamp_milliseconds(const uint64_t* words, uint32_t n, uint64_t mask, double period_ns) {
    uint64_t ticks = 0;
    bool counted = false;
    // Each query takes two words, so one pair spans four; an unpaired last query is ignored.
    for (uint32_t i = 0; i + 1 < n; i += 2) {
        const uint64_t begin = words[2 * i];
        const uint64_t begin_ready = words[2 * i + 1];
        const uint64_t end = words[2 * i + 2];
        const uint64_t end_ready = words[2 * i + 3];
        if (begin_ready != 0 && end_ready != 0) {
            // Masking the difference survives a counter wrap: with 8 valid bits, begin 250 and end
            // 4 give 10 ticks.
            ticks += (end - begin) & mask;
            counted = true;
        }
    }
    if (!counted) {
        return std::nullopt;
    }
    return double(ticks) * period_ns / 1e6;
}

void write_breadcrumb_report(std::ostream& out, uint32_t reached, uint32_t finished, const BreadcrumbLog& log) {
    out << "[render] breadcrumbs: last finished " << finished << " " << log.label(finished) << "; last reached "
        << reached << " " << log.label(reached) << "; last recorded " << log.count << "\n";
    // Breadcrumbs count from 1. With finished at 100 the lines run from 92 to 124, or to the last
    // recorded; 64-bit sums keep the bounds from wrapping.
    const uint64_t first = finished < 10 ? 1 : uint64_t{finished} - 8;
    const uint64_t last = std::min<uint64_t>(uint64_t{finished} + 24, log.count);
    for (uint64_t i = first; i <= last; ++i) {
        // With finished 100 and reached 103, entries 101 to 103 are busy and later ones queued.
        const char* state = i <= finished ? " done " : (i > reached ? " queued " : " busy ");
        out << "[render]   " << i << state << log.label(static_cast<uint32_t>(i)) << "\n";
    }
}

uint32_t canonical_frame_address(uint32_t address) {
    const uint32_t physical = address & 0x1FFFFFFFu;
    if ((physical & 0xFF000000u) == 0x04000000u) {
        // Keeping 21 offset bits folds the repeats of the 2 MB VRAM together: 0x44288000 and
        // 0x04088000 both become 0x04088000.
        return 0x04000000u | (physical & 0x001FFFFFu);
    }
    return address;
}

std::optional<uint32_t> show_target_from(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 0);
    if (end == text) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

double extra_ms_from(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    const double value = std::strtod(text, nullptr);
    // NaN would pass through std::clamp unchanged, so non-finite input becomes 0; infinity
    // therefore gives 0 and not 50.
    return std::isfinite(value) ? std::clamp(value, 0.0, 50.0) : 0.0;
}

}  // namespace kelvane::gpu
