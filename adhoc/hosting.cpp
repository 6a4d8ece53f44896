#include "adhoc/hosting.h"

#include <algorithm>
#include <iostream>

#include "adhoc/client.h"
#include "adhoc/discovery.h"
#include "config/store.h"

namespace kelvane {

namespace {

struct Hosting {
    adhoc::Server server;
    bool running = false;
    std::string error;
    // The matchmaking port of the running server.
    uint16_t port = 0;
};

Hosting& hosting() {
    static Hosting h;
    return h;
}

constexpr size_t kRecentAddresses = 5;

}  // namespace

bool adhoc_hosting() {
    return hosting().running;
}

std::string adhoc_server_address() {
    const Hosting& h = hosting();
    if (!h.running) {
        return settings::current().server;
    }
    return h.port == adhoc::kDefaultServerPort ? "127.0.0.1" : "127.0.0.1:" + std::to_string(h.port);
}

bool adhoc_host_start() {
    Hosting& h = hosting();
    if (h.running) {
        return true;
    }
    adhoc::ServerConfig config;
    config.port = static_cast<uint16_t>(settings::current().host_port);
    if (!h.server.start(config)) {
        h.error = h.server.status().message;
        return false;
    }
    h.error.clear();
    h.running = true;
    h.port = config.port;
    adhoc::Discovery::get().start_announcing(config.port, [] {
        adhoc::Announcement a;
        a.players = static_cast<uint32_t>(hosting().server.status().players.size());
        return a;
    });
    if (settings::overridden_by("network.adhoc").empty()) {
        settings::current().adhoc = true;
    }
    settings::save();
    std::cout << "[adhoc] hosting a session\n" << std::flush;
    adhoc_apply_settings(true);
    return true;
}

void adhoc_host_stop() {
    Hosting& h = hosting();
    if (!h.running) {
        return;
    }
    adhoc::Discovery::get().shutdown();
    h.server.stop();
    h.running = false;
    h.port = 0;
    std::cout << "[adhoc] stopped hosting\n" << std::flush;
    adhoc_apply_settings(true);
}

std::string adhoc_host_error() {
    return hosting().error;
}

adhoc::ServerStatus adhoc_host_status() {
    return hosting().server.status();
}

void adhoc_join(const std::string& address) {
    if (address.empty()) {
        return;
    }
    if (adhoc_hosting()) {
        adhoc_host_stop();
    }
    settings::Settings& s = settings::current();
    if (settings::overridden_by("network.server").empty()) {
        s.server = address;
    }
    if (settings::overridden_by("network.adhoc").empty()) {
        s.adhoc = true;
    }
    std::erase(s.recent, address);
    s.recent.insert(s.recent.begin(), address);
    if (s.recent.size() > kRecentAddresses) {
        s.recent.resize(kRecentAddresses);
    }
    settings::save();
    const std::string line = "[adhoc] joining the session at " + address + "\n";
    std::cout << line << std::flush;
    adhoc_apply_settings(true);
}

}  // namespace kelvane
