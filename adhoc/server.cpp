/*
 * Runs the ad hoc server on one thread: it accepts TCP connections on a matchmaking port and a
 * relay port, feeds their bytes to ServerCore and sends the output the core queues. start()
 * listens on both ports or on neither, then launches the thread. run() repeats wait, read, accept,
 * process, flush and publish until stop() sets a flag and joins it. While the thread runs, core,
 * poller and sockets belong to it alone; other threads read only the running flag and the status
 * copy, both under the mutex.
 */
#include "adhoc/server.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "adhoc/server_core.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace kelvane::adhoc {

namespace net_ = platform::net;

namespace {

// Longest sleep of one pass. It bounds how late an idle server notices a stop request or the end
// of an accept pause.
constexpr int kPollWaitMs = 20;
// Limits a burst so that existing connections keep being served: 100 pending connections on one
// listener are taken over four passes, as 32, 32, 32 and 4.
constexpr int kAcceptsPerPass = 32;
constexpr int64_t kPublishIntervalNs = 250'000'000;
// With no file descriptor left the pending connection stays queued and the
// listener readable: it is left out of the wait this long instead of
// spinning on it.
constexpr int64_t kAcceptPauseNs = 250'000'000;
constexpr int64_t kOutOfFilesQuietNs = 60'000'000'000;

std::string listen_failure_text(net_::ListenFailure failure, uint16_t port) {
    switch (failure) {
    case net_::ListenFailure::in_use:
        return "TCP port " + std::to_string(port) + " is in use by another program";
    case net_::ListenFailure::no_socket:
        return "cannot make a socket";
    default:
        return "cannot listen on TCP port " + std::to_string(port);
    }
}

}  // namespace

// The mutex covers only `running` and `status`. The other members carry no lock: start() sets them
// while no thread runs, and the server thread uses them from then on.
struct Server::Impl {
    mutable std::mutex mutex;
    std::thread thread;
    std::atomic<bool> stop_requested{false};
    bool running = false;
    ServerStatus status;
    ServerClock clock;
    ServerCore core;
    net_::Socket listen_socket = net_::kNoSocket;
    net_::Socket relay_listen_socket = net_::kNoSocket;
    // Per listener (matchmaking, relay): when accepting may resume after the
    // process ran out of descriptors (0: not paused).
    int64_t accept_paused_until[2] = {0, 0};
    // When descriptors last ran out; the line is said again only after a
    // quiet minute, so that a flood held off says it once.
    int64_t out_of_files_at = 0;
    bool said_out_of_files = false;
    int64_t started_at = 0;
    int64_t last_publish = 0;
    // Every socket stays registered; a pass changes only the interests that
    // changed, so idle connections cost the wait nothing. Kept across passes
    // so that a steady pass allocates nothing.
    net_::Poller poller;
    std::vector<net_::Poller::Ready> ready;
    // One receive buffer shared by all connections. That works because only the server thread
    // reads, and each chunk is passed to the core before the next receive.
    std::vector<char> scratch = std::vector<char>(kReadChunk);

    // An injected clock replaces the monotonic one everywhere in the server, so pauses, publishing
    // and the times given to the core all follow the same source.
    int64_t now() const { return clock ? clock() : platform::monotonic_ns(); }
    void run();
    void accept_connections(net_::Socket listener, bool relay, int64_t now);
    // Tells a connection refused at its accept why, and closes it.
    void tell_and_close(net_::Socket socket, const std::string& reason);
    void read(Connection& c, bool relay);
    void flush(Connection& c);
    void publish(int64_t now);
};

// Takes pending connections until none is left, the accept fails or the pass limit is reached. The
// caller's `now` serves for the whole batch.
void Server::Impl::accept_connections(net_::Socket listener, bool relay, int64_t now) {
    for (int i = 0; i < kAcceptsPerPass; ++i) {
        net::Address address;
        int error = 0;
        const net_::Socket socket = net_::accept_connection(listener, &address, &error);
        if (socket == net_::kNoSocket) {
            if (net_::out_of_descriptors(error)) {
                // Pauses this listener only. A failure at 1.00 s keeps it out of the wait until
                // 1.25 s, while the other listener and the open connections carry on.
                accept_paused_until[relay ? 1 : 0] = now + kAcceptPauseNs;
                if (!said_out_of_files || now - out_of_files_at > kOutOfFilesQuietNs) {
                    said_out_of_files = true;
                    server_log("out of file descriptors; new connections wait", true);
                }
                // Moved forward on every failure, reported or not. Retries each quarter second
                // therefore never let the quiet minute pass, and the line returns only after a
                // real gap.
                out_of_files_at = now;
            }
            return;
        }
        std::string refusal;
        // Once admitted, the socket belongs to the core's connection. On a result of 0 it is still
        // owned here and has to be closed on both branches, or its descriptor would leak.
        if (core.admit(relay, socket, address, now, &refusal) == 0) {
            if (!refusal.empty()) {
                tell_and_close(socket, refusal);
            } else {
                net_::close_socket(socket);
            }
        }
    }
}

void Server::Impl::tell_and_close(net_::Socket socket, const std::string& reason) {
    // A fresh socket's send buffer takes the notice at once. What the client
    // sent already is read away first, and the sending side ends before the
    // close, so that the close is an orderly one that lets the notice
    // arrive rather than a reset that may discard it.
    const Bytes notice = ctl::server_notice(reason);
    net_::send_bytes(socket, notice.data(), notice.size());
    net_::shutdown_sending(socket);
    // Bounded, so that a client which keeps sending cannot hold the server thread here.
    for (int i = 0; i < kReadsPerPass; ++i) {
        if (net_::receive_bytes(socket, scratch.data(), scratch.size()).bytes <= 0) {
            break;
        }
    }
    net_::close_socket(socket);
}

// Moves what has arrived on one connection into the core. The conditions are tested again before
// each receive, because take_input can change both the buffered amount and the allowance. A closed
// or failed connection is only marked here, as the caller still holds a reference to it.
void Server::Impl::read(Connection& c, bool relay) {
    // Matchmaking (logins, pings, scans) is read whatever the budget; a relay
    // link only while its source has room.
    for (int i = 0; i < kReadsPerPass && c.input.size() <= kInputReadLimit && (!relay || core.may_read_link(c));
         ++i) {
        const size_t allowance = std::min(core.read_allowance(c, relay), scratch.size());
        // Nothing may be taken now. The bytes stay in the socket, and a receive with length 0 is
        // avoided, since its result of 0 would look like the peer closing.
        if (allowance == 0) {
            return;
        }
        const net_::IoResult got = net_::receive_bytes(c.socket, scratch.data(), allowance);
        if (got.bytes > 0) {
            core.take_input(c, scratch.data(), static_cast<size_t>(got.bytes), now());
            // Less than was asked for means the socket is drained for now, which saves a further
            // receive that would only report kWouldBlock.
            if (static_cast<size_t>(got.bytes) < allowance) {
                return;
            }
        } else if (got.bytes == 0) {
            c.peer_closed = true;
            return;
        } else {
            if (got.error != net_::kWouldBlock) {
                c.peer_closed = true;
            }
            return;
        }
    }
}

// Sends until the output is empty or the socket takes no more. Whatever is left stays queued, and
// run() asks for write events as long as output remains.
void Server::Impl::flush(Connection& c) {
    while (!c.output.empty()) {
        const net_::IoResult sent = net_::send_bytes(c.socket, c.output.data(), c.output.size());
        if (sent.bytes > 0) {
            core.sent_output(c, static_cast<size_t>(sent.bytes));
        } else if (sent.bytes == 0 || sent.error != net_::kWouldBlock) {
            ServerCore::send_failed(c);
            return;
        } else {
            return;
        }
    }
}

void Server::Impl::publish(int64_t now) {
    // The snapshot is built before the lock is taken, since only this thread uses the core.
    // Callers of status() then wait for a move at most.
    ServerStatus snapshot = core.publish(now, started_at);
    std::lock_guard<std::mutex> lock(mutex);
    status = std::move(snapshot);
}

namespace {

// Keys of the two listeners. Connection keys are a 32-bit id shifted by one bit, at most
// 0x1FFFFFFFF, so they cannot collide with these.
constexpr uint64_t kListenKey = ~0ull;
constexpr uint64_t kRelayListenKey = ~0ull - 1;

// The low bit says which map the id belongs to: client 5 gets key 10 and link 5 gets key 11. run()
// undoes this with `& 1` and `>> 1`, so both sides must change together.
uint64_t key_of(const Connection& c, bool relay) { return (uint64_t{c.id} << 1) | (relay ? 1 : 0); }

}  // namespace

void Server::Impl::run() {
    const net_::Socket listeners[2] = {listen_socket, relay_listen_socket};
    const uint64_t listener_keys[2] = {kListenKey, kRelayListenKey};
    bool listener_watched[2] = {true, true};
    for (int i = 0; i < 2; ++i) {
        poller.watch(listeners[i], net_::kPollRead, listener_keys[i], false);
        accept_paused_until[i] = 0;
    }
    said_out_of_files = false;
    // The last argument tells the poller whether the socket is already registered. A negative
    // `watched` stands for not yet, so the first call adds the socket and later ones change it.
    const auto watch = [this](Connection& c, short events, bool relay) {
        if (c.watched != events) {
            poller.watch(c.socket, events, key_of(c, relay), c.watched >= 0);
            c.watched = events;
        }
    };
    while (!stop_requested.load()) {
        const int64_t before = this->now();
        for (int i = 0; i < 2; ++i) {
            // A paused listener stays registered with no interests, and its read interest returns
            // on the first pass at or after the deadline.
            const bool wanted = accept_paused_until[i] == 0 || before >= accept_paused_until[i];
            if (wanted != listener_watched[i]) {
                poller.watch(listeners[i], wanted ? net_::kPollRead : 0, listener_keys[i], true);
                listener_watched[i] = wanted;
            }
            if (wanted) {
                accept_paused_until[i] = 0;
            }
        }
        for (auto& [id, client] : core.clients) {
            short events = 0;
            // A client with too much unprocessed input is not polled for reading, so its further
            // data waits in the socket until the core has worked some off.
            if (client.input.size() < kInputPollLimit) {
                events |= net_::kPollRead;
            }
            if (!client.output.empty()) {
                events |= net_::kPollWrite;
            }
            watch(client, events, false);
        }
        for (auto& [id, link] : core.links) {
            short events = core.link_wants_input(link) ? net_::kPollRead : 0;
            if (!link.output.empty()) {
                events |= net_::kPollWrite;
            }
            watch(link, events, true);
        }

        poller.wait(ready, kPollWaitMs);
        // Taken again after the wait, which may have slept, so the rest of the pass works with the
        // current time.
        const int64_t now = this->now();
        // Connections accepted in this pass are read from the next one on.
        bool accept_matchmaking = false;
        bool accept_relay = false;
        const short failed = net_::kPollError | net_::kPollHangUp;
        for (const net_::Poller::Ready& r : ready) {
            if (r.key == kListenKey) {
                accept_matchmaking = true;
                continue;
            }
            if (r.key == kRelayListenKey) {
                accept_relay = true;
                continue;
            }
            // Events carry an id, not a pointer, and the connection is looked up afresh. An id
            // that is no longer in its map is skipped.
            const uint32_t id = static_cast<uint32_t>(r.key >> 1);
            Connection* c = nullptr;
            if (r.key & 1) {
                const auto it = core.links.find(id);
                c = it != core.links.end() ? &it->second : nullptr;
            } else {
                const auto it = core.clients.find(id);
                c = it != core.clients.end() ? &it->second : nullptr;
            }
            if (c == nullptr) {
                continue;
            }
            // A hang-up is also answered by reading, so that bytes sent before it are still taken
            // and the receive itself reports the end. When reading is off for the connection, the
            // failure marks it closed directly.
            if ((c->watched & net_::kPollRead) && (r.events & (net_::kPollRead | failed))) {
                read(*c, (r.key & 1) != 0);
            } else if (r.events & failed) {
                c->peer_closed = true;
            }
        }
        if (accept_matchmaking) {
            accept_connections(listen_socket, false, now);
        }
        if (accept_relay) {
            accept_connections(relay_listen_socket, true, now);
        }
        // Runs after the reads and before the flushes, so input from this pass is handled now and
        // the answers it queues leave in the same pass.
        core.process(now);
        for (auto& [id, client] : core.clients) {
            flush(client);
        }
        for (auto& [id, link] : core.links) {
            flush(link);
        }
        core.finish_pass(now);
        if (now - last_publish >= kPublishIntervalNs) {
            last_publish = now;
            publish(now);
        }
    }
    // The thread closes its own sockets before it ends, so nothing is polling them by then. Once
    // stop() has joined, both ports are released and the core is empty for the next start().
    for (auto& [id, client] : core.clients) {
        net_::close_socket(client.socket);
    }
    for (auto& [id, link] : core.links) {
        net_::close_socket(link.socket);
    }
    core.clear();
    net_::close_socket(listen_socket);
    net_::close_socket(relay_listen_socket);
    listen_socket = net_::kNoSocket;
    relay_listen_socket = net_::kNoSocket;
}

Server::Server(ServerClock clock) : impl(new Impl) { impl->clock = std::move(clock); }

// The thread uses `impl`, so it has to be joined before the delete.
Server::~Server() {
    stop();
    delete impl;
}

bool Server::start(const ServerConfig& config) {
    // Ends an earlier run first. Everything below may then touch the core and sockets without a
    // lock, because no server thread exists.
    stop();
    // Every connection the caps allow is one descriptor; the usual soft
    // limit of 1024 is below that.
    // The limit is the process's: said once, however often a server starts.
    static std::atomic<bool> said_file_limit{false};
    const platform::FileLimit files = platform::raise_open_file_limit(kWantedFiles);
    // Below what the caps need, the caps shrink to fit, so that a few
    // sources cannot take every descriptor with links while logins wait.
    impl->core.caps = caps_for_file_limit(files.now);
    if (files.now < kWantedFiles && !said_file_limit.exchange(true)) {
        server_log("the open-file limit is " + std::to_string(files.now) + ", below the " +
                       std::to_string(kWantedFiles) + " that " + std::to_string(kMaxServerClients) + " players and " +
                       std::to_string(kMaxRelayLinks) + " relay links need; serving at most " +
                       std::to_string(impl->core.caps.clients) + " players and " +
                       std::to_string(impl->core.caps.links) + " relay links",
                   true);
    } else if (files.now != files.before) {
        server_log("raised the open-file limit from " + std::to_string(files.before) + " to " +
                       std::to_string(files.now),
                   config.log_to_console);
    }
    const uint16_t relay_port = relay_port_for(config.port);
    std::string reason;
    // An unusable poller is reported as a failure to make a socket, and no port is opened in that
    // case.
    const net_::ListenResult matchmaking =
        impl->poller.valid() ? net_::listen_any(config.port) : net_::ListenResult{net_::kNoSocket, net_::ListenFailure::no_socket};
    if (matchmaking.socket == net_::kNoSocket) {
        reason = listen_failure_text(matchmaking.failure, config.port);
    } else {
        const net_::ListenResult relay = net_::listen_any(relay_port);
        if (relay.socket == net_::kNoSocket) {
            // The server is of no use with one port, so the matchmaking socket is given back and a
            // later start can bind it again.
            net_::close_socket(matchmaking.socket);
            reason = listen_failure_text(relay.failure, relay_port);
        } else {
            impl->core.config = config;
            impl->listen_socket = matchmaking.socket;
            impl->relay_listen_socket = relay.socket;
            impl->started_at = impl->now();
            impl->core.relayed = 0;
            impl->core.relayed_bytes = 0;
            impl->core.dropped = 0;
            // For a start at 1.00 s this is 0.75 s, so the first pass already sees a full interval
            // gone by.
            impl->last_publish = impl->started_at - kPublishIntervalNs;  // the first pass publishes
            impl->stop_requested.store(false);
            {
                // Status is filled in before the thread starts, so a caller sees the ports as soon
                // as start() returns, and the thread's first publish cannot be overwritten by
                // this.
                std::lock_guard<std::mutex> lock(impl->mutex);
                impl->running = true;
                impl->status = ServerStatus{};
                impl->status.running = true;
                impl->status.port = config.port;
                impl->status.relay_port = relay_port;
            }
            impl->thread = std::thread([this] { impl->run(); });
            server_log("listening on TCP " + std::to_string(config.port) + " (matchmaking) and " +
                           std::to_string(relay_port) + " (relay)",
                       true);
            return true;
        }
    }
    server_log("cannot start: " + reason, true);
    // The reason stays readable through status() after a failed start. A stop() does not clear it,
    // since with no thread to join it returns early.
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->status = ServerStatus{};
    impl->status.error = reason;
    impl->status.port = config.port;
    impl->status.relay_port = relay_port;
    return false;
}

// Does nothing without a running thread, so start() and the destructor can call it freely. It must
// not be called from the server thread, which cannot join itself, nor at the same time as start(),
// as `thread` has no lock.
void Server::stop() {
    if (!impl->thread.joinable()) {
        return;
    }
    impl->stop_requested.store(true);
    impl->thread.join();
    // Locked only after the join: the thread takes the same mutex to publish, so holding it while
    // joining could leave both waiting forever.
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->running = false;
    impl->status = ServerStatus{};
    server_log("stopped; everyone was disconnected", true);
}

bool Server::running() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->running;
}

ServerStatus Server::status() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    // Returns a copy made under the lock, so the caller's data stays the same while the thread
    // publishes newer figures, up to about a quarter second apart plus one pass.
    return impl->status;
}

}  // namespace kelvane::adhoc
