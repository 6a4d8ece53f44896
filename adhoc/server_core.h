// The server's connections and everything it does with their bytes, apart
// from the sockets: the server thread reads into `input`, sends from
// `output` and closes what is marked `closing`; this core frames the
// matchmaking messages, runs logins and groups, relays datagrams and streams,
// times connections out and publishes the status. Nothing here blocks or
// takes a lock except the ad hoc log's.
//
// A server facing the internet meets strangers, so beyond the protocol:
// - a MAC belongs to the first host address that logs in with it; the same
//   address may log in again (a reconnect), another one is refused;
// - a relay link's init is acted on only once a player logged in from the
//   link's own host holds its MAC, so no host can forge a source, replace a
//   listener or take an accept; the link then belongs to that login and
//   closes with it (a reconnect from the same host takes it over);
// - a player's own MAC is a unicast one, so nobody speaks as the broadcast
//   address;
// - player ids come from a counter only, never from the peer's address,
//   which would hand every player's address to the group;
// - connections per source (an IPv4 address, an IPv6 /56) are bounded to a
//   household's worth, and so is the memory of the buffers (their capacity,
//   not just the bytes in them): each source with relay links in use has an
//   equal share of it, every check counts what it is about to add, so the
//   shares bound what is held and add up to the budget, and a source that
//   reaches its share stops only its own links; matchmaking is always read;
// - players are counted per source at login, where a reconnect is told from
//   a newcomer and always takes over its older login; a refused connection
//   is told why before it closes;
// - a group holds at most the players an ad hoc game of the console takes;
// - what one player may make the server send to others is bounded per
//   connection (chat, group changes, scans), and what reaches one member is
//   bounded whatever the others send: chat to it is dropped first, peer
//   notices wait and coalesce, so an honest member always keeps up;
// - lines the log says for outside events are rate-limited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "adhoc/address.h"
#include "adhoc/log.h"
#include "adhoc/server.h"
#include "adhoc/wire.h"
#include "platform/socket.h"

namespace kelvane::adhoc {

inline constexpr size_t kMaxServerClients = 256;
inline constexpr size_t kMaxRelayLinks = 2048;
// Connections of one source still to log in: a client logs in as soon as
// it is connected, so only a flood holds many at once. The players logged
// in are counted at login (ServerConfig::players_per_source).
inline constexpr size_t kMaxLoginsWaitingPerSource = 8;
// The relay links of one player: its datagram sockets, listeners and
// streams. A source may hold this many for each player it may log in, so a
// household playing together is never short of links.
inline constexpr size_t kRelayLinksPerPlayer = 8;
inline constexpr size_t kMaxLinksPerSource = kRelayLinksPerPlayer * kMaxPlayersPerSource;
inline constexpr size_t kReadChunk = 16384;
inline constexpr int kReadsPerPass = 8;
inline constexpr size_t kInputReadLimit = 0xFFFFF;
inline constexpr size_t kInputPollLimit = 524288;
inline constexpr size_t kOutputLimit = 524288;
// The memory the relay links' buffers may hold together, counted by their
// capacity. Each source whose relay links are in use (past their init) gets
// an equal part of it, so the parts never add up to more; a pending link or
// a login alone takes no part. Whatever a source's links are about to add
// (a read, a block, a datagram, the growth of a buffer) must fit in its
// part: a source at its part is not read on its relay links, blocks for it
// wait and datagrams for it are dropped, while the others go on up to their
// own. Matchmaking connections and pending links are read whatever the
// budget, their own caps bound them.
inline constexpr uint64_t kQueuedBytesBudget = 128ull << 20;
// A buffer larger than this that holds less than a quarter of its capacity
// gives the rest back; an emptied one gives back all of it.
inline constexpr size_t kKeptBufferCapacity = 65536;

// What one matchmaking connection may make the server do for it, as a burst
// and a steady rate per second: far above any game (a game chats rarely,
// changes groups a few times a minute, a lobby a few times in a row, and
// scans about once a second). Chat beyond it is dropped; scans beyond it
// are answered once when the rate allows; a group change beyond it waits,
// and the rest of the connection's input with it, so that everything is
// still done in order: dropping one would leave the client and its group at
// odds. Only a connection whose waiting input passes the bound, a flood no
// game sends, is closed.
inline constexpr double kChatBurst = 20;
inline constexpr double kChatsPerSecond = 10;
inline constexpr double kGroupChangeBurst = 32;
inline constexpr double kGroupChangesPerSecond = 8;
inline constexpr size_t kHeldInputLimit = 16384;
inline constexpr double kScanBurst = 5;
inline constexpr double kScansPerSecond = 2;
// What reaches one member: a bucket of half the figure that refills by half
// of it each second lets no second carry more than the figure.
inline constexpr double kMemberBytesBurst = ctl::kMostMatchmakingBytesPerMemberPerSecond / 2.0;
inline constexpr double kMemberBytesPerSecond = ctl::kMostMatchmakingBytesPerMemberPerSecond / 2.0;
// The log lines of outside events said in one second; the rest are counted.
inline constexpr uint32_t kServerLinesPerSecond = 20;
// A datagram sender past this many bytes in this second or the last is a
// heavy one (a game sends a few tens of KiB a second): once a receiver's
// output is half full, datagrams of heavy senders to it are dropped first,
// so a flood does not crowd out the others. A sender is a player: its bytes
// on all the links it owns count together.
inline constexpr uint64_t kHeavySenderBytesPerSecond = 256 * 1024;
inline constexpr int64_t kLoginTimeoutNs = 5'000'000'000;
inline constexpr int64_t kPlayerTimeoutNs = 30'000'000'000;
inline constexpr int64_t kLinkTimeoutNs = 5'000'000'000;
// How long a link whose stream partner went may take to send what is queued.
inline constexpr int64_t kFlushTimeoutNs = 30'000'000'000;
// A stream end or a datagram link whose reader takes nothing of what waits
// for it for this long closes, but only while the memory it holds is
// wanted: its own source has reached its share (which shrinks as sources
// come, so that what a source filled before is given back). A reader that
// only pauses (a menu, a load screen) keeps its stream.
inline constexpr int64_t kStalledStreamTimeoutNs = kPlayerTimeoutNs;

// The connection caps in force: the named ones, or fewer when the process
// may not open enough files for them.
struct ServerCaps {
    size_t clients = kMaxServerClients;
    size_t links = kMaxRelayLinks;
};
// Files kept aside from the caps: the listeners, the poller, the standard
// streams and, when hosted from the menu, the game's own files and links.
inline constexpr uint64_t kSpareFiles = 128;
inline constexpr uint64_t kWantedFiles = kMaxServerClients + kMaxRelayLinks + kSpareFiles;
// The caps that fit an open-file limit: a part of it is kept aside, and the
// players keep their part of what is left, so a flood of relay connections
// never takes the descriptors a new login needs.
ServerCaps caps_for_file_limit(uint64_t files);

// A token bucket on a steady clock.
struct RateBucket {
    double tokens = -1;  // full at first use
    int64_t last = 0;
    // Refills to `now`, then takes `cost` if it is there.
    bool take(double cost, double burst, double per_second, int64_t now);
    // Refills to `now` and tells whether `cost` is there, taking nothing.
    bool has(double cost, double burst, double per_second, int64_t now);
    void spend(double cost) { tokens -= cost; }
};

// What one source holds: its connections and the bytes in its relay links'
// buffers (those past their init), which its share bounds.
struct SourceUse {
    size_t clients = 0;
    size_t links = 0;
    // Links past their init: while there are any the source has a share.
    size_t shared_links = 0;
    uint64_t queued = 0;
    // Its logged-in players, not closing.
    size_t players = 0;
};

// Datagram bytes sent in the current second and the last.
struct SendRate {
    int64_t second = 0;
    uint64_t this_second = 0;
    uint64_t last_second = 0;
    void add(uint64_t bytes, int64_t now) {
        if (now - second >= 1'000'000'000) {
            last_second = now - second < 2'000'000'000 ? this_second : 0;
            second = now;
            this_second = 0;
        }
        this_second += bytes;
    }
    uint64_t recent() const { return this_second > last_second ? this_second : last_second; }
};

void server_log(const std::string& text, bool echo);
void relay_log(const std::string& text);

struct Connection {
    uint32_t id = 0;
    platform::net::Socket socket = platform::net::kNoSocket;
    net::Address address;
    std::string host;    // address.host(), taken once at the accept
    std::string source;  // address.source(), the same
    SourceUse* use = nullptr;
    Bytes input;
    Bytes output;
    // The heap memory of both buffers as last counted in the budget.
    uint64_t held = 0;
    // Whether `held` counts in its source's share (a relay link past its
    // init).
    bool shared = false;
    int64_t accepted_at = 0;
    int64_t last_received = 0;
    bool peer_closed = false;
    bool close_after_flush = false;
    int64_t close_after_flush_at = 0;
    // Since when queued output has waited without any of it being taken.
    int64_t output_waiting_since = 0;
    bool closing = false;
    // The interest the server thread's poller holds; -1 before it holds any.
    short watched = -1;
};

// A peer notice that waits for room at its receiver, coalesced with later
// ones about the same player: what the receiver knew of the player before
// the first of them and what holds now. A sealing entry (a bssid, or the
// answer that a group is full) is sent as it is and seals what is before
// it, since the receiver starts its group anew there.
struct PendingNotice {
    bool seals = false;
    uint32_t player_id = 0;
    bool knew = false;
    bool present = false;
    Bytes record;  // the connect peer (or sealing) record
};

struct ClientConnection : Connection {
    bool logged_in = false;
    Mac mac{};
    std::string name;
    std::string product_code;
    std::optional<std::string> group;
    uint32_t player_id = 0;
    int64_t logged_in_at = 0;
    // What it may make the server do for it.
    RateBucket chats;
    RateBucket group_changes;
    RateBucket scans;
    bool scan_owed = false;
    // Where the owed scan's answer stands among the pending notices: after
    // those queued before the scan, before those queued after it.
    size_t scan_turn = 0;
    // Counted in its source's players.
    bool counted = false;
    bool chat_limited = false;
    // What may still reach it.
    RateBucket receiving;
    // Datagram bytes of all the links it owns.
    SendRate sent;
    // Peer notices and the group's answers waiting for room, oldest first.
    std::vector<PendingNotice> pending;
    bool in_pending_list = false;
};

enum class LinkState : uint32_t { pending = 0, datagram = 1, listening = 2, connecting = 3, accepting = 4 };

struct RelayLink : Connection {
    LinkState state = LinkState::pending;
    Mac mac{};
    uint16_t port = 0;
    Mac peer_mac{};
    uint16_t peer_port = 0;
    uint32_t partner = 0;
    bool request_sent = false;
    int64_t request_sent_at = 0;
    // The matchmaking connection whose login let the init through.
    uint32_t owner = 0;
    // The peer closed while whole blocks for a live partner were still in
    // the input: they go out first.
    bool draining = false;
    int64_t draining_since = 0;
    // Datagram bytes this link sent while no login owned it.
    SendRate sent;
};

struct Group {
    Mac host{};
    std::set<uint32_t> members;  // connection ids
};

// A MAC and a port in one number, for the link indexes.
uint64_t link_key(const Mac& mac, uint16_t port);

class ServerCore {
public:
    explicit ServerCore(const ServerConfig& config = {}) : config(config) {}
    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;

    // Takes an accepted connection in, or refuses it (0) when its map or its
    // source address holds the limit; the caller then closes the socket,
    // after telling a matchmaking connection the `refusal` this fills in.
    uint32_t admit(bool relay, platform::net::Socket socket, const net::Address& address, int64_t now,
                   std::string* refusal = nullptr);
    ServerCaps caps;

    void handle_client_packets(ClientConnection& client, int64_t now);
    void handle_link(uint32_t id, RelayLink& link, int64_t now);
    // One pass over every connection's input, in id order.
    void handle_input(int64_t now);
    void expire(int64_t now);
    // Marks what the peer closed, unpairs streams, then closes the socket of
    // every closing connection and erases it.
    void remove_closed(int64_t now);
    // A pass after the reading: input, time-outs, removal. Then the caller
    // sends, and finish_pass closes what was only waiting to send.
    void process(int64_t now) {
        handle_input(now);
        expire(now);
        remove_closed(now);
    }
    void finish_pass(int64_t now);
    ServerStatus publish(int64_t now, int64_t started_at) const;
    // Drops every connection without closing sockets (the caller did).
    void clear();

    // Byte accounting: every change of a buffer goes through these.
    void take_input(Connection& c, const char* data, size_t size, int64_t now);
    void consume_input(Connection& c, size_t size);
    void queue_output(Connection& c, std::string_view a, std::string_view b = {});
    void sent_output(Connection& c, size_t size);
    // Counts the connection's buffer memory anew after a change.
    void recount(Connection& c);
    // The send of a connection's output failed: the peer is gone, and the
    // connection ends as any other whose peer closed.
    static void send_failed(Connection& c) { c.peer_closed = true; }
    // Whether the memory a connection's source holds is wanted back: the
    // source has reached its share.
    bool memory_wanted(const Connection& c) const;
    // Whether a relay connection may be read: a read fits in its source's
    // share.
    bool may_read_link(const Connection& c) const;
    // Whether appending `more` bytes to `buffer`, one of the connection's,
    // keeps its source within its share, the buffer's growth counted.
    bool fits(const Connection& c, const Bytes& buffer, uint64_t more) const;
    // What the connection's source may still add (unbounded when its
    // bytes count in no share).
    uint64_t share_room(const Connection& c) const;
    uint64_t source_share() const;
    uint64_t queued() const { return queued_bytes; }
    size_t sources() const { return per_source.size(); }
    // The sources that divide the budget: those with relay links in use.
    size_t sharing_sources() const { return sharing; }
    // How many bytes may be read into the connection now: a pending relay
    // link reads its init record and nothing beyond it until it is checked.
    size_t read_allowance(const Connection& c, bool relay) const;

    // After a flush: a connection that was only to send what is queued
    // closes once it has.
    static void flushed(Connection& c) {
        if (c.close_after_flush && c.output.empty()) {
            c.closing = true;
        }
    }
    // Whether a link's poll entry asks to read.
    bool link_wants_input(const RelayLink& link) const;

    ServerConfig config;
    std::map<uint32_t, ClientConnection> clients;
    std::map<uint32_t, RelayLink> links;
    std::map<std::string, Group> groups;
    uint32_t next_connection_id = 1;
    uint32_t next_player_id = 1;
    uint64_t relayed = 0;
    uint64_t relayed_bytes = 0;
    uint64_t dropped = 0;
    // Chat records not passed on: past the sender's rate or the receiver's
    // room.
    uint64_t dropped_chats = 0;

private:
    bool echo() const { return config.log_to_console; }
    void login(ClientConnection& client, std::string_view record, int64_t now);
    void connect_group(ClientConnection& client, const std::string& name);
    void chat(ClientConnection& client, std::string_view message);
    void scan(ClientConnection& client);
    void leave_group(ClientConnection& client);
    void close_client(ClientConnection& client);
    void send_to_client(ClientConnection& client, const Bytes& message);
    // A peer notice for `receiver` about `player`: joined (present) or left.
    void notify_peer(ClientConnection& receiver, const ClientConnection& player, bool present);
    void notify_bssid(ClientConnection& receiver, const Mac& host);
    void queue_sealing(ClientConnection& receiver, Bytes record);
    void mark_pending(ClientConnection& receiver);
    // Tells the connection why, says it in the log, and closes it once that
    // is sent; nothing more of its input is acted on.
    void refuse(ClientConnection& client, const std::string& reason);
    // Sends what waits for every receiver while its room allows.
    void deliver_pending(int64_t now);
    void deliver_pending_to(ClientConnection& receiver, int64_t now);
    // Sends the owed answer when the receiver's room allows; false when not.
    bool answer_scan(ClientConnection& client);
    void say(const std::string& text);
    void say_relay(const std::string& text);
    void say_held(int64_t now);
    std::vector<ClientConnection*> group_members(const std::string& product, const std::string& group,
                                                 const ClientConnection* except);
    uint32_t make_player_id();
    ClientConnection* player_of(const Mac& mac);

    bool act_on_init(uint32_t id, RelayLink& link, int64_t now);
    void handle_datagrams(uint32_t id, RelayLink& link);
    void forward_datagram(const RelayLink& from, bool heavy, RelayLink& to, std::string_view payload);
    void pump_stream(RelayLink& link);
    void forward_stream_request(RelayLink& link, int64_t now);
    void unindex_link(uint32_t id, const RelayLink& link);
    void expire_links(int64_t now);
    void unpair_closed_links(int64_t now);
    void forget(const Connection& c, bool relay);
    void add_queued(Connection& c, uint64_t size);
    void remove_queued(Connection& c, uint64_t size);
    // Makes room in `buffer` for `more` bytes: doubling where the share
    // allows it, else just enough, so that what `fits` allowed is what the
    // buffer takes.
    void reserve_for(const Connection& c, Bytes& buffer, size_t more);
    // A link past its init: its buffers count in its source's share from
    // now on.
    void join_share(RelayLink& link);
    // The login of `client` ended: its links close, or pass to `successor`,
    // a newer login of the same player from the same host.
    void release_links(const ClientConnection& client, const ClientConnection* successor);

    uint64_t queued_bytes = 0;
    size_t sharing = 0;
    int64_t pass_now = 0;  // the time of the pass under way
    std::map<std::string, SourceUse> per_source;
    // Logged-in, not closing players by MAC (unique: a login replaces or is
    // refused).
    std::unordered_map<uint64_t, uint32_t> players_by_mac;
    // The one live datagram link and listening link of each MAC and port.
    std::unordered_map<uint64_t, uint32_t> datagram_links;
    std::unordered_map<uint64_t, uint32_t> listening_links;
    std::vector<uint32_t> receivers;  // scratch of a broadcast, kept
    std::vector<uint32_t> pending_receivers;
    std::vector<uint32_t> pending_scratch;
    // Lines of outside events: the first of each second are said, the rest
    // counted and said as one line once their second is over.
    NoticeLimiter lines{kServerLinesPerSecond};
};

}  // namespace kelvane::adhoc
