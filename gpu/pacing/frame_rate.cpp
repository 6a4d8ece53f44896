/*
 * Turns a frame-rate setting into a rate to present at and maps settings to and from their text
 * names. One table serves both directions, with the setting's numeric value as its index, and the
 * list parser sends its pieces through the single-name lookup.
 */
#include "gpu/pacing/frame_rate.h"

#include <algorithm>
#include <array>

namespace kelvane::gpu::pacing {

namespace {

// Must stay in the order of the enumerators' values, because both lookups cast between value and
// index.
constexpr std::array<const char*, 6> kNames{"30", "45", "60", "90", "120", "display"};

}  // namespace

double requested_rate(settings::FrameRate value, double refresh_hz, bool fifo, double guest_rate) {
    const bool refresh_known = refresh_hz >= 1;
    double rate = guest_rate;
    switch (value) {
    case settings::FrameRate::fps45: rate = 45; break;
    case settings::FrameRate::fps60: rate = 60; break;
    case settings::FrameRate::fps90: rate = 90; break;
    case settings::FrameRate::fps120: rate = 120; break;
    case settings::FrameRate::display: rate = refresh_known ? refresh_hz : 60; break;
    default: break;
    }
    if (fifo && refresh_known && rate > refresh_hz) {
        rate = refresh_hz;
    }
    // Applied after the refresh cap, so the guest rate wins: guest 60 on a 50 Hz fifo display
    // gives 60.
    return std::max(rate, guest_rate);
}

const char* frame_rate_name(settings::FrameRate value) {
    const auto index = static_cast<uint32_t>(value);
    return index < kNames.size() ? kNames[index] : kNames[0];
}

std::optional<settings::FrameRate> frame_rate_named(std::string_view name) {
    for (size_t i = 0; i < kNames.size(); ++i) {
        if (name == kNames[i]) {
            return static_cast<settings::FrameRate>(i);
        }
    }
    return std::nullopt;
}

std::vector<settings::FrameRate> frame_rate_list(std::string_view text) {
    std::vector<settings::FrameRate> out;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        // Without a comma this takes the rest of the text. Spaces are not trimmed, so "60, 90"
        // yields just 60.
        const std::string_view name = text.substr(0, comma);
        if (const auto value = frame_rate_named(name)) {
            out.push_back(*value);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace kelvane::gpu::pacing
