// MAC texts, the socket addresses of the ad hoc client and server, and the
// server text a player types ("host", "host:port", "[v6]:port") turned into
// ports and resolved addresses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"

namespace kelvane::adhoc {

using Mac = std::array<uint8_t, 6>;
inline constexpr Mac kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// "02:1a:ff:00:3c:b4".
std::string format_mac(const Mac& mac);

inline constexpr uint16_t kDefaultMatchmakingPort = 27312;

namespace net {

// One socket address exactly as the resolver or accept gave it, port
// included in network byte order.
struct Address : platform::net::SocketAddress {
    // Dotted decimal for IPv4 and IPv4-mapped IPv6 addresses, else the
    // system's numeric text, "?" when it has none.
    std::string host() const;
    // host() and ":" and the port; IPv6 hosts in square brackets.
    std::string describe() const;
    // Whom the address stands for when shares are counted: an IPv4 address
    // (IPv4-mapped ones included) alone, an IPv6 address by its /56, since
    // one home is handed a whole /56 and may speak from any address in it.
    std::string source() const;
    // 0 for a family other than IPv4 and IPv6.
    uint16_t port() const;
    void set_port(uint16_t port);
    bool is_ipv6() const;
};

}  // namespace net

struct ServerText {
    std::string host;
    uint16_t port = kDefaultMatchmakingPort;
    uint16_t relay_port = kDefaultMatchmakingPort + 1;
};

ServerText parse_server_text(std::string_view text);

// The relay port that goes with a matchmaking port: the next one, or 27313
// when there is none above.
uint16_t relay_port_for(uint16_t port);

// Every IPv4 address before every other, each kind in its order.
void put_ipv4_first(std::vector<net::Address>& addresses);

// Blocks on the system resolver; every IPv4 address before every other,
// each kind in the resolver's order. Empty when nothing usable came back.
std::vector<net::Address> resolve_server(const std::string& host, uint16_t port);

}  // namespace kelvane::adhoc
