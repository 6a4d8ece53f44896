/*
 * Lists this machine's usable IPv4 addresses with a label for the kind of network each belongs to.
 * collect_adapter_addresses filters the platform's interface records and adds label and broadcast
 * address; local_addresses keeps only the part meant for display and sorts it. Addresses are
 * computed in host byte order and converted with htonl only when stored in an InterfaceAddress.
 */
#include "adhoc/local_addresses.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/interfaces.h"

namespace kelvane::adhoc {

namespace {

// The value must have no bits outside the mask, or nothing would match.
bool in_network(uint32_t address, uint32_t mask, uint32_t value) { return (address & mask) == value; }

std::string lowered(std::string text) {
    for (char& c : text) {
        // The cast to unsigned char matters: tolower is undefined for negative values, which bytes
        // of non-ASCII names can be.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [text](std::string_view w) { return text.starts_with(w); });
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [text](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

std::string dotted(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace

std::string classify_address(uint32_t address, const std::string& friendly_name, const std::string& system_name) {
    // The friendly name comes first, so the prefix tests below look at it alone, while the
    // contains tests search both names.
    const std::string text = lowered(friendly_name + " " + system_name);
    if (in_network(address, 0xFFC00000, 0x64400000) || contains_any(text, {"tailscale"})) {
        return "Tailscale";
    }
    if (starts_with_any(text, {"zt"}) || contains_any(text, {"zerotier"})) {
        return "ZeroTier";
    }
    if (starts_with_any(text, {"ham"}) || contains_any(text, {"hamachi"})) {
        return "Hamachi";
    }
    if (starts_with_any(text, {"utun", "tun", "tap", "wg", "ppp", "ipsec"}) ||
        contains_any(text, {"wireguard", "vpn"})) {
        return "VPN";
    }
    if (in_network(address, 0xFF000000, 0x0A000000) || in_network(address, 0xFFF00000, 0xAC100000) ||
        in_network(address, 0xFFFF0000, 0xC0A80000)) {
        return "Local network";
    }
    if (in_network(address, 0xFFFF0000, 0xA9FE0000)) {
        return "Link-local";
    }
    return "Internet";
}

uint32_t broadcast_address(uint32_t address, int prefix_length) {
    // Prefixes 31 and 32 leave no room for a broadcast address, and 0 or less names no particular
    // network. The result 0 means there is none; the check also keeps the shift below the width of
    // the type.
    if (prefix_length < 1 || prefix_length > 30) {
        return 0;
    }
    return address | (0xFFFFFFFFu >> prefix_length);
}

std::vector<InterfaceAddress> collect_adapter_addresses() {
    std::vector<InterfaceAddress> found;
    for (const platform::net::InterfaceRecord& record : platform::net::interface_addresses()) {
        // The 127 test also drops loopback addresses on an interface that is not flagged as
        // loopback.
        if (!record.up || record.loopback || (record.address >> 24) == 127) {
            continue;
        }
        InterfaceAddress entry;
        entry.local.address = dotted(record.address);
        entry.local.name = record.name;
        // The interface's one name stands for both of the adapter's names.
        entry.local.kind = classify_address(record.address, record.name, record.name);
        entry.ipv4 = htonl(record.address);
        const uint32_t broadcast = broadcast_address(record.address, record.prefix_length);
        entry.broadcast = broadcast != 0 ? htonl(broadcast) : 0;
        entry.multicast = record.multicast;
        found.push_back(std::move(entry));
    }
    return found;
}

std::vector<LocalAddress> local_addresses() {
    std::vector<LocalAddress> addresses;
    for (InterfaceAddress& entry : collect_adapter_addresses()) {
        addresses.push_back(std::move(entry.local));
    }
    // Link-local addresses go last, as they are seldom the one to pass on; the stable sort keeps
    // the platform's order within both groups.
    std::stable_sort(addresses.begin(), addresses.end(), [](const LocalAddress& a, const LocalAddress& b) {
        return a.kind != "Link-local" && b.kind == "Link-local";
    });
    return addresses;
}

std::string short_host_name(const std::string& name) {
    // Cutting at a leading dot would leave an empty name, so such a name stays whole. Otherwise
    // "studio.local" becomes "studio".
    if (name.starts_with('.')) {
        return name;
    }
    const size_t dot = name.find('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string local_host_name() { return short_host_name(platform::net::host_name()); }

}  // namespace kelvane::adhoc
