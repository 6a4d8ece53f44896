#include "adhoc/server_core.h"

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

namespace {

// A buffer that held a burst keeps its capacity only up to a bound, so an
// idle connection costs little however busy it once was.
void give_back_if_drained(Bytes& buffer) {
    if (buffer.empty() && buffer.capacity() > kKeptBufferCapacity) {
        Bytes().swap(buffer);
    }
}

}  // namespace

uint32_t ServerCore::admit(bool relay, platform::net::Socket socket, const net::Address& address, int64_t now) {
    if ((relay ? links.size() >= kMaxRelayLinks : clients.size() >= kMaxServerClients)) {
        return 0;
    }
    std::string host = address.host();
    HostCount& count = per_host[host];
    if (relay ? count.links >= kMaxLinksPerHost : count.clients >= kMaxClientsPerHost) {
        if (count.clients == 0 && count.links == 0) {
            per_host.erase(host);
        }
        return 0;
    }
    const uint32_t id = next_connection_id++;
    Connection* c;
    if (relay) {
        ++count.links;
        c = &links[id];
    } else {
        ++count.clients;
        c = &clients[id];
    }
    c->id = id;
    c->socket = socket;
    c->address = address;
    c->host = std::move(host);
    c->accepted_at = now;
    c->last_received = now;
    return id;
}

void ServerCore::forget(const Connection& c, bool relay) {
    queued_bytes -= c.input.size() + c.output.size();
    const auto it = per_host.find(c.host);
    if (it != per_host.end()) {
        (relay ? it->second.links : it->second.clients) -= 1;
        if (it->second.clients == 0 && it->second.links == 0) {
            per_host.erase(it);
        }
    }
}

void ServerCore::clear() {
    clients.clear();
    links.clear();
    groups.clear();
    per_host.clear();
    players_by_mac.clear();
    datagram_links.clear();
    listening_links.clear();
    queued_bytes = 0;
}

void ServerCore::take_input(Connection& c, const char* data, size_t size, int64_t now) {
    c.input.append(data, size);
    queued_bytes += size;
    c.last_received = now;
}

void ServerCore::consume_input(Connection& c, size_t size) {
    c.input.erase(0, size);
    queued_bytes -= size;
    give_back_if_drained(c.input);
}

void ServerCore::queue_output(Connection& c, std::string_view a, std::string_view b) {
    c.output.append(a).append(b);
    queued_bytes += a.size() + b.size();
}

void ServerCore::sent_output(Connection& c, size_t size) {
    c.output.erase(0, size);
    queued_bytes -= size;
    give_back_if_drained(c.output);
}

void ServerCore::handle_input(int64_t now) {
    for (auto& [id, client] : clients) {
        if (!client.input.empty() && !client.closing) {
            handle_client_packets(client, now);
        }
    }
    for (auto& [id, link] : links) {
        if (!link.closing) {
            handle_link(id, link, now);
        }
    }
}

void ServerCore::expire(int64_t now) {
    for (auto& [id, client] : clients) {
        if (client.closing) {
            continue;
        }
        if (client.logged_in && now - client.last_received > kPlayerTimeoutNs) {
            server_log(printable(client.name) + " timed out", echo());
            close_client(client);
        } else if (!client.logged_in && now - client.accepted_at > kLoginTimeoutNs) {
            client.closing = true;
        }
    }
    expire_links(now);
}

void ServerCore::remove_closed(int64_t now) {
    for (auto& [id, client] : clients) {
        if (client.peer_closed && !client.closing) {
            if (client.logged_in) {
                server_log(printable(client.name) + " disconnected", echo());
            }
            close_client(client);
        }
    }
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
