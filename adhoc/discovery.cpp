#include "adhoc/discovery.h"

namespace kelvane::adhoc {

Discovery& Discovery::get() {
    static Discovery discovery;
    return discovery;
}

// Announcing on the local network is not part of this build yet; the server
// mode never gets this far without a server.
void Discovery::start_announcing(uint16_t, AnnouncementSource) {}

void Discovery::shutdown() {}

std::vector<LocalAddress> local_addresses() { return {}; }

std::string local_host_name() { return {}; }

}  // namespace kelvane::adhoc
