#include "adhoc/client.h"

#include <cstdio>

#include "adhoc/discovery.h"
#include "adhoc/hosting.h"

namespace kelvane::adhoc {

Client& Client::get() {
    static Client client;
    return client;
}

// The client's connection is not part of this build yet: nothing to stop.
void Client::shutdown() {}

Diagnostics Client::diagnostics() const {
    return {};
}

std::string format_mac(const Mac& mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

}  // namespace kelvane::adhoc

namespace kelvane {

bool adhoc_session_active() {
    const adhoc::Diagnostics d = adhoc::Client::get().diagnostics();
    return adhoc_hosting() || d.group.has_value() || d.joining_group.has_value();
}

// The guest's ad hoc libraries never start the client in this build, so
// there is never a running client to restart.
void adhoc_apply_settings(bool) {}

void adhoc_shutdown() {
    adhoc::Discovery::get().shutdown();
    adhoc::Client::get().shutdown();
}

}  // namespace kelvane
