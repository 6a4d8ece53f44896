// One non-blocking TCP connection of the ad hoc client (the matchmaking link
// or a relay link) and the poll set through which the worker drives them.
// Everything runs on the client's worker with its mutex held; times are the
// client clock's nanoseconds.
#pragma once

#include <cstdint>
#include <vector>

#include "adhoc/address.h"
#include "adhoc/wire.h"
#include "platform/socket.h"

namespace kelvane::adhoc {

inline constexpr int64_t kConnectTimeoutNs = 8'000'000'000;
inline constexpr int64_t kSendStallNs = 15'000'000'000;
inline constexpr size_t kReceiveChunk = 16384;
inline constexpr int kReceivesPerPass = 8;

struct Link {
    platform::net::Socket socket = platform::net::kNoSocket;
    bool connected = false;
    // Failed or closed by the other side; the owner handles it and clears it.
    bool lost = false;
    Bytes input;
    Bytes output;
    int64_t started = 0;
    int64_t progress = 0;
    // Reading suspended (relay streams whose reader is behind).
    bool paused = false;

    bool has_socket() const { return socket != platform::net::kNoSocket; }

    // Starts a connection: true when it is established or under way; false,
    // with `lost` set, when it could not even start.
    bool connect(const net::Address& address, int64_t now);
    void flush(int64_t now);
    void service(short revents, int64_t now);

    // Closes the socket and empties the link without marking it lost, as an
    // owner does when it drops a link on purpose.
    void drop();
    // The failure step: closed and marked lost; `keep_input` leaves what
    // arrived before the end for the owner to read.
    void fail(bool keep_input);
};

struct PollSet {
    std::vector<platform::net::PollEntry> entries;
    std::vector<Link*> links;
    std::vector<platform::net::Socket> sockets;

    void clear() {
        entries.clear();
        links.clear();
        sockets.clear();
    }
};

// Sends what the link can, then adds it to the poll set with the events it
// waits for. A paused link with nothing to send stays out of the set: a
// peer that reset it would otherwise report an error on every poll and
// keep the worker from ever sleeping. `read` false leaves reading out for
// this pass as a pause does.
void watch_link(PollSet& set, Link& link, int64_t now, bool read = true);

}  // namespace kelvane::adhoc
