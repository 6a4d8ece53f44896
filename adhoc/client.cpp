/*
 * Runs the ad hoc client as one state object behind a mutex, shared by the calling threads and a
 * single worker. Public calls lock, act on ClientState and return copies, while network traffic is
 * moved by the worker. Each pass of the worker maintains the state under the lock, releases it to
 * resolve a name or poll the sockets, then takes it again to store what came of it. Events wait in
 * the state until take_events collects them, and diagnostics are published as a snapshot under a
 * second mutex.
 */
#include "adhoc/client.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "adhoc/client_state.h"
#include "adhoc/log.h"
#include "platform/clock.h"

namespace kelvane::adhoc {

namespace {

std::atomic<int64_t (*)()> clock_source{nullptr};

// The longest the worker sleeps in a poll, and so about how long a change made by another thread
// can wait before the next pass sees it.
constexpr int kPollMs = 2;

}  // namespace

int64_t client_now() {
    // Loaded once, so the pointer tested is the pointer called even if set_clock runs in between.
    int64_t (*source)() = clock_source.load();
    return source != nullptr ? source() : platform::monotonic_ns();
}

void Client::set_clock(int64_t (*now_ns)()) { clock_source.store(now_ns); }

void log_notice(const std::string& text) { Client::log("[adhoc] " + text, true); }

void log_net(const std::string& text) { Client::log("[adhoc-net] " + text, false); }

struct Client::Impl {
    using Link = adhoc::Link;
    using PdpEntry = adhoc::PdpEntry;
    using PtpEntry = adhoc::PtpEntry;
    using PtpRequest = adhoc::PtpRequest;
    using PeerEntry = adhoc::PeerEntry;

    std::mutex mutex;
    ClientState state;
    std::atomic<bool> stop_requested{false};
    // Where both mutexes are held, the main one is taken first. Code that holds this one must not
    // then lock the main one, or the two threads could block each other.
    std::mutex diagnostics_mutex;
    Diagnostics published;
    // Declared last because members are built in order: the thread starts running at once and uses
    // the mutexes, the state and the flag above.
    std::thread worker;

    Impl() : worker([this] { run(); }) {}
    ~Impl() {
        stop_requested.store(true);
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) {
            worker.join();
        }
    }

    void run();
    // One pass of the worker; false once it is told to end.
    bool pass(PollSet& set);
};

bool Client::Impl::pass(PollSet& set) {
    // The links are closed on the worker itself and under the lock, so no poll is using their
    // sockets at that moment.
    if (stop_requested.load()) {
        std::lock_guard<std::mutex> lock(mutex);
        state.close_every_link();
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex);
    int64_t now = client_now();
    std::optional<std::string> server_text;
    uint64_t generation = 0;
    // A lookup starts when a server is set, no address is known, none is under way and the
    // back-off time has passed. The text and generation are copied here because the state may
    // change while the lock is released.
    if (state.has_server() && state.addresses.empty() && !state.resolving && now >= state.next_attempt) {
        state.resolving = true;
        server_text = state.identity.server;
        generation = state.generation;
    }
    state.maintain_ctl(now);
    state.maintain_datagrams(now);
    state.maintain_streams(now);
    state.maintain_draining(now);
    set.clear();
    // The poll set is built under the lock because the poll itself runs without it.
    state.watch_links(set, now);
    lock.unlock();

    if (server_text) {
        const ServerText parsed = parse_server_text(*server_text);
        lock.lock();
        state.relay_port = parsed.relay_port;
        log_net("resolving " + parsed.host);
        lock.unlock();
        // The resolver can block for long, so it runs unlocked and guest calls go on meanwhile.
        std::vector<net::Address> found = resolve_server(parsed.host, parsed.port);
        lock.lock();
        state.resolving = false;
        // A changed generation means the state was replaced or restarted during the lookup, and
        // the result then belongs to an old request and is dropped.
        if (state.generation == generation) {
            if (found.empty()) {
                state.note_failed_resolution(parsed.host, client_now());
            } else {
                state.addresses = std::move(found);
                state.next_address = 0;
            }
        }
        // The poll set dates from before the lookup, so this pass ends and the next one builds a
        // new one.
        return true;
    }

    const int ready = platform::net::poll_sockets(set.entries, kPollMs);
    lock.lock();
    now = client_now();
    for (size_t i = 0; i < set.entries.size(); ++i) {
        // While the lock was released another thread may have closed or replaced a link's socket.
        // Its events would then belong to the old socket, so the link is skipped until the next
        // pass.
        if (set.links[i]->socket == set.sockets[i]) {
            // Links are serviced even when the poll timed out or failed, with no events, so that
            // work depending on time still goes on.
            set.links[i]->service(ready > 0 ? set.entries[i].revents : 0, now);
        }
    }
    state.read_relay_input(now);
    if (now - state.last_publish >= kPublishIntervalNs) {
        Diagnostics snapshot = state.publish(now);
        std::lock_guard<std::mutex> diagnostics_lock(diagnostics_mutex);
        published = std::move(snapshot);
    }
    return true;
}

void Client::Impl::run() {
    PollSet set;
    while (pass(set)) {
    }
}

Client& Client::get() {
    // No destructor runs at exit, so the worker ends only through shutdown(). The language makes
    // the first call happen once even if several threads arrive together.
    static Client* client = new Client;
    return *client;
}

Client::Client() : impl(new Impl) {}

// The lock lasts to the end of the method, so a returned value is built before another thread can
// change the state.
#define LOCKED std::lock_guard<std::mutex> lock(impl->mutex)

void Client::start(const Identity& identity) {
    LOCKED;
    impl->state.start(identity, client_now());
}

void Client::stop() {
    LOCKED;
    impl->state.stop();
}

void Client::shutdown() {
    try {
        stop();
        impl->stop_requested.store(true);
        // A second call finds nothing to join, and a call from the worker itself does not wait for
        // its own end.
        if (impl->worker.joinable() && impl->worker.get_id() != std::this_thread::get_id()) {
            impl->worker.join();
        }
    } catch (...) {
        // At exit nothing more can be done about a worker that will not end.
    }
}

void Client::reset_for_tests() {
    // The worker's last pass closes every link; only then can the state that
    // holds them be replaced.
    shutdown();
    {
        LOCKED;
        // The generation carries on from the old state instead of starting over, so a number from
        // before the reset does not match again.
        const uint64_t generation = impl->state.generation + 1;
        impl->state = ClientState{};
        impl->state.generation = generation;
    }
    {
        std::lock_guard<std::mutex> lock(impl->diagnostics_mutex);
        impl->published = Diagnostics{};
    }
    // Cleared before the new thread starts, or its first pass would end at once.
    impl->stop_requested.store(false);
    Impl* const worker_impl = impl;
    impl->worker = std::thread([worker_impl] { worker_impl->run(); });
}

ServerState Client::server_state() {
    LOCKED;
    return impl->state.server_state();
}

void Client::join(const std::string& group) {
    LOCKED;
    impl->state.join(group, client_now());
}

void Client::leave() {
    LOCKED;
    impl->state.leave();
}

void Client::scan() {
    LOCKED;
    impl->state.scan(client_now());
}

bool Client::in_group() {
    LOCKED;
    return impl->state.in_group;
}

std::optional<GroupInfo> Client::group() {
    LOCKED;
    const ClientState& s = impl->state;
    if (!s.in_group) {
        return std::nullopt;
    }
    // Prefers the group as the server reported it. Until that is known, the requested name is
    // given with an all-zero host, and with neither there is no group to report.
    if (s.current_group) {
        return s.current_group;
    }
    if (s.requested_group) {
        return GroupInfo{*s.requested_group, Mac{}};
    }
    return std::nullopt;
}

std::vector<Peer> Client::peers() {
    LOCKED;
    std::vector<Peer> list;
    // Entries still held in the state are not shown outside a group.
    if (impl->state.in_group) {
        for (const auto& [mac, entry] : impl->state.peers) {
            list.push_back(entry.peer);
        }
    }
    return list;
}

std::vector<GroupInfo> Client::scan_results() {
    LOCKED;
    return impl->state.last_scan;
}

std::vector<CtlEvent> Client::take_events() {
    LOCKED;
    std::vector<CtlEvent> events;
    // The swap empties the queue and takes its contents in one step under the lock, so no event is
    // lost or handed out twice.
    events.swap(impl->state.events);
    return events;
}

void Client::reconnect_now() {
    LOCKED;
    impl->state.reconnect_now();
}

void Client::disconnect_now() {
    LOCKED;
    impl->state.disconnect_now();
}

int Client::pdp_open(uint16_t port, uint64_t buffer_size) {
    LOCKED;
    return impl->state.pdp_open(port, buffer_size);
}

void Client::pdp_close(int handle) {
    LOCKED;
    impl->state.pdp_close(handle);
}

bool Client::pdp_send(int handle, const Mac& mac, uint16_t port, const void* data, uint64_t size) {
    LOCKED;
    return impl->state.pdp_send(handle, mac, port, data, size);
}

std::optional<uint64_t> Client::pdp_peek(int handle) {
    LOCKED;
    return impl->state.pdp_peek(handle);
}

std::optional<Datagram> Client::pdp_receive(int handle) {
    LOCKED;
    return impl->state.pdp_receive(handle);
}

uint64_t Client::pdp_waiting_bytes(int handle) {
    LOCKED;
    return impl->state.pdp_waiting_bytes(handle);
}

int Client::ptp_listen(uint16_t port, uint64_t buffer_size, uint64_t backlog) {
    LOCKED;
    return impl->state.ptp_listen(port, buffer_size, backlog);
}

int Client::ptp_open(uint16_t port, const Mac& peer_mac, uint16_t peer_port, uint64_t buffer_size,
                     uint64_t retry_interval_us, uint32_t retry_count) {
    LOCKED;
    return impl->state.ptp_open(port, peer_mac, peer_port, buffer_size, retry_interval_us, retry_count);
}

int Client::ptp_accept(int listener) {
    LOCKED;
    return impl->state.ptp_accept(listener, client_now());
}

StreamInfo Client::ptp_info(int handle) {
    LOCKED;
    return impl->state.ptp_info(handle);
}

bool Client::ptp_exists(int handle) {
    LOCKED;
    return impl->state.ptp_exists(handle);
}

uint64_t Client::ptp_send(int handle, const void* data, uint64_t size) {
    LOCKED;
    return impl->state.ptp_send(handle, data, size);
}

uint64_t Client::ptp_receive(int handle, void* buffer, uint64_t size) {
    LOCKED;
    return impl->state.ptp_receive(handle, buffer, size);
}

void Client::ptp_close(int handle) {
    LOCKED;
    impl->state.ptp_close(handle);
}

std::vector<int> Client::ptp_handles() {
    LOCKED;
    return impl->state.ptp_handles();
}

void Client::note_timeout() {
    LOCKED;
    ++impl->state.timeouts;
}

#undef LOCKED

Diagnostics Client::diagnostics() {
    // Waits only for the short copy of a snapshot, not for a worker pass. The figures can be as
    // old as the publishing interval.
    std::lock_guard<std::mutex> lock(impl->diagnostics_mutex);
    return impl->published;
}

std::filesystem::path Client::save_log(const std::filesystem::path& folder) {
    // Snapshot and log lines are copied first, so the file is written without holding either of
    // the client's mutexes.
    const Diagnostics snapshot = diagnostics();
    const std::vector<std::string> lines = log_lines();
    return write_saved_log(folder, snapshot, lines);
}

}  // namespace kelvane::adhoc
