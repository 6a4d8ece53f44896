/*
 * Decides when the next present is due and which point between two guest frames it shows. Flips
 * feed the clock with guest frame moments: they update the lateness window, the pair of flips used
 * for blending and, when needed, the grid's anchor. Grid moments are counted from the anchor by
 * index, and adding the delay gives their due times. Taking a present uses up its index and the
 * ones before it.
 */
#include "gpu/pacing/present_clock.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>

#include "gpu/pacing/pacing.h"

namespace kelvane::gpu::pacing {

namespace {

// A flip this far off the grid starts a new one.
constexpr int64_t kAnchorSlackUs = 2000;
// Guest frames of silence after which the schedule starts afresh.
constexpr int64_t kLongestGapFrames = 10;
// Added to every lateness sample: the present itself takes time too.
constexpr int64_t kLatenessBaseUs = 1000;
constexpr int kStepSearch = 64;

}  // namespace

// step_us is declared before frame_us and so is initialized first, which lets frame_us copy it.
PresentClock::PresentClock() : step_us(game_frame_us()), frame_us(step_us) {
    lateness.reserve(kWindow);
}

// Multiplies before rounding, so rounding errors do not add up along the grid.
int64_t PresentClock::moment(int64_t i) const {
    return anchor_us + std::llround(static_cast<double>(frame_us) * static_cast<double>(i) / per_frame);
}

void PresentClock::recompute_step() {
    step_us = frame_us;
    if (!(per_frame > 1) || frame_us <= 0) {
        return;
    }
    const double gap = static_cast<double>(frame_us) / per_frame;
    for (int k = 1; k <= kStepSearch; ++k) {
        const int64_t r = std::llround(gap * k) % frame_us;
        if (r > 0 && r < step_us) {
            step_us = r;
        }
    }
}

void PresentClock::set_presents_per_frame(double n) {
    if (n == per_frame) {
        return;
    }
    per_frame = n;
    recompute_step();
    next_index = 0;
    // The grid restarts at the last flip if there is one; otherwise the next flip anchors it.
    anchored = has_flip;
    if (has_flip) {
        anchor_us = last_flip_us;
    }
}

void PresentClock::reset() {
    anchored = false;
    has_flip = false;
    has_two_flips = false;
    next_index = 0;
}

void PresentClock::sample_lateness(int64_t sample) {
    if (lateness.size() < kWindow) {
        lateness.push_back(sample);
    } else {
        // Once the window is full, lateness_pos points at the oldest sample, which is overwritten.
        lateness[lateness_pos] = sample;
        lateness_pos = (lateness_pos + 1) % kWindow;
    }
    // The ninth largest of a full window: a few late frames may not stretch
    // the delay, a steady lateness does.
    const size_t n = lateness.size();
    // The rank grows with the window: one sample picks index 0, 30 samples pick index 4, and 60
    // pick index 8. At least one sample was just stored, so n - 1 does not wrap.
    const size_t k = std::min(8 * n / kWindow, n - 1);
    std::array<int64_t, kWindow> order;
    std::copy(lateness.begin(), lateness.end(), order.begin());
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k),
                     order.begin() + static_cast<std::ptrdiff_t>(n), std::greater<>());
    delay_sample_us = order[k];
}

void PresentClock::flip(int64_t frame_moment_us, int64_t now_us) {
    const int64_t length = game_frame_us();
    if (length != frame_us) {
        frame_us = length;
        if (per_frame != 0) {
            recompute_step();
        }
        // Flips measured at the old frame length would give wrong blend factors, so they are
        // dropped and blending waits for two new ones.
        reset();
    } else if (has_flip &&
               (frame_moment_us <= last_flip_us || frame_moment_us - last_flip_us > kLongestGapFrames * length)) {
        reset();
    }

    // Limited to one guest frame, so a long stall adds no more than that plus the base to the
    // delay.
    sample_lateness(std::clamp<int64_t>(now_us - frame_moment_us, 0, length) + kLatenessBaseUs);

    if (has_flip) {
        previous_flip_us = last_flip_us;
        has_two_flips = true;
    }
    last_flip_us = frame_moment_us;
    has_flip = true;

    if (anchored) {
        // The second modulo makes the remainder nonnegative. A flip 500 us before a guest frame
        // boundary gives length - 500, and the shorter distance, 500, is within the slack, so the
        // anchor and index stay.
        const int64_t r = ((frame_moment_us - anchor_us) % length + length) % length;
        if (std::min(r, length - r) <= kAnchorSlackUs) {
            return;
        }
    }
    anchored = true;
    anchor_us = frame_moment_us;
    next_index = 0;
}

std::optional<int64_t> PresentClock::next_due() const {
    if (!has_flip || !(per_frame > 1)) {
        return std::nullopt;
    }
    return due(next_index);
}

float PresentClock::blend_at(int64_t moment_us) const {
    // With fewer than two flips there is nothing to blend from, so the newest frame is shown
    // unblended. The second test also prevents division by zero.
    if (!has_two_flips || previous_flip_us >= last_flip_us) {
        return 1.0f;
    }
    const double t = static_cast<double>(moment_us - previous_flip_us) /
                     static_cast<double>(last_flip_us - previous_flip_us);
    return static_cast<float>(std::clamp(t, 0.0, 1.0));
}

std::optional<PresentClock::Present> PresentClock::take(int64_t now_us) {
    if (!has_flip || !(per_frame > 1)) {
        return std::nullopt;
    }
    const int64_t first_due = due(next_index);
    if (now_us < first_due) {
        return std::nullopt;
    }
    const double gap = static_cast<double>(frame_us) / per_frame;
    const double ahead = std::floor(static_cast<double>(now_us - first_due) / gap);
    // A clock far ahead of the grid (a long stall without flips) still ends
    // on a present that exists, one step at a time from the estimate.
    const double most = static_cast<double>(std::numeric_limits<int32_t>::max());
    // The estimate can be off by one because due times are rounded; the two loops below settle on
    // the last index that is due, without going below next_index.
    int64_t i = next_index + static_cast<int64_t>(std::min(ahead, most));
    while (due(i + 1) <= now_us) {
        ++i;
    }
    while (i > next_index && due(i) > now_us) {
        --i;
    }
    Present present;
    present.moment_us = moment(i);
    present.t = blend_at(present.moment_us);
    present.skipped = static_cast<int32_t>(std::min<int64_t>(i - next_index, std::numeric_limits<int32_t>::max()));
    // Passed-over presents are used up too: from index 4, taking 6 reports 2 skipped and continues
    // at 7.
    next_index = i + 1;
    return present;
}

}  // namespace kelvane::gpu::pacing
