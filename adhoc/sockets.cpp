// The PDP and PTP socket API of the client: the handle tables and the link
// buffers in memory; the worker does the sending and receiving.
#include <algorithm>
#include <cstring>
#include <set>

#include "adhoc/client_state.h"

namespace kelvane::adhoc {

namespace {

// Ports of entries already marked closing are left out of the used set, so such a port can be
// handed out again while its old entry is still in the table. The search runs upward: with the
// first two automatic ports in use, the third is returned, and nothing is returned when the whole
// range is taken.
template <typename Table>
std::optional<uint16_t> lowest_free_port(const Table& table) {
    std::set<uint16_t> used;
    for (const auto& [handle, entry] : table) {
        if (!entry.closing) {
            used.insert(entry.port);
        }
    }
    // The counter is wider than a port because a 16-bit one would wrap to 0 instead of passing a
    // last port of 65535, and the loop would not end.
    for (uint32_t port = kFirstAutomaticPort; port <= kLastAutomaticPort; ++port) {
        if (!used.contains(static_cast<uint16_t>(port))) {
            return static_cast<uint16_t>(port);
        }
    }
    return std::nullopt;
}

std::string mac_port(const Mac& mac, uint16_t port) { return format_mac(mac) + " port " + std::to_string(port); }

}  // namespace

// Looks only at the PDP table, so a PDP socket and a PTP socket can be given the same port number.
std::optional<uint16_t> ClientState::automatic_pdp_port() const { return lowest_free_port(pdp); }

std::optional<uint16_t> ClientState::automatic_ptp_port() const { return lowest_free_port(ptp); }

// Returns 0 on failure: either port 0 was asked for and no automatic port is free, or the port
// belongs to a PDP entry that is not closing. Handles come from the counter the PTP calls also
// use, so the two kinds do not share numbers.
int ClientState::pdp_open(uint16_t port, uint64_t buffer_size) {
    if (port == 0) {
        const auto automatic = automatic_pdp_port();
        if (!automatic) {
            return 0;
        }
        port = *automatic;
    }
    for (const auto& [handle, entry] : pdp) {
        if (!entry.closing && entry.port == port) {
            return 0;
        }
    }
    const int handle = next_socket_id++;
    PdpEntry& entry = pdp[handle];
    entry.port = port;
    // A requested size of 0 becomes 1, so an entry opened here has a nonzero buffer size.
    entry.buffer_size = std::max<uint64_t>(buffer_size, 1);
    log_net("pdp " + std::to_string(handle) + " open port " + std::to_string(port));
    return handle;
}

namespace {

// Only sets the flag and leaves the entry in the table, so later lookups by handle can still find
// it. An unknown handle is ignored.
template <typename Table>
void mark_closing(Table& table, int handle, const char* kind) {
    const auto it = table.find(handle);
    if (it == table.end()) {
        return;
    }
    it->second.closing = true;
    log_net(std::string(kind) + " " + std::to_string(handle) + " close");
}

}  // namespace

void ClientState::pdp_close(int handle) { mark_closing(pdp, handle, "pdp"); }

// False means only that the handle is unknown or closing. A datagram dropped for lack of a link,
// for its size or for a full queue still returns true, so the caller learns of the loss only
// through the dropped counter.
bool ClientState::pdp_send(int handle, const Mac& mac, uint16_t port, const void* data, uint64_t size) {
    const auto it = pdp.find(handle);
    if (it == pdp.end() || it->second.closing) {
        return false;
    }
    PdpEntry& entry = it->second;
    if (!entry.link.has_socket() || !group_confirmed) {
        log_net("pdp " + std::to_string(handle) + " not linked; datagram to " + format_mac(mac) + " dropped");
        ++dropped;
        return true;
    }
    // Checked before the broadcast fan-out, so an oversized broadcast counts as one drop however
    // many peers there are. It also keeps the size within the 32-bit length of the header: 10240
    // bytes pass, 10241 do not.
    if (size > relay::kMaxSentDatagram) {
        ++dropped;
        return true;
    }
    // A broadcast is queued as one addressed copy per known peer. Each copy meets the queue limit
    // on its own, so some peers may get it and others not; with no peers nothing is queued and the
    // call still succeeds.
    if (mac == kBroadcastMac) {
        for (const auto& [peer_mac, peer] : peers) {
            queue_pdp_datagram(handle, entry, peer_mac, port, data, size);
        }
    } else {
        queue_pdp_datagram(handle, entry, mac, port, data, size);
    }
    return true;
}

void ClientState::queue_pdp_datagram(int handle, PdpEntry& entry, const Mac& mac, uint16_t port, const void* data,
                                     uint64_t size) {
    // The limit is tested before the record is added, so the queue can pass it by one record, up
    // to 14 header bytes plus 10240 of payload. A datagram is queued whole or not at all, as a
    // partial one would break the framing of what follows.
    if (entry.link.output.size() > kSendQueueLimit) {
        log_net("pdp " + std::to_string(handle) + " send queue full; datagram dropped");
        ++dropped;
        return;
    }
    ++out_packets;
    out_bytes += size;
    entry.link.output += relay::pdp_header(mac, port, static_cast<uint32_t>(size));
    entry.link.output.append(static_cast<const char*>(data), static_cast<size_t>(size));
    log_net("relay > pdp " + std::to_string(handle) + " to " + mac_port(mac, port) + " size " +
            std::to_string(size));
}

// Gives the size of the oldest datagram without removing it. An empty datagram yields 0, which
// differs from the empty result for no datagram.
std::optional<uint64_t> ClientState::pdp_peek(int handle) const {
    const auto it = pdp.find(handle);
    if (it == pdp.end() || it->second.inbox.empty()) {
        return std::nullopt;
    }
    return it->second.inbox.front().data.size();
}

// Closing is not checked, so datagrams already in the inbox stay readable for as long as the entry
// is in the table.
std::optional<Datagram> ClientState::pdp_receive(int handle) {
    const auto it = pdp.find(handle);
    if (it == pdp.end() || it->second.inbox.empty()) {
        return std::nullopt;
    }
    return it->second.pop_datagram();
}

uint64_t ClientState::pdp_waiting_bytes(int handle) const {
    const auto it = pdp.find(handle);
    return it == pdp.end() ? 0 : it->second.inbox_bytes;
}

int ClientState::ptp_listen(uint16_t port, uint64_t buffer_size, uint64_t backlog) {
    if (port == 0) {
        const auto automatic = automatic_ptp_port();
        if (!automatic) {
            return 0;
        }
        port = *automatic;
    }
    // Only another listener blocks the port. Streams made by ptp_open or ptp_accept may share it,
    // and accepted ones do, as they copy their listener's port.
    for (const auto& [handle, entry] : ptp) {
        if (!entry.closing && entry.kind == PtpKind::Listen && entry.port == port) {
            return 0;
        }
    }
    const int handle = next_socket_id++;
    PtpEntry& entry = ptp[handle];
    entry.kind = PtpKind::Listen;
    entry.state = PtpState::Listening;
    entry.port = port;
    entry.buffer_size = std::max<uint64_t>(buffer_size, 1);
    entry.backlog = backlog;
    log_net("ptp " + std::to_string(handle) + " listen port " + std::to_string(port));
    return handle;
}

// Records the wanted stream and returns at once, so a nonzero handle does not mean connected: the
// entry starts as Connecting, and ptp_send takes nothing before Established. A port given
// explicitly is not checked against other entries.
int ClientState::ptp_open(uint16_t port, const Mac& peer_mac, uint16_t peer_port, uint64_t buffer_size,
                          uint64_t retry_interval_us, uint32_t retry_count) {
    if (port == 0) {
        const auto automatic = automatic_ptp_port();
        if (!automatic) {
            return 0;
        }
        port = *automatic;
    }
    const int handle = next_socket_id++;
    PtpEntry& entry = ptp[handle];
    entry.kind = PtpKind::Open;
    entry.state = PtpState::Connecting;
    entry.port = port;
    entry.peer_mac = peer_mac;
    entry.peer_port = peer_port;
    entry.buffer_size = std::max<uint64_t>(buffer_size, 1);
    entry.connect_interval_us = retry_interval_us;
    entry.connect_retries = retry_count;
    log_net("ptp " + std::to_string(handle) + " open " + std::to_string(port) + " -> " +
            mac_port(peer_mac, peer_port));
    return handle;
}

// Does not wait: returns 0 when no usable request is queued. Requests are tried oldest first, and
// those that are too old are discarded on the way to the first fresh one.
int ClientState::ptp_accept(int listener, int64_t now) {
    const auto it = ptp.find(listener);
    if (it == ptp.end() || it->second.kind != PtpKind::Listen || !server_address) {
        return 0;
    }
    PtpEntry& source = it->second;
    while (!source.requests.empty()) {
        // Copied rather than referenced, because the pop on the next line destroys the queue's
        // element.
        const PtpRequest request = source.requests.front();
        source.requests.pop_front();
        if (now - request.received_at > kRequestAgeNs) {
            continue;
        }
        const int handle = next_socket_id++;
        PtpEntry& entry = ptp[handle];
        entry.kind = PtpKind::Accepted;
        entry.state = PtpState::Established;
        // The listener is read through its reference after a new entry went into the same table,
        // so the table must be a container whose references survive insertion.
        entry.port = source.port;
        entry.buffer_size = source.buffer_size;
        entry.peer_mac = request.mac;
        entry.peer_port = request.port;
        entry.accept_pending = true;
        peer_notice("accepted a stream from " + format_mac(request.mac), now);
        return handle;
    }
    return 0;
}

StreamInfo ClientState::ptp_info(int handle) {
    const auto it = ptp.find(handle);
    if (it == ptp.end()) {
        return {};
    }
    PtpEntry& entry = it->second;
    StreamInfo info;
    info.state = static_cast<uint32_t>(entry.state);
    info.port = entry.port;
    info.peer_mac = entry.peer_mac;
    info.peer_port = entry.peer_port;
    info.buffer_size = entry.buffer_size;
    info.bytes_sent = entry.bytes_sent;
    info.bytes_received = entry.bytes_received;
    // The meaning depends on the kind: waiting connection requests for a listener, received bytes
    // for a stream.
    info.readable = entry.kind == PtpKind::Listen ? entry.requests.size() : entry.received.size();
    info.output_bytes = entry.link.output.size();
    info.unsent = entry.kind == PtpKind::Listen ? 0 : entry.queued_payload();
    return info;
}

bool ClientState::ptp_exists(int handle) const {
    const auto it = ptp.find(handle);
    return it != ptp.end() && !it->second.closing;
}

// May take less than offered, and the caller must offer the rest again. With a buffer of 8192 and
// 8000 bytes queued, a send of 500 takes 192.
uint64_t ClientState::ptp_send(int handle, const void* data, uint64_t size) {
    const auto it = ptp.find(handle);
    if (it == ptp.end() || it->second.state != PtpState::Established || !it->second.link.has_socket()) {
        return 0;
    }
    PtpEntry& entry = it->second;
    const uint64_t queued = entry.link.output.size();
    // The comparison guards the unsigned subtraction. The queue can exceed the buffer size because
    // block lengths are not counted against the room: filling an empty 8192-byte buffer queues
    // 8196 bytes.
    const uint64_t room = entry.buffer_size > queued ? entry.buffer_size - queued : 0;
    const uint64_t taken = std::min(size, room);
    const char* bytes = static_cast<const char*>(data);
    for (uint64_t at = 0; at < taken;) {
        // Each block gets its own 4-byte length. If 120000 bytes are taken, they go out as blocks
        // of 51200, 51200 and 17600.
        const uint64_t block = std::min<uint64_t>(taken - at, relay::kMaxSentBlock);
        Bytes length;
        wire::put32(length, static_cast<uint32_t>(block));
        entry.queue_output(length, false);
        entry.queue_output(Bytes(bytes + at, static_cast<size_t>(block)), true);
        at += block;
    }
    entry.bytes_sent += taken;
    if (taken > 0) {
        ++out_packets;
        out_bytes += taken;
        log_net("relay > ptp " + std::to_string(handle) + " data " + std::to_string(taken));
    }
    return taken;
}

// Removes what it copies and keeps the rest for the next call: with 100 bytes received and a size
// of 60, 40 remain. A result of 0 means no data, a zero size or an unknown handle.
uint64_t ClientState::ptp_receive(int handle, void* buffer, uint64_t size) {
    const auto it = ptp.find(handle);
    if (it == ptp.end()) {
        return 0;
    }
    PtpEntry& entry = it->second;
    const uint64_t count = std::min<uint64_t>(size, entry.received.size());
    if (count > 0) {
        std::memcpy(buffer, entry.received.data(), static_cast<size_t>(count));
        entry.received.erase(0, static_cast<size_t>(count));
    }
    return count;
}

void ClientState::ptp_close(int handle) {
    mark_closing(ptp, handle, "ptp");
    if (const auto it = ptp.find(handle); it != ptp.end()) {
        it->second.flush_on_close = true;
    }
}

// Returns a copy of the handles, listeners included, so a caller can close sockets while walking
// the list.
std::vector<int> ClientState::ptp_handles() const {
    std::vector<int> handles;
    for (const auto& [handle, entry] : ptp) {
        if (!entry.closing) {
            handles.push_back(handle);
        }
    }
    return handles;
}

}  // namespace kelvane::adhoc
