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
// - connections per source (an IPv4 address, an IPv6 /64) are bounded, and
//   so are the bytes queued: each source has a share of them, and a source
//   past its share stops only its own links; matchmaking is always read.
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
inline constexpr size_t kMaxClientsPerHost = 16;
inline constexpr size_t kMaxLinksPerHost = 128;
inline constexpr size_t kReadChunk = 16384;
inline constexpr int kReadsPerPass = 8;
inline constexpr size_t kInputReadLimit = 0xFFFFF;
inline constexpr size_t kInputPollLimit = 524288;
inline constexpr size_t kOutputLimit = 524288;
// The bytes all connections' buffers may hold together. Each source in use
// gets an equal part of it, never less than the floor; a source past its
// part is not read on its relay links and datagrams for it are dropped.
// With more sources than the budget has floors for, the whole budget still
// stops every relay link, so memory stays bounded; matchmaking connections
// are read whatever the budget, their own caps bound them.
inline constexpr uint64_t kQueuedBytesBudget = 128ull << 20;
inline constexpr uint64_t kSourceShareFloor = 2ull << 20;
// A drained buffer larger than this gives its memory back.
inline constexpr size_t kKeptBufferCapacity = 65536;
inline constexpr int64_t kLoginTimeoutNs = 5'000'000'000;
inline constexpr int64_t kPlayerTimeoutNs = 30'000'000'000;
inline constexpr int64_t kLinkTimeoutNs = 5'000'000'000;
// How long a link whose stream partner went may take to send what is queued.
inline constexpr int64_t kFlushTimeoutNs = 30'000'000'000;
// A stream end whose reader takes nothing of what waits for it for this
// long closes, as a silent player does.
inline constexpr int64_t kStalledStreamTimeoutNs = kPlayerTimeoutNs;

// What one source holds: its connections and the bytes in their buffers.
struct SourceUse {
    size_t clients = 0;
    size_t links = 0;
    uint64_t queued = 0;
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

struct ClientConnection : Connection {
    bool logged_in = false;
    Mac mac{};
    std::string name;
    std::string product_code;
    std::optional<std::string> group;
    uint32_t player_id = 0;
    int64_t logged_in_at = 0;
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
    // source address holds the limit; the caller then closes the socket.
    uint32_t admit(bool relay, platform::net::Socket socket, const net::Address& address, int64_t now);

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
    // The send of a connection's output failed: the peer is gone, and the
    // connection ends as any other whose peer closed.
    static void send_failed(Connection& c) { c.peer_closed = true; }
    bool may_read() const { return queued_bytes < kQueuedBytesBudget; }
    // Whether a relay connection may be read: the whole budget and its
    // source's share have room.
    bool may_read_link(const Connection& c) const;
    // Whether the connection's source stays within its share with `more`
    // bytes added.
    bool within_share(const Connection& c, uint64_t more) const;
    uint64_t source_share() const;
    uint64_t queued() const { return queued_bytes; }
    size_t sources() const { return per_source.size(); }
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

private:
    bool echo() const { return config.log_to_console; }
    void login(ClientConnection& client, std::string_view record, int64_t now);
    void connect_group(ClientConnection& client, const std::string& name);
    void chat(ClientConnection& client, std::string_view message);
    void scan(ClientConnection& client);
    void leave_group(ClientConnection& client);
    void close_client(ClientConnection& client);
    void send_to_client(ClientConnection& client, const Bytes& message);
    std::vector<ClientConnection*> group_members(const std::string& product, const std::string& group,
                                                 const ClientConnection* except);
    uint32_t make_player_id();
    ClientConnection* player_of(const Mac& mac);

    bool act_on_init(uint32_t id, RelayLink& link, int64_t now);
    void handle_datagrams(uint32_t id, RelayLink& link);
    void forward_datagram(const RelayLink& from, RelayLink& to, std::string_view payload);
    void pump_stream(RelayLink& link);
    void forward_stream_request(RelayLink& link, int64_t now);
    void unindex_link(uint32_t id, const RelayLink& link);
    void expire_links(int64_t now);
    void unpair_closed_links(int64_t now);
    void forget(const Connection& c, bool relay);
    void add_queued(Connection& c, uint64_t size);
    void remove_queued(Connection& c, uint64_t size);
    // The login of `client` ended: its links close, or pass to `successor`,
    // a newer login of the same player from the same host.
    void release_links(const ClientConnection& client, const ClientConnection* successor);

    uint64_t queued_bytes = 0;
    int64_t pass_now = 0;  // the time of the pass under way
    std::map<std::string, SourceUse> per_source;
    // Logged-in, not closing players by MAC (unique: a login replaces or is
    // refused).
    std::unordered_map<uint64_t, uint32_t> players_by_mac;
    // The one live datagram link and listening link of each MAC and port.
    std::unordered_map<uint64_t, uint32_t> datagram_links;
    std::unordered_map<uint64_t, uint32_t> listening_links;
    std::vector<uint32_t> receivers;  // scratch of a broadcast, kept
};

}  // namespace kelvane::adhoc
