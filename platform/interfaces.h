// The host's IPv4 interface addresses and its host name, as the system
// reports them; what they mean to a player is decided above.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::net {

struct InterfaceRecord {
    // The system's interface name ("eth0", "wg0"): on this host it is both
    // the adapter's friendly name and its system name.
    std::string name;
    uint32_t address = 0;  // host byte order
    int prefix_length = 0;  // from the netmask, 0 when it has none
    bool up = false;        // up and running
    bool loopback = false;
    bool multicast = false;
};

// Every IPv4 address of every interface, in the system's order; empty when
// the system cannot list them.
std::vector<InterfaceRecord> interface_addresses();

// The host name as the system gives it; empty on failure.
std::string host_name();

}  // namespace platform::net
