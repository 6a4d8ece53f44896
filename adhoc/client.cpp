#include "adhoc/client.h"

#include "adhoc/discovery.h"

namespace kelvane::adhoc {

Client& Client::get() {
    static Client client;
    return client;
}

// The client's connection is not part of this build yet: nothing to stop.
void Client::shutdown() {}

}  // namespace kelvane::adhoc

namespace kelvane {

void adhoc_shutdown() {
    adhoc::Discovery::get().shutdown();
    adhoc::Client::get().shutdown();
}

}  // namespace kelvane
