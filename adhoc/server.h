// The matchmaking and relay server that players host from the menu or run on
// its own: matchmaking on a TCP port, relay on the next one up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::adhoc {

inline constexpr uint16_t kDefaultServerPort = 27312;

struct ServerConfig {
    uint16_t port = kDefaultServerPort;
    // Every log line of the server also goes to the standard error stream.
    bool console_log = false;
};

struct ServerPlayer {
    std::string product_code;
    std::string name;
    std::string address;
    std::optional<std::string> group;
};

struct ServerStatus {
    // Why the server is not running, for example that the port is in use.
    std::string message;
    uint16_t port = 0;
    uint16_t relay_port = 0;
    uint64_t uptime_ms = 0;
    std::vector<ServerPlayer> players;
    uint64_t groups = 0;
    uint64_t relay_connections = 0;
    uint64_t paired_streams = 0;
    uint64_t relayed_packets = 0;
    uint64_t relayed_bytes = 0;
    uint64_t dropped_datagrams = 0;
};

// Construction starts nothing; the destructor stops what runs.
class Server {
public:
    Server() = default;
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // True when both listening sockets are open and the worker runs.
    bool start(const ServerConfig& config);
    // A copy, safe to take from any thread.
    ServerStatus status() const;
    void stop();

private:
    ServerStatus state;
};

}  // namespace kelvane::adhoc
