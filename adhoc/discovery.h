// Announcing ad hoc servers on the local network and finding them: a host
// sends "ZQAH" announcements to UDP 27314 by broadcast and multicast about
// once a second and answers queries on its matchmaking port number; a
// listener hears announcements and queries typed addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adhoc/local_addresses.h"

namespace kelvane::adhoc {

inline constexpr uint16_t kDiscoveryPort = 27314;
inline constexpr uint32_t kDiscoveryGroup = 0xEFFF1B0E;  // 239.255.27.14, host byte order
inline constexpr size_t kAnnouncementSize = 58;
inline constexpr size_t kQuerySize = 6;
// Sessions remembered at most, so that a flood of invented instances
// cannot grow the list.
inline constexpr size_t kMaxHeardSessions = 64;
// Queries answered at most per second from one address, and in all: an
// answer is ten times the size of a query, and a forged sender must not
// turn this host into a flood against a third party.
inline constexpr int kAnswersPerSecondPerAddress = 1;
inline constexpr int kAnswersPerSecond = 20;

struct Announcement {
    std::string name;
    std::string product_code;
    uint16_t port = 0;
    uint16_t relay_port = 0;
    uint32_t players = 0;
    uint32_t instance = 0;
};

struct FoundHost {
    std::string name;
    std::string product_code;
    uint16_t port = 0;
    uint16_t relay_port = 0;
    uint32_t players = 0;
    uint32_t instance = 0;
    std::string address;
    int64_t age_ms = 0;

    // The text to join the session with: the address, and the port unless
    // it is the default one.
    std::string join_address() const;
};

struct DiscoveryStatus {
    bool announcing = false;
    std::string announce_text;
    uint64_t sent = 0;
    uint64_t answered = 0;
    bool listening = false;
    std::string listen_text;
    uint64_t received = 0;
    uint64_t host_count = 0;
};

// The datagrams. A received one is read only as far as its header says.
std::string announcement_datagram(const Announcement& announcement);
std::string query_datagram();
enum class DatagramKind { invalid, announcement, query };
struct ParsedDatagram {
    DatagramKind kind = DatagramKind::invalid;
    Announcement announcement;
};
ParsedDatagram parse_discovery_datagram(std::string_view bytes);
// The first 31 bytes of a name at most, never splitting a UTF-8 character.
std::string announced_name(std::string_view name);

// A typed server address: host and port (27312 when it gives none or an
// unusable one); nothing for an empty host.
struct QueryTarget {
    std::string host;
    uint16_t port = 0;
};
std::optional<QueryTarget> parse_query_address(const std::string& text);

class Discovery {
public:
    // The process-wide service, created with its worker on first use and
    // never destroyed.
    static Discovery& get();

    // Its own service and worker; for tests, which run it in a network of
    // their own. The clock (steady nanoseconds) times sessions and sends.
    explicit Discovery(std::function<int64_t()> clock = {});
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    // The source is called on the discovery worker for every announcement.
    void start_announcing(uint16_t port, std::function<Announcement()> source);
    void stop_announcing();
    void start_listening();
    // Queries the addresses ("host" or "host:port") for the next 10 seconds.
    void query(const std::vector<std::string>& addresses);
    std::vector<FoundHost> hosts();
    DiscoveryStatus status();
    // Ends announcing, listening and the worker for good; harmless twice.
    void shutdown();
    // Test hook: ends the worker and starts a new one from the calling
    // thread, so that its sockets live in the caller's network namespace
    // (a test that made one of its own uses the process-wide service there).
    void restart_for_tests();

    struct Impl;

private:
    Impl* impl;
};

}  // namespace kelvane::adhoc
