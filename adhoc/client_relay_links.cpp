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
    // With first 500 and max 3000 the waits run 500, 1000, 2000, 3000, 3000. retry_ms is the
    // caller's memory between losses; setting it to zero starts the series over.
    retry_ms = retry_ms == 0 ? first : std::min(max, retry_ms * 2);
    retry_at = now + static_cast<int64_t>(retry_ms) * kMs;
    return retry_ms;
}

std::string port_text(uint16_t port) { return std::to_string(port); }

}  // namespace

// Counts the payload bytes still waiting in the link's output, leaving out other records such as
// the init. The link shortens its output without telling the entry, so the segment list is first
// brought into step with what is left.
uint64_t PtpEntry::queued_payload() {
    // The link sent the front of its output since the segments were noted,
    // or dropped it all.
    while (segment_bytes > link.output.size() && !segments.empty()) {
        OutputSegment& front = segments.front();
        // Bytes leave from the front. With an init of 40 and 100 of payload noted and 90 left in
        // the output, 50 are gone: the 40 are popped, then 10 come off the payload, leaving 90.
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
    // Neighbours of one kind share a segment, so the list grows only when payload and other bytes
    // alternate. segment_bytes must stay the sum of all segment sizes, as queued_payload()
    // compares it with the output.
    if (!segments.empty() && segments.back().payload == payload) {
        segments.back().size += bytes.size();
    } else {
        segments.push_back(OutputSegment{bytes.size(), payload});
    }
    segment_bytes += bytes.size();
}

void RelayShares::roll(int64_t now) {
    if (!second_.roll(now)) {
        return;
    }
    // The even share of the second's delivery, handed out from the lightest
    // sender of the last second up: what the light ones did not need is the
    // level the heavier ones may reach.
    std::array<uint64_t, kSlots> demand;
    size_t senders = 0;
    // Each slot's offered count moves to offered_before, so demand is judged on the second just
    // ended. A slot that offered nothing is freed for another sender.
    for (Slot& slot : slots_) {
        if (!slot.used) {
            continue;
        }
        slot.offered_before = slot.offered;
        slot.offered = 0;
        slot.taken = 0;
        if (slot.offered_before == 0) {
            slot.used = false;  // quiet for a whole second
            continue;
        }
        demand[senders++] = slot.offered_before;
    }
    std::sort(demand.begin(), demand.begin() + static_cast<long>(senders));
    level_ = kRelayBytesPerSecond;
    uint64_t left = kRelayBytesPerSecond;
    // With 900 to share and demands of 100, 300 and 800: 100 is under 300, leaving 800; 300 is
    // under 400, leaving 500; 800 exceeds 500, so level_ becomes 500. If no demand exceeds its
    // share, level_ stays at the full rate.
    for (size_t i = 0; i < senders; ++i) {
        const uint64_t even = left / (senders - i);
        if (demand[i] > even) {
            level_ = even;
            break;
        }
        left -= demand[i];
    }
    active_ = senders;
    second_taken_ = 0;
    second_handled_ = 0;
}

void RelayShares::new_pass(int64_t now) {
    roll(now);
    pass_handled_ = 0;
}

RelayShares::Slot& RelayShares::slot_of(const Mac& sender, bool peer) {
    // The slot after the peers' own is shared by all senders without one, and its mac does not
    // identify any of them, so the shortcut through last_ leaves it out.
    constexpr size_t strangers = kPeerSlots;
    if (last_ != strangers && slots_[last_].used && slots_[last_].mac == sender) {
        return slots_[last_];
    }
    if (peer) {
        // The whole range is searched before a free slot is used: slots are freed in any order, so
        // the sender's own may lie behind the first gap, and taking the gap would give it a second
        // share.
        size_t free_slot = strangers;
        for (size_t i = 0; i < strangers; ++i) {
            if (slots_[i].used && slots_[i].mac == sender) {
                last_ = i;
                return slots_[i];
            }
            if (!slots_[i].used && free_slot == strangers) {
                free_slot = i;
            }
        }
        if (free_slot != strangers) {
            slots_[free_slot] = Slot{sender, true, 0, 0, 0};
            last_ = free_slot;
            return slots_[free_slot];
        }
    }
    slots_[strangers].used = true;
    return slots_[strangers];
}

// Decides the fate of one record: take it, drop it, or leave it in the link for a later try.
// Handled bytes, dropped ones included, use up the pass; taken bytes alone use up the sender's
// share.
RelayShares::Verdict RelayShares::judge(const Mac& sender, bool peer, uint64_t bytes, bool droppable) {
    if (!pass_left()) {
        return Verdict::wait;
    }
    // Short records are charged kRelayRecordFloor, so a flood of tiny ones uses up a share too.
    const uint64_t cost = std::max(bytes, kRelayRecordFloor);
    Slot& slot = slot_of(sender, peer);
    // A sender unknown in both seconds makes one more to share with, so the even share below
    // shrinks at once instead of at the next roll.
    if (slot.offered == 0 && slot.offered_before == 0) {
        ++active_;  // new in this second
    }
    const uint64_t even = kRelayBytesPerSecond / std::max<size_t>(active_, 1);
    const uint64_t after = slot.taken + cost;
    // The even share is granted whatever the others do; beyond it a sender may go up to level_
    // only while the second has room. With 1000 a second, 4 active and level_ 400, the even share
    // is 250: a sender at 300 may take 100 more only if second_taken_ is at most 900.
    const bool fits = after <= even || (after <= level_ && second_taken_ + cost <= kRelayBytesPerSecond);
    if (!fits && !droppable) {
        // Waits in its link; counted as offered once, when it is taken.
        slot.offered = std::max<uint64_t>(slot.offered, 1);
        return Verdict::wait;
    }
    // Dropped records count as offered too, so the next second's level is worked out from what
    // senders tried to send, not from what got through.
    slot.offered += cost;
    pass_handled_ += cost;
    second_handled_ += cost;
    if (!fits) {
        return Verdict::drop;
    }
    slot.taken = after;
    second_taken_ += cost;
    return Verdict::take;
}

namespace {

// Pushing, popping and evicting must use this same charge, or a sender's total would not come back
// to zero and its entry would stay in inbox_senders.
uint64_t inbox_charge(uint64_t length) { return std::max<uint64_t>(length, kRelayRecordFloor); }

}  // namespace

void PdpEntry::push_datagram(Datagram datagram) {
    inbox_bytes += datagram.data.size();
    // Counted before the move, which may leave datagram's data empty.
    inbox_senders[datagram.mac] += inbox_charge(datagram.data.size());
    inbox.push_back(std::move(datagram));
}

std::optional<Datagram> PdpEntry::pop_datagram() {
    if (inbox.empty()) {
        return std::nullopt;
    }
    Datagram datagram = std::move(inbox.front());
    inbox.pop_front();
    inbox_bytes -= datagram.data.size();
    const auto it = inbox_senders.find(datagram.mac);
    if (it != inbox_senders.end() && (it->second -= inbox_charge(datagram.data.size())) == 0) {
        inbox_senders.erase(it);
    }
    return datagram;
}

// Returns true when a datagram of this length may be pushed. Room is made at the cost of whoever
// holds most of the inbox; each eviction is added to dropped, while a refusal is left for the
// caller to count.
bool PdpEntry::make_room(const Mac& sender, uint64_t length, uint64_t& dropped) {
    if (length > buffer_size) {
        return false;
    }
    while (inbox_bytes + length > buffer_size || inbox.size() >= kMaxInboxDatagrams) {
        auto heaviest = inbox_senders.end();
        for (auto it = inbox_senders.begin(); it != inbox_senders.end(); ++it) {
            if (heaviest == inbox_senders.end() || it->second > heaviest->second) {
                heaviest = it;
            }
        }
        const auto own = inbox_senders.find(sender);
        const uint64_t would_hold = (own == inbox_senders.end() ? 0 : own->second) + inbox_charge(length);
        // The newcomer must stay lighter than the heaviest sender is now. If the heaviest holds
        // 3000, a sender that would hold 1500 gets its room, while one that would hold 3500 is
        // refused, so two senders cannot keep pushing each other out.
        if (heaviest == inbox_senders.end() || heaviest->first == sender || heaviest->second <= would_hold) {
            return false;
        }
        // The heaviest sender's newest datagram: the one most likely to be
        // near the back, and the one its sender would have lost had the
        // inbox been shared from the start.
        auto victim = inbox.end();
        while (victim != inbox.begin()) {
            --victim;
            if (victim->mac == heaviest->first) {
                break;
            }
        }
        const uint64_t size = victim->data.size();
        inbox_bytes -= size;
        if ((heaviest->second -= inbox_charge(size)) == 0) {
            inbox_senders.erase(heaviest);
        }
        inbox.erase(victim);
        ++dropped;
    }
    return true;
}

// The relay is reached at the matchmaking server's address on relay_port. server_address must be
// set; the callers test it first.
void ClientState::open_relay_link(Link& link, const Bytes& init, const std::string& description, int64_t now) {
    net::Address address = *server_address;
    address.set_port(relay_port);
    if (!link.connect(address, now)) {
        return;
    }
    // Assigned, not appended: the init must be the first bytes on a new connection, with no output
    // left from an earlier one around it.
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
    // Without a socket the connect failed and no init was queued, so the segment list stays empty
    // to match.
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
            // Read without the share limits, as there is no later pass for this connection's
            // input. Its half-read header must then go too, or the next connection's first bytes
            // would be taken as payload.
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
        // The delay series starts over only after the link has lasted kPdpSettledNs, so a relay
        // that accepts and soon closes is met with growing waits.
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
            // A stream end the game closed still sends its whole blocks to a
            // partner that is there, those queued here and those the system
            // still holds; only its record goes now.
            if (entry.flush_on_close && entry.kind != PtpKind::Listen && entry.state == PtpState::Established &&
                entry.link.has_socket() && !entry.link.lost &&
                (entry.link.connected || !entry.link.output.empty())) {
                DrainingLink& kept = draining.emplace_back();
                kept.link = std::move(entry.link);
                kept.link.paused = false;
                kept.until = now + kCloseFlushNs;
                // The socket now belongs to the draining link; without this line the drop() below
                // could act on the same socket and cut the flush short.
                entry.link.socket = platform::net::kNoSocket;
            }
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
            // Requests are queued in order of arrival, so the front is the oldest and the loop can
            // stop at the first one young enough.
            while (!entry.requests.empty() && now - entry.requests.front().received_at > kRequestAgeNs) {
                entry.requests.pop_front();
            }
        } else if (entry.kind == PtpKind::Open && entry.state == PtpState::Connecting) {
            if (entry.link.lost) {
                entry.link.lost = false;
                // The notice that the stream is established may be among the last bytes, so they
                // are read first and the state is tested afterwards.
                read_relay_streams(*this, handle, entry, now, false);
                entry.link.drop();
                if (entry.state == PtpState::Connecting) {
                    if (entry.connect_retries > 0) {
                        --entry.connect_retries;
                        // Microseconds become nanoseconds, with at least 100 ms between tries: an
                        // interval of 20000 is raised to 100000 and gives 100000000 ns.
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
            // An accepted end gets one try: if there is no server address or the connect fails,
            // the stream is disconnected instead of being retried.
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
                // Whole blocks that arrived before the close are still appended to received, so
                // the end of the data is kept even though the state becomes Disconnected.
                read_relay_streams(*this, handle, entry, now, false);
                entry.link.drop();
                if (entry.state == PtpState::Established) {
                    peer_notice("stream to " + format_mac(entry.peer_mac) + " closed", now);
                    entry.state = PtpState::Disconnected;
                }
            }
        }
        if (entry.link.has_socket()) {
            // Set anew in each pass: a stream with buffer_size or more unread bytes is paused
            // until received has shrunk below that.
            entry.link.paused = entry.kind != PtpKind::Listen && entry.received.size() >= entry.buffer_size;
        }
        ++it;
    }
}

void ClientState::maintain_draining(int64_t now) {
    for (auto it = draining.begin(); it != draining.end();) {
        Link& link = it->link;
        // What the partner still sends has no reader left.
        link.input.clear();
        if (!link.has_socket() || link.lost || now > it->until) {
            link.drop();
            it = draining.erase(it);
            continue;
        }
        if (link.connected && link.output.empty() && !it->ended) {
            // Sent to the last block: the relay sees the end behind them, and
            // closing only once it closes too leaves nothing unread here that
            // could turn the close into a reset.
            platform::net::shutdown_sending(link.socket);
            it->ended = true;
        }
        ++it;
    }
}

void ClientState::drop_draining_links() {
    // Closed, not removed: this may run on a caller's thread while the
    // worker's poll set points at the links; the worker's next upkeep pass
    // removes them.
    for (DrainingLink& kept : draining) {
        kept.link.drop();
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
    drop_draining_links();
    for (auto& [handle, entry] : ptp) {
        // A listening socket keeps its state, so maintain_streams() opens a new link for it once a
        // group is confirmed. Its queued requests do not outlive the link.
        if (entry.kind == PtpKind::Listen) {
            entry.link.drop();
            entry.requests.clear();
            continue;
        }
        entry.link.drop();
        if (entry.state == PtpState::Connecting) {
            // maintain_streams() retries an Open stream only in the Connecting state, so this ends
            // its attempts.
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
    for (DrainingLink& kept : draining) {
        kept.link.drop();
    }
    draining.clear();
}

void ClientState::watch_links(PollSet& set, int64_t now) {
    ctl_budget.roll(now);
    watch_link(set, ctl, now, ctl_budget.second_left() && ctl.input.size() < kCtlInputBacklog);
    // A relay link is read while its backlog is small and the second's
    // handling is not spent, whatever any one sender costs: a flood is read
    // and dropped so that what others send behind it still arrives.
    const bool relay_room = relay_shares.reading_left();
    for (auto& [handle, entry] : pdp) {
        watch_link(set, entry.link, now, relay_room && entry.link.input.size() < kRelayInputBacklog);
    }
    for (auto& [handle, entry] : ptp) {
        watch_link(set, entry.link, now, relay_room && entry.link.input.size() < kRelayInputBacklog);
    }
    // Read only to see the relay's end.
    for (DrainingLink& kept : draining) {
        watch_link(set, kept.link, now);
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
    if (const uint64_t held = packet_traces.take_held(now)) {
        log_net(std::to_string(held) + " more relay packet traces in the last second");
    }
}

void ClientState::refresh_relay_order() {
    std::erase_if(relay_order, [this](const Mac& mac) { return !peers.contains(mac); });
    // All that is left in relay_order is also in peers, without repeats, so equal sizes mean
    // nobody is missing.
    if (relay_order.size() == peers.size()) {
        return;
    }
    std::vector<std::pair<uint32_t, Mac>> joined;
    for (const auto& [mac, entry] : peers) {
        if (std::find(relay_order.begin(), relay_order.end(), mac) == relay_order.end()) {
            joined.emplace_back(entry.id, mac);
        }
    }
    // Newcomers go to the back in order of id, and the peers already listed keep their order, so a
    // join does not take a share from anyone who has one.
    std::sort(joined.begin(), joined.end());
    for (const auto& [id, mac] : joined) {
        relay_order.push_back(mac);
    }
}

bool ClientState::has_relay_share(const Mac& mac) {
    if (relay_order.size() != peers.size()) {
        refresh_relay_order();
    }
    // Only the first kPeerSlots peers have a share of their own; the rest are judged as strangers.
    // The peers test is needed because a leave and a join together keep the sizes equal while
    // relay_order still names the one who left.
    const size_t holders = std::min(relay_order.size(), RelayShares::kPeerSlots);
    return std::find(relay_order.begin(), relay_order.begin() + static_cast<long>(holders), mac) !=
               relay_order.begin() + static_cast<long>(holders) &&
           peers.contains(mac);
}

void ClientState::read_relay_input(int64_t now) {
    flush_peer_notices(now);
    relay_shares.new_pass(now);
    ctl_budget.new_pass(now);
    // Matchmaking input goes first, so that peers announced in it are known before the relay's
    // records are judged.
    if (!ctl.input.empty()) {
        handle_ctl_input(now);
    }
    refresh_relay_order();
    relay_turns.clear();
    for (auto& [handle, entry] : pdp) {
        if (!entry.link.input.empty()) {
            relay_turns.push_back(RelayTurn{handle, &entry, nullptr});
        }
    }
    for (auto& [handle, entry] : ptp) {
        if (!entry.link.input.empty()) {
            relay_turns.push_back(RelayTurn{handle, nullptr, &entry});
        }
    }
    if (relay_turns.empty()) {
        return;
    }
    // Turns round the links, starting one further on each pass, until each
    // is drained or held or the pass's share is spent.
    const size_t count = relay_turns.size();
    // With three links the passes start at 0, 1, 2 and 0 again, so the same link does not get the
    // first claim on every pass.
    const size_t first = relay_first_turn++ % count;
    size_t open = count;
    while (open > 0 && relay_shares.pass_left()) {
        for (size_t i = 0; i < count; ++i) {
            RelayTurn& turn = relay_turns[(first + i) % count];
            if (turn.handle == 0) {
                continue;
            }
            const RelayRead read =
                turn.datagrams != nullptr
                    ? read_relay_datagrams(*this, turn.handle, *turn.datagrams, now, true, kRelayTurnBytes)
                    : read_relay_streams(*this, turn.handle, *turn.stream, now, true, kRelayTurnBytes);
            // Only turn means the link has more to give now; drained and held links are marked
            // with handle 0 and skipped in later rounds.
            if (read != RelayRead::turn) {
                turn.handle = 0;
                --open;
            }
        }
    }
}

void ClientState::heard_from(const Mac& mac, int64_t now) {
    if (!peers.contains(mac)) {
        return;
    }
    last_heard[mac] = now;
    // Clearing peers leaves their times here, so the map is trimmed once it outgrows kMaxPeers; as
    // peers is limited to that number, the trim brings it back within it.
    if (last_heard.size() > kMaxPeers) {
        std::erase_if(last_heard, [this](const auto& item) { return !peers.contains(item.first); });
    }
}

RelayRead read_relay_datagrams(ClientState& state, int handle, PdpEntry& entry, int64_t now, bool budgeted,
                               uint64_t turn) {
    Bytes& input = entry.link.input;
    size_t at = 0;
    RelayRead result = RelayRead::drained;
    for (;;) {
        // A header is taken off the input as soon as it is complete and is kept in the entry, so a
        // payload that arrives over several passes does not need it parsed again. Until that
        // payload is dealt with, the next input byte is its first.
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
                // Marked as lost so that maintain_datagrams() applies the usual delay before
                // connecting again.
                entry.link.lost = true;
                return RelayRead::drained;
            }
            entry.pending_header = header;
            at += relay::kPdpHeaderSize;
        }
        const PendingHeader header = *entry.pending_header;
        if (input.size() - at < header.length) {
            break;
        }
        // Tested between records, so a turn may run over its limit by part of one record but does
        // not stop inside a payload.
        if (budgeted && at >= turn) {
            result = RelayRead::turn;
            break;
        }
        if (budgeted) {
            const RelayShares::Verdict verdict = state.relay_shares.judge(
                header.mac, state.has_relay_share(header.mac), relay::kPdpHeaderSize + header.length, true);
            if (verdict == RelayShares::Verdict::wait) {
                result = RelayRead::held;  // the next pass goes on from here
                break;
            }
            if (verdict == RelayShares::Verdict::drop) {
                // Beyond the sender's share: dropped unseen, counted.
                entry.pending_header.reset();
                ++state.dropped;
                at += header.length;
                continue;
            }
        }
        entry.pending_header.reset();
        state.packet_trace(now, [&] {
            return "relay < pdp " + std::to_string(handle) + " from " + format_mac(header.mac) + " port " +
                   std::to_string(header.port) + " size " + std::to_string(header.length);
        });
        ++state.in_packets;
        state.in_bytes += header.length;
        state.heard_from(header.mac, now);
        // make_room() adds the datagrams it evicts to dropped itself; only the refused one is
        // counted here.
        if (!entry.make_room(header.mac, header.length, state.dropped)) {
            state.packet_trace(now, [&] { return "pdp " + std::to_string(handle) + " buffer full; datagram dropped"; });
            ++state.dropped;
        } else {
            entry.push_datagram(Datagram{header.mac, header.port, input.substr(at, header.length)});
        }
        at += header.length;
    }
    // Erased once for all the records read, as each erase at the front moves the whole rest of the
    // input.
    input.erase(0, at);
    return result;
}

RelayRead read_relay_streams(ClientState& state, int handle, PtpEntry& entry, int64_t now, bool budgeted,
                             uint64_t turn) {
    Bytes& input = entry.link.input;
    size_t at = 0;
    RelayRead result = RelayRead::drained;
    if (entry.kind == PtpKind::Listen) {
        while (input.size() - at >= relay::kNoticeSize) {
            if (budgeted && at >= turn) {
                result = RelayRead::turn;
                break;
            }
            const Mac mac = wire::get_mac(input, at);
            if (budgeted) {
                const RelayShares::Verdict verdict =
                    state.relay_shares.judge(mac, state.has_relay_share(mac), relay::kNoticeSize, true);
                if (verdict == RelayShares::Verdict::wait) {
                    result = RelayRead::held;
                    break;
                }
                if (verdict == RelayShares::Verdict::drop) {
                    ++state.dropped;
                    at += relay::kNoticeSize;
                    continue;
                }
            }
            const uint16_t port = wire::get16(input, at + 8);
            state.packet_trace(now, [&] {
                return "relay < ptp " + std::to_string(handle) + " connection request from " + format_mac(mac) +
                       " port " + std::to_string(port);
            });
            // A backlog of 0 still admits one request. Beyond the limit a request is read but not
            // queued.
            if (entry.requests.size() < std::max<uint64_t>(entry.backlog, 1)) {
                entry.requests.push_back(PtpRequest{mac, port, now});
            }
            at += relay::kNoticeSize;
        }
        input.erase(0, at);
        return result;
    }
    // The first record is the relay's notice, not a block, and nothing is read until it is whole.
    if (!entry.established) {
        if (input.size() < relay::kNoticeSize) {
            return RelayRead::drained;
        }
        entry.established = true;
        log_net("relay < ptp " + std::to_string(handle) + " established with " + format_mac(wire::get_mac(input, 0)) +
                " port " + std::to_string(wire::get16(input, 8)));
        if (entry.state == PtpState::Connecting) {
            entry.state = PtpState::Established;
            state.peer_notice("stream to " + format_mac(entry.peer_mac) + " established", now);
        }
        at = relay::kNoticeSize;
    }
    const bool peer = state.has_relay_share(entry.peer_mac);
    while (input.size() - at >= relay::kBlockHeaderSize) {
        const uint32_t length = wire::get32(input, at);
        if (length > relay::kMaxBlock) {
            log_notice("the relay sent an oversized stream block; closing the stream");
            entry.link.drop();
            entry.link.lost = true;
            return RelayRead::drained;
        }
        // The loop test guarantees a header's worth of bytes, so these unsigned subtractions
        // cannot wrap. A block is delivered only when whole.
        if (input.size() - at - relay::kBlockHeaderSize < length) {
            break;
        }
        if (budgeted && at >= turn) {
            result = RelayRead::turn;
            break;
        }
        // Blocks are never dropped: beyond the budget they wait, and the
        // link is not read once its backlog is large.
        if (budgeted && state.relay_shares.judge(entry.peer_mac, peer, relay::kBlockHeaderSize + length, false) !=
                            RelayShares::Verdict::take) {
            result = RelayRead::held;
            break;
        }
        entry.received.append(input, at + relay::kBlockHeaderSize, length);
        entry.bytes_received += length;
        ++state.in_packets;
        state.in_bytes += length;
        state.heard_from(entry.peer_mac, now);
        state.packet_trace(now, [&] { return "relay < ptp " + std::to_string(handle) + " data " + std::to_string(length); });
        at += relay::kBlockHeaderSize + length;
    }
    input.erase(0, at);
    return result;
}

}  // namespace kelvane::adhoc
