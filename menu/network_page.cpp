/*
 * Draws the Network tab anew each frame: the play-together rows, the network settings, a status
 * read-out, the troubleshooting actions and the page's game options. One diagnostics snapshot,
 * taken before the rows are drawn, feeds both the status and the troubleshooting rows, so what
 * they take from it describes the same moment and a pressed button shows there in a later frame.
 * Edits go straight into the current settings, after which apply() saves them and passes them on.
 * The outcome of the last log save is kept between frames so that it can stay on the page.
 */
#include "menu/network_page.h"

#include <imgui.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "adhoc/address.h"
#include "adhoc/client.h"
#include "adhoc/discovery.h"
#include "adhoc/hosting.h"
#include "adhoc/server.h"
#include "config/store.h"
#include "config/user_data_folder.h"
#include "ui/kit.h"
#include "menu/menu_state.h"
#include "menu/network_texts.h"
#include "menu/play_together.h"
#include "ui/text_entry.h"

namespace kelvane::ui {

namespace {


// Outcome of the last log save: the written path or the failure message. It is static to outlive
// the frame that saved; while it is empty the "Saved" row is not drawn.
std::string& saved_log_text() {
    static std::string text;
    return text;
}

// Filter of the server field. It starts at 33, so a space (32) is refused along with control
// codes, 127 and everything beyond ASCII.
bool visible_ascii(char32_t c) {
    return c >= 33 && c <= 126;
}

// Only the label reaches the menu dump here, not the value, unlike screen_info.
void info(const std::string& label, const std::string& value) {
    dump_row(label.c_str());
    info_row(label.c_str(), value);
}

// The dump gets the bare label whether or not the button is disabled.
bool button(const char* label, bool disabled, std::string help, uint32_t colour = kLabelColour) {
    RowOptions options;
    options.disabled = disabled;
    options.help = std::move(help);
    dump_row(label);
    return button_row(label, options, colour);
}

// Call it after the setting has changed: it saves what the settings hold at that moment, then has
// the ad hoc side take them up.
void apply() {
    settings::save();
    adhoc_apply_settings(false);
}

void setting_rows(settings::Settings& s) {
    section("Ad hoc play");
    dump_row("Ad hoc play");
    // toggle_row only reports the press; the value is flipped here. The text rows below differ:
    // they write the new value themselves, so only apply() is left to do.
    if (toggle_row("Ad hoc play", s.adhoc,
                   settings_row_options("network.adhoc",
                                        "Multiplayer with other players. Off, the game says the wireless switch is "
                                        "off. Turning it off in the game's multiplayer lobby leaves the lobby."))) {
        s.adhoc = !s.adhoc;
        apply();
    }
    // An empty text is accepted, so the server can be cleared. The limits of 100 here and 32 for
    // the nickname both fit the 131 characters a text row can hold.
    if (text_row("server", "Server", s.server, 100, true, visible_ascii,
                 settings_row_options("network.server",
                                      "The session or PSP ad hoc server the game goes on line with: host name or "
                                      "address, host:port if it is not on 27312. Joining fills it in; for a public "
                                      "server, type its name. Applies the next time the game goes on line."))) {
        apply();
    }
    if (text_row("nickname", "Nickname", s.nickname, 32, true, printable_ascii,
                 settings_row_options("network.nickname",
                                      "The name other players and the server see. Empty: the player name. Applies "
                                      "the next time the game goes on line."))) {
        apply();
    }
}

// With ports 5000 and 5001, 65,000 ms of uptime, two players, one group, four links and three
// streams it gives "TCP 5000 and 5001, up 1 min 5 s, 2 players, 1 group, 4 relay connections, 3
// streams".
std::string server_line(const adhoc::ServerStatus& status) {
    return "TCP " + std::to_string(status.port) + " and " + std::to_string(status.relay_port) + ", up " +
           duration_text(static_cast<uint64_t>(status.uptime_ms)) + ", " + player_count_text(status.players.size()) + ", " +
           std::to_string(status.groups) + (status.groups == 1 ? " group, " : " groups, ") +
           std::to_string(status.relay_links) + " relay connections, " + std::to_string(status.streams) +
           " streams";
}

// Listening and announcing are reported independently, so a line such as "Not listening;
// announcing ..." is possible.
std::string discovery_line(const adhoc::DiscoveryStatus& status) {
    std::string line;
    if (status.listening) {
        line = "Listening on UDP 27314, " + std::to_string(status.host_count) + " hosts heard";
    } else {
        // The status's own text takes precedence; the plain wording only fills in when there is
        // none.
        line = status.listen_text.empty() ? "Not listening" : status.listen_text;
    }
    if (status.announcing) {
        line += "; announcing " + status.announce_text + ", " + std::to_string(status.sent) +
                " sent, " + std::to_string(status.answered) + " queries answered";
    }
    return line;
}

void status_rows(const settings::Settings& s, const adhoc::Diagnostics& d) {
    section("Status");
    info("Connection", adhoc_overlay_status_text(d));
    if (adhoc_hosting()) {
        // Fetched once so that the "Server" and "Relayed" rows agree with each other.
        const adhoc::ServerStatus status = adhoc_host_status();
        info("Server", server_line(status));
        info("Relayed", std::to_string(status.relayed) + " packets (" +
                            format_bytes_short(status.relayed_bytes) + "), " +
                            std::to_string(status.dropped) + " datagrams dropped");
    }
    adhoc::Discovery& discovery = adhoc::Discovery::get();
    info("Discovery", discovery_line(discovery.status()));
    for (const adhoc::FoundHost& host : discovery.hosts()) {
        // Names and product codes heard from other machines go through escape_label first, because
        // Dear ImGui takes "##" in a label as the start of a hidden id.
        info("Host " + escape_label(host.name),
             host.join_address() + ", " + player_count_text(host.players) + ", " +
                 escape_label(host.product_code) + ", heard " + duration_text(static_cast<uint64_t>(host.age_ms)) + " ago");
    }
    if (!d.address.empty()) {
        info("Server address", d.address);
    }
    // The address comes from the settings, the nickname from the diagnostics; an edited nickname
    // therefore need not show here at once.
    std::string you = s.mac.empty() ? "address made up on first use" : s.mac;
    if (!d.nickname.empty()) {
        you += "   " + d.nickname;
    }
    info("You", you);
    info("Group", adhoc_overlay_group_text(d));
    // Labels can repeat, for instance two peers without a nickname both read "Player", so the
    // index makes each row's id distinct. The outer scope keeps peer 0 apart from socket 0 below.
    // Each PushID needs its PopID.
    ImGui::PushID("##peers");
    for (size_t i = 0; i < d.peers.size(); ++i) {
        const adhoc::PeerSummary& peer = d.peers[i];
        ImGui::PushID(static_cast<int>(i));
        info(peer.nickname.empty() ? "Player" : escape_label(peer.nickname),
             adhoc::format_mac(peer.mac) + "   " +
                 (peer.heard_ms_ago.has_value()
                      ? "heard " + duration_text(static_cast<uint64_t>(std::max<int64_t>(0, *peer.heard_ms_ago))) +
                            " ago"
                      : "not heard yet"));
        ImGui::PopID();
    }
    ImGui::PopID();
    ImGui::PushID("##sockets");
    for (size_t i = 0; i < d.sockets.size(); ++i) {
        const adhoc::SocketSummary& socket = d.sockets[i];
        std::string text = socket.state;
        if (socket.peer.has_value()) {
            text += "   " + adhoc::format_mac(*socket.peer) + " port " + std::to_string(socket.peer_port);
        }
        ImGui::PushID(static_cast<int>(i));
        info(socket.kind + " " + std::to_string(socket.port), text);
        ImGui::PopID();
    }
    ImGui::PopID();
    // Left out without active sockets, where it would read "0 of 0 up".
    if (d.active_sockets > 0) {
        info("Relay links", std::to_string(d.linked_sockets) + " of " + std::to_string(d.active_sockets) + " up");
    }
    info("Per second", adhoc_overlay_traffic_text(traffic_per_second(d)));
    // Traffic is filled by position: packets in, packets out, bytes in, bytes out. All four are
    // plain numbers, so a swapped pair would still compile and show wrong figures.
    info("Since start", adhoc_overlay_traffic_text(Traffic{d.in_packets, d.out_packets, d.in_bytes, d.out_bytes}));
    info("Problems", std::to_string(d.dropped) + " datagrams dropped, " + std::to_string(d.timeouts) +
                         " calls timed out, " + std::to_string(d.reconnects) + " reconnections");
}

void save_network_log() {
    std::filesystem::path folder;
    try {
        folder = install::user_data_directory() / "logs";
    } catch (const std::exception&) {
        // If the data folder cannot be determined, the log goes to a "logs" folder relative to the
        // working directory instead of being given up.
        folder = "logs";
    }
    const std::filesystem::path written = adhoc::Client::get().save_log(folder);
    // An empty path from save_log means failure; the message then names the folder that was tried.
    saved_log_text() =
        !written.empty() ? install::path_to_utf8(written) : "Could not write to " + install::path_to_utf8(folder);
    const std::string line = "[adhoc] network log: " + saved_log_text() + "\n";
    std::cout << line << std::flush;
}

// Settings fixed by an environment variable are skipped, so that the save does not replace them
// with defaults. The address is not touched.
void restore_network_defaults(settings::Settings& s) {
    const settings::Settings& defaults = settings::defaults();
    if (settings::overridden_by("network.adhoc").empty()) {
        s.adhoc = defaults.adhoc;
    }
    if (settings::overridden_by("network.server").empty()) {
        s.server = defaults.server;
    }
    if (settings::overridden_by("network.nickname").empty()) {
        s.nickname = defaults.nickname;
    }
    // Must come before apply(), since it changes the game options without saving them.
    reset_game_options(kNetworkTab);
    apply();
}

void troubleshooting_rows(settings::Settings& s, const adhoc::Diagnostics& d) {
    section("Troubleshooting");
    RowOptions overlay;
    overlay.help = "A small panel over the game with the connection, the group and the traffic.";
    dump_row("Network overlay");
    // This switch and the tracing one below flip running state directly and do not go through
    // apply(), so neither press writes the settings.
    if (toggle_row("Network overlay", network_overlay_on(), overlay)) {
        network_overlay_on() = !network_overlay_on();
    }
    RowOptions trace;
    trace.help = "The same as <prefix>_TRACE_ADHOC=1: every ad hoc call and packet header goes to the console and "
                 "to the network log. Busy; for finding a problem.";
    dump_row("Log every call and packet");
    if (toggle_row("Log every call and packet", adhoc::Client::tracing(), trace)) {
        adhoc::Client::set_tracing(!adhoc::Client::tracing());
    }
    if (button("Save network log", false,
               "Writes the recent network log and this page's state to a file in the data folder's logs folder, to "
               "send with a problem report.")) {
        save_network_log();
    }
    // Checked after the button, so the result appears in the same frame as the save.
    if (!saved_log_text().empty()) {
        info("Saved", saved_log_text());
    }
    // Disabled only in the Off state; while connecting it stays available, to start over without
    // waiting.
    if (button("Reconnect now", d.state == adhoc::ServerState::Off,
               "Drop the server connection and connect again at once. The group is joined again; a game session in "
               "progress may end, as when a connection drops.")) {
        adhoc::Client::get().reconnect_now();
    }
    // Available while joining a group too, not just once in one.
    if (button("Disconnect", !d.group.has_value() && !d.joining_group.has_value(),
               "Leave the group as if the other players were lost. The game shows its own disconnection message.",
               kWarningColour)) {
        adhoc::Client::get().disconnect_now();
    }
    ImGui::Dummy(ImVec2(0, px() / 2));
    if (button("Restore network defaults", false, "Ad hoc play off and no server. Your address stays.")) {
        restore_network_defaults(s);
    }
}

}  // namespace

void reset_network_page_for_tests() {
    saved_log_text().clear();
}

void network_page() {
    settings::Settings& s = settings::current();
    // A copy held for the whole frame. The rows drawn from it may change the connection, but what
    // they read here stays as it was.
    const adhoc::Diagnostics diagnostics = adhoc::Client::get().diagnostics();
    play_together_rows();
    setting_rows(s);
    status_rows(s, diagnostics);
    troubleshooting_rows(s, diagnostics);
    game_option_rows(kNetworkTab);
}

}  // namespace kelvane::ui
