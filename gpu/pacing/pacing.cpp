/*
 * Holds the vblanks per guest frame and an optional period source, and derives the frame length,
 * guest rate and presents per frame from them. The source is asked again on each call, so results
 * can change between calls.
 */
#include "gpu/pacing/pacing.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kelvane::gpu::pacing {

namespace {

// This game flips every vblank.
int frame_vblanks = 1;
std::function<int64_t()> period_source;

bool near_whole(double x, double within) {
    return std::fabs(x - std::round(x)) <= within;
}

}  // namespace

void set_game_frame_vblanks(int n) {
    frame_vblanks = std::clamp(n, 1, 4);
}

int game_frame_vblanks() {
    return frame_vblanks;
}

void set_vblank_period_source(std::function<int64_t()> source) {
    period_source = std::move(source);
}

int64_t vblank_period_us() {
    if (period_source) {
        const int64_t period = period_source();
        if (period >= 1) {
            return period;
        }
    }
    return kDefaultVblankPeriodUs;
}

int64_t game_frame_us() {
    return vblank_period_us() * frame_vblanks;
}

double game_rate() {
    return 1000980.0 / static_cast<double>(vblank_period_us()) / frame_vblanks;
}

double presents_per_frame(double rate) {
    const double x = rate / game_rate();
    return near_whole(x, 0.03) ? std::round(x) : x;
}

double plain_presents_per_frame(double rate) {
    const double x = presents_per_frame(rate);
    // Written as a negation so that NaN also ends here, as does a rate at or below the guest's.
    if (!(x > 1) || near_whole(x, 0.001)) {
        return 1;
    }
    for (int c = 2; c <= 10; ++c) {
        // For 45 over a guest rate of 30, x is 1.5; c = 2 makes 3 whole presents, so the share is
        // 1/2.
        if (near_whole(c * x, 0.001)) {
            return 1.0 / c;
        }
    }
    return 0;
}

}  // namespace kelvane::gpu::pacing
