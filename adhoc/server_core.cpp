#include "adhoc/server_core.h"

#include <algorithm>

#include "adhoc/client.h"

namespace kelvane::adhoc {

void server_log(const std::string& text, bool echo) { Client::log("[adhoc-server] " + text, echo); }

void relay_log(const std::string& text) { Client::log("[adhoc-server] " + text, false); }

uint64_t link_key(const Mac& mac, uint16_t port) {
    uint64_t key = 0;
    for (const uint8_t byte : mac) {
        key = (key << 8) | byte;
    }
    return (key << 16) | port;
}

ServerCaps caps_for_file_limit(uint64_t files) {
    ServerCaps caps;
    if (files >= kWantedFiles) {
        return caps;
    }
    // Small limits keep a quarter aside rather than the whole spare.
    const uint64_t spare = std::min<uint64_t>(kSpareFiles, files / 4);
    const uint64_t usable = files > spare ? files - spare : 0;
    // Players and links in the proportion of the named caps, at least one
    // player's place whatever the links take.
    caps.clients = std::max<uint64_t>(1, std::min<uint64_t>(kMaxServerClients, usable * kMaxServerClients /
                                                                                  (kMaxServerClients + kMaxRelayLinks)));
    caps.links = usable > caps.clients ? std::min<uint64_t>(kMaxRelayLinks, usable - caps.clients) : 0;
    return caps;
}

bool RateBucket::has(double cost, double burst, double per_second, int64_t now) {
    if (tokens < 0 && last == 0) {
        tokens = burst;
    } else if (now > last) {
        tokens = std::min(burst, tokens + per_second * static_cast<double>(now - last) / 1e9);
    }
    last = std::max(last, now);
    return tokens >= cost;
}

bool RateBucket::take(double cost, double burst, double per_second, int64_t now) {
    if (!has(cost, burst, per_second, now)) {
        return false;
    }
    tokens -= cost;
    return true;
}

void ServerCore::say(const std::string& text) {
    say_held(pass_now);
    if (lines.admit(pass_now)) {
        server_log(text, echo());
    }
}

void ServerCore::say_relay(const std::string& text) {
    say_held(pass_now);
    if (lines.admit(pass_now)) {
        relay_log(text);
    }
}

void ServerCore::say_held(int64_t now) {
    if (const uint64_t held = lines.take_held(now)) {
        server_log(std::to_string(held) + " more lines about players and links in the last second", echo());
    }
}

namespace {

// Heap memory of a buffer; the bytes inside the string itself are the
// connection's own.
uint64_t heap_of(const Bytes& buffer) {
    static const size_t inline_capacity = Bytes().capacity();
    return buffer.capacity() > inline_capacity ? buffer.capacity() : 0;
}

// A buffer that held a burst keeps its capacity only up to a bound, so an
// idle connection costs little however busy it once was, and one that holds
// a little of a large allocation gives the rest back.
void give_back_if_drained(Bytes& buffer) {
    if (buffer.capacity() <= kKeptBufferCapacity) {
        return;
    }
    if (buffer.empty()) {
        Bytes().swap(buffer);
    } else if (buffer.size() < buffer.capacity() / 4) {
        Bytes(buffer).swap(buffer);
    }
}

}  // namespace

void ServerCore::recount(Connection& c) {
    const uint64_t held = heap_of(c.input) + heap_of(c.output);
    if (held >= c.held) {
        add_queued(c, held - c.held);
    } else {
        remove_queued(c, c.held - held);
    }
    c.held = held;
}

uint32_t ServerCore::admit(bool relay, platform::net::Socket socket, const net::Address& address, int64_t now,
                           std::string* refusal) {
    pass_now = now;
    const auto refuse_connection = [&](const std::string& reason) {
        if (!relay) {
            say("refused a connection from " + address.host() + ": " + reason);
            if (refusal != nullptr) {
                *refusal = reason;
            }
        }
        return 0u;
    };
    if ((relay ? links.size() >= caps.links : clients.size() >= caps.clients)) {
        return refuse_connection("the server is full");
    }
    std::string source = address.source();
    SourceUse& use = per_source[source];
    // Logged-in players are counted at their login, where a reconnect is
    // told from a newcomer; here only the connections still to log in are.
    if (relay ? use.links >= kRelayLinksPerPlayer * config.players_per_source
              : use.clients - use.players >= kMaxLoginsWaitingPerSource) {
        if (use.clients == 0 && use.links == 0) {
            per_source.erase(source);
        }
        return refuse_connection(relay ? "too many relay links from your address"
                                       : "too many connections from your address wait to log in");
    }
    const uint32_t id = next_connection_id++;
    Connection* c;
    if (relay) {
        ++use.links;
        c = &links[id];
    } else {
        ++use.clients;
        c = &clients[id];
    }
    c->id = id;
    c->socket = socket;
    c->address = address;
    c->host = address.host();
    c->source = std::move(source);
    c->use = &use;  // map nodes stay put until the source's last connection goes
    c->accepted_at = now;
    c->last_received = now;
    return id;
}

void ServerCore::forget(const Connection& c, bool relay) {
    queued_bytes -= c.held;
    const auto it = per_source.find(c.source);
    if (it != per_source.end()) {
        if (c.shared) {
            it->second.queued -= c.held;
            if (--it->second.shared_links == 0) {
                --sharing;
            }
        }
        (relay ? it->second.links : it->second.clients) -= 1;
        if (it->second.clients == 0 && it->second.links == 0) {
            per_source.erase(it);
        }
    }
}

void ServerCore::clear() {
    clients.clear();
    links.clear();
    groups.clear();
    per_source.clear();
    players_by_mac.clear();
    datagram_links.clear();
    listening_links.clear();
    pending_receivers.clear();
    queued_bytes = 0;
    sharing = 0;
}

uint64_t ServerCore::source_share() const {
    // Equal parts that add up to the budget at most, however many sources
    // there are: a floor would let enough sources hold all of it.
    return kQueuedBytesBudget / std::max<uint64_t>(sharing, 1);
}

uint64_t ServerCore::share_room(const Connection& c) const {
    if (!c.shared || c.use == nullptr) {
        return UINT64_MAX;
    }
    const uint64_t share = source_share();
    return c.use->queued < share ? share - c.use->queued : 0;
}

bool ServerCore::memory_wanted(const Connection& c) const {
    // Reached: no room left for one more whole block.
    return c.shared && share_room(c) < relay::kBlockHeaderSize + relay::kMaxBlock;
}

namespace {

// The least heap allocation a string makes.
uint64_t least_heap() {
    static const uint64_t least = 2 * Bytes().capacity();
    return least;
}

// The heap memory `more` bytes appended to `buffer` add when the buffer
// grows by just enough.
uint64_t least_growth(const Bytes& buffer, uint64_t more) {
    const uint64_t size = buffer.size() + more;
    return size <= buffer.capacity() ? 0 : std::max(size, least_heap()) - heap_of(buffer);
}

}  // namespace

bool ServerCore::fits(const Connection& c, const Bytes& buffer, uint64_t more) const {
    return least_growth(buffer, more) <= share_room(c);
}

void ServerCore::reserve_for(const Connection& c, Bytes& buffer, size_t more) {
    const size_t size = buffer.size() + more;
    if (size <= buffer.capacity()) {
        return;
    }
    // Doubling keeps appends cheap; where the share has no room for it the
    // buffer takes only what it needs, which the checks counted.
    size_t capacity = std::max(size, 2 * buffer.capacity());
    if (capacity - heap_of(buffer) > share_room(c)) {
        capacity = size;
    }
    // A fresh string: growing one in place may round the capacity up.
    Bytes grown;
    grown.reserve(capacity);
    grown.append(buffer);
    buffer.swap(grown);
}

bool ServerCore::may_read_link(const Connection& c) const { return read_allowance(c, true) > 0; }

size_t ServerCore::read_allowance(const Connection& c, bool relay) const {
    if (relay && static_cast<const RelayLink&>(c).state == LinkState::pending) {
        return c.input.size() < relay::kInitSize ? relay::kInitSize - c.input.size() : 0;
    }
    if (!relay || !c.shared) {
        return kReadChunk;
    }
    // A read takes what the input's capacity has spare and what the share
    // lets it grow by, so the source never ends past its share.
    const uint64_t room = share_room(c);
    if (room == 0) {
        return 0;
    }
    const uint64_t spare = heap_of(c.input) > 0 ? c.input.capacity() - c.input.size() : 0;
    // Grown by just enough, the input's heap becomes its size plus the read.
    const uint64_t most = room + heap_of(c.input);
    const uint64_t fresh = most > c.input.size() && most >= least_heap() ? most - c.input.size() : 0;
    return static_cast<size_t>(std::min<uint64_t>(kReadChunk, std::max(spare, fresh)));
}

void ServerCore::join_share(RelayLink& link) {
    if (link.shared || link.use == nullptr) {
        return;
    }
    link.shared = true;
    if (link.use->shared_links++ == 0) {
        ++sharing;
    }
    link.use->queued += link.held;
}

void ServerCore::add_queued(Connection& c, uint64_t size) {
    queued_bytes += size;
    if (c.shared && c.use != nullptr) {
        c.use->queued += size;
    }
}

void ServerCore::remove_queued(Connection& c, uint64_t size) {
    queued_bytes -= size;
    if (c.shared && c.use != nullptr) {
        c.use->queued -= size;
    }
}

void ServerCore::take_input(Connection& c, const char* data, size_t size, int64_t now) {
    reserve_for(c, c.input, size);
    c.input.append(data, size);
    recount(c);
    c.last_received = now;
}

void ServerCore::consume_input(Connection& c, size_t size) {
    c.input.erase(0, size);
    give_back_if_drained(c.input);
    recount(c);
}

void ServerCore::queue_output(Connection& c, std::string_view a, std::string_view b) {
    if (c.output.empty()) {
        c.output_waiting_since = pass_now;
    }
    reserve_for(c, c.output, a.size() + b.size());
    c.output.append(a).append(b);
    recount(c);
}

void ServerCore::sent_output(Connection& c, size_t size) {
    c.output.erase(0, size);
    c.output_waiting_since = pass_now;
    give_back_if_drained(c.output);
    recount(c);
}

void ServerCore::handle_input(int64_t now) {
    pass_now = now;
    for (auto& [id, client] : clients) {
        if (!client.input.empty() && !client.closing && !client.close_after_flush) {
            handle_client_packets(client, now);
        }
    }
    for (auto& [id, link] : links) {
        if (!link.closing) {
            handle_link(id, link, now);
        }
    }
    deliver_pending(now);
}

void ServerCore::expire(int64_t now) {
    pass_now = now;
    for (auto& [id, client] : clients) {
        if (client.closing) {
            continue;
        }
        if (client.logged_in && now - client.last_received > kPlayerTimeoutNs) {
            say(printable(client.name) + " timed out");
            close_client(client);
        } else if (!client.logged_in && now - client.accepted_at > kLoginTimeoutNs) {
            client.closing = true;
        }
    }
    expire_links(now);
    // Room comes back with time: what waited for it goes now.
    deliver_pending(now);
    say_held(now);
}

void ServerCore::remove_closed(int64_t now) {
    pass_now = now;
    // Every way a connection ends meets here: whatever marked it, it leaves
    // its group (telling the others) and gives up its MAC and its links
    // before it goes. close_client is idempotent.
    for (auto& [id, client] : clients) {
        if (client.peer_closed && !client.closing) {
            if (client.logged_in) {
                say(printable(client.name) + " disconnected");
            }
            close_client(client);
        } else if (client.closing) {
            close_client(client);
        }
    }
    deliver_pending(now);
    unpair_closed_links(now);
    for (auto it = clients.begin(); it != clients.end();) {
        if (it->second.closing) {
            platform::net::close_socket(it->second.socket);
            forget(it->second, false);
            it = clients.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = links.begin(); it != links.end();) {
        if (it->second.closing) {
            platform::net::close_socket(it->second.socket);
            unindex_link(it->first, it->second);
            forget(it->second, true);
            it = links.erase(it);
        } else {
            ++it;
        }
    }
}

void ServerCore::finish_pass(int64_t now) {
    for (auto& [id, client] : clients) {
        flushed(client);
    }
    for (auto& [id, link] : links) {
        flushed(link);
    }
    remove_closed(now);
}

ServerStatus ServerCore::publish(int64_t now, int64_t started_at) const {
    ServerStatus status;
    status.running = true;
    status.port = config.port;
    status.relay_port = relay_port_for(config.port);
    status.uptime_ms = (now - started_at) / 1'000'000;
    status.connections = clients.size();
    status.groups = groups.size();
    status.relay_links = links.size();
    for (const auto& [id, link] : links) {
        if (link.state == LinkState::connecting && link.partner != 0) {
            ++status.streams;
        }
    }
    status.relayed = relayed;
    status.relayed_bytes = relayed_bytes;
    status.dropped = dropped;
    for (const auto& [id, client] : clients) {
        if (!client.logged_in || client.closing) {
            continue;
        }
        ServerPlayer player;
        player.name = client.name;
        player.mac = client.mac;
        player.address = client.host;
        player.product_code = client.product_code;
        player.group = client.group;
        player.online_ms = (now - client.logged_in_at) / 1'000'000;
        status.players.push_back(std::move(player));
    }
    return status;
}

}  // namespace kelvane::adhoc
