// The matchmaking and relay server that players host from the menu or run on
// its own: matchmaking on a TCP port, relay on the next one up. One thread
// serves every connection; the caller's thread starts, stops and reads the
// status it publishes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adhoc/address.h"
#include "adhoc/wire.h"

namespace kelvane::adhoc {

inline constexpr uint16_t kDefaultServerPort = kDefaultMatchmakingPort;
// A household's worth of players behind one address (an IPv4 address or an
// IPv6 /56): a family or a few friends on one connection, each console with
// a second copy of the program beside it.
inline constexpr size_t kMaxPlayersPerSource = 8;

struct ServerConfig {
    uint16_t port = kDefaultServerPort;
    // The matchmaking lines also go to the standard error stream.
    bool log_to_console = false;
    // Players logged in at once from one source; a reconnecting player's
    // new login always takes over its older one, at the cap too.
    size_t players_per_source = kMaxPlayersPerSource;
};

struct ServerPlayer {
    std::string name;
    Mac mac{};
    std::string address;
    std::string product_code;
    std::optional<std::string> group;
    int64_t online_ms = 0;
};

struct ServerStatus {
    bool running = false;
    uint16_t port = 0;
    uint16_t relay_port = 0;
    // Why the last start failed; empty otherwise.
    std::string error;
    int64_t uptime_ms = 0;
    std::vector<ServerPlayer> players;
    uint64_t connections = 0;
    uint64_t groups = 0;
    uint64_t relay_links = 0;
    uint64_t streams = 0;
    uint64_t relayed = 0;
    uint64_t relayed_bytes = 0;
    // Datagram deliveries not made: no receiver, or no room for it.
    uint64_t dropped = 0;
};

// Steady time in nanoseconds.
using ServerClock = std::function<int64_t()>;

class Server {
public:
    // The clock drives the time-outs; by default the host's monotonic clock.
    // A replaced one is read on the server thread.
    explicit Server(ServerClock clock = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Stops a running server first. True when both listening sockets are
    // open and the server thread runs; false with the reason in the
    // status's error.
    bool start(const ServerConfig& config);
    // Closes every connection without a word to the clients. Never call it
    // on the server thread.
    void stop();
    bool running() const;
    // The last published snapshot, safe to take from any thread.
    ServerStatus status() const;

    struct Impl;

private:
    Impl* impl;
};

}  // namespace kelvane::adhoc
