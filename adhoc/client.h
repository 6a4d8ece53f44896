// The process-wide ad hoc client that carries the guest's ad hoc calls to a
// matchmaking and relay server, and the shutdown of all ad hoc services.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::adhoc {

using Mac = std::array<uint8_t, 6>;

struct PeerSummary {
    Mac mac{};
    std::string name;
    bool heard = false;
    std::optional<uint64_t> last_heard_ms;
};

struct SocketSummary {
    std::string kind;  // "PDP" for datagram sockets
    uint16_t local_port = 0;
    std::string state;  // "established" for a connected stream
    bool has_peer = false;
    Mac peer_mac{};
    uint16_t peer_port = 0;
};

struct Traffic {
    uint64_t packets_in = 0;
    uint64_t packets_out = 0;
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
};

// What the client is doing, copied for the menu and the network overlay.
struct Diagnostics {
    std::string server;           // as started; empty while ad hoc play was off
    std::string resolved_server;
    std::string nickname;
    uint32_t state = 0;           // 0 off line, 1 connecting, 2 on line
    uint32_t failed_attempts = 0;
    uint64_t reconnections = 0;
    std::string last_error;
    std::optional<uint64_t> online_ms;
    std::optional<double> round_trip_ms;
    std::optional<std::string> group;
    std::optional<std::string> joining_group;
    std::optional<uint64_t> rejoin_ms;
    std::vector<PeerSummary> peers;
    std::vector<SocketSummary> sockets;
    uint64_t relay_links_up = 0;
    uint64_t relay_links = 0;
    Traffic totals;
    Traffic per_second;
    uint64_t datagrams_dropped = 0;
    uint64_t calls_timed_out = 0;
};

class Client {
public:
    static Client& get();
    // The client's connection is not part of this build: it is always off
    // line, with nothing heard.
    Diagnostics diagnostics() const;
    // Disconnects and joins the client's threads; safe when nothing runs.
    void shutdown();

private:
    Client() = default;
};

// Six two-digit lower-case hexadecimal numbers joined by ":".
std::string format_mac(const Mac& mac);

}  // namespace kelvane::adhoc

namespace kelvane {

// True while this program hosts the server or the client is in, joining or
// rejoining a group.
bool adhoc_session_active();
// Restarts the client from the settings once the game has started its ad
// hoc networking; until then it does nothing.
void adhoc_apply_settings(bool force);

// Stops a server hosted from the menu and its announcement, the discovery
// service and the ad hoc client; safe to call when nothing runs.
void adhoc_shutdown();

}  // namespace kelvane
