/*
 * Runs at most one hosted server in the process and keeps its announcement, its published port and
 * the own client in step with it. Starting and stopping take one mutex; after its release
 * adhoc_apply_settings(true) makes the client look up adhoc_server_address again. That lookup
 * gives the loopback address while the server runs and the configured one otherwise, so hosting
 * leaves network.server untouched. Joining another session ends hosting first and then rewrites
 * the settings.
 */
#include "adhoc/hosting.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "adhoc/client.h"
#include "adhoc/discovery.h"
#include "adhoc/guest_state.h"
#include "adhoc/log.h"
#include "config/game_profile.h"
#include "config/store.h"

namespace kelvane {

namespace {

constexpr size_t kRecentKept = 5;

struct HostingState {
    std::mutex mutex;
    adhoc::Server server;
    std::string error;
    // Read without the lock by adhoc_server_address on any thread.
    std::atomic<uint16_t> port{0};
};

HostingState& hosting_state() {
    // Allocated once and not freed, which also keeps the server reference captured by the
    // announcement callback valid.
    static HostingState* state = new HostingState;  // outlives every caller at exit
    return *state;
}

// Under the lock.
void end_hosting(HostingState& state) {
    // Announcing ends before the server does, so that other machines are not invited to a session
    // that has already gone.
    adhoc::Discovery::get().stop_announcing();
    state.server.stop();
    state.port.store(0);
}

}  // namespace

bool adhoc_hosting() { return hosting_state().server.running(); }

adhoc::ServerStatus adhoc_host_status() { return hosting_state().server.status(); }

std::string adhoc_host_error() {
    HostingState& state = hosting_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.error;
}

std::string adhoc_server_address() {
    HostingState& state = hosting_state();
    if (state.server.running()) {
        const uint16_t port = state.port.load();
        return port == adhoc::kDefaultServerPort ? "127.0.0.1" : "127.0.0.1:" + std::to_string(port);
    }
    return settings::current().server;
}

bool adhoc_host_start() {
    HostingState& state = hosting_state();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // A second start counts as success and keeps the running server's port; a changed
        // host_port applies after a stop.
        if (state.server.running()) {
            return true;
        }
        adhoc::ServerConfig config;
        config.port = static_cast<uint16_t>(settings::current().host_port);
        if (!state.server.start(config)) {
            // Copied so that adhoc_host_error can still report it later; a successful start clears
            // it.
            state.error = state.server.status().error;
            return false;
        }
        state.error.clear();
        state.port.store(config.port);
        // The source runs on the discovery worker, so it reads nothing of the
        // settings record, which belongs to the main thread: the nickname is
        // the one at the start of hosting.
        adhoc::Server& server = state.server;
        // Name and product code are copies, while the player count is asked of the server at each
        // announcement. The callback does not take the hosting mutex, which end_hosting holds
        // while it stops the announcing.
        adhoc::Discovery::get().start_announcing(
            config.port, [&server, name = adhoc_player_name(), product = std::string(game().adhoc_product_code)] {
                adhoc::Announcement announcement;
                announcement.name = name;
                announcement.product_code = product;
                announcement.players = static_cast<uint32_t>(server.status().players.size());
                return announcement;
            });
    }
    settings::Settings& s = settings::current();
    // The own client takes its server address only while ad hoc is on, so hosting switches it on,
    // unless the setting is overridden.
    if (!s.adhoc && settings::overridden_by("network.adhoc").empty()) {
        s.adhoc = true;
        settings::save();
    }
    adhoc::Client::log("[adhoc] hosting a session", true);
    // Forced because the client may already be running against the previously configured server.
    adhoc_apply_settings(true);
    return true;
}

void adhoc_host_stop() {
    HostingState& state = hosting_state();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.server.running()) {
            return;
        }
        end_hosting(state);
    }
    adhoc::Client::log("[adhoc] stopped hosting", true);
    adhoc_apply_settings(true);
}

void adhoc_join(const std::string& address) {
    if (address.empty()) {
        return;
    }
    HostingState& state = hosting_state();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // adhoc_server_address prefers a running local server, so one left running would keep the
        // client on loopback instead of the joined address.
        if (state.server.running()) {
            end_hosting(state);  // joining another session ends hosting
        }
    }
    settings::Settings& s = settings::current();
    if (settings::overridden_by("network.server").empty()) {
        s.server = address;
    }
    if (settings::overridden_by("network.adhoc").empty()) {
        s.adhoc = true;
    }
    // Erasing before inserting keeps an address from appearing twice: joining C with A, B, C
    // stored gives C, A, B. A sixth address pushes out the oldest.
    std::erase(s.recent, address);
    s.recent.insert(s.recent.begin(), address);
    if (s.recent.size() > kRecentKept) {
        s.recent.resize(kRecentKept);
    }
    settings::save();
    adhoc::Client::log("[adhoc] joining the session at " + adhoc::printable(address), true);
    adhoc_apply_settings(true);
}

void reset_hosting_for_tests() {
    // Called before the lock is taken, because it locks the same non-recursive mutex itself.
    adhoc_host_stop();
    HostingState& state = hosting_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.error.clear();
}

void adhoc_shutdown() {
    HostingState& state = hosting_state();
    try {
        std::lock_guard<std::mutex> lock(state.mutex);
        adhoc::Discovery::get().shutdown();
        state.server.stop();
        state.port.store(0);
    } catch (...) {
        // Exit goes on; what could not be stopped ends with the process.
    }
    // Repeated in case an exception left the block above before discovery was shut down; a second
    // call is harmless.
    adhoc::Discovery::get().shutdown();
    adhoc::Client::get().shutdown();
}

}  // namespace kelvane
