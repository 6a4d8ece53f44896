// The client's diagnostics snapshot and the saved log a player attaches to a
// problem report.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "adhoc/client_state.h"
#include "adhoc/log.h"
#include "config/game_profile.h"
#include "platform/clock.h"

namespace kelvane::adhoc {

namespace {

// Turns the client's live state into a Diagnostics value, and such a value into a text file on
// disk. publish() copies the state out and moves the baselines of its per-second rates, so each
// call decides what the next one measures against. write_saved_log() works from the snapshot and
// lines it is handed rather than from ClientState: it claims an unused file name first and then
// writes the text built by saved_log_text(). The small helpers turn enum values into readable
// words.
const char* state_text(uint32_t state) {
    switch (state) {
    case static_cast<uint32_t>(PtpState::Closed): return "closed";
    case static_cast<uint32_t>(PtpState::Connecting): return "connecting";
    case static_cast<uint32_t>(PtpState::Established): return "established";
    case static_cast<uint32_t>(PtpState::Refused): return "refused";
    case static_cast<uint32_t>(PtpState::Disconnected): return "disconnected";
    // publish() words Listening itself and does not pass it here, so "?" shows only for a value
    // outside this list.
    default: return "?";
    }
}

const char* kind_text(PtpKind kind) {
    switch (kind) {
    case PtpKind::Listen: return "PTP listen";
    case PtpKind::Open: return "PTP open";
    case PtpKind::Accepted: return "PTP accepted";
    }
    return "PTP";
}

const char* server_state_name(ServerState state) {
    switch (state) {
    case ServerState::Off: return "off";
    case ServerState::Connecting: return "connecting";
    case ServerState::Online: return "online";
    }
    return "?";
}

uint64_t rate(uint64_t now_count, uint64_t then_count, double seconds) {
    // Adding 0.5 before the cast rounds to the nearest whole number: 7 packets in 2 seconds give
    // 3.5 + 0.5, so 4. The difference is unsigned, so now_count must not be below then_count, and
    // seconds must be above zero, which publish() checks.
    return static_cast<uint64_t>(static_cast<double>(now_count - then_count) / seconds + 0.5);
}

}  // namespace

Diagnostics ClientState::publish(int64_t now) {
    Diagnostics d;
    d.enabled = running;
    d.server = identity.server;
    // server_address keeps its value after the link drops, so the address is shown only while
    // ctl.connected holds.
    d.address = ctl.connected && server_address ? server_address->describe() : std::string();
    d.nickname = identity.nickname;
    d.mac = identity.mac;
    d.product_code = identity.product_code;
    d.state = server_state();
    d.failed_attempts = failed_attempts;
    d.reconnects = reconnects;
    d.last_error = last_error;
    // logged_in_since is set when the login is sent, not when the server answers, so online_ms can
    // run while the state still reads connecting. Times here are in nanoseconds and kMs brings
    // them to milliseconds.
    if (logged_in && logged_in_since) {
        d.online_ms = (now - *logged_in_since) / kMs;
    }
    // in_group stays true through a reconnect, so a group being won back still shows as the group
    // rather than as one being joined.
    if (requested_group) {
        (in_group ? d.group : d.joining_group) = *requested_group;
    }
    if (group_kept_since) {
        d.group_kept_ms = (now - *group_kept_since) / kMs;
    }
    for (const auto& [mac, entry] : peers) {
        // seen_at_ms is already in milliseconds, so now is converted before the subtraction: 5400
        // less 5000 gives 400 ms in the group.
        PeerSummary peer{mac, entry.peer.nickname, now / kMs - static_cast<int64_t>(entry.peer.seen_at_ms), {}};
        // heard_ms_ago stays empty for a peer with no entry in last_heard, and the saved log
        // prints that as never.
        if (const auto heard = last_heard.find(mac); heard != last_heard.end()) {
            peer.heard_ms_ago = (now - heard->second) / kMs;
        }
        d.peers.push_back(std::move(peer));
    }
    for (const auto& [handle, entry] : pdp) {
        if (entry.closing) {
            continue;
        }
        const bool linked = entry.link.connected;
        d.sockets.push_back(SocketSummary{"PDP", handle, entry.port,
                                          linked ? "linked" : group_confirmed ? "linking" : "waiting for a group",
                                          std::nullopt, 0, linked});
        ++d.active_sockets;
        d.linked_sockets += linked ? 1 : 0;
    }
    for (const auto& [handle, entry] : ptp) {
        if (entry.closing) {
            continue;
        }
        const bool linked = entry.link.connected;
        SocketSummary summary{kind_text(entry.kind), handle, entry.port, {}, std::nullopt, 0, linked};
        if (entry.state == PtpState::Listening) {
            summary.state = linked ? "listening" : "linking";
            if (!entry.requests.empty()) {
                summary.state += ", " + std::to_string(entry.requests.size()) + " waiting";
            }
        } else {
            summary.state = state_text(static_cast<uint32_t>(entry.state));
        }
        if (entry.kind != PtpKind::Listen) {
            summary.peer = entry.peer_mac;
            summary.peer_port = entry.peer_port;
        }
        // Refused and disconnected streams stay in the list but count as neither active nor
        // linked, so they do not skew the totals.
        const bool active = entry.state == PtpState::Listening || entry.state == PtpState::Connecting ||
                            entry.state == PtpState::Established;
        d.active_sockets += active ? 1 : 0;
        d.linked_sockets += active && linked ? 1 : 0;
        d.sockets.push_back(std::move(summary));
    }
    d.in_packets = in_packets;
    d.out_packets = out_packets;
    d.in_bytes = in_bytes;
    d.out_bytes = out_bytes;
    d.dropped = dropped;
    d.timeouts = timeouts;
    const double seconds = static_cast<double>(now - last_publish) / 1e9;
    // A zero last_publish means there is no earlier snapshot to measure from. The second test
    // keeps two calls at the same instant from dividing by zero; the rates then keep their
    // defaults.
    if (last_publish != 0 && seconds > 0) {
        d.in_packets_per_second = rate(in_packets, published_in_packets, seconds);
        d.out_packets_per_second = rate(out_packets, published_out_packets, seconds);
        d.in_bytes_per_second = rate(in_bytes, published_in_bytes, seconds);
        d.out_bytes_per_second = rate(out_bytes, published_out_bytes, seconds);
    }
    last_publish = now;
    published_in_packets = in_packets;
    published_out_packets = out_packets;
    published_in_bytes = in_bytes;
    published_out_bytes = out_bytes;
    return d;
}

namespace {

std::string saved_log_text(const Diagnostics& d, const std::vector<std::string>& lines) {
    std::string out;
    const char* title = game().long_title != nullptr ? game().long_title : "";
    out += std::string(title) + " ad hoc log\n\n";
    out += "server: " + (d.server.empty() ? std::string("(none)") : d.server) + " -> " +
           (d.address.empty() ? std::string("-") : d.address) + "\n";
    out += std::string("state: ") + server_state_name(d.state) + ", failed attempts " +
           std::to_string(d.failed_attempts) + ", reconnects " + std::to_string(d.reconnects) +
           ", last error: " + (d.last_error.empty() ? std::string("-") : d.last_error) + "\n";
    out += "me: " + format_mac(d.mac) + " \"" + printable(d.nickname) + "\" " + d.product_code + "\n";
    if (d.round_trip_ms) {
        char text[64];
        // %g drops trailing zeros: 12.5 prints as 12.5, where std::to_string would give 12.500000.
        std::snprintf(text, sizeof text, "%g", *d.round_trip_ms);
        out += std::string("round trip: ") + text + " ms\n";
    }
    if (d.group) {
        out += "group: " + printable(*d.group) + "\n";
    } else if (d.joining_group) {
        out += "group: " + printable(*d.joining_group) + " (joining)\n";
    } else {
        out += "group: -\n";
    }
    for (const PeerSummary& peer : d.peers) {
        out += "peer: " + format_mac(peer.mac) + " \"" + printable(peer.nickname) + "\" in group " +
               std::to_string(peer.in_group_ms) + " ms, heard " +
               (peer.heard_ms_ago ? std::to_string(*peer.heard_ms_ago) + " ms ago" : std::string("never")) + "\n";
    }
    for (const SocketSummary& socket : d.sockets) {
        out += "socket " + std::to_string(socket.id) + ": " + socket.kind + " port " + std::to_string(socket.port) +
               " " + socket.state;
        if (socket.peer) {
            out += " peer " + format_mac(*socket.peer) + " port " + std::to_string(socket.peer_port);
        }
        out += "\n";
    }
    out += "traffic: in " + std::to_string(d.in_packets) + " packets / " + std::to_string(d.in_bytes) +
           " bytes, out " + std::to_string(d.out_packets) + " packets / " + std::to_string(d.out_bytes) +
           " bytes; dropped " + std::to_string(d.dropped) + ", timeouts " + std::to_string(d.timeouts) + "\n\n";
    for (const std::string& line : lines) {
        out += line + "\n";
    }
    return out;
}

std::string file_stamp() {
    const int64_t seconds = platform::system_time_us() / 1000000;
    const auto local = platform::local_time(seconds);
    char text[32];
    // local may be empty; the stamp is then 19700101-000000, and write_saved_log() can still find
    // a free name through its number suffix.
    std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", local ? local->year : 1970, local ? local->month : 1,
                  local ? local->day : 1, local ? local->hour : 0, local ? local->minute : 0,
                  local ? local->second : 0);
    return text;
}

}  // namespace

std::filesystem::path write_saved_log(const std::filesystem::path& folder, const Diagnostics& snapshot,
                                      const std::vector<std::string>& lines, const std::string& given_stamp) {
    const std::string stamp = given_stamp.empty() ? file_stamp() : given_stamp;
    // A folder that could not be made is not reported here; the fopen below then fails and the
    // caller gets an empty path.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // Created exclusively: an earlier log is never overwritten, and a name
    // that cannot be examined is not taken on trust.
    for (int number = 1; number <= 99; ++number) {
        // The first try has no number, so a second log with the stamp S becomes adhoc-S-2.log
        // after adhoc-S.log, up to adhoc-S-99.log.
        const std::string name =
            "adhoc-" + stamp + (number == 1 ? std::string() : "-" + std::to_string(number)) + ".log";
        const std::filesystem::path path = folder / name;
        std::FILE* file = std::fopen(path.c_str(), "wbx");
        if (file == nullptr) {
            if (errno == EEXIST) {
                continue;
            }
            return {};
        }
        const std::string text = saved_log_text(snapshot, lines);
        const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        // Buffered bytes may reach the disk only in fclose, so a full disk can show up there; the
        // path is returned only if both steps succeeded.
        const bool closed = std::fclose(file) == 0;
        return written && closed ? path : std::filesystem::path();
    }
    return {};
}

}  // namespace kelvane::adhoc
