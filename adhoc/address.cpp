/*
 * Formats MACs and socket addresses as text, reads and writes their ports, and turns typed server
 * text into addresses to connect to. The Address methods check family and length before they cast
 * the raw storage, and is_ipv6 and mapped_ipv4 together decide whether an address is shown as IPv4
 * or IPv6. For a server, parse_server_text splits host from port and derives the relay port, then
 * resolve_server looks the host up and puts IPv4 results first. Nothing here keeps state between
 * calls.
 */
#include "adhoc/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kelvane::adhoc {

std::string format_mac(const Mac& mac) {
    // Six pairs of digits and five colons make 17 characters, and the terminator makes 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

namespace net {

namespace {

// Takes four bytes in network order, so the first byte is the leftmost number on any host.
std::string dotted(const uint8_t* bytes) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
}

// The IPv4 part of an IPv4-mapped IPv6 address, when it is one with a
// non-zero IPv4 part.
const uint8_t* mapped_ipv4(const sockaddr_in6& address) {
    const uint8_t* bytes = address.sin6_addr.s6_addr;
    static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes, prefix, sizeof prefix) != 0) {
        return nullptr;
    }
    const bool zero = bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 0;
    return zero ? nullptr : bytes + 12;
}

}  // namespace

// Also true for IPv4-mapped addresses. The length test is what allows callers to read the storage
// as a sockaddr_in6 after this returns true.
bool Address::is_ipv6() const {
    return platform::net::family_of(*this) == AF_INET6 && length >= static_cast<int>(sizeof(sockaddr_in6));
}

std::string Address::host() const {
    const int family = platform::net::family_of(*this);
    if (family == AF_INET && length >= static_cast<int>(sizeof(sockaddr_in))) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(storage);
        return dotted(reinterpret_cast<const uint8_t*>(&v4->sin_addr));
    }
    if (is_ipv6()) {
        if (const uint8_t* v4 = mapped_ipv4(*reinterpret_cast<const sockaddr_in6*>(storage))) {
            return dotted(v4);
        }
    }
    return platform::net::numeric_host(*this).value_or("?");
}

std::string Address::source() const {
    if (is_ipv6() && mapped_ipv4(*reinterpret_cast<const sockaddr_in6*>(storage)) == nullptr) {
        const uint8_t* bytes = reinterpret_cast<const sockaddr_in6*>(storage)->sin6_addr.s6_addr;
        char text[32];
        // Seven bytes are 56 bits. 2001:db8:1234:56ab::1 gives "2001:0db8:1234:5600::/56", and
        // every address that shares those seven bytes gives the same text, which lets it serve as
        // a counting key.
        std::snprintf(text, sizeof text, "%02x%02x:%02x%02x:%02x%02x:%02x00::/56", bytes[0], bytes[1], bytes[2],
                      bytes[3], bytes[4], bytes[5], bytes[6]);
        return text;
    }
    return host();
}

std::string Address::describe() const {
    // A mapped address is printed as dotted decimal by host(), so it gets no brackets although its
    // family is IPv6.
    const bool brackets = is_ipv6() && mapped_ipv4(*reinterpret_cast<const sockaddr_in6*>(storage)) == nullptr;
    const std::string name = host();
    return (brackets ? "[" + name + "]" : name) + ":" + std::to_string(port());
}

uint16_t Address::port() const {
    const int family = platform::net::family_of(*this);
    if (family == AF_INET && length >= static_cast<int>(sizeof(sockaddr_in))) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(storage)->sin_port);
    }
    if (is_ipv6()) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(storage)->sin6_port);
    }
    return 0;
}

// An address of another family, or one too short for its family, is left unchanged.
void Address::set_port(uint16_t port) {
    const int family = platform::net::family_of(*this);
    if (family == AF_INET && length >= static_cast<int>(sizeof(sockaddr_in))) {
        reinterpret_cast<sockaddr_in*>(storage)->sin_port = htons(port);
    } else if (is_ipv6()) {
        reinterpret_cast<sockaddr_in6*>(storage)->sin6_port = htons(port);
    }
}

}  // namespace net

namespace {

// Blanks and a sign first, then digits up to the first other character, as
// an unsigned reading does; anything outside 1 to 65535 is no port.
uint16_t read_port(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    uint64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        // The cap of 1048576 keeps a long run of digits from overflowing. Once reached, further
        // digits leave it there, still above 65535, so the text ends up with the default port.
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[at] - '0'), 1u << 20);
    }
    if (negative && value != 0) {
        return kDefaultMatchmakingPort;
    }
    return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : kDefaultMatchmakingPort;
}

}  // namespace

uint16_t relay_port_for(uint16_t port) {
    return port == 65535 ? static_cast<uint16_t>(kDefaultMatchmakingPort + 1) : static_cast<uint16_t>(port + 1);
}

ServerText parse_server_text(std::string_view text) {
    ServerText result;
    std::string_view port_text;
    bool has_port = false;
    // "[::1]:5000" gives host "::1" and port 5000. One colon outside brackets splits host from
    // port. "::1" has two, so all of it is the host and the default port applies, as it does for
    // an opening bracket that is not closed.
    const size_t close = text.find(']');
    if (!text.empty() && text.front() == '[' && close != std::string_view::npos) {
        result.host = std::string(text.substr(1, close - 1));
        if (close + 1 < text.size() && text[close + 1] == ':') {
            port_text = text.substr(close + 2);
            has_port = true;
        }
    } else if ((text.empty() || text.front() != '[') && std::count(text.begin(), text.end(), ':') == 1) {
        const size_t colon = text.find(':');
        result.host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
        has_port = true;
    } else {
        result.host = std::string(text);
    }
    // "host:" has an empty port text, which reads as 0 and so becomes the default.
    result.port = has_port ? read_port(port_text) : kDefaultMatchmakingPort;
    result.relay_port = relay_port_for(result.port);
    return result;
}

void put_ipv4_first(std::vector<net::Address>& addresses) {
    // A stable partition keeps the resolver's order within each kind. IPv4-mapped addresses have
    // the IPv6 family and go with the second group.
    std::stable_partition(addresses.begin(), addresses.end(), [](const net::Address& address) {
        return platform::net::family_of(address) == AF_INET;
    });
}

std::vector<net::Address> resolve_server(const std::string& host, uint16_t port) {
    std::vector<net::Address> found;
    for (const platform::net::SocketAddress& address : platform::net::resolve(host, port)) {
        net::Address entry;
        static_cast<platform::net::SocketAddress&>(entry) = address;
        found.push_back(entry);
    }
    put_ipv4_first(found);
    return found;
}

}  // namespace kelvane::adhoc
