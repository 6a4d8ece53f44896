#include "adhoc/discovery.h"

#include "adhoc/server.h"

namespace kelvane::adhoc {

Discovery& Discovery::get() {
    static Discovery discovery;
    return discovery;
}

// Announcing on the local network is not part of this build yet; the server
// mode never gets this far without a server.
void Discovery::start_announcing(uint16_t, AnnouncementSource) {}

void Discovery::shutdown() {}

void Discovery::start_listening() {}

void Discovery::query(const std::vector<std::string>&) {}

std::vector<FoundHost> Discovery::hosts() const { return {}; }

DiscoveryStatus Discovery::status() const { return {}; }

std::string FoundHost::join_address() const {
    if (port == kDefaultServerPort || port == 0) {
        return address;
    }
    return address + ":" + std::to_string(port);
}

std::vector<LocalAddress> local_addresses() { return {}; }

std::string local_host_name() { return {}; }

}  // namespace kelvane::adhoc
