// The matchmaking side of the client: its lifecycle, groups and scans, the
// upkeep of the matchmaking link in each worker pass and the messages the
// server sends over it.
#include <algorithm>

#include "adhoc/client_state.h"
#include "adhoc/log.h"

namespace kelvane::adhoc {

namespace {

// Runs the one connection to the matchmaking server. Calls such as join() and scan() record what
// the game wants and send it at once only when logged in; otherwise it goes out after the next
// login. maintain_ctl() moves the connection along in each pass, from connecting through login to
// pings, and handles timeouts and losses. Received bytes go through handle_ctl_input(), which cuts
// them into messages for handle_ctl_packet(), and results reach the game as entries in events.
// in_group outlives a lost connection while group_confirmed does not, and group_kept_since limits
// how long that may last.
std::string in_quotes(std::string_view text) { return "\"" + printable(text) + "\""; }

}  // namespace

ServerState ClientState::server_state() const {
    if (!has_server()) {
        return ServerState::Off;
    }
    return logged_in && login_confirmed ? ServerState::Online : ServerState::Connecting;
}

void ClientState::start(const Identity& next, int64_t now) {
    // A repeated start with the same identity changes nothing, so a live connection and its group
    // are kept.
    if (running && identity == next) {
        return;
    }
    logged_in = false;
    login_confirmed = false;
    drop_ctl = true;
    identity = next;
    running = true;
    ++generation;
    addresses.clear();
    next_address = 0;
    server_address.reset();
    backoff_ms = 0;
    next_attempt = now;
    failed_attempts = 0;
    // Must come before in_group is cleared: a game that was in a group under the old identity is
    // told that it is gone.
    if (in_group) {
        events.push_back(CtlEvent::Disconnected);
    }
    in_group = false;
    requested_group.reset();
    join_started.reset();
    group_kept_since.reset();
    group_confirmed = false;
    current_group.reset();
    peers.clear();
    peers_capped = false;
    scan_capped = false;
    close_relay_links(true);
    if (identity.server.empty()) {
        log_notice("no ad hoc server is configured; ad hoc play is offline");
    } else {
        log_notice("using ad hoc server " + identity.server);
    }
}

void ClientState::stop() {
    if (!running) {
        return;
    }
    logged_in = false;
    login_confirmed = false;
    drop_ctl = true;
    running = false;
    requested_group.reset();
    join_started.reset();
    group_kept_since.reset();
    scan_pending = false;
    scan_sent = false;
    // A scan of an earlier run is not an answer the next run may take.
    scan_in_progress.clear();
    last_scan.clear();
    group_confirmed = false;
    in_group = false;
    current_group.reset();
    peers.clear();
    for (auto& [handle, entry] : pdp) {
        entry.closing = true;
    }
    // A stop waits for nothing: even the streams the game closed go now.
    for (auto& [handle, entry] : ptp) {
        entry.closing = true;
        entry.flush_on_close = false;
    }
    drop_draining_links();
    events.clear();
    log_net("stopped");
}

void ClientState::join(const std::string& name, int64_t now) {
    if (!has_server()) {
        events.push_back(CtlEvent::Failed);
        return;
    }
    if (in_group) {
        // A join of the group already held is answered at once, even while that group is being won
        // back after a lost connection.
        if (requested_group == name) {
            events.push_back(CtlEvent::Joined);
            return;
        }
        if (logged_in) {
            send_ctl(ctl::disconnect(), "disconnect");
        }
    }
    leave_group_state();
    requested_group = name;
    // The wait is counted from the call, not from the login, so a join made while the server is
    // out of reach also ends in a Failed event once kAnswerTimeoutNs has passed.
    join_started = now;
    // A grace period left over from the old group would otherwise run out in maintain_ctl() and
    // take the new request with it.
    group_kept_since.reset();
    if (logged_in) {
        send_ctl(ctl::connect(name), "connect " + in_quotes(name));
    }
}

void ClientState::leave() {
    // Sent before requested_group is cleared, since the test reads it. A leave asked for by the
    // game raises no event.
    if (logged_in && requested_group) {
        send_ctl(ctl::disconnect(), "disconnect");
    }
    if (requested_group) {
        log_notice("left group " + printable(*requested_group));
        requested_group.reset();
    }
    join_started.reset();
    group_kept_since.reset();
    leave_group_state();
}

void ClientState::scan(int64_t now) {
    if (!has_server()) {
        events.push_back(CtlEvent::Failed);
        return;
    }
    scan_pending = true;
    scan_started = now;
    scan_in_progress.clear();
    if (logged_in) {
        send_ctl(ctl::scan(), "scan");
        scan_sent = true;
    } else {
        scan_sent = false;
    }
}

void ClientState::disconnect_now() {
    if (!in_group && !requested_group) {
        return;
    }
    log_notice("disconnecting from the group, as asked");
    if (logged_in) {
        send_ctl(ctl::disconnect(), "disconnect");
    }
    lose_group_for_good();
}

void ClientState::lose_group_for_good() {
    log_notice("the group is lost; reporting a disconnect to the game");
    requested_group.reset();
    join_started.reset();
    group_kept_since.reset();
    // A join still waiting was not reported as Joined, so its loss raises no Disconnected. The
    // test must run before leave_group_state() clears in_group.
    if (in_group) {
        events.push_back(CtlEvent::Disconnected);
    }
    leave_group_state();
}

void ClientState::leave_group_state() {
    group_confirmed = false;
    in_group = false;
    current_group.reset();
    peers.clear();
    close_relay_links(true);
}

void ClientState::apply_backoff(int64_t now) {
    // Zero means no failure yet. With a first wait of 1000 ms and a limit of 5000, for example,
    // the waits would be 1000, 2000, 4000, 5000 and then 5000 again.
    backoff_ms = backoff_ms == 0 ? kBackoffFirstMs : std::min(kBackoffMaxMs, backoff_ms * 2);
    next_attempt = now + static_cast<int64_t>(backoff_ms) * kMs;
}

void ClientState::note_failed_resolution(const std::string& host, int64_t now) {
    ++failed_attempts;
    if (failed_attempts == 1 || failed_attempts % 10 == 0) {
        log_notice("cannot resolve the ad hoc server " + host);
    }
    apply_backoff(now);
}

void ClientState::send_ctl(const Bytes& bytes, const std::string& text) {
    if (!ctl.has_socket()) {
        return;
    }
    ctl.output += bytes;
    log_net("ctl > " + text);
}

void ClientState::maintain_ctl(int64_t now) {
    // Handled before the has_server() test, so that a link left by a stop, or by a start with no
    // server, is still closed.
    if (drop_ctl) {
        // A loss the last run had no pass to handle is not the new run's.
        drop_ctl = false;
        ctl.drop();
        ctl.lost = false;
    }
    if (!has_server()) {
        return;
    }
    if (reconnect_requested) {
        reconnect_requested = false;
        if (ctl.has_socket()) {
            log_notice("reconnecting now, as asked");
            on_ctl_lost("reconnect requested", now);
        }
        // on_ctl_lost() has just set a delay, so it is cleared after that call. Emptying addresses
        // holds the connect back until the name has been resolved again.
        backoff_ms = 0;
        next_attempt = now;
        addresses.clear();
    }
    // Covers only a first join: with in_group set, the wait for a rejoin is limited by
    // group_kept_since below. A late answer finds requested_group empty and is ignored.
    if (join_started && !in_group && now - *join_started > kAnswerTimeoutNs) {
        log_notice("could not join group " + (requested_group ? printable(*requested_group) : std::string("?")) +
                   ": the server did not answer");
        events.push_back(CtlEvent::Failed);
        if (logged_in && requested_group) {
            send_ctl(ctl::disconnect(), "disconnect");
        }
        requested_group.reset();
        join_started.reset();
        group_confirmed = false;
        current_group.reset();
        peers.clear();
    }
    if (scan_pending && scan_started && now - *scan_started > kAnswerTimeoutNs) {
        log_notice("scan failed: the server did not answer");
        events.push_back(CtlEvent::Failed);
        scan_pending = false;
        scan_sent = false;
        scan_started.reset();
    }
    if (group_kept_since && now - *group_kept_since > kGroupKeepNs) {
        lose_group_for_good();
    }
    if (ctl.lost) {
        ctl.lost = false;
        // The last bytes may hold the server's refusal, so they are read before the reason is
        // chosen. failed_attempts is raised after that, because a message read here can confirm
        // the login and reset the count to zero.
        if (!ctl.input.empty()) {
            handle_ctl_input(now);
        }
        ++failed_attempts;
        // The next try uses the next address: with three of them, 0, 1, 2 and back to 0.
        next_address = addresses.empty() ? 0 : (next_address + 1) % addresses.size();
        on_ctl_lost(!refusal.empty() ? "refused: " + refusal : logged_in ? "closed" : "could not connect", now);
        if (failed_attempts == 1 || failed_attempts % 10 == 0) {
            log_notice("cannot reach the ad hoc server " + identity.server + " (attempt " +
                       std::to_string(failed_attempts) + ")");
        }
        return;
    }
    if (!ctl.has_socket()) {
        if (resolving || now < next_attempt || addresses.empty()) {
            return;
        }
        const net::Address& address = addresses[next_address % addresses.size()];
        log_net("connecting to " + address.describe());
        // The relay links reuse this address with the relay's port, so it is noted only when the
        // connect got under way.
        if (ctl.connect(address, now)) {
            server_address = address;
        }
        return;
    }
    if (ctl.connected && !logged_in) {
        send_ctl(ctl::login(identity.mac, identity.nickname, identity.product_code),
                 "login " + format_mac(identity.mac) + " " + in_quotes(identity.nickname) + " " +
                     identity.product_code);
        on_logged_in(now);
    }
    if (logged_in && !login_confirmed && refusal.empty() && logged_in_since &&
        now - *logged_in_since >= kPingIntervalNs) {
        confirm_login();  // a server that does not answer logins
    }
    if (logged_in && now - last_ping >= kPingIntervalNs) {
        last_ping = now;
        ctl.output += ctl::ping();
    }
    if (logged_in && scan_pending && !scan_sent) {
        scan_in_progress.clear();
        send_ctl(ctl::scan(), "scan");
        scan_sent = true;
    }
}

void ClientState::on_logged_in(int64_t now) {
    logged_in = true;
    login_confirmed = false;
    refusal.clear();
    logged_in_since = now;
    last_ping = now;
    // The group and the scan follow the login at once; a server that
    // refuses it acts on neither.
    if (requested_group) {
        group_confirmed = false;
        current_group.reset();
        peers.clear();
        send_ctl(ctl::connect(*requested_group), "connect " + in_quotes(*requested_group));
    }
    if (scan_pending) {
        scan_in_progress.clear();
        send_ctl(ctl::scan(), "scan");
        scan_sent = true;
    }
}

void ClientState::confirm_login() {
    login_confirmed = true;
    // Reset here and not when the socket connects: a server that accepts and then closes again
    // still meets growing delays.
    backoff_ms = 0;
    failed_attempts = 0;
    said_refusal.clear();
    log_notice("logged in to " + (server_address ? server_address->describe() : std::string("?")) + " as " +
               in_quotes(identity.nickname) + " " + format_mac(identity.mac));
}

void ClientState::on_ctl_lost(const std::string& reason, int64_t now) {
    last_error = reason;
    logged_in_since.reset();
    if (logged_in) {
        // A connection dropped before it proved itself counts as a failed
        // attempt, announced by the throttled "cannot reach" notice.
        if (login_confirmed) {
            ++reconnects;
            log_notice("lost the server connection: " + reason);
        }
    } else if (ctl.has_socket()) {
        log_notice("lost the server connection: " + reason);
    }
    ctl.drop();
    logged_in = false;
    login_confirmed = false;
    refusal.clear();
    scan_sent = false;
    apply_backoff(now);
    log_net("reconnecting in " + std::to_string(backoff_ms) + " ms");
    // The grace period starts at the first loss and is not restarted by later failed attempts. The
    // test reads group_confirmed, so the flag is cleared after it.
    if ((group_confirmed || in_group) && !group_kept_since) {
        group_kept_since = now;
    }
    group_confirmed = false;
    close_relay_links(true);
}

void ClientState::handle_ctl_input(int64_t now) {
    size_t at = 0;
    while (at < ctl.input.size()) {
        const auto opcode = static_cast<uint8_t>(ctl.input[at]);
        const size_t size = ctl::server_message_size(opcode);
        // The size of a message is known only from its opcode, so after an unknown one the start
        // of the next message cannot be found and the connection is given up.
        if (size == 0) {
            log_notice("the server sent an unknown adhocctl opcode " + std::to_string(opcode) + "; reconnecting");
            ctl.input.clear();
            on_ctl_lost("protocol error", now);
            return;
        }
        if (ctl.input.size() - at < size) {
            break;
        }
        if (!ctl_budget.pass_left()) {
            break;  // the rest waits for a later pass
        }
        ctl_budget.spend(size);
        const Bytes message = ctl.input.substr(at, size);
        at += size;
        handle_ctl_packet(opcode, message, now);
        // Should handling the message have shortened the input, at must not point past its end for
        // the next round or the erase below.
        at = std::min(at, ctl.input.size());
    }
    ctl.input.erase(0, at);
}

void ClientState::handle_ctl_packet(uint8_t opcode, std::string_view bytes, int64_t now) {
    // Notices are taken out before the login is confirmed below, because one of them may be the
    // refusal of that login.
    const std::optional<std::string> notice =
        opcode == ctl::kChat ? ctl::server_notice_text(bytes) : std::nullopt;
    if (notice) {
        log_net("ctl < server notice " + in_quotes(*notice));
        handle_server_notice(*notice);
        return;
    }
    if (logged_in && !login_confirmed && refusal.empty()) {
        confirm_login();
    }
    switch (opcode) {
    case ctl::kPing:
        return;
    case ctl::kConnectPeer: {
        const std::string nickname = wire::get_text(bytes, 1, ctl::kNicknameWidth);
        const Mac mac = wire::get_mac(bytes, 129);
        const uint32_t id = wire::get32(bytes, 135);
        log_net("ctl < connect peer " + format_mac(mac) + " " + in_quotes(nickname) + " id " + std::to_string(id));
        if (mac == identity.mac) {
            return;
        }
        // The limit applies to new addresses only; a known peer is updated even when the list is
        // full, which also restarts its time in the group.
        if (!peers.contains(mac)) {
            if (peers.size() >= kMaxPeers) {
                if (!peers_capped) {
                    peers_capped = true;
                    log_notice("the server announced more than " + std::to_string(kMaxPeers) +
                               " peers; the rest are ignored");
                }
                return;
            }
            peer_notice("peer joined: " + printable(nickname), now);
        }
        peers[mac] = PeerEntry{Peer{mac, nickname, static_cast<uint64_t>(now / kMs)}, id};
        return;
    }
    case ctl::kDisconnectPeer: {
        const uint32_t id = wire::get32(bytes, 1);
        log_net("ctl < disconnect peer id " + std::to_string(id));
        // The message names the peer by id alone while peers is keyed by MAC, hence the search.
        // last_heard is erased first because it reads the key from the entry about to go.
        for (auto it = peers.begin(); it != peers.end(); ++it) {
            if (it->second.id == id) {
                peer_notice("peer left: " + printable(it->second.peer.nickname), now);
                last_heard.erase(it->first);
                peers.erase(it);
                break;
            }
        }
        return;
    }
    case ctl::kScanResult: {
        GroupInfo info{wire::get_text(bytes, 1, ctl::kGroupWidth), wire::get_mac(bytes, 9)};
        log_net("ctl < scan result " + in_quotes(info.name) + " host " + format_mac(info.host));
        if (scan_in_progress.size() >= kMaxScanEntries) {
            if (!scan_capped) {
                scan_capped = true;
                log_notice("the server listed more than " + std::to_string(kMaxScanEntries) +
                           " groups; the rest are ignored");
            }
            return;
        }
        scan_in_progress.push_back(std::move(info));
        return;
    }
    case ctl::kScanComplete:
        log_net("ctl < scan complete, " + std::to_string(scan_in_progress.size()) + " groups");
        last_scan = std::move(scan_in_progress);
        // A moved-from container has no promised contents, so it is emptied explicitly. A
        // completion that comes after the timeout still updates last_scan but raises no event, as
        // scan_pending is false by then.
        scan_in_progress.clear();
        if (scan_pending) {
            events.push_back(CtlEvent::ScanComplete);
        }
        scan_pending = false;
        scan_sent = false;
        scan_started.reset();
        return;
    case ctl::kConnectBssid: {
        const Mac host = wire::get_mac(bytes, 1);
        log_net("ctl < connect bssid " + format_mac(host));
        if (!requested_group) {
            return;
        }
        // From here on relay links may open: the upkeep of datagram, listening and connecting
        // sockets waits for this flag.
        group_confirmed = true;
        current_group = GroupInfo{*requested_group, host};
        join_started.reset();
        if (group_kept_since) {
            log_notice("rejoined group " + printable(*requested_group) + " after reconnecting");
            group_kept_since.reset();
        }
        // in_group is still set after a reconnect, so the game does not get a second Joined for a
        // group it was not told it had lost.
        if (!in_group) {
            log_notice("joined group " + printable(*requested_group));
            in_group = true;
            events.push_back(CtlEvent::Joined);
        }
        return;
    }
    case ctl::kChat:
        log_net("ctl < chat (ignored)");
        return;
    default:
        return;
    }
}

void ClientState::handle_server_notice(const std::string& text) {
    if (text.starts_with(ctl::kGroupFullNotice)) {
        // Only the answer to the connect still waiting is taken: one about
        // a group asked for earlier is stale.
        const std::string name = text.substr(ctl::kGroupFullNotice.size());
        // Names are compared up to the group field's width: of a longer requested name only the
        // first kGroupWidth characters count.
        if (!requested_group || group_confirmed || requested_group->substr(0, ctl::kGroupWidth) != name) {
            return;
        }
        log_notice("could not join group " + printable(*requested_group) + ": the group is full");
        if (in_group) {
            lose_group_for_good();  // its place went while it reconnected
            return;
        }
        events.push_back(CtlEvent::Failed);
        requested_group.reset();
        join_started.reset();
        leave_group_state();
        return;
    }
    if (logged_in && !login_confirmed) {
        // A refusal: the server closes the connection after it.
        refusal = text;
        // This attempt is not counted yet, hence the + 1: a repeated refusal is logged again when
        // failed_attempts is 9, on the tenth attempt.
        if (text != said_refusal || (failed_attempts + 1) % 10 == 0) {
            said_refusal = text;
            log_notice("the server refused the login: " + printable(text));
        }
    }
    // Anything else the server says is only traced, as chat is.
}

}  // namespace kelvane::adhoc
