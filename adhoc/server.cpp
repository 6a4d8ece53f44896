#include "adhoc/server.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "adhoc/server_core.h"
#include "platform/clock.h"

namespace kelvane::adhoc {

namespace net_ = platform::net;

namespace {

constexpr int kPollWaitMs = 20;
constexpr int kAcceptsPerPass = 32;
constexpr int64_t kPublishIntervalNs = 250'000'000;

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
    int64_t started_at = 0;
    int64_t last_publish = 0;
    // Kept across passes so that a steady pass allocates nothing for them.
    std::vector<net_::PollEntry> poll_list;
    std::vector<Connection*> poll_owners;
    std::vector<char> scratch = std::vector<char>(kReadChunk);

    int64_t now() const { return clock ? clock() : platform::monotonic_ns(); }
    void run();
    void accept_connections(net_::Socket listener, bool relay, int64_t now);
    void read(Connection& c);
    void flush(Connection& c);
    void publish(int64_t now);
};

void Server::Impl::accept_connections(net_::Socket listener, bool relay, int64_t now) {
    for (int i = 0; i < kAcceptsPerPass; ++i) {
        net::Address address;
        const net_::Socket socket = net_::accept_connection(listener, &address);
        if (socket == net_::kNoSocket) {
            return;
        }
        if (core.admit(relay, socket, address, now) == 0) {
            net_::close_socket(socket);
        }
    }
}

void Server::Impl::read(Connection& c) {
    for (int i = 0; i < kReadsPerPass && c.input.size() <= kInputReadLimit && core.may_read(); ++i) {
        const net_::IoResult got = net_::receive_bytes(c.socket, scratch.data(), scratch.size());
        if (got.bytes > 0) {
            core.take_input(c, scratch.data(), static_cast<size_t>(got.bytes), now());
            if (static_cast<size_t>(got.bytes) < scratch.size()) {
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

void Server::Impl::flush(Connection& c) {
    while (!c.output.empty()) {
        const net_::IoResult sent = net_::send_bytes(c.socket, c.output.data(), c.output.size());
        if (sent.bytes > 0) {
            core.sent_output(c, static_cast<size_t>(sent.bytes));
        } else if (sent.bytes == 0 || sent.error != net_::kWouldBlock) {
            c.closing = true;
            return;
        } else {
            return;
        }
    }
    ServerCore::flushed(c);
}

void Server::Impl::publish(int64_t now) {
    ServerStatus snapshot = core.publish(now, started_at);
    std::lock_guard<std::mutex> lock(mutex);
    status = std::move(snapshot);
}

void Server::Impl::run() {
    while (!stop_requested.load()) {
        poll_list.clear();
        poll_owners.clear();
        const bool may_read = core.may_read();
        poll_list.push_back({listen_socket, net_::kPollRead, 0});
        poll_owners.push_back(nullptr);
        poll_list.push_back({relay_listen_socket, net_::kPollRead, 0});
        poll_owners.push_back(nullptr);
        for (auto& [id, client] : core.clients) {
            short events = 0;
            if (may_read && client.input.size() < kInputPollLimit) {
                events |= net_::kPollRead;
            }
            if (!client.output.empty()) {
                events |= net_::kPollWrite;
            }
            poll_list.push_back({client.socket, events, 0});
            poll_owners.push_back(&client);
        }
        for (auto& [id, link] : core.links) {
            short events = core.link_wants_input(link) ? net_::kPollRead : 0;
            if (!link.output.empty()) {
                events |= net_::kPollWrite;
            }
            poll_list.push_back({link.socket, events, 0});
            poll_owners.push_back(&link);
        }

        const int ready = net_::poll_sockets(poll_list, kPollWaitMs);
        const int64_t now = this->now();
        if (ready > 0) {
            // Accepting first may add map entries, which leaves the owners of
            // this pass's entries where they are (the maps are node-based).
            if (poll_list[0].revents & net_::kPollRead) {
                accept_connections(listen_socket, false, now);
            }
            if (poll_list[1].revents & net_::kPollRead) {
                accept_connections(relay_listen_socket, true, now);
            }
            const short failed = net_::kPollError | net_::kPollHangUp;
            for (size_t i = 2; i < poll_list.size(); ++i) {
                const short revents = poll_list[i].revents;
                Connection& c = *poll_owners[i];
                if ((poll_list[i].events & net_::kPollRead) && (revents & (net_::kPollRead | failed))) {
                    read(c);
                } else if (revents & failed) {
                    c.peer_closed = true;
                }
            }
        }
        core.handle_input(now);
        core.expire(now);
        const auto close = [](net_::Socket socket) { net_::close_socket(socket); };
        core.remove_closed(now, close);
        for (auto& [id, client] : core.clients) {
            flush(client);
        }
        for (auto& [id, link] : core.links) {
            flush(link);
        }
        core.remove_closed(now, close);
        if (now - last_publish >= kPublishIntervalNs) {
            last_publish = now;
            publish(now);
        }
    }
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

Server::~Server() {
    stop();
    delete impl;
}

bool Server::start(const ServerConfig& config) {
    stop();
    const uint16_t relay_port = relay_port_for(config.port);
    std::string reason;
    const net_::ListenResult matchmaking = net_::listen_any(config.port);
    if (matchmaking.socket == net_::kNoSocket) {
        reason = listen_failure_text(matchmaking.failure, config.port);
    } else {
        const net_::ListenResult relay = net_::listen_any(relay_port);
        if (relay.socket == net_::kNoSocket) {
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
            impl->last_publish = impl->started_at - kPublishIntervalNs;  // the first pass publishes
            impl->stop_requested.store(false);
            {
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
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->status = ServerStatus{};
    impl->status.error = reason;
    impl->status.port = config.port;
    impl->status.relay_port = relay_port;
    return false;
}

void Server::stop() {
    if (!impl->thread.joinable()) {
        return;
    }
    impl->stop_requested.store(true);
    impl->thread.join();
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
    return impl->status;
}

}  // namespace kelvane::adhoc
