// The texts of the ad hoc status that the network overlay over the game,
// the Network page and the Play together rows show, and the overlay
// itself. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "adhoc/client.h"

namespace kelvane::ui {

// One block of traffic counters: totals, or rates per second.
struct Traffic {
    uint64_t packets_in = 0;
    uint64_t packets_out = 0;
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
};
Traffic traffic_per_second(const adhoc::Diagnostics& diagnostics);

// VESK_ADHOC_OVERLAY set, not empty and not exactly "0".
bool adhoc_overlay_forced();
std::string adhoc_overlay_status_text(const adhoc::Diagnostics& diagnostics);
std::string adhoc_overlay_group_text(const adhoc::Diagnostics& diagnostics);
std::string player_count_text(uint64_t count);
std::string duration_text(uint64_t milliseconds);
std::string format_bytes_short(uint64_t bytes);
std::string adhoc_overlay_traffic_text(const Traffic& traffic);

// The overlay switch; its first read takes adhoc_overlay_forced().
bool& network_overlay_on();
// One frame of the overlay in the top-right corner, from one copy of the
// client's diagnostics.
void draw_network_overlay();

}  // namespace kelvane::ui
