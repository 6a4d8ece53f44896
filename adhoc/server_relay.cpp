// The relay half of the server: relay links' init records, datagrams with
// their headers rewritten to name the sender, and stream pairing and pumping.
#include <algorithm>

#include "adhoc/server_core.h"

namespace kelvane::adhoc {

namespace {

std::string mac_port(const Mac& mac, uint16_t port) { return format_mac(mac) + " port " + std::to_string(port); }

// Both ends of a stream keep these states from their init onwards, matched or not. Whether the
// other end is there is told by partner, which is 0 while there is none.
bool paired_state(LinkState state) { return state == LinkState::connecting || state == LinkState::accepting; }

// Whether the input holds a whole block at its front, one the partner can
// still be given.
bool whole_block_waits(const RelayLink& link) {
    if (link.input.size() < relay::kBlockHeaderSize) {
        return false;
    }
    const uint32_t length = wire::get32(link.input, 0);
    // An oversized block is nothing to wait for, because pump_stream closes the link over it
    // instead of passing it on. The subtraction cannot wrap, since a full header is known to be
    // there by now.
    return length <= relay::kMaxBlock && link.input.size() - relay::kBlockHeaderSize >= length;
}

}  // namespace

// Back pressure for the relay: a link asks for more bytes only while they have somewhere to go.
// For a matched stream that depends on the partner's output as well as its own input, so a slow
// reader ends up slowing the sender rather than filling memory here.
bool ServerCore::link_wants_input(const RelayLink& link) const {
    if (link.peer_closed || !may_read_link(link)) {
        return false;
    }
    switch (link.state) {
    case LinkState::pending:
        // A complete init may have to wait for its player's login. Until then nothing past it is
        // asked for.
        return link.input.size() < relay::kInitSize;
    case LinkState::datagram:
    case LinkState::listening:
        return true;
    case LinkState::connecting:
    case LinkState::accepting:
        if (link.partner != 0) {
            const auto partner = links.find(link.partner);
            return partner != links.end() && partner->second.output.size() <= kOutputLimit &&
                   share_room(partner->second) > 0 && link.input.size() < kInputPollLimit;
        }
        // A stream end without a partner may send early. Its blocks are kept up to this limit and
        // go out once it is paired.
        return link.input.size() < kInputPollLimit;
    }
    return false;
}

void ServerCore::handle_link(uint32_t id, RelayLink& link, int64_t now) {
    if (link.state == LinkState::pending) {
        // The init stays in the input until it is accepted, so a link whose player has not logged
        // in yet runs through the same bytes again on the next call. Once it is accepted, control
        // goes on below and handles what came in behind the init in the same call.
        if (link.input.size() < relay::kInitSize || !act_on_init(id, link, now)) {
            return;
        }
    } else if (link.input.empty()) {
        return;
    }
    if (link.closing) {
        return;
    }
    if (paired_state(link.state)) {
        if (link.partner != 0) {
            pump_stream(link);
        }
    } else if (link.state == LinkState::listening) {
        consume_input(link, link.input.size());  // a listener carries nothing after its init
    } else if (link.state == LinkState::datagram) {
        handle_datagrams(id, link);
    }
}

// Returns true once the init has been consumed, which includes an accept that is then refused, so
// the caller has to look at closing as well. False means the link is still pending or has an
// unknown type.
bool ServerCore::act_on_init(uint32_t id, RelayLink& link, int64_t now) {
    const std::string_view record(link.input.data(), relay::kInitSize);
    const uint32_t type = wire::get32(record, 0);
    if (type > static_cast<uint32_t>(relay::InitType::PtpAccept)) {
        say_relay("closing a relay connection from " + link.host + ": unknown init type");
        link.closing = true;
        return false;
    }
    const Mac mac = wire::get_mac(record, 4);
    // A link speaks for the player that logged in with its MAC from its own
    // host; until that player's login has been read it waits (a client may
    // open links first), and the pending time-out ends it if none comes.
    const ClientConnection* owner = player_of(mac);
    if (owner == nullptr || owner->host != link.host) {
        return false;
    }
    link.owner = owner->id;
    link.mac = mac;
    // Each MAC sits in a slot of eight bytes: 4 + 8 puts the port at 12, 12 + 2 the peer MAC at
    // 14, and 14 + 8 the peer port at 22. The record is a view into the input, so all fields must
    // be read before consume_input.
    link.port = wire::get16(record, 12);
    link.peer_mac = wire::get_mac(record, 14);
    link.peer_port = wire::get16(record, 22);
    consume_input(link, relay::kInitSize);
    join_share(link);
    const uint64_t key = link_key(link.mac, link.port);
    switch (static_cast<relay::InitType>(type)) {
    case relay::InitType::Pdp:
    case relay::InitType::PtpListen: {
        const bool datagram = type == static_cast<uint32_t>(relay::InitType::Pdp);
        auto& index = datagram ? datagram_links : listening_links;
        const auto old = index.find(key);
        if (old != index.end()) {
            const auto replaced = links.find(old->second);
            if (replaced != links.end()) {
                replaced->second.closing = true;  // the newer link takes its place
            }
        }
        // The index names the newer link at once, while the replaced one is still in links. When
        // that one is unindexed later, the id comparison in unindex_link keeps this entry in
        // place.
        index[key] = id;
        link.state = datagram ? LinkState::datagram : LinkState::listening;
        say_relay((datagram ? "datagram socket " : "listening socket ") + mac_port(link.mac, link.port));
        break;
    }
    case relay::InitType::PtpConnect:
        link.state = LinkState::connecting;
        // If nobody listens yet this does nothing, and expire_links tries again until the
        // time-out.
        forward_stream_request(link, now);
        break;
    case relay::InitType::PtpAccept: {
        link.state = LinkState::accepting;
        RelayLink* connector = nullptr;
        for (auto& [other_id, other] : links) {
            // A connector that lost its partner and only flushes is no
            // candidate: its client has no stream left to pair.
            if (other_id != id && !other.closing && !other.close_after_flush &&
                other.state == LinkState::connecting && other.partner == 0 && other.mac == link.peer_mac &&
                other.port == link.peer_port && other.peer_mac == link.mac && other.peer_port == link.port) {
                connector = &other;
                break;
            }
        }
        if (connector == nullptr) {
            say_relay("refusing an accept from " + mac_port(link.mac, link.port) + ": no such connection is waiting");
            link.closing = true;
            return true;
        }
        connector->partner = id;
        link.partner = connector->id;
        // Both notices are queued before any block is pumped, so each client learns of its peer
        // ahead of the stream's bytes.
        queue_output(*connector, relay::ptp_notice(link.mac, link.port));
        queue_output(link, relay::ptp_notice(connector->mac, connector->port));
        say_relay("stream " + mac_port(connector->mac, connector->port) + " <-> " + mac_port(link.mac, link.port) +
                  " established");
        // Sends what the connector wrote while it waited. The accepting side's own early bytes are
        // pumped by handle_link after this returns.
        pump_stream(*connector);
        break;
    }
    }
    return true;
}

// Works through the whole datagrams at the front of the input and leaves a partial one for the
// next call. The input is consumed once at the end, because the view and the payloads cut from it
// point into that buffer.
void ServerCore::handle_datagrams(uint32_t id, RelayLink& link) {
    // The sender is weighed as a player, over every link it owns.
    const auto owner = clients.find(link.owner);
    SendRate& rate = owner != clients.end() && !owner->second.closing ? owner->second.sent : link.sent;
    const std::string_view input(link.input);
    size_t offset = 0;
    while (input.size() - offset >= relay::kPdpHeaderSize) {
        const Mac destination = wire::get_mac(input, offset);
        const uint16_t port = wire::get16(input, offset + 8);
        const uint32_t length = wire::get32(input, offset + 10);
        if (length > relay::kMaxDatagram) {
            say_relay("closing datagram socket " + mac_port(link.mac, link.port) + ": oversized datagram");
            link.closing = true;
            break;
        }
        if (input.size() - offset - relay::kPdpHeaderSize < length) {
            break;
        }
        const std::string_view payload = input.substr(offset + relay::kPdpHeaderSize, length);
        // Weighed once per datagram, header included, before its destination is looked at: a
        // broadcast to five members counts the same as one to a single player, and a dropped one
        // counts too.
        rate.add(relay::kPdpHeaderSize + length, pass_now);
        const bool heavy = rate.recent() > kHeavySenderBytesPerSecond;
        if (destination == kBroadcastMac) {
            const ClientConnection* sender = player_of(link.mac);
            if (sender != nullptr && sender->group) {
                receivers.clear();
                for (const ClientConnection* member : group_members(sender->product_code, *sender->group, sender)) {
                    if (member->mac == link.mac) {
                        continue;
                    }
                    // A broadcast reaches the group members that have a datagram socket on the
                    // destination port; the others are passed over without counting as drops.
                    const auto found = datagram_links.find(link_key(member->mac, port));
                    if (found != datagram_links.end() && found->second != id) {
                        receivers.push_back(found->second);
                    }
                }
                std::sort(receivers.begin(), receivers.end());
                for (const uint32_t receiver : receivers) {
                    RelayLink& to = links.at(receiver);
                    if (!to.closing && to.state == LinkState::datagram) {
                        forward_datagram(link, heavy, to, payload);
                    }
                }
            }
        } else {
            const auto found = datagram_links.find(link_key(destination, port));
            RelayLink* to = nullptr;
            if (found != datagram_links.end() && found->second != id) {
                // The lookup throws if the id is gone, so an index entry must never outlive its
                // link. Whoever erases a link has to call unindex_link first.
                RelayLink& candidate = links.at(found->second);
                if (!candidate.closing && candidate.state == LinkState::datagram) {
                    to = &candidate;
                }
            }
            if (to != nullptr) {
                forward_datagram(link, heavy, *to, payload);
            } else {
                ++dropped;
            }
        }
        offset += relay::kPdpHeaderSize + length;
    }
    consume_input(link, offset);
}

// Queues the datagram whole or drops it whole. The limits look at what already waits: if the limit
// were 100 bytes, a heavy sender would be refused once more than 50 wait, any other once more than
// 100, and both when fits finds no room. A broadcast is counted once for each receiver.
void ServerCore::forward_datagram(const RelayLink& from, bool heavy, RelayLink& to, std::string_view payload) {
    const size_t size = relay::kPdpHeaderSize + payload.size();
    // Half of a receiver's room is kept for the senders that are not
    // flooding it, so their datagrams still get through beside a flood.
    if (to.output.size() > kOutputLimit || (heavy && to.output.size() > kOutputLimit / 2) ||
        !fits(to, to.output, size)) {
        ++dropped;
        return;
    }
    queue_output(to, relay::pdp_header(from.mac, from.port, static_cast<uint32_t>(payload.size())), payload);
    ++relayed;
    relayed_bytes += payload.size();
}

// Moves whole blocks one way, from this link's input to its partner's output, with their headers
// unchanged. If a block of 10 bytes is complete and the next has 15 of its 20, the first goes out
// and the second stays in the input until the rest arrives.
void ServerCore::pump_stream(RelayLink& link) {
    const auto found = links.find(link.partner);
    if (found == links.end() || found->second.closing) {
        return;
    }
    RelayLink& partner = found->second;
    const std::string_view input(link.input);
    size_t offset = 0;
    // A block waits while it does not fit in the partner's share: a reader
    // that takes nothing slows only the streams that lead to it.
    while (input.size() - offset >= relay::kBlockHeaderSize && partner.output.size() <= kOutputLimit) {
        const uint32_t length = wire::get32(input, offset);
        if (length > relay::kMaxBlock) {
            say_relay("closing a stream of " + format_mac(link.mac) + ": oversized block");
            // Blocks queued earlier in this loop are still in the input here; the closing flag
            // keeps handle_link from pumping them a second time.
            link.closing = true;
            return;
        }
        if (input.size() - offset - relay::kBlockHeaderSize < length ||
            !fits(partner, partner.output, relay::kBlockHeaderSize + length)) {
            break;
        }
        queue_output(partner, input.substr(offset, relay::kBlockHeaderSize + length));
        ++relayed;
        relayed_bytes += length;
        offset += relay::kBlockHeaderSize + length;
    }
    consume_input(link, offset);
}

// Tells the listening socket who wants to connect, at most once per connector. Each early return
// leaves request_sent unset, so a later call can still succeed. The listener's client answers by
// opening a separate link with an accept init.
void ServerCore::forward_stream_request(RelayLink& link, int64_t now) {
    if (link.request_sent || link.close_after_flush) {
        return;
    }
    const auto found = listening_links.find(link_key(link.peer_mac, link.peer_port));
    if (found == listening_links.end()) {
        return;
    }
    RelayLink& listener = links.at(found->second);
    if (listener.closing || listener.state != LinkState::listening) {
        return;
    }
    queue_output(listener, relay::ptp_notice(link.mac, link.port));
    link.request_sent = true;
    // The wait for an accept is timed from here, not from when the link was accepted, so a
    // listener that turns up late still has the full time to answer.
    link.request_sent_at = now;
    say_relay("stream request " + mac_port(link.mac, link.port) + " -> " + mac_port(link.peer_mac, link.peer_port));
}

// Only sets flags, so the map is not changed while it is walked, and partners are dealt with in
// unpair_closed_links. The flushing case must come before the connecting one: a connector that
// lost its partner also has partner 0 and would look like one still waiting. Listening sockets
// have no time-out here.
void ServerCore::expire_links(int64_t now) {
    for (auto& [id, link] : links) {
        if (link.closing) {
            continue;
        }
        if (link.close_after_flush) {
            // Its partner is gone; it only sends what is left, and quietly
            // gives up on a client that does not take it.
            if (now - link.close_after_flush_at > kFlushTimeoutNs) {
                link.closing = true;
            }
            continue;
        }
        if (link.state == LinkState::pending) {
            if (now - link.accepted_at > kLinkTimeoutNs) {
                // Covers both a client that never completes its init and one whose player does not
                // log in.
                link.closing = true;
            }
        } else if ((paired_state(link.state) || link.state == LinkState::datagram) && !link.output.empty() &&
                   now - link.output_waiting_since > kStalledStreamTimeoutNs && memory_wanted(link)) {
            // What a reader that takes nothing holds past a share that has
            // since shrunk (more sources came) would otherwise stay.
            say_relay(link.state == LinkState::datagram
                          ? "closing datagram socket " + mac_port(link.mac, link.port) + ": its reader takes nothing"
                          : "closing a stream of " + format_mac(link.mac) + ": its reader takes nothing");
            link.closing = true;
        } else if (link.state == LinkState::connecting && link.partner == 0) {
            // Tried before the time-outs are checked: a request sent just now has waited for zero
            // time, so neither of them ends the link in this pass.
            forward_stream_request(link, now);
            if (link.request_sent && now - link.request_sent_at > kLinkTimeoutNs) {
                say_relay("stream request " + mac_port(link.mac, link.port) + " was not accepted");
                link.closing = true;
            } else if (!link.request_sent && now - link.accepted_at > kLinkTimeoutNs) {
                say_relay("stream request " + mac_port(link.mac, link.port) + " found no listening socket");
                link.closing = true;
            }
        }
    }
}

// Ends links whose client has closed or that were marked closing, and cuts them off from their
// partners. The partner is not closed at once: it may first send what it has queued, and
// expire_links bounds that time.
void ServerCore::unpair_closed_links(int64_t now) {
    for (auto& [id, link] : links) {
        if (!link.peer_closed && !link.closing) {
            continue;
        }
        if (!link.closing && link.partner != 0) {
            // Whole blocks its client sent before closing still reach a live
            // partner, as far as the flush time allows.
            const auto partner = links.find(link.partner);
            if (partner != links.end() && !partner->second.closing && !partner->second.peer_closed &&
                whole_block_waits(link)) {
                if (!link.draining) {
                    // The start is set once, so the flush time covers the whole drain and does not
                    // begin again with each block. The pair stays linked meanwhile, which
                    // pump_stream needs to find the partner.
                    link.draining = true;
                    link.draining_since = now;
                }
                if (now - link.draining_since <= kFlushTimeoutNs) {
                    continue;
                }
            }
        }
        link.closing = true;
        if (link.partner != 0) {
            const auto partner = links.find(link.partner);
            if (partner != links.end()) {
                // Cleared on both sides, so neither link keeps the id of one that is going away.
                partner->second.partner = 0;
                if (!partner->second.close_after_flush) {
                    partner->second.close_after_flush = true;
                    partner->second.close_after_flush_at = now;
                }
            }
            link.partner = 0;
        }
    }
}

// Both indexes are tried without looking at the link's state. The id must match as well as the
// key, because a newer link with the same MAC and port may already hold the entry.
void ServerCore::unindex_link(uint32_t id, const RelayLink& link) {
    const uint64_t key = link_key(link.mac, link.port);
    for (auto* index : {&datagram_links, &listening_links}) {
        const auto found = index->find(key);
        if (found != index->end() && found->second == id) {
            index->erase(found);
        }
    }
}

}  // namespace kelvane::adhoc
