// The server's handling of what players send, without sockets: the first
// byte picks matchmaking framing or relay links and how many players one
// address may have, the second how the rest is cut into arrivals; each
// arrival goes to one connection (in matchmaking, maybe a new one) and is
// followed by a pass, the clock moving by a step the input gives. Every
// connection must stay within its buffers, the core's count of what they
// hold must stay exact, and no address nor group may hold more players than
// its cap.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "adhoc/client.h"
#include "adhoc/server_core.h"

using namespace kelvane::adhoc;

namespace {

bool started = [] {
    Client::set_tracing(false);
    return true;
}();

net::Address address(uint8_t host) {
    net::Address a;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(0x7F000000u | host);
    std::memcpy(a.storage, &in, sizeof in);
    a.length = sizeof in;
    return a;
}

Connection* find(ServerCore& core, uint32_t id) {
    if (auto it = core.clients.find(id); it != core.clients.end()) {
        return &it->second;
    }
    if (auto it = core.links.find(id); it != core.links.end()) {
        return &it->second;
    }
    return nullptr;
}

// The core counts what a connection's buffers hold by the heap they take:
// their capacity, or nothing while a buffer fits in the object itself.
uint64_t heap_of(const Bytes& buffer) {
    static const size_t inline_capacity = Bytes().capacity();
    return buffer.capacity() > inline_capacity ? buffer.capacity() : 0;
}

uint64_t held_by(const Connection& c) {
    if (c.held != heap_of(c.input) + heap_of(c.output)) {
        __builtin_trap();
    }
    return c.held;
}

void pass(ServerCore& core, int64_t now) {
    core.process(now);
    core.finish_pass(now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const bool relay = (data[0] & 1) != 0;
    const size_t piece = 1 + data[1];
    const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    ServerConfig config;
    config.players_per_source = 1 + ((data[0] >> 1) & 3);
    ServerCore core(config);
    int64_t now = 1'000'000'000'000;
    std::vector<uint32_t> ids;
    // Players from two hosts, logged in and grouped, so that relay links
    // have owners and matchmaking input meets groups.
    for (uint8_t i = 0; i < 4; ++i) {
        const uint32_t id = core.admit(false, platform::net::kNoSocket, address(1 + i % 2), now);
        Connection* c = find(core, id);
        const Bytes login = ctl::login(Mac{2, 0, 0, 0, 0, static_cast<uint8_t>(i + 1)}, "p", "QRZX31740") +
                            ctl::connect(i < 3 ? "G" : "H");
        core.take_input(*c, login.data(), login.size(), now);
        ids.push_back(id);
    }
    pass(core, now);
    if (relay) {
        ids.clear();
        for (uint8_t i = 0; i < 4; ++i) {
            ids.push_back(core.admit(true, platform::net::kNoSocket, address(1 + i % 2), now));
        }
    }
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const std::string arrival = bytes.substr(at, piece);
        const auto pick = static_cast<uint8_t>(arrival[0]);
        if (!relay && (pick & 0x80) != 0 && ids.size() < 24) {
            // A new matchmaking connection from one of three hosts: a
            // newcomer, or a player reconnecting.
            if (const uint32_t fresh = core.admit(false, platform::net::kNoSocket, address(1 + pick % 3), now)) {
                ids.push_back(fresh);
            }
        }
        const uint32_t id = (!relay && (pick & 0x80) != 0) ? ids.back() : ids[pick % ids.size()];
        if (Connection* c = find(core, id)) {
            core.take_input(*c, arrival.data(), arrival.size(), now);
        }
        now += static_cast<int64_t>(static_cast<uint8_t>(arrival.back()) % 8) * 1'000'000'000;
        pass(core, now);
        uint64_t queued = 0;
        for (auto& [cid, c] : core.clients) {
            queued += held_by(c);
            if (c.output.size() > kOutputLimit + ctl::kServerChatSize) {
                __builtin_trap();
            }
        }
        for (auto& [lid, l] : core.links) {
            queued += held_by(l);
            // A link takes at most one record beyond its output ceiling.
            if (l.output.size() > kOutputLimit + relay::kBlockHeaderSize + relay::kMaxBlock) {
                __builtin_trap();
            }
        }
        if (core.queued() != queued) {
            __builtin_trap();
        }
        std::map<const SourceUse*, size_t> players;
        for (auto& [cid, c] : core.clients) {
            players[c.use] += c.counted ? 1 : 0;
            if (c.counted != (c.logged_in && !c.closing)) {
                __builtin_trap();
            }
        }
        for (const auto& [use, count] : players) {
            if (use->players != count || count > config.players_per_source) {
                __builtin_trap();
            }
        }
        for (const auto& [key, group] : core.groups) {
            if (group.members.size() > kMaxGroupMembers) {
                __builtin_trap();
            }
        }
        // The clients read half of what waits for them.
        for (auto& [cid, c] : core.clients) {
            core.sent_output(c, c.output.size() / 2);
        }
        for (auto& [lid, l] : core.links) {
            core.sent_output(l, l.output.size() / 2);
        }
    }
    return 0;
}
