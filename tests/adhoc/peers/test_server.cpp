// A small matchmaking and relay server for the ad hoc client's tests: logins,
// groups (connect peer, then connect bssid), scans, datagrams forwarded by
// MAC and port, stream requests to listeners and the pairing of stream ends.
// The test drives it through lines on its standard input and reads what it
// saw from lines on its standard output:
//   out "ports <matchmaking> <relay>" once both ports listen
//   in  "close-new on|off"   close every new matchmaking connection at once
//   in  "mute on|off"        leave connect and scan unanswered
//   in  "answer-login on|off" answer a login with a ping, as a server of ours
//                            does (on at first)
//   in  "split on|off"       write one byte per pass
//   in  "stall on|off"       read and write nothing
//   in  "refuse" / "listen"  stop listening and drop everyone / listen again
//   in  "ctl-raw <hex>"      bytes to every matchmaking connection
//   in  "relay-raw <state> <hex>"  bytes to every relay link in that state
//   in  "expire <ms>"        how long a stream request waits for its ends
//   in  "drop-relay"         close every relay link
// Chats are copied to the other members of the sender's group. Every
// command is answered with "ack <command>"; the events it reports are
// "login", "ping", "connect", "disconnect", "scan", "ctl-closed", "relay" and
// "relay-closed" lines.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "adhoc/address.h"
#include "adhoc/wire.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace {

using namespace kelvane::adhoc;
namespace pn = platform::net;

// Limit in bytes on what a connection may have queued. Reading a socket pauses once its input
// holds this much, blocks stay unpumped while the partner's output is above it, and datagrams to a
// link above it are dropped. The test comes before the append, so a buffer can overshoot: an input
// of 524287 bytes can still take one more read of 65536.
constexpr size_t kOutputCeiling = 524288;

// State shared by both kinds of connection. Handlers only touch the buffers and flags; io() moves
// the bytes, and remove_closed() closes a socket whose closing flag is set.
struct Connection {
    pn::Socket socket = pn::kNoSocket;
    Bytes input;
    Bytes output;
    bool closing = false;
    // Set on the surviving end of a stream whose partner was removed. io() turns it into closing
    // once the output is empty, so bytes already passed on still reach the client.
    bool close_after_flush = false;
    // The other side sent its end; a stream link passes on what it sent
    // before it closes.
    bool ended = false;
};

struct Player : Connection {
    bool logged_in = false;
    Mac mac{};
    std::string nickname;
    std::string product;
    // Empty while the player is in no group.
    std::optional<std::string> group;
};

// These are not the type numbers a client sends: types 0, 1, 2 and 3 become states 1, 2, 3 and 4.
// The "relay-raw" command takes the state, so "relay-raw 2 ff" writes to listeners.
enum LinkState { Pending = 0, DatagramLink = 1, Listening = 2, Connecting = 3, Accepting = 4 };

struct RelayLink : Connection {
    int state = Pending;
    Mac mac{};
    uint16_t port = 0;
    Mac peer_mac{};
    uint16_t peer_port = 0;
    // Id of the link at the other end of the stream, 0 while there is none. Ids start at 1, so
    // looking up 0 finds nothing.
    int partner = 0;
    // Keeps a connect request from being announced to a listener more than once.
    bool request_sent = false;
    // Monotonic time in nanoseconds from which a Connecting link's wait is counted; it starts
    // again when the request reaches a listener.
    int64_t since = 0;
};

// The flush matters because standard output is fully buffered on a pipe, and a test waiting for a
// line would otherwise not see it.
void say(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Turns pairs of hex digits into bytes: "0aff" gives two bytes, and an odd last digit is ignored.
// std::stoi throws on a pair that does not start with a hex digit.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Single-threaded server loop. Each pass takes commands, accepts connections, moves bytes, handles
// whole messages and lastly removes what was marked closing. Players and links sit in maps, so
// pointers and references to them hold until their own entry is erased.
class TestServer {
public:
    // Both ports must be free together, as the relay port follows from the matchmaking port. With
    // port 0 the port is read back from the listener, and a taken relay port leads to another try,
    // up to 50. A port given by the caller gets one try.
    bool open(uint16_t ctl_port) {
        int error = 0;
        for (int attempt = 0; attempt < 50; ++attempt) {
            ctl_listener = pn::listen_on("127.0.0.1", ctl_port, error);
            if (ctl_listener == pn::kNoSocket) {
                return false;
            }
            port = pn::local_port(ctl_listener);
            relay_listener = pn::listen_on("127.0.0.1", relay_port_for(port), error);
            if (relay_listener != pn::kNoSocket) {
                return true;
            }
            pn::close_socket(ctl_listener);
            if (ctl_port != 0) {
                return false;
            }
        }
        return false;
    }

    void run() {
        say("ports " + std::to_string(port) + " " + std::to_string(relay_port_for(port)));
        for (;;) {
            if (!pass()) {
                return;
            }
        }
    }

private:
    pn::Socket ctl_listener = pn::kNoSocket;
    pn::Socket relay_listener = pn::kNoSocket;
    uint16_t port = 0;
    std::map<int, Player> players;
    std::map<int, RelayLink> links;
    // Shared by players and links, so an id is never used twice. It also orders the maps, which
    // puts the oldest connection first in each loop over them.
    int next_id = 1;
    bool close_new = false, mute = false, split = false, stall = false, answer_login = true;
    int64_t expire_ns = 5'000'000'000;
    Bytes command_input;

    // Returns false when the server should end. Socket results of the poll are not looked at: io()
    // tries each connection and relies on would-block errors, so the poll only decides how long a
    // pass sleeps.
    bool pass() {
        std::vector<pn::PollEntry> entries;
        // Standard input has to stay the first entry, because entries[0] is tested after the poll.
        entries.push_back({0, pn::kPollRead, 0});
        if (ctl_listener != pn::kNoSocket) {
            entries.push_back({ctl_listener, pn::kPollRead, 0});
            entries.push_back({relay_listener, pn::kPollRead, 0});
        }
        if (!stall) {
            for (auto& [id, p] : players) {
                entries.push_back({p.socket, static_cast<short>(pn::kPollRead | (p.output.empty() ? 0 : pn::kPollWrite)), 0});
            }
            for (auto& [id, l] : links) {
                // An ended socket stays readable, so polling it for reading would wake each pass
                // at once while its last blocks wait to be passed on.
                entries.push_back({l.socket, static_cast<short>((l.ended ? 0 : pn::kPollRead) |
                                                                (l.output.empty() ? 0 : pn::kPollWrite)), 0});
            }
        }
        pn::poll_sockets(entries, 2);
        if ((entries[0].revents & (pn::kPollRead | pn::kPollHangUp | pn::kPollError)) != 0 && !read_commands()) {
            return false;
        }
        accept_all();
        if (!stall) {
            for (auto& [id, p] : players) {
                io(p);
                handle_player(id, p);
                // Checked after handle_player(), so whole messages received before the end are
                // still acted on.
                p.closing = p.closing || p.ended;
            }
            // Links do their reading in a loop of their own, so when one is handled, its partner's
            // bytes from this pass are already in place. Output queued while handling goes out in
            // the next pass.
            for (auto& [id, l] : links) {
                io(l);
            }
            for (auto& [id, l] : links) {
                handle_link(id, l);
                // A stream end that closed goes once its last whole block is
                // passed on (a cut one never will be); any other link at once.
                const bool passing_on = l.partner != 0 && (l.state == Connecting || l.state == Accepting) &&
                                        l.input.size() >= 4 && l.input.size() - 4 >= wire::get32(l.input, 0);
                // With 10 bytes of input and a length of 6, the block is whole (10 - 4 = 6) and
                // the link stays until its partner has room. With a length of 7 it is cut, and the
                // link closes.
                l.closing = l.closing || (l.ended && !passing_on);
            }
            // Expiry comes before removal, so a request that ran out of time is closed in the same
            // pass.
            expire();
            remove_closed();
        }
        return true;
    }

    // One read may carry several commands or part of one; the unfinished rest stays in
    // command_input. End of input and "quit" both return false, and "quit" gets no ack.
    bool read_commands() {
        char buffer[4096];
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        command_input.append(buffer, static_cast<size_t>(got));
        size_t end;
        while ((end = command_input.find('\n')) != Bytes::npos) {
            const std::string line = command_input.substr(0, end);
            command_input.erase(0, end + 1);
            if (!command(line)) {
                return false;
            }
            // The ack says the setting or mark is in place. Work left to the rest of the pass,
            // such as closing links after "drop-relay", comes later.
            say("ack " + line);
        }
        return true;
    }

    // Unknown words change nothing and still return true, so they are acknowledged like the
    // others.
    bool command(const std::string& line) {
        std::istringstream in(line);
        std::string word, arg;
        in >> word >> arg;
        if (word == "quit") {
            return false;
        } else if (word == "close-new") {
            close_new = arg == "on";
        } else if (word == "mute") {
            mute = arg == "on";
        } else if (word == "answer-login") {
            answer_login = arg == "on";
        } else if (word == "split") {
            split = arg == "on";
        } else if (word == "stall") {
            stall = arg == "on";
        } else if (word == "expire") {
            // Milliseconds to nanoseconds: "expire 200" gives 200,000,000. It also applies to
            // requests already waiting.
            expire_ns = std::stoll(arg) * 1'000'000;
        } else if (word == "refuse") {
            // Sockets are closed here directly rather than marked, so unsent output is dropped and
            // no "ctl-closed" or "relay-closed" lines are printed.
            pn::close_socket(ctl_listener);
            pn::close_socket(relay_listener);
            // The empty value is what makes pass() and accept_all() skip the listeners until
            // "listen".
            ctl_listener = relay_listener = pn::kNoSocket;
            for (auto& [id, p] : players) {
                pn::close_socket(p.socket);
            }
            for (auto& [id, l] : links) {
                pn::close_socket(l.socket);
            }
            players.clear();
            links.clear();
        } else if (word == "listen") {
            int error = 0;
            // Uses the port kept from open(), so clients can reconnect to the address they already
            // know.
            ctl_listener = pn::listen_on("127.0.0.1", port, error);
            relay_listener = pn::listen_on("127.0.0.1", relay_port_for(port), error);
        } else if (word == "ctl-raw") {
            for (auto& [id, p] : players) {
                // Queued behind output already waiting, and sent to players that have not logged
                // in as well.
                p.output += from_hex(arg);
            }
        } else if (word == "relay-raw") {
            std::string hex;
            in >> hex;
            for (auto& [id, l] : links) {
                if (l.state == std::stoi(arg)) {
                    l.output += from_hex(hex);
                }
            }
        } else if (word == "drop-relay") {
            for (auto& [id, l] : links) {
                // Only marked: remove_closed() does the rest in this pass, or once a stall is
                // lifted. io() skips marked links, so their queued output is not sent.
                l.closing = true;
            }
        }
        return true;
    }

    // Runs during a stall too: clients can then connect but get no answer.
    void accept_all() {
        if (ctl_listener == pn::kNoSocket) {
            return;
        }
        for (pn::Socket s; (s = pn::accept_connection(ctl_listener)) != pn::kNoSocket;) {
            // The connection is accepted first and then closed, so the client sees a connect
            // followed by an end. Relay connections are not affected.
            if (close_new) {
                pn::close_socket(s);
                say("ctl-closed");
                continue;
            }
            players[next_id++].socket = s;
        }
        for (pn::Socket s; (s = pn::accept_connection(relay_listener)) != pn::kNoSocket;) {
            RelayLink& link = links[next_id++];
            link.socket = s;
            link.since = platform::monotonic_ns();
        }
    }

    // Sends first, then reads at most once per pass. Errors other than would-block mark the
    // connection; the socket itself stays open until remove_closed().
    void io(Connection& c) {
        if (c.closing) {
            return;
        }
        while (!c.output.empty()) {
            // In split mode one byte goes out per pass, so the client has to put messages together
            // from single bytes.
            const size_t size = split ? 1 : c.output.size();
            const pn::IoResult sent = pn::send_bytes(c.socket, c.output.data(), size);
            if (sent.bytes <= 0) {
                if (sent.bytes < 0 && sent.error != pn::kWouldBlock) {
                    c.closing = true;
                }
                break;
            }
            c.output.erase(0, static_cast<size_t>(sent.bytes));
            if (split) {
                break;
            }
        }
        if (c.close_after_flush && c.output.empty()) {
            c.closing = true;
            return;
        }
        // While input is full nothing is read, so the sender is held back by the socket's own
        // buffers instead of this one growing.
        if (c.input.size() >= kOutputCeiling || c.ended) {
            return;
        }
        char buffer[65536];
        const pn::IoResult got = pn::receive_bytes(c.socket, buffer, sizeof buffer);
        if (got.bytes > 0) {
            c.input.append(buffer, static_cast<size_t>(got.bytes));
        } else if (got.bytes == 0) {
            c.ended = true;
        } else if (got.error != pn::kWouldBlock) {
            c.closing = true;
        }
    }

    // The other logged-in players with the same group and product, oldest connection first. Equal
    // group names under different products stay apart. A player without a group gets an empty
    // list.
    std::vector<Player*> members(const Player& of) {
        std::vector<Player*> list;
        for (auto& [id, p] : players) {
            if (&p != &of && !p.closing && p.logged_in && p.group && p.group == of.group && p.product == of.product) {
                list.push_back(&p);
            }
        }
        return list;
    }

    static Bytes connect_peer(const Player& p, int id) {
        Bytes out(1, static_cast<char>(ctl::kConnectPeer));
        // Cutting the name to 127 bytes leaves at least one byte of the 128-byte field after it.
        wire::put_text(out, p.nickname.substr(0, 127), 128);
        wire::put_mac(out, p.mac);
        // The same id is sent in the disconnect notice, which is how a client can tell which peer
        // left.
        wire::put32(out, static_cast<uint32_t>(id));
        return out;
    }

    int id_of(const Player& p) {
        for (auto& [id, q] : players) {
            if (&q == &p) {
                return id;
            }
        }
        return 0;
    }

    // Tells the remaining members and clears the group. The notices must come before the reset,
    // since members() compares against p.group. Calling it without a group does nothing.
    void leave_group(Player& p) {
        if (!p.group) {
            return;
        }
        for (Player* other : members(p)) {
            Bytes out(1, static_cast<char>(ctl::kDisconnectPeer));
            wire::put32(out, static_cast<uint32_t>(id_of(p)));
            other->output += out;
        }
        p.group.reset();
    }

    // Takes whole messages from the front of the input. A message still incomplete stays for a
    // later pass; an unknown opcode, or anything but ping and login before the login, closes the
    // connection.
    void handle_player(int id, Player& p) {
        size_t at = 0;
        while (!p.closing && at < p.input.size()) {
            const auto opcode = static_cast<uint8_t>(p.input[at]);
            const size_t size = ctl::client_message_size(opcode);
            if (size == 0 || (!p.logged_in && opcode != ctl::kPing && opcode != ctl::kLogin)) {
                p.closing = true;
                break;
            }
            if (p.input.size() - at < size) {
                break;
            }
            // A view into p.input, valid because the input is not changed until the erase after
            // the loop.
            const std::string_view m(p.input.data() + at, size);
            at += size;
            if (opcode == ctl::kPing) {
                say("ping " + format_mac(p.mac));
            } else if (opcode == ctl::kLogin && !p.logged_in) {
                p.mac = wire::get_mac(m, 1);
                p.nickname = wire::get_text(m, 7, 128);
                p.product = std::string(m.substr(135, 9));
                bool valid = true;
                for (char c : p.product) {
                    valid = valid && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
                }
                // The first byte does not count: 02:00:00:00:00:00 is refused, 02:00:00:00:00:01
                // is accepted.
                valid = valid && (p.mac[1] | p.mac[2] | p.mac[3] | p.mac[4] | p.mac[5]) != 0;
                // Printed before the verdict, so a test sees refused logins too.
                say("login " + format_mac(p.mac) + " " + p.nickname + " " + p.product);
                if (!valid) {
                    p.closing = true;
                    break;
                }
                p.logged_in = true;
                if (answer_login) {
                    p.output += ctl::ping();
                }
            } else if (opcode == ctl::kConnect) {
                const std::string group = wire::get_text(m, 1, 8);
                say("connect " + format_mac(p.mac) + " " + group);
                // The request is logged and consumed but changes nothing, so the player also stays
                // in its former group.
                if (mute) {
                    continue;
                }
                // The old group has to be left before the new one is set, or its members would
                // never be told.
                leave_group(p);
                p.group = group;
                // The oldest member's MAC serves as the group's bssid, or the player's own in an
                // empty group. If players 1 and 4 are members and 6 joins, 6 gets two peer
                // messages and then the MAC of 1, while 1 and 4 each get one for 6.
                Mac host = p.mac;
                bool first = true;
                for (Player* other : members(p)) {
                    if (first) {
                        host = other->mac;
                        first = false;
                    }
                    p.output += connect_peer(*other, id_of(*other));
                    other->output += connect_peer(p, id);
                }
                Bytes bssid(1, static_cast<char>(ctl::kConnectBssid));
                wire::put_mac(bssid, host);
                p.output += bssid;
            } else if (opcode == ctl::kChat) {
                // Copied to every other member with the sender's nickname.
                for (Player* other : members(p)) {
                    Bytes out(1, static_cast<char>(ctl::kChat));
                    out.append(m.substr(1, ctl::kChatWidth));
                    wire::put_text(out, p.nickname.substr(0, 127), 128);
                    other->output += out;
                }
            } else if (opcode == ctl::kDisconnect) {
                say("disconnect " + format_mac(p.mac));
                leave_group(p);
            } else if (opcode == ctl::kScan) {
                say("scan " + format_mac(p.mac));
                if (mute) {
                    continue;
                }
                std::map<std::string, Mac> groups;
                for (auto& [other_id, q] : players) {
                    // The first player found in a group supplies its MAC, the same oldest-first
                    // choice as in connect. The scanning player's own group is listed too.
                    if (q.logged_in && q.group && q.product == p.product && !groups.contains(*q.group)) {
                        groups[*q.group] = q.mac;
                    }
                }
                for (const auto& [name, host] : groups) {
                    Bytes out(1, static_cast<char>(ctl::kScanResult));
                    wire::put_text(out, name, 8);
                    wire::put_mac(out, host);
                    p.output += out;
                }
                // Sent even when no group was found, so the client knows the scan is over.
                p.output += Bytes(1, static_cast<char>(ctl::kScanComplete));
            }
        }
        p.input.erase(0, std::min(at, p.input.size()));
    }

    Player* player_of(const Mac& mac) {
        for (auto& [id, p] : players) {
            if (!p.closing && p.logged_in && p.mac == mac) {
                return &p;
            }
        }
        return nullptr;
    }

    // Puts the sender's address in the header in place of the destination. A link whose queue is
    // above the ceiling loses the whole datagram, which keeps the framing of the stream intact.
    void deliver(const RelayLink& from, RelayLink& to, std::string_view payload) {
        if (to.output.size() > kOutputCeiling) {
            return;
        }
        to.output += relay::pdp_header(from.mac, from.port, static_cast<uint32_t>(payload.size()));
        to.output += payload;
    }

    // Announces a connecting link to the listener at its target address. Without a listener it
    // leaves request_sent false, and expire() tries again each pass, so a listener may open after
    // the connect.
    void forward_request(RelayLink& link) {
        if (link.request_sent) {
            return;
        }
        for (auto& [id, l] : links) {
            if (!l.closing && l.state == Listening && l.mac == link.peer_mac && l.port == link.peer_port) {
                l.output += relay::ptp_notice(link.mac, link.port);
                link.request_sent = true;
                link.since = platform::monotonic_ns();
                return;
            }
        }
    }

    // Moves whole blocks, each a 4-byte length and its data, from a link's input to its partner's
    // output, length included. With 9 bytes of input and a first length of 3, 7 bytes move and 2
    // stay. If the partner is gone or closing, the input is left alone.
    void pump(RelayLink& link) {
        auto it = links.find(link.partner);
        if (it == links.end() || it->second.closing) {
            return;
        }
        RelayLink& partner = it->second;
        size_t at = 0;
        // The room is checked before each block, so blocks beyond the ceiling wait in the input
        // and in turn pause reading from the sender.
        while (link.input.size() - at >= 4 && partner.output.size() <= kOutputCeiling) {
            const uint32_t length = wire::get32(link.input, at);
            if (length > relay::kMaxBlock) {
                link.closing = true;
                return;
            }
            if (link.input.size() - at - 4 < length) {
                break;
            }
            partner.output.append(link.input, at, 4 + length);
            at += 4 + length;
        }
        link.input.erase(0, at);
    }

    void handle_link(int id, RelayLink& link) {
        if (link.closing) {
            return;
        }
        if (link.state == Pending) {
            // Nothing is taken until the whole opening message is there. Bytes behind it stay in
            // the input and are handled further down in the same call.
            if (link.input.size() < relay::kInitSize) {
                return;
            }
            const uint32_t type = wire::get32(link.input, 0);
            // Each address is a MAC of six bytes with its port 8 bytes after the MAC's start; the
            // two bytes between them are not read.
            link.mac = wire::get_mac(link.input, 4);
            link.port = wire::get16(link.input, 12);
            link.peer_mac = wire::get_mac(link.input, 14);
            link.peer_port = wire::get16(link.input, 22);
            link.input.erase(0, relay::kInitSize);
            say("relay " + std::to_string(type) + " " + format_mac(link.mac) + " " + std::to_string(link.port) + " " +
                format_mac(link.peer_mac) + " " + std::to_string(link.peer_port));
            if (type == 0 || type == 1) {
                const int wanted = type == 0 ? DatagramLink : Listening;
                // A new datagram link or listener replaces an open one with the same MAC and port,
                // so at most one exists per address and the search can stop at the first match.
                for (auto& [other_id, l] : links) {
                    if (other_id != id && !l.closing && l.state == wanted && l.mac == link.mac && l.port == link.port) {
                        l.closing = true;
                        break;
                    }
                }
                link.state = wanted;
            } else if (type == 2) {
                link.state = Connecting;
                link.since = platform::monotonic_ns();
                forward_request(link);
            } else if (type == 3) {
                link.state = Accepting;
                for (auto& [other_id, l] : links) {
                    // The two ends must mirror each other. If A port 1000 connects to B port 2000,
                    // the accepting end has to name itself B 2000 and its peer A 1000.
                    if (other_id != id && !l.closing && l.state == Connecting && l.partner == 0 &&
                        l.mac == link.peer_mac && l.port == link.peer_port && l.peer_mac == link.mac &&
                        l.peer_port == link.port) {
                        l.partner = id;
                        link.partner = other_id;
                        // Each end gets the other's address before any stream data. Blocks the
                        // connecting end sent early waited in its input, and are pumped only after
                        // the notice is queued.
                        l.output += relay::ptp_notice(link.mac, link.port);
                        link.output += relay::ptp_notice(l.mac, l.port);
                        pump(l);
                        break;
                    }
                }
                // No matching request is waiting, for example because it expired before the
                // listener's side answered.
                if (link.partner == 0) {
                    link.closing = true;
                    return;
                }
            } else {
                link.closing = true;
                return;
            }
        }
        if ((link.state == Connecting || link.state == Accepting) && link.partner != 0) {
            pump(link);
        } else if (link.state == Listening) {
            // Listeners have nothing to send after their opening message; dropping it keeps the
            // input from filling up.
            link.input.clear();
        } else if (link.state == DatagramLink) {
            size_t at = 0;
            while (link.input.size() - at >= relay::kPdpHeaderSize) {
                const Mac to = wire::get_mac(link.input, at);
                const uint16_t to_port = wire::get16(link.input, at + 8);
                const uint32_t length = wire::get32(link.input, at + 10);
                // Checked before waiting for the data, so an oversized length closes the link
                // instead of holding it until that much arrives.
                if (length > relay::kMaxDatagram) {
                    link.closing = true;
                    return;
                }
                if (link.input.size() - at - relay::kPdpHeaderSize < length) {
                    break;
                }
                const std::string_view payload(link.input.data() + at + relay::kPdpHeaderSize, length);
                // A broadcast reaches datagram links on the target port whose players share the
                // sender's group, except those with the sender's own MAC. Both sides need a
                // logged-in player, and a sender without a group reaches nobody.
                if (to == kBroadcastMac) {
                    const Player* sender = player_of(link.mac);
                    for (auto& [other_id, l] : links) {
                        const Player* receiver = player_of(l.mac);
                        if (other_id != id && !l.closing && l.state == DatagramLink && l.port == to_port &&
                            l.mac != link.mac && sender && receiver && sender->group && sender->group == receiver->group) {
                            deliver(link, l, payload);
                        }
                    }
                } else {
                    // Goes to the one open link with that MAC and port, without looking at groups.
                    // If there is none, the datagram is dropped and the sender is not told.
                    for (auto& [other_id, l] : links) {
                        if (other_id != id && !l.closing && l.state == DatagramLink && l.mac == to && l.port == to_port) {
                            deliver(link, l, payload);
                            break;
                        }
                    }
                }
                at += relay::kPdpHeaderSize + length;
            }
            link.input.erase(0, at);
        }
    }

    void expire() {
        // Read before forward_request(), which may set since to a later time; the difference is
        // then zero or less, and a request just announced does not expire in the same pass.
        const int64_t now = platform::monotonic_ns();
        for (auto& [id, l] : links) {
            if (!l.closing && l.state == Connecting && l.partner == 0) {
                forward_request(l);
                // With the default of 5 s, a request made at 0 s whose listener opens at 4 s has
                // until 9 s to be accepted. Paired links are not timed.
                if (now - l.since > expire_ns) {
                    l.closing = true;
                }
            }
        }
    }

    void remove_closed() {
        for (auto it = players.begin(); it != players.end();) {
            if (it->second.closing) {
                // Must come before the erase: leave_group() finds the id to announce by searching
                // the map.
                leave_group(it->second);
                pn::close_socket(it->second.socket);
                say("ctl-closed");
                it = players.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = links.begin(); it != links.end();) {
            RelayLink& link = it->second;
            if (link.closing) {
                // The other end is left to send what it has queued and then closes as well.
                // Clearing its partner also stops it from waiting to pass on blocks that have no
                // taker.
                if (auto partner = links.find(link.partner); partner != links.end()) {
                    partner->second.close_after_flush = true;
                    partner->second.partner = 0;
                }
                pn::close_socket(link.socket);
                say("relay-closed " + format_mac(link.mac) + " " + std::to_string(link.port));
                it = links.erase(it);
            } else {
                ++it;
            }
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    TestServer server;
    // Without an argument the port is 0, and the "ports" line tells the test which ones were
    // taken.
    const uint16_t port = argc > 1 ? static_cast<uint16_t>(std::stoi(argv[1])) : 0;
    if (!server.open(port)) {
        say("error cannot listen");
        return 1;
    }
    server.run();
    return 0;
}
