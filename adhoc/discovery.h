// Announcing servers on the local network and finding them, and the
// machine's own names and addresses that the announcements carry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvane::adhoc {

struct Announcement {
    std::string name;
    std::string product_code;
    uint32_t players = 0;
    // Filled by the discovery service.
    uint16_t port = 0;
    uint16_t relay_port = 0;
};

using AnnouncementSource = std::function<Announcement()>;

// A hosted session heard on the local network.
struct FoundHost {
    std::string host_name;
    std::string product_code;
    uint16_t port = 0;
    uint32_t players = 0;
    uint32_t instance = 0;
    std::string address;
    uint64_t last_heard_ms = 0;
    // The address alone for the default port (or none), else address:port.
    std::string join_address() const;
};

struct DiscoveryStatus {
    bool announcing = false;
    std::string announce_socket;
    uint64_t announcements_sent = 0;
    uint64_t queries_answered = 0;
    bool listening = false;
    std::string listen_error;
    uint64_t hosts_heard = 0;
};

class Discovery {
public:
    // The process-wide service.
    static Discovery& get();

    // Listening is not part of this build: nothing is heard.
    void start_listening();
    void query(const std::vector<std::string>& addresses);
    std::vector<FoundHost> hosts() const;
    DiscoveryStatus status() const;

    // The source is asked, on the discovery worker, for every announcement sent.
    void start_announcing(uint16_t port, AnnouncementSource source);
    // Stops announcing and listening; safe when nothing runs.
    void shutdown();

private:
    Discovery() = default;
};

struct LocalAddress {
    std::string address;
    std::string kind;  // "Internet", "Link-local", ...
    std::string interface_name;
};

// The machine's IPv4 addresses.
std::vector<LocalAddress> local_addresses();
// Empty when the system gives none.
std::string local_host_name();

}  // namespace kelvane::adhoc
