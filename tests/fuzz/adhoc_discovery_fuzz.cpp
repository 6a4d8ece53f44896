// Discovery's readers of what the local network sends and of what players
// type: a datagram read back must stay within its fields, and an
// announcement made from what was read must read back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "adhoc/discovery.h"

using namespace kelvane::adhoc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const ParsedDatagram parsed = parse_discovery_datagram(bytes);
    if (parsed.kind == DatagramKind::announcement) {
        const Announcement& a = parsed.announcement;
        // A sender need not end its fields with a zero: they are read to the
        // end of the field.
        if (a.name.size() > 32 || a.product_code.size() > 10 || a.players > 255) {
            __builtin_trap();
        }
        const ParsedDatagram again = parse_discovery_datagram(announcement_datagram(a));
        if (again.kind != DatagramKind::announcement || again.announcement.instance != a.instance ||
            again.announcement.port != a.port || again.announcement.players != a.players ||
            again.announcement.product_code != a.product_code.substr(0, 9) ||
            again.announcement.name != announced_name(a.name)) {
            __builtin_trap();
        }
    }
    if (announced_name(bytes).size() > 31) {
        __builtin_trap();
    }
    if (const auto target = parse_query_address(bytes)) {
        if (target->host.empty() || target->port == 0) {
            __builtin_trap();
        }
    }
    return 0;
}
