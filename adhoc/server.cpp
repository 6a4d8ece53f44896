#include "adhoc/server.h"

namespace kelvane::adhoc {

Server::~Server() { stop(); }

// The server's sockets and worker are not part of this build yet.
bool Server::start(const ServerConfig&) {
    state.message = "the ad hoc server is not available yet";
    return false;
}

ServerStatus Server::status() const { return state; }

void Server::stop() { state.players.clear(); }

}  // namespace kelvane::adhoc
