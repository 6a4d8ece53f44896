// The matchmaking half of the server: logins, groups, scans and chat on the
// players' matchmaking connections.
#include <algorithm>

#include "adhoc/server_core.h"

namespace kelvane::adhoc {

namespace {

std::string group_key(const std::string& product, const std::string& group) { return product + "\n" + group; }

bool valid_product_code(const std::string& code) {
    return code.size() == ctl::kProductWidth && std::all_of(code.begin(), code.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

uint64_t mac_key(const Mac& mac) { return link_key(mac, 0); }

Bytes connect_peer(const ClientConnection& peer) {
    Bytes out(1, static_cast<char>(ctl::kConnectPeer));
    wire::put_text(out, std::string_view(peer.name).substr(0, ctl::kNicknameMax), ctl::kNicknameWidth);
    wire::put_mac(out, peer.mac);
    wire::put32(out, peer.player_id);
    return out;
}

Bytes disconnect_peer(uint32_t player_id) {
    Bytes out(1, static_cast<char>(ctl::kDisconnectPeer));
    wire::put32(out, player_id);
    return out;
}

}  // namespace

ClientConnection* ServerCore::player_of(const Mac& mac) {
    const auto it = players_by_mac.find(mac_key(mac));
    if (it == players_by_mac.end()) {
        return nullptr;
    }
    const auto found = clients.find(it->second);
    return found != clients.end() ? &found->second : nullptr;
}

void ServerCore::close_client(ClientConnection& client) {
    client.closing = true;
    leave_group(client);
    if (client.counted) {
        client.counted = false;
        if (client.use != nullptr) {
            --client.use->players;
        }
    }
    if (client.logged_in) {
        const auto it = players_by_mac.find(mac_key(client.mac));
        if (it != players_by_mac.end() && it->second == client.id) {
            players_by_mac.erase(it);
            release_links(client, nullptr);
        }
    }
}

void ServerCore::release_links(const ClientConnection& client, const ClientConnection* successor) {
    size_t closed = 0;
    for (auto& [id, link] : links) {
        if (link.owner != client.id || link.state == LinkState::pending) {
            continue;
        }
        if (successor != nullptr) {
            link.owner = successor->id;
        } else if (!link.closing) {
            link.closing = true;
            ++closed;
        }
    }
    if (closed > 0) {
        say_relay("closing " + std::to_string(closed) + " relay connection(s) of " + printable(client.name) +
                  ": its login ended");
    }
}

void ServerCore::handle_client_packets(ClientConnection& client, int64_t now) {
    size_t offset = 0;
    while (offset < client.input.size() && !client.closing && !client.close_after_flush) {
        const auto opcode = static_cast<uint8_t>(client.input[offset]);
        const size_t size = ctl::client_message_size(opcode);
        const bool before_login = !client.logged_in && opcode != ctl::kPing && opcode != ctl::kLogin;
        if (size == 0 || before_login) {
            say("closing a connection from " + client.host + ": unexpected opcode " + std::to_string(opcode));
            close_client(client);
            break;
        }
        if (client.input.size() - offset < size) {
            break;
        }
        const bool group_change = opcode == ctl::kConnect || opcode == ctl::kDisconnect;
        if (group_change && !client.group_changes.take(1, kGroupChangeBurst, kGroupChangesPerSecond, now)) {
            // It waits for the rate, and everything after it waits behind
            // it, so that the client's calls are still done in order.
            if (client.input.size() - offset > kHeldInputLimit) {
                say(printable(client.name) + " changes groups far faster than any game; disconnecting");
                close_client(client);
            }
            break;
        }
        const std::string_view record = std::string_view(client.input).substr(offset, size);
        offset += size;
        switch (opcode) {
        case ctl::kLogin:
            login(client, record, now);
            break;
        case ctl::kConnect:
            connect_group(client, wire::get_text(record, 1, ctl::kGroupWidth));
            break;
        case ctl::kDisconnect:
            leave_group(client);
            break;
        case ctl::kScan:
            scan(client);
            break;
        case ctl::kChat:
            chat(client, wire::get_text(record, 1, ctl::kChatWidth));
            break;
        default:  // a ping: its arrival already counts
            break;
        }
    }
    consume_input(client, offset);
}

void ServerCore::login(ClientConnection& client, std::string_view record, int64_t now) {
    if (client.logged_in) {
        return;
    }
    const Mac mac = wire::get_mac(record, 1);
    const std::string nickname = wire::get_text(record, 7, ctl::kNicknameWidth);
    const std::string product = wire::get_text(record, 135, ctl::kProductWidth);
    // A group MAC (bit 0 of the first byte) as a player's own would let it
    // send as the broadcast address.
    const bool mac_set = std::any_of(mac.begin() + 1, mac.end(), [](uint8_t b) { return b != 0; });
    const bool unicast = (mac[0] & 0x01) == 0;
    if (!mac_set || !unicast || !valid_product_code(product)) {
        refuse(client, "bad address or product code");
        return;
    }
    if (ClientConnection* holder = player_of(mac)) {
        // A MAC is not proof of anything; only its own host may take it over.
        if (holder->host != client.host) {
            refuse(client, format_mac(mac) + " is logged in from another address");
            return;
        }
        say(printable(holder->name) + " logged in again; closing the older connection");
        // The same player from the same host: its links go on under the new
        // login.
        release_links(*holder, &client);
        close_client(*holder);
    } else if (client.use != nullptr && client.use->players >= config.players_per_source) {
        // A reconnect takes its own place over above; only a newcomer finds
        // the household full.
        refuse(client, "too many players from your address (" + std::to_string(config.players_per_source) + ")");
        return;
    }
    client.logged_in = true;
    client.mac = mac;
    client.name = nickname.empty() ? format_mac(mac) : nickname;
    client.product_code = product;
    client.player_id = make_player_id();
    client.logged_in_at = now;
    players_by_mac[mac_key(mac)] = client.id;
    if (client.use != nullptr) {
        ++client.use->players;
        client.counted = true;
    }
    say(printable(client.name) + " (" + format_mac(mac) + ", " + product + ") logged in from " + client.host);
    // The answer that the login was taken, before anything of its groups.
    send_to_client(client, ctl::ping());
}

void ServerCore::refuse(ClientConnection& client, const std::string& reason) {
    say("refused a login from " + client.host + ": " + reason);
    queue_output(client, ctl::server_notice(reason));
    client.close_after_flush = true;
}

uint32_t ServerCore::make_player_id() {
    for (;;) {
        const uint32_t candidate = next_player_id;
        next_player_id = candidate + 1 >= 0xFFFFFF ? 1 : candidate + 1;
        const bool taken = std::any_of(clients.begin(), clients.end(), [candidate](const auto& entry) {
            return entry.second.logged_in && entry.second.player_id == candidate;
        });
        if (!taken) {
            return candidate;
        }
    }
}

std::vector<ClientConnection*> ServerCore::group_members(const std::string& product, const std::string& group,
                                                         const ClientConnection* except) {
    std::vector<ClientConnection*> members;
    const auto it = groups.find(group_key(product, group));
    if (it == groups.end()) {
        return members;
    }
    for (const uint32_t id : it->second.members) {
        const auto found = clients.find(id);
        if (found != clients.end() && &found->second != except && !found->second.closing) {
            members.push_back(&found->second);
        }
    }
    return members;
}

void ServerCore::connect_group(ClientConnection& client, const std::string& name) {
    leave_group(client);
    const std::string key = group_key(client.product_code, name);
    if (const auto full = groups.find(key); full != groups.end() && full->second.members.size() >= kMaxGroupMembers) {
        say(printable(client.name) + " could not join group " + printable(name) + ": the group is full (" +
            std::to_string(kMaxGroupMembers) + " players)");
        queue_sealing(client, ctl::server_notice(std::string(ctl::kGroupFullNotice) + name));
        return;
    }
    Group& group = groups.try_emplace(key, Group{client.mac, {}}).first->second;
    const Mac host = group.host;
    const std::vector<ClientConnection*> members = group_members(client.product_code, name, &client);
    group.members.insert(client.id);
    client.group = name;
    // Nothing is sent here: a member dropped for not reading while the
    // notices go out leaves through the usual path, and the joiner hears of
    // that after hearing of it, never the other way round.
    for (ClientConnection* member : members) {
        notify_peer(*member, client, true);
        notify_peer(client, *member, true);
    }
    notify_bssid(client, host);
    say(printable(client.name) + " joined group " + printable(name));
}

void ServerCore::leave_group(ClientConnection& client) {
    if (!client.group) {
        return;
    }
    const std::string name = *client.group;
    client.group.reset();
    const std::string key = group_key(client.product_code, name);
    const auto it = groups.find(key);
    if (it != groups.end()) {
        it->second.members.erase(client.id);
    }
    const std::vector<ClientConnection*> members = group_members(client.product_code, name, &client);
    if (members.empty()) {
        groups.erase(key);
    } else {
        for (ClientConnection* member : members) {
            notify_peer(*member, client, false);
        }
    }
    say(printable(client.name) + " left group " + printable(name));
}

void ServerCore::notify_peer(ClientConnection& receiver, const ClientConnection& player, bool present) {
    if (receiver.closing) {
        return;
    }
    // A later notice about the same player since the receiver's last bssid
    // replaces the earlier one: only what holds at delivery is said.
    PendingNotice* entry = nullptr;
    for (size_t i = receiver.pending.size(); i-- > 0;) {
        PendingNotice& n = receiver.pending[i];
        if (n.seals) {
            break;
        }
        if (n.player_id == player.player_id) {
            entry = &n;
            break;
        }
    }
    if (entry == nullptr) {
        receiver.pending.push_back(PendingNotice{false, player.player_id, !present, present, {}});
        entry = &receiver.pending.back();
    }
    entry->present = present;
    if (present) {
        entry->record = connect_peer(player);
    }
    mark_pending(receiver);
}

void ServerCore::mark_pending(ClientConnection& receiver) {
    if (!receiver.in_pending_list) {
        receiver.in_pending_list = true;
        pending_receivers.push_back(receiver.id);
    }
}

void ServerCore::notify_bssid(ClientConnection& receiver, const Mac& host) {
    Bytes record(1, static_cast<char>(ctl::kConnectBssid));
    wire::put_mac(record, host);
    queue_sealing(receiver, std::move(record));
}

void ServerCore::queue_sealing(ClientConnection& receiver, Bytes record) {
    if (receiver.closing) {
        return;
    }
    receiver.pending.push_back(PendingNotice{true, 0, false, true, std::move(record)});
    mark_pending(receiver);
}

void ServerCore::deliver_pending_to(ClientConnection& receiver, int64_t now) {
    if (receiver.closing) {
        receiver.pending.clear();
        receiver.scan_owed = false;
        return;
    }
    size_t done = 0;
    while (!receiver.closing) {
        // An owed scan's answer takes its turn among the notices, so that
        // notices without end never starve it; one held by its own rate
        // lets them pass and goes first once the rate allows.
        if (receiver.scan_owed && receiver.scan_turn <= done &&
            receiver.scans.has(1, kScanBurst, kScansPerSecond, now)) {
            if (!answer_scan(receiver)) {
                break;  // no room: it and what follows wait
            }
            continue;
        }
        if (done >= receiver.pending.size()) {
            break;
        }
        const PendingNotice& n = receiver.pending[done];
        Bytes record;
        if (n.seals || (!n.knew && n.present)) {
            record = n.record;
        } else if (n.knew && !n.present) {
            record = disconnect_peer(n.player_id);
        } else {
            ++done;
            continue;  // left and came back, or came and left: nothing changed for it
        }
        if (!receiver.receiving.take(static_cast<double>(record.size()), kMemberBytesBurst, kMemberBytesPerSecond,
                                     now)) {
            break;
        }
        send_to_client(receiver, record);
        ++done;
    }
    if (receiver.closing) {
        receiver.pending.clear();
        receiver.scan_owed = false;
        return;
    }
    receiver.pending.erase(receiver.pending.begin(), receiver.pending.begin() + static_cast<ptrdiff_t>(done));
    receiver.scan_turn = receiver.scan_turn > done ? receiver.scan_turn - done : 0;
}

void ServerCore::deliver_pending(int64_t now) {
    // A receiver dropped on the way leaves its group, which gives others
    // new notices: rounds go on while any receiver got something.
    for (size_t round = 0; round <= clients.size() && !pending_receivers.empty(); ++round) {
        pending_scratch.swap(pending_receivers);
        pending_receivers.clear();
        bool progress = false;
        for (const uint32_t id : pending_scratch) {
            const auto it = clients.find(id);
            if (it == clients.end()) {
                continue;
            }
            ClientConnection& receiver = it->second;
            receiver.in_pending_list = false;
            const size_t before = receiver.pending.size();
            const bool owed = receiver.scan_owed;
            deliver_pending_to(receiver, now);
            progress = progress || receiver.pending.size() != before || receiver.scan_owed != owed;
            if ((!receiver.pending.empty() || receiver.scan_owed) && !receiver.in_pending_list) {
                receiver.in_pending_list = true;
                pending_receivers.push_back(id);
            }
        }
        pending_scratch.clear();
        if (!progress) {
            break;
        }
    }
}

void ServerCore::scan(ClientConnection& client) {
    // Scans beyond the rate, or behind notices that wait, are answered once
    // when their turn, the rate and the room allow: one answer says all a
    // later one would, so a scan already owed keeps its earlier turn.
    if (!client.scan_owed) {
        client.scan_owed = true;
        client.scan_turn = client.pending.size();
    }
    mark_pending(client);
}

bool ServerCore::answer_scan(ClientConnection& client) {
    // One message for the whole answer: a player dropped for not reading
    // leaves its group, which may end the group while the map is walked.
    const std::string prefix = client.product_code + "\n";
    Bytes answer;
    for (auto it = groups.lower_bound(prefix); it != groups.end() && it->first.starts_with(prefix); ++it) {
        answer.push_back(static_cast<char>(ctl::kScanResult));
        wire::put_text(answer, std::string_view(it->first).substr(prefix.size()), ctl::kGroupWidth);
        wire::put_mac(answer, it->second.host);
    }
    answer.push_back(static_cast<char>(ctl::kScanComplete));
    if (!client.receiving.has(static_cast<double>(answer.size()), kMemberBytesBurst, kMemberBytesPerSecond,
                              pass_now)) {
        return false;  // still owed
    }
    client.receiving.spend(static_cast<double>(answer.size()));
    client.scans.take(1, kScanBurst, kScansPerSecond, pass_now);
    client.scan_owed = false;
    send_to_client(client, answer);
    return true;
}

void ServerCore::chat(ClientConnection& client, std::string_view message) {
    if (!client.group) {
        return;
    }
    if (!client.chats.take(1, kChatBurst, kChatsPerSecond, pass_now)) {
        ++dropped_chats;
        if (!client.chat_limited) {
            client.chat_limited = true;
            say(printable(client.name) + " chats faster than the server passes on; dropping the rest");
        }
        return;
    }
    client.chat_limited = false;
    Bytes out(1, static_cast<char>(ctl::kChat));
    wire::put_text(out, message.substr(0, ctl::kChatWidth - 1), ctl::kChatWidth);
    wire::put_text(out, std::string_view(client.name).substr(0, ctl::kNicknameMax), ctl::kNicknameWidth);
    for (ClientConnection* member : group_members(client.product_code, *client.group, &client)) {
        // Chat is what a member goes without first: notices wait their turn.
        if (!member->pending.empty() ||
            !member->receiving.take(static_cast<double>(out.size()), kMemberBytesBurst, kMemberBytesPerSecond,
                                    pass_now)) {
            ++dropped_chats;
            continue;
        }
        send_to_client(*member, out);
    }
}

void ServerCore::send_to_client(ClientConnection& client, const Bytes& message) {
    if (client.closing) {
        return;
    }
    queue_output(client, message);
    if (client.output.size() > kOutputLimit) {
        say(printable(client.name) + " is not reading; disconnecting");
        close_client(client);
    }
}

}  // namespace kelvane::adhoc
