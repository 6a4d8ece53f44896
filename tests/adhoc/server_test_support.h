// What the server's tests share: scripted players as test sockets, each from
// an address of its own in 127/8; an in-process server on a stepped clock;
// and the server's core driven pass by pass without sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "adhoc/server.h"
#include "adhoc/server_core.h"
#include "adhoc/wire.h"
#include "adhoc_test_support.h"
#include "test_socket.h"
#include "platform/clock.h"

namespace adhoc_test {

using kelvane::adhoc::Bytes;
using kelvane::adhoc::Mac;

inline Mac test_mac(uint8_t last, uint8_t first = 0x02) { return Mac{first, 0x00, 0x00, 0x00, 0x00, last}; }

// An in-process server on a free pair of ports, its clock stepped by the test.
class RunningServer {
public:
    explicit RunningServer(kelvane::adhoc::ServerConfig config = {})
        : server([this] { return (frozen.load() ? frozen_at.load() : platform::monotonic_ns()) + offset.load(); }) {
        for (uint16_t port = first_port(); port < first_port() + 400; port += 2) {
            config.port = port;
            if (server.start(config)) {
                this->port = port;
                return;
            }
        }
        throw std::runtime_error("no free pair of ports for the server");
    }
    void advance_ms(int64_t ms) { offset += ms * 1'000'000; }
    // Time stands still for the server until advanced.
    void freeze() {
        frozen_at = platform::monotonic_ns();
        frozen = true;
    }
    uint16_t relay_port() const { return static_cast<uint16_t>(port + 1); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    // The status once the condition holds (it is published every 250 ms).
    kelvane::adhoc::ServerStatus status_when(const std::function<bool(const kelvane::adhoc::ServerStatus&)>& condition) {
        kelvane::adhoc::ServerStatus status;
        eventually([&] {
            status = server.status();
            return condition(status);
        });
        return status;
    }
    size_t players() { return server.status().players.size(); }
    bool wait_players(size_t n) {
        return eventually([&] { return server.status().players.size() == n; });
    }

    static uint16_t first_port() { return static_cast<uint16_t>(21000 + (::getpid() % 400) * 50); }

    std::atomic<int64_t> offset{0};
    std::atomic<bool> frozen{false};
    std::atomic<int64_t> frozen_at{0};
    kelvane::adhoc::Server server;
    uint16_t port = 0;
};

// A player's matchmaking connection that logs in and may join a group. The
// ping that answers the login is read here, so what the test reads next is
// what came after it.
struct Player {
    Player(RunningServer& server, uint8_t host, uint8_t mac_last, const std::string& name = "",
           const std::string& product = "QRZX31740")
        : socket(server.port, host), mac(test_mac(mac_last)), name(name.empty() ? "p" + std::to_string(mac_last) : name) {
        socket.send(kelvane::adhoc::ctl::login(mac, this->name, product));
        answered = socket.read(1, 5000ms) == kelvane::adhoc::ctl::ping();
    }
    bool answered = false;
    TestSocket socket;
    Mac mac;
    std::string name;
};

// The server's core, pass by pass, with no sockets: connections are admitted
// with made-up addresses and their output is taken as a client would read it.
class CoreHarness {
public:
    using Core = kelvane::adhoc::ServerCore;

    explicit CoreHarness(bool log_to_console = false) : core(config(log_to_console)) {}

    uint32_t client(uint8_t host = 1) { return core.admit(false, platform::net::kNoSocket, address(host), now); }
    uint32_t link(uint8_t host = 1) { return core.admit(true, platform::net::kNoSocket, address(host), now); }
    // A client that logged in (after one pass); the ping that answers its
    // login is taken.
    uint32_t player(const Mac& mac, const std::string& name, uint8_t host = 1, const std::string& product = "QRZX31740") {
        const uint32_t id = client(host);
        feed(id, kelvane::adhoc::ctl::login(mac, name, product));
        pass();
        kelvane::adhoc::Connection* c = find(id);
        if (c != nullptr && c->output.starts_with(kelvane::adhoc::ctl::ping())) {
            core.sent_output(*c, 1);
        }
        return id;
    }
    uint32_t relay(kelvane::adhoc::relay::InitType type, const Mac& mac, uint16_t port, const Mac& peer = {},
                   uint16_t peer_port = 0, uint8_t host = 1) {
        const uint32_t id = link(host);
        feed(id, kelvane::adhoc::relay::init(type, mac, port, peer, peer_port));
        pass();
        return id;
    }
    kelvane::adhoc::Connection* find(uint32_t id) {
        if (auto it = core.clients.find(id); it != core.clients.end()) {
            return &it->second;
        }
        if (auto it = core.links.find(id); it != core.links.end()) {
            return &it->second;
        }
        return nullptr;
    }
    bool gone(uint32_t id) { return find(id) == nullptr; }
    void feed(uint32_t id, const std::string& bytes) {
        kelvane::adhoc::Connection* c = find(id);
        ASSERT_NE(c, nullptr);
        core.take_input(*c, bytes.data(), bytes.size(), now);
    }
    void close_by_peer(uint32_t id) { find(id)->peer_closed = true; }
    // One pass of the server loop, without the reading and sending.
    void pass() {
        core.process(now);
        core.finish_pass(now);
    }
    // Everything queued for the connection, as its client would read it.
    std::string take(uint32_t id) {
        kelvane::adhoc::Connection* c = find(id);
        if (c == nullptr) {
            return {};
        }
        std::string out = c->output;
        core.sent_output(*c, out.size());
        return out;
    }
    void advance_ms(int64_t ms) { now += ms * 1'000'000; }

    // A connection from any numeric address, IPv4 or IPv6.
    uint32_t admit_from(bool relay, const std::string& text) {
        return core.admit(relay, platform::net::kNoSocket, numeric_address(text), now);
    }
    static kelvane::adhoc::net::Address numeric_address(const std::string& text) {
        kelvane::adhoc::net::Address a;
        sockaddr_in6 in6{};
        sockaddr_in in{};
        if (::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1) {
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(40000);
            std::memcpy(a.storage, &in6, sizeof in6);
            a.length = sizeof in6;
        } else if (::inet_pton(AF_INET, text.c_str(), &in.sin_addr) == 1) {
            in.sin_family = AF_INET;
            in.sin_port = htons(40000);
            std::memcpy(a.storage, &in, sizeof in);
            a.length = sizeof in;
        }
        return a;
    }
    static kelvane::adhoc::net::Address address(uint8_t host) {
        kelvane::adhoc::net::Address a;
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(40000);
        in.sin_addr.s_addr = htonl(0x7F000000u | host);
        std::memcpy(a.storage, &in, sizeof in);
        a.length = sizeof in;
        return a;
    }

    int64_t now = 1'000'000'000'000;
    Core core;

private:
    static kelvane::adhoc::ServerConfig config(bool echo) {
        kelvane::adhoc::ServerConfig c;
        c.log_to_console = echo;
        return c;
    }
};

// Server-to-client records.
inline Bytes connect_peer(const std::string& name, const Mac& mac, uint32_t id) {
    Bytes out(1, 2);
    kelvane::adhoc::wire::put_text(out, name, 128);
    kelvane::adhoc::wire::put_mac(out, mac);
    kelvane::adhoc::wire::put32(out, id);
    return out;
}
inline Bytes disconnect_peer(uint32_t id) {
    Bytes out(1, 3);
    kelvane::adhoc::wire::put32(out, id);
    return out;
}
inline Bytes scan_result(const std::string& group, const Mac& host) {
    Bytes out(1, 4);
    kelvane::adhoc::wire::put_text(out, group, 8);
    kelvane::adhoc::wire::put_mac(out, host);
    return out;
}
inline Bytes bssid(const Mac& host) {
    Bytes out(1, 6);
    kelvane::adhoc::wire::put_mac(out, host);
    return out;
}
inline Bytes chat(const std::string& message) {
    Bytes out(1, 7);
    kelvane::adhoc::wire::put_text(out, message, 64);
    return out;
}
inline Bytes datagram(const Mac& mac, uint16_t port, const std::string& payload) {
    return kelvane::adhoc::relay::pdp_header(mac, port, static_cast<uint32_t>(payload.size())) + payload;
}
inline Bytes block(const std::string& payload) {
    Bytes out;
    kelvane::adhoc::wire::put32(out, static_cast<uint32_t>(payload.size()));
    return out + payload;
}

}  // namespace adhoc_test
