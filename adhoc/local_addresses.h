// The machine's IPv4 interface addresses as a player sees them, each with a
// plain kind ("Local network", "VPN", ...), and its short host name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane::adhoc {

struct LocalAddress {
    std::string address;  // dotted decimal
    std::string name;     // the adapter's name, empty when it has none
    std::string kind;     // "Tailscale", "ZeroTier", "Hamachi", "VPN", "Local network", "Link-local", "Internet"
};

// What the discovery worker needs of an interface besides what is shown.
struct InterfaceAddress {
    LocalAddress local;
    uint32_t ipv4 = 0;       // network byte order
    uint32_t broadcast = 0;  // directed broadcast, network byte order; 0 when there is none
    bool multicast = false;
};

// Up and running interfaces' addresses, loopback left out, in the system's
// order. Walks the interfaces afresh on every call.
std::vector<InterfaceAddress> collect_adapter_addresses();

// The kind of an address (host byte order) on an adapter of these names.
std::string classify_address(uint32_t address, const std::string& friendly_name, const std::string& system_name);
// The directed broadcast address (host byte order) of a prefix length, 0
// when the prefix leaves no room for one (0, 31 and 32).
uint32_t broadcast_address(uint32_t address, int prefix_length);

// The walk's addresses with the link-local ones moved to the end.
std::vector<LocalAddress> local_addresses();
// The host name up to its first dot; empty when the system gives none.
std::string local_host_name();
// The first label of a host name; a name starting with a dot stays whole.
std::string short_host_name(const std::string& name);

}  // namespace kelvane::adhoc
