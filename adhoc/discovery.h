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

class Discovery {
public:
    // The process-wide service.
    static Discovery& get();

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
