// The relay side of the client's worker: the upkeep of every PDP and PTP
// socket's relay link, opening and dropping links, and reading what the
// relay delivered.
#include <algorithm>

#include "adhoc/client_state.h"
#include "adhoc/log.h"

namespace kelvane::adhoc {

namespace {

// Successive losses wait first, twice that, ... up to max.
uint64_t next_retry(uint64_t& retry_ms, uint64_t first, uint64_t max, int64_t& retry_at, int64_t now) {
    retry_ms = retry_ms == 0 ? first : std::min(max, retry_ms * 2);
    retry_at = now + static_cast<int64_t>(retry_ms) * kMs;
    return retry_ms;
}

std::string port_text(uint16_t port) { return std::to_string(port); }

}  // namespace

uint64_t PtpEntry::queued_payload() {
    // The link sent the front of its output since the segments were noted,
    // or dropped it all.
    while (segment_bytes > link.output.size() && !segments.empty()) {
        OutputSegment& front = segments.front();
        const uint64_t gone = std::min<uint64_t>(front.size, segment_bytes - link.output.size());
        front.size -= gone;
        segment_bytes -= gone;
        if (front.size == 0) {
            segments.pop_front();
        }
    }
    uint64_t payload = 0;
    for (const OutputSegment& segment : segments) {
        payload += segment.payload ? segment.size : 0;
    }
    return payload;
}

void PtpEntry::queue_output(const Bytes& bytes, bool payload) {
    link.output += bytes;
    if (!segments.empty() && segments.back().payload == payload) {
        segments.back().size += bytes.size();
    } else {
        segments.push_back(OutputSegment{bytes.size(), payload});
    }
    segment_bytes += bytes.size();
}

void ClientState::open_relay_link(Link& link, const Bytes& init, const std::string& description, int64_t now) {
    net::Address address = *server_address;
    address.set_port(relay_port);
    if (!link.connect(address, now)) {
        return;
    }
    link.output = init;
    log_net("relay > init " + description);
}

namespace {

// A stream link's output starts again with its init record.
void open_stream_link(ClientState& state, PtpEntry& entry, relay::InitType type, const std::string& description,
                      int64_t now) {
    entry.segments.clear();
    entry.segment_bytes = 0;
    const Bytes init = relay::init(type, state.identity.mac, entry.port, entry.peer_mac, entry.peer_port);
    state.open_relay_link(entry.link, init, description, now);
    if (entry.link.has_socket()) {
        entry.segments.push_back(OutputSegment{init.size(), false});
        entry.segment_bytes = init.size();
    }
}

}  // namespace

void ClientState::maintain_datagrams(int64_t now) {
    for (auto it = pdp.begin(); it != pdp.end();) {
        const int handle = it->first;
        PdpEntry& entry = it->second;
        if (entry.closing) {
            entry.link.drop();
            it = pdp.erase(it);
            continue;
        }
        if (entry.link.lost) {
            entry.link.lost = false;
            read_relay_datagrams(*this, handle, entry, now, false);
            entry.link.drop();
            entry.pending_header.reset();
            const uint64_t delay =
                next_retry(entry.retry_ms, entry.retry_first_ms, entry.retry_max_ms, entry.retry_at, now);
            log_net("pdp " + std::to_string(handle) + " relay link closed; retry in " + std::to_string(delay) +
                    " ms");
        }
        if (!entry.link.has_socket() && group_confirmed && server_address && now >= entry.retry_at) {
            open_relay_link(entry.link, relay::init(relay::InitType::Pdp, identity.mac, entry.port, Mac{}, 0),
                            "pdp " + std::to_string(handle) + " port " + port_text(entry.port), now);
        }
        if (entry.link.connected && entry.link.input.empty() && now - entry.link.started > kPdpSettledNs) {
            entry.retry_ms = 0;
        }
        ++it;
    }
}

void ClientState::maintain_streams(int64_t now) {
    for (auto it = ptp.begin(); it != ptp.end();) {
        const int handle = it->first;
        const std::string name = std::to_string(handle);
        PtpEntry& entry = it->second;
        if (entry.closing) {
            entry.link.drop();
            it = ptp.erase(it);
            continue;
        }
        if (entry.kind == PtpKind::Listen) {
            if (entry.link.lost) {
                entry.link.lost = false;
                read_relay_streams(*this, handle, entry, now, false);
                entry.link.drop();
                const uint64_t delay =
                    next_retry(entry.retry_ms, entry.retry_first_ms, entry.retry_max_ms, entry.retry_at, now);
                log_net("ptp " + name + " listen link closed; retry in " + std::to_string(delay) + " ms");
            }
            if (!entry.link.has_socket() && group_confirmed && server_address && now >= entry.retry_at) {
                open_relay_link(entry.link,
                                relay::init(relay::InitType::PtpListen, identity.mac, entry.port, Mac{}, 0),
                                "ptp listen port " + port_text(entry.port), now);
            }
            while (!entry.requests.empty() && now - entry.requests.front().received_at > kRequestAgeNs) {
                entry.requests.pop_front();
            }
        } else if (entry.kind == PtpKind::Open && entry.state == PtpState::Connecting) {
            if (entry.link.lost) {
                entry.link.lost = false;
                read_relay_streams(*this, handle, entry, now, false);
                entry.link.drop();
                if (entry.state == PtpState::Connecting) {
                    if (entry.connect_retries > 0) {
                        --entry.connect_retries;
                        entry.retry_at =
                            now + static_cast<int64_t>(std::max<uint64_t>(entry.connect_interval_us, 100000)) * 1000;
                        log_net("ptp " + name + " not accepted; retrying");
                    } else {
                        log_net("ptp " + name + " refused");
                        entry.state = PtpState::Refused;
                    }
                } else if (entry.state == PtpState::Established) {
                    // Established by the last bytes before the link went:
                    // there is no link left to carry it.
                    peer_notice("stream to " + format_mac(entry.peer_mac) + " closed", now);
                    entry.state = PtpState::Disconnected;
                }
            } else if (!entry.link.has_socket() && group_confirmed && server_address && now >= entry.retry_at) {
                entry.established = false;
                open_stream_link(*this, entry, relay::InitType::PtpConnect,
                                 "ptp connect " + port_text(entry.port) + " -> " + format_mac(entry.peer_mac) +
                                     " port " + port_text(entry.peer_port),
                                 now);
            }
        } else {
            if (entry.accept_pending) {
                entry.accept_pending = false;
                if (server_address) {
                    open_stream_link(*this, entry, relay::InitType::PtpAccept,
                                     "ptp accept " + port_text(entry.port) + " <- " + format_mac(entry.peer_mac) +
                                         " port " + port_text(entry.peer_port),
                                     now);
                }
                if (!entry.link.has_socket()) {
                    entry.state = PtpState::Disconnected;
                }
            }
            if (entry.link.lost) {
                entry.link.lost = false;
                read_relay_streams(*this, handle, entry, now, false);
                entry.link.drop();
                if (entry.state == PtpState::Established) {
                    peer_notice("stream to " + format_mac(entry.peer_mac) + " closed", now);
                    entry.state = PtpState::Disconnected;
                }
            }
        }
        if (entry.link.has_socket()) {
            entry.link.paused = entry.kind != PtpKind::Listen && entry.received.size() >= entry.buffer_size;
        }
        ++it;
    }
}

void ClientState::close_relay_links(bool streams) {
    for (auto& [handle, entry] : pdp) {
        entry.link.drop();
        entry.pending_header.reset();
    }
    if (!streams) {
        return;
    }
    for (auto& [handle, entry] : ptp) {
        if (entry.kind == PtpKind::Listen) {
            entry.link.drop();
            entry.requests.clear();
            continue;
        }
        entry.link.drop();
        if (entry.state == PtpState::Connecting) {
            entry.state = PtpState::Refused;
        } else if (entry.state == PtpState::Established) {
            entry.state = PtpState::Disconnected;
            entry.accept_pending = false;
            log_notice("stream " + std::to_string(handle) + " lost with the group");
        }
    }
}

void ClientState::close_every_link() {
    ctl.drop();
    for (auto& [handle, entry] : pdp) {
        entry.link.drop();
        entry.pending_header.reset();
    }
    for (auto& [handle, entry] : ptp) {
        entry.link.drop();
    }
}

void ClientState::watch_links(PollSet& set, int64_t now) {
    ctl_budget.roll(now);
    watch_link(set, ctl, now, ctl_budget.second_left() && ctl.input.size() < kCtlInputBacklog);
    // Relay links are read only while their budget lasts.
    relay_budget.roll(now);
    const bool relay_room = relay_budget.second_left();
    for (auto& [handle, entry] : pdp) {
        watch_link(set, entry.link, now, relay_room && entry.link.input.size() < kRelayInputBacklog);
    }
    for (auto& [handle, entry] : ptp) {
        watch_link(set, entry.link, now, relay_room && entry.link.input.size() < kRelayInputBacklog);
    }
}

void ClientState::peer_notice(const std::string& text, int64_t now) {
    flush_peer_notices(now);
    if (peer_notices.admit(now)) {
        log_notice(text);
    }
}

void ClientState::flush_peer_notices(int64_t now) {
    if (const uint64_t held = peer_notices.take_held(now)) {
        log_notice(std::to_string(held) + " more peer and stream notices in the last second");
    }
}

void ClientState::read_relay_input(int64_t now) {
    flush_peer_notices(now);
    relay_budget.new_pass(now);
    ctl_budget.new_pass(now);
    if (!ctl.input.empty()) {
        handle_ctl_input(now);
    }
    for (auto& [handle, entry] : pdp) {
        if (!entry.link.input.empty()) {
            read_relay_datagrams(*this, handle, entry, now);
        }
    }
    for (auto& [handle, entry] : ptp) {
        if (!entry.link.input.empty()) {
            read_relay_streams(*this, handle, entry, now);
        }
    }
}

void ClientState::heard_from(const Mac& mac, int64_t now) {
    if (!peers.contains(mac)) {
        return;
    }
    last_heard[mac] = now;
    if (last_heard.size() > kMaxPeers) {
        std::erase_if(last_heard, [this](const auto& item) { return !peers.contains(item.first); });
    }
}

void read_relay_datagrams(ClientState& state, int handle, PdpEntry& entry, int64_t now, bool budgeted) {
    Bytes& input = entry.link.input;
    const std::string name = std::to_string(handle);
    size_t at = 0;
    for (;;) {
        if (!entry.pending_header) {
            if (input.size() - at < relay::kPdpHeaderSize) {
                break;
            }
            const PendingHeader header{wire::get_mac(input, at), wire::get16(input, at + 8),
                                       wire::get32(input, at + 10)};
            if (header.length > relay::kMaxDatagram) {
                log_notice("the relay sent an oversized datagram; reconnecting the socket");
                entry.pending_header.reset();
                entry.link.drop();
                entry.link.lost = true;
                return;
            }
            entry.pending_header = header;
            at += relay::kPdpHeaderSize;
        }
        const PendingHeader header = *entry.pending_header;
        if (input.size() - at < header.length) {
            break;
        }
        if (budgeted && !state.relay_budget.second_left()) {
            // Beyond what a second may cost: dropped unseen, counted.
            entry.pending_header.reset();
            ++state.dropped;
            at += header.length;
            continue;
        }
        if (budgeted && !state.relay_budget.pass_left()) {
            break;  // the next pass goes on from here
        }
        state.relay_budget.spend(relay::kPdpHeaderSize + header.length);
        entry.pending_header.reset();
        log_net("relay < pdp " + name + " from " + format_mac(header.mac) + " port " + std::to_string(header.port) +
                " size " + std::to_string(header.length));
        ++state.in_packets;
        state.in_bytes += header.length;
        state.heard_from(header.mac, now);
        if (entry.inbox_bytes + header.length > entry.buffer_size) {
            log_net("pdp " + name + " buffer full; datagram dropped");
            ++state.dropped;
        } else {
            entry.inbox_bytes += header.length;
            entry.inbox.push_back(Datagram{header.mac, header.port, input.substr(at, header.length)});
        }
        at += header.length;
    }
    input.erase(0, at);
}

void read_relay_streams(ClientState& state, int handle, PtpEntry& entry, int64_t now, bool budgeted) {
    Bytes& input = entry.link.input;
    const std::string name = std::to_string(handle);
    size_t at = 0;
    if (entry.kind == PtpKind::Listen) {
        while (input.size() - at >= relay::kNoticeSize) {
            if (budgeted && !state.relay_budget.second_left()) {
                ++state.dropped;
                at += relay::kNoticeSize;
                continue;
            }
            if (budgeted && !state.relay_budget.pass_left()) {
                break;
            }
            state.relay_budget.spend(relay::kNoticeSize);
            const Mac mac = wire::get_mac(input, at);
            const uint16_t port = wire::get16(input, at + 8);
            log_net("relay < ptp " + name + " connection request from " + format_mac(mac) + " port " +
                    std::to_string(port));
            if (entry.requests.size() < std::max<uint64_t>(entry.backlog, 1)) {
                entry.requests.push_back(PtpRequest{mac, port, now});
            }
            at += relay::kNoticeSize;
        }
        input.erase(0, at);
        return;
    }
    if (!entry.established) {
        if (input.size() < relay::kNoticeSize) {
            return;
        }
        entry.established = true;
        log_net("relay < ptp " + name + " established with " + format_mac(wire::get_mac(input, 0)) + " port " +
                std::to_string(wire::get16(input, 8)));
        if (entry.state == PtpState::Connecting) {
            entry.state = PtpState::Established;
            state.peer_notice("stream to " + format_mac(entry.peer_mac) + " established", now);
        }
        at = relay::kNoticeSize;
    }
    while (input.size() - at >= relay::kBlockHeaderSize) {
        const uint32_t length = wire::get32(input, at);
        if (length > relay::kMaxBlock) {
            log_notice("the relay sent an oversized stream block; closing the stream");
            entry.link.drop();
            entry.link.lost = true;
            return;
        }
        if (input.size() - at - relay::kBlockHeaderSize < length) {
            break;
        }
        // Blocks are never dropped: beyond the budget they wait, and the
        // link is not read meanwhile.
        if (budgeted && !state.relay_budget.pass_left()) {
            break;
        }
        state.relay_budget.spend(relay::kBlockHeaderSize + length);
        entry.received.append(input, at + relay::kBlockHeaderSize, length);
        entry.bytes_received += length;
        ++state.in_packets;
        state.in_bytes += length;
        state.heard_from(entry.peer_mac, now);
        log_net("relay < ptp " + name + " data " + std::to_string(length));
        at += relay::kBlockHeaderSize + length;
    }
    input.erase(0, at);
}

}  // namespace kelvane::adhoc
