// The process-wide ad hoc client that carries the guest's ad hoc calls to a
// matchmaking and relay server, and the shutdown of all ad hoc services.
#pragma once

namespace kelvane::adhoc {

class Client {
public:
    static Client& get();
    // Disconnects and joins the client's threads; safe when nothing runs.
    void shutdown();

private:
    Client() = default;
};

}  // namespace kelvane::adhoc

namespace kelvane {

// Stops a server hosted from the menu and its announcement, the discovery
// service and the ad hoc client; safe to call when nothing runs.
void adhoc_shutdown();

}  // namespace kelvane
