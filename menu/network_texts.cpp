/*
 * Turns ad hoc diagnostics into short English texts and draws the small network overlay from them.
 * The Network page uses the same functions, so both word the connection, group and traffic alike.
 * The overlay's switch is a shared flag that the page flips; draw_network_overlay does not look at
 * it, so its caller has to.
 */
#include "menu/network_texts.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "adhoc/hosting.h"
#include "config/env.h"
#include "config/store.h"
#include "ui/layer.h"

namespace kelvane::ui {

// Unset, empty and "0" mean off; anything else, even "false", means on. The null test must come
// first, as a string_view cannot be built from null.
bool adhoc_overlay_forced() {
    const char* value = env("ADHOC_OVERLAY");
    return value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
}

std::string player_count_text(uint64_t count) {
    return std::to_string(count) + (count == 1 ? " player" : " players");
}

// Shows at most two units and cuts rather than rounds: 59,999 ms gives "59 s", 65,000 "1 min 5 s"
// and 3,725,000 "1 h 2 min". Hours are the largest unit, so they keep growing past 24.
std::string duration_text(uint64_t ms) {
    if (ms <= 59'999) {
        return std::to_string(ms / 1000) + " s";
    }
    if (ms <= 3'599'999) {
        return std::to_string(ms / 60'000) + " min " + std::to_string(ms / 1000 % 60) + " s";
    }
    return std::to_string(ms / 3'600'000) + " h " + std::to_string(ms / 60'000 % 60) + " min";
}

// The limits are decimal but the divisors binary: 9,999 stays "9999 B", 10,000 becomes "9.8 KB"
// and 10,000,000 becomes "9.5 MB".
std::string format_bytes_short(uint64_t bytes) {
    char text[32];
    if (bytes <= 9'999) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes <= 9'999'999) {
        std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1024);
    } else {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1'048'576);
    }
    return text;
}

Traffic traffic_per_second(const adhoc::Diagnostics& d) {
    return {d.in_packets_per_second, d.out_packets_per_second, d.in_bytes_per_second, d.out_bytes_per_second};
}

std::string adhoc_overlay_traffic_text(const Traffic& t) {
    return "in " + std::to_string(t.packets_in) + " (" + format_bytes_short(t.bytes_in) + "), out " +
           std::to_string(t.packets_out) + " (" + format_bytes_short(t.bytes_out) + ")";
}

std::string adhoc_overlay_status_text(const adhoc::Diagnostics& d) {
    if (d.state == adhoc::ServerState::Off) {
        // The longer text needs both a server and ad hoc play switched on in the current settings,
        // which are read live rather than from the diagnostics.
        return !d.server.empty() && settings::current().adhoc ? "Off line (the game is not on line)" : "Off line";
    }
    if (d.state == adhoc::ServerState::Connecting) {
        if (d.failed_attempts == 0) {
            return "Connecting\xE2\x80\xA6";
        }
        // Counts the attempt now under way: after two failures it says "attempt 3". Widening
        // before the addition keeps the largest count from wrapping to 0.
        std::string text = "Reconnecting, attempt " + std::to_string(uint64_t{d.failed_attempts} + 1);
        if (!d.last_error.empty()) {
            text += " (" + d.last_error + ")";
        }
        return text;
    }
    std::string text = "On line";
    if (d.online_ms) {
        // Clamped because a negative time would turn into a huge one in the unsigned cast.
        text += " for " + duration_text(static_cast<uint64_t>(std::max<int64_t>(*d.online_ms, 0)));
    }
    if (d.round_trip_ms) {
        char round_trip[64];
        std::snprintf(round_trip, sizeof round_trip, ", %.0f ms round trip", *d.round_trip_ms);
        text += round_trip;
    }
    return text;
}

std::string adhoc_overlay_group_text(const adhoc::Diagnostics& d) {
    if (d.group) {
        // The peers do not include this player, hence the one added: three peers make "4 players".
        // A group held takes precedence over one being joined.
        std::string text = *d.group + ", " + std::to_string(d.peers.size() + 1) + " players";
        if (d.group_kept_ms) {
            text += ", rejoining for " + duration_text(static_cast<uint64_t>(std::max<int64_t>(*d.group_kept_ms, 0)));
        }
        return text;
    }
    if (d.joining_group) {
        return "Joining " + *d.joining_group + "\xE2\x80\xA6";
    }
    return "None";
}

bool& network_overlay_on() {
    // The environment is read once, on the first call; after that only writes through the
    // reference change the switch.
    static bool on = adhoc_overlay_forced();
    return on;
}

void draw_network_overlay() {
    const adhoc::Diagnostics d = adhoc::Client::get().diagnostics();
    const float font = Layer::get().font_px;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // The pivot (1, 0) pins the top right corner half a font size from the edges, so the
    // self-sizing window grows to the left and down.
    ImGui::SetNextWindowPos(ImVec2(display.x - 0.5f * font, 0.5f * font), ImGuiCond_Always, ImVec2(1, 0));
    ImGui::SetNextWindowBgAlpha(0.7f);
    // Pushed before Begin, which is where the window takes its padding, and popped after End.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.5f * font, 0.3f * font));
    ImGui::Begin("##network", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoInputs |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::SetWindowFontScale(0.75f);
    // Names, groups and errors come from other players and the server:
    // drawn as text, never as a format.
    const auto line = [](const std::string& text) { ImGui::TextUnformatted(text.c_str()); };
    line(adhoc_overlay_status_text(d));
    if (adhoc_hosting()) {
        line("Hosting: " + player_count_text(adhoc_host_status().players.size()));
    }
    line("Group: " + adhoc_overlay_group_text(d));
    for (const adhoc::PeerSummary& peer : d.peers) {
        line(peer.heard_ms_ago ? "  " + peer.nickname + "  " +
                                     duration_text(static_cast<uint64_t>(std::max<int64_t>(*peer.heard_ms_ago, 0)))
                               : "  " + peer.nickname + "  -");
    }
    uint64_t streams = 0;
    for (const adhoc::SocketSummary& socket : d.sockets) {
        // Only established sockets of a kind other than PDP count as streams.
        streams += socket.kind != "PDP" && socket.state == "established" ? 1 : 0;
    }
    line("Links " + std::to_string(d.linked_sockets) + "/" + std::to_string(d.active_sockets) + ", streams " +
         std::to_string(streams));
    line("/s " + adhoc_overlay_traffic_text(traffic_per_second(d)));
    // Shown only once something has been dropped or has timed out, which keeps the panel small.
    if (d.dropped != 0 || d.timeouts != 0) {
        line("Dropped " + std::to_string(d.dropped) + ", timeouts " + std::to_string(d.timeouts));
    }
    // Dear ImGui requires End after Begin whatever Begin returned, so its result is not tested.
    ImGui::End();
    ImGui::PopStyleVar();
}

}  // namespace kelvane::ui
