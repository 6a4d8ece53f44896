/*
 * Draws the rows for hosting and joining a session anew each frame, from the hosting status, the
 * discovery list and the settings of that moment. A press acts at once through the adhoc
 * functions, and the following frames show the outcome. Only the last copied address and the
 * half-typed join address are kept between frames. Names heard from the network pass through
 * escape_label before they become part of a label.
 */
#include "menu/play_together.h"

#include <SDL.h>
#include <imgui.h>

#include <vector>

#include "adhoc/discovery.h"
#include "adhoc/hosting.h"
#include "adhoc/server.h"
#include "config/store.h"
#include "ui/kit.h"
#include "menu/menu_state.h"
#include "menu/network_texts.h"

namespace kelvane::ui {

namespace {


// Lives as long as the program, so whatever should not turn up in a later session has to be
// cleared by hand.
struct PlayTogether {
    std::string copied;
    std::string join_address;
};

PlayTogether& rows_state() {
    static PlayTogether state;
    return state;
}

// Dear ImGui takes a row's identity from "###" onwards. The visible label can therefore change, as
// when "Join" becomes "Joined" or a player count moves, while the row stays the same one.
// Identities must differ between rows drawn together.
bool button(const std::string& label, const std::string& identity, std::string help,
            uint32_t colour = kLabelColour) {
    const std::string full = label + "###" + identity;
    RowOptions options;
    options.help = std::move(help);
    dump_row(label.c_str());
    return button_row(full.c_str(), options, colour);
}

void info(const std::string& label, const std::string& value) {
    dump_row(label.c_str());
    info_row(label.c_str(), value);
}

// The default port is left out, so the address stays short to type. Any other port is appended, as
// ":5000" for 5000.
std::string port_suffix(uint16_t port) {
    return port == adhoc::kDefaultServerPort ? std::string() : ":" + std::to_string(port);
}

void hosting_rows(PlayTogether& state) {
    // One copy serves all the rows, so the player count and the player list agree within a frame.
    const adhoc::ServerStatus status = adhoc_host_status();
    info("Hosting", player_count_text(status.players.size()) +
                        " connected. Everyone goes to the game's online lobby and picks the same room there.");
    const std::string suffix = port_suffix(status.port);
    const std::vector<adhoc::LocalAddress> addresses = adhoc::local_addresses();
    if (addresses.empty()) {
        info("Your addresses", "No network is connected");
    }
    for (const adhoc::LocalAddress& address : addresses) {
        const std::string label =
            address.address + suffix + "   " + address.kind + " (" + escape_label(address.name) + ")";
        if (button(label, "address " + address.address,
                   "Copies this address. Players on the same network find you under Join; over a VPN without "
                   "broadcast, such as Tailscale, they type your VPN address there.")) {
            // Carries the port when it is not the default, so the copied text is complete for
            // joining.
            state.copied = address.address + suffix;
            // SDL 2 answers 0 for success; a failure leaves the row as it was.
            if (SDL_SetClipboardText(state.copied.c_str()) != 0) {
                state.copied.clear();
            }
        }
    }
    if (!state.copied.empty()) {
        info("Copied", state.copied);
    }
    // Two players may have the same name, so each row is set apart by its index, within a scope
    // that keeps these numbers away from other rows. Every PushID needs its PopID.
    ImGui::PushID("hosted players");
    for (size_t i = 0; i < status.players.size(); ++i) {
        const adhoc::ServerPlayer& player = status.players[i];
        ImGui::PushID(static_cast<int>(i));
        info(escape_label(player.name),
             player.address + "   " + (player.group.has_value() ? *player.group : "in no group yet"));
        ImGui::PopID();
    }
    ImGui::PopID();
    // Has the same identity, "hosting", as the "Host a session" row that takes its place when no
    // session is hosted.
    if (button("Stop hosting", "hosting",
               "Stops the server. Everyone in the session is disconnected, as when a connection drops.",
               kWarningColour)) {
        adhoc_host_stop();
        // Otherwise the old address would be shown as copied when the next session is hosted.
        state.copied.clear();
    }
}

}  // namespace

// ASCII only. Letters, digits, "-" and "." spell host names and IPv4 addresses; ":" and the
// brackets allow a port and IPv6, as in "[fe80::1]:5000".
bool address_char(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
           c == ':' || c == '[' || c == ']';
}

std::string escape_label(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Looks at the output and not the input, so longer runs are broken up as well: "a##b"
        // becomes "a# #b" and "###" becomes "# # #".
        if (c == '#' && !out.empty() && out.back() == '#') {
            out += ' ';
        }
        out += c;
    }
    return out;
}

void play_together_rows() {
    PlayTogether& state = rows_state();
    const settings::Settings& s = settings::current();
    section("Play together");
    if (adhoc_hosting()) {
        hosting_rows(state);
    } else {
        if (button("Host a session", "hosting",
                   "Runs a server in this game for the others to join: no other program, no port forwarding on a "
                   "local network or a VPN. Then everyone goes to the game's online lobby.")) {
            adhoc_host_start();
        }
        // Read after the button, so an error left by this very press can show in the same frame.
        if (const std::string error = adhoc_host_error(); !error.empty()) {
            info("Cannot host", error);
        }
    }

    section("Join a session");
    // Asked again because the buttons above may just have started or stopped the server.
    const bool hosting = adhoc_hosting();
    adhoc::Discovery& discovery = adhoc::Discovery::get();
    discovery.start_listening();
    discovery.query(s.recent);
    // This one list feeds both the found rows and the check that hides recent addresses already
    // heard.
    const std::vector<adhoc::FoundHost> found = discovery.hosts();
    // Says "Joined" only when this program is not hosting, ad hoc is on and the server setting
    // equals the address character for character.
    const auto prefix = [&](const std::string& address) {
        return !hosting && s.adhoc && s.server == address ? "Joined " : "Join ";
    };
    for (const adhoc::FoundHost& host : found) {
        // The address is the one the session was heard from, which its
        // announcer cannot choose; the name is whatever it announced.
        const std::string address = host.join_address();
        // The identity rests on the announced instance, so sessions with equal names stay apart
        // and a renamed one keeps its row.
        if (button(prefix(address) + escape_label(host.name) + "   " + address + ", " +
                       player_count_text(host.players),
                   "found " + std::to_string(host.instance),
                   "A session hosted on this network. Joining it leaves any other session; then go to the game's "
                   "online lobby.")) {
            adhoc_join(address);
        }
    }
    if (found.empty()) {
        info("On this network", "Looking for hosted sessions\xE2\x80\xA6");
    }
    RowOptions options;
    options.help = "The host's address, for a VPN without broadcast such as Tailscale: the host's screen lists it. "
                   "Confirming it joins.";
    if (text_row("join_address", "Address", state.join_address, 100, true, address_char, options) &&
        !state.join_address.empty()) {
        // Copied first, because clearing the field would empty the very string to be joined.
        // Confirming an empty field does nothing.
        const std::string address = state.join_address;
        state.join_address.clear();
        adhoc_join(address);
    }
    // The join may have changed the list; the rows show this frame's copy.
    const std::vector<std::string> recent = settings::current().recent;
    // A recent address that is also heard now is skipped, as its row above already offers it with
    // name and player count.
    for (const std::string& address : recent) {
        bool heard = false;
        for (const adhoc::FoundHost& host : found) {
            heard = heard || host.join_address() == address;
        }
        if (!heard && button(prefix(address) + address + "   recent", "recent " + address,
                             "A session you joined before.")) {
            adhoc_join(address);
        }
    }
}

}  // namespace kelvane::ui
