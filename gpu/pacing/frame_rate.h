// The presented frame rate the player's setting asks for, and the settings
// names the frame-rate cycle reads: plain arithmetic, so that the display and
// present-mode rules can be checked without a window.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "config/settings.h"

namespace kelvane::gpu::pacing {

// The rate `value` requests: the guest rate for "30" (and any unknown value),
// the display's refresh for "display" (60 when it reports none), and never
// more than the refresh when presents wait for vertical sync. Never below
// `guest_rate`.
double requested_rate(settings::FrameRate value, double refresh_hz, bool fifo, double guest_rate);

// "30", "45", "60", "90", "120" or "display".
const char* frame_rate_name(settings::FrameRate value);
std::optional<settings::FrameRate> frame_rate_named(std::string_view name);
// A comma-separated list of names; names that are none of the six are left out.
std::vector<settings::FrameRate> frame_rate_list(std::string_view text);

}  // namespace kelvane::gpu::pacing
