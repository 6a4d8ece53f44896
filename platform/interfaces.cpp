/*
 * Copies the IPv4 entries of the system's interface list into records that own their values, so
 * they outlive the list, and reads the host name.
 */
#include "platform/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <bit>
#include <cstring>

namespace platform::net {

std::vector<InterfaceRecord> interface_addresses() {
    std::vector<InterfaceRecord> records;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return records;
    }
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // An entry may carry no address, so the null test must come before the family is read. An
        // interface with two IPv4 addresses appears as two entries and gives two records.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        InterfaceRecord record;
        record.name = it->ifa_name != nullptr ? it->ifa_name : "";
        record.address = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
        if (it->ifa_netmask != nullptr && it->ifa_netmask->sa_family == AF_INET) {
            const uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
            // The prefix length is the number of set bits: the mask 0xFFFFFF00 gives 24.
            record.prefix_length = std::popcount(mask);
        }
        const unsigned flags = it->ifa_flags;
        record.up = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
        record.loopback = (flags & IFF_LOOPBACK) != 0;
        record.multicast = (flags & IFF_MULTICAST) != 0;
        records.push_back(std::move(record));
    }
    ::freeifaddrs(list);
    return records;
}

std::string host_name() {
    char buffer[256] = {};
    // One byte less than the zeroed buffer, so a name cut short still ends in a null.
    if (::gethostname(buffer, 255) != 0) {
        return {};
    }
    return std::string(buffer, ::strnlen(buffer, 255));
}

}  // namespace platform::net
