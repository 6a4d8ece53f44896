// The ad hoc client's state and the work of its passes, apart from the
// mutex and thread that guard and drive it (client.cpp): every function here
// runs with the client mutex held, so the state can also be driven directly,
// as the fuzz target does with the input readers.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adhoc/address.h"
#include "adhoc/client.h"
#include "adhoc/link.h"
#include "adhoc/log.h"
#include "adhoc/wire.h"

namespace kelvane::adhoc {

// The client clock (Client::set_clock).
int64_t client_now();

// "[adhoc] " lines, always printed, and "[adhoc-net] " traces, printed only
// while tracing; both always kept in the log.
void log_notice(const std::string& text);
void log_net(const std::string& text);

inline constexpr int64_t kMs = 1'000'000;
inline constexpr uint64_t kBackoffFirstMs = 500;
inline constexpr uint64_t kBackoffMaxMs = 8000;
inline constexpr int64_t kPingIntervalNs = 2'000'000'000;
inline constexpr int64_t kAnswerTimeoutNs = 15'000'000'000;
inline constexpr int64_t kGroupKeepNs = 10'000'000'000;
inline constexpr int64_t kRequestAgeNs = 4'500'000'000;
inline constexpr int64_t kPdpSettledNs = 3'000'000'000;
inline constexpr int64_t kPublishIntervalNs = 250'000'000;
inline constexpr size_t kSendQueueLimit = 524288;
inline constexpr uint16_t kFirstAutomaticPort = 0x8000;
inline constexpr uint16_t kLastAutomaticPort = 0xFFFE;
// What a server may make this client hold.
inline constexpr size_t kMaxPeers = 256;
inline constexpr size_t kMaxScanEntries = 1024;
inline constexpr uint32_t kPacketTracesPerSecond = 200;
// However small the datagrams, an inbox holds no more than this many: empty
// ones would otherwise pile up without end in a socket the game does not
// read.
inline constexpr size_t kMaxInboxDatagrams = 4096;

// What a server may cost this process, whatever it sends. The worker
// handles at most so many relay bytes a pass and a second; records beyond
// that wait in their link, which is not read meanwhile, so that the server
// holds the rest back. Within that, what reaches the game is shared by
// sender (the peer a datagram, a stream block or a connection request comes
// from): each second a sender may have the share of the second's delivery
// that the senders' demand of the last second leaves it, and never less
// than an even share, so the heaviest sender is the one cut and a flooding
// peer costs the others nothing. Its datagrams and requests beyond that are
// dropped and counted; its stream blocks wait. A record is charged its bytes
// on the wire, at least a small floor that stands for the work of one
// record.
inline constexpr uint64_t kRelayBytesPerPass = 256 * 1024;
inline constexpr uint64_t kRelayHandledBytesPerSecond = 32 * 1024 * 1024;
inline constexpr uint64_t kRelayBytesPerSecond = 4 * 1024 * 1024;
inline constexpr uint64_t kRelayRecordFloor = 32;
// A link's turn within a pass: links take turns of this many bytes, so that
// datagrams and stream blocks are read side by side.
inline constexpr uint64_t kRelayTurnBytes = 16 * 1024;
inline constexpr size_t kRelayInputBacklog = 256 * 1024;
// Matchmaking has a budget of its own, charged by the bytes alone: a
// legitimate server's largest answers (a full scan list, a full group) and
// the most it lets reach one member are far below it.
inline constexpr uint64_t kCtlBytesPerPass = 8 * 1024;
inline constexpr uint64_t kCtlBytesPerSecond = 256 * 1024;
inline constexpr size_t kCtlInputBacklog = kCtlBytesPerPass;
// A pass waits at most 2 ms and works at most about as long: at least this
// many passes run in a second, whatever arrives.
inline constexpr uint64_t kLeastPassesPerSecond = 250;
static_assert(kCtlBytesPerSecond > ctl::kMostMatchmakingBytesPerMemberPerSecond,
              "a member must read faster than the server may send to it");
static_assert(kCtlBytesPerPass * kLeastPassesPerSecond >= kCtlBytesPerSecond,
              "the passes of a second must be able to read a second's matchmaking");
static_assert(kRelayBytesPerPass * kLeastPassesPerSecond >= kRelayHandledBytesPerSecond,
              "the passes of a second must be able to handle a second's relay traffic");

struct TrafficBudget {
    TrafficBudget(uint64_t pass, uint64_t second) : per_pass(pass), per_second(second) {}

    uint64_t per_pass = 0;
    uint64_t per_second = 0;
    SecondWindow second;
    uint64_t second_used = 0;
    uint64_t pass_used = 0;

    void roll(int64_t now) {
        if (second.roll(now)) {
            second_used = 0;
        }
    }
    void new_pass(int64_t now) {
        roll(now);
        pass_used = 0;
    }
    bool second_left() const { return second_used < per_second; }
    bool pass_left() const { return pass_used < per_pass && second_left(); }
    void spend(uint64_t bytes) {
        pass_used += bytes;
        second_used += bytes;
    }
};

// The relay budget by sender (see above). Senders are the peers of the
// group that joined first, as many as a game's other players, one slot
// each, and one slot that every other MAC shares, so a server that forges
// MACs or fills a group past a game's size gets one share in all and an
// honest peer never less than a sixteenth of the budget.
class RelayShares {
public:
    enum class Verdict { take, drop, wait };
    static constexpr size_t kSlots = kMaxGroupMembers;
    static constexpr size_t kPeerSlots = kSlots - 1;

    void new_pass(int64_t now);
    // Whether a record of `bytes` on the wire from `sender` (`peer`: one of
    // the group's peers) is handed on, dropped, or waits for a later pass;
    // `droppable` is false for stream blocks. Taken and dropped records are
    // counted.
    Verdict judge(const Mac& sender, bool peer, uint64_t bytes, bool droppable);
    // Relay links may be read: the second's handling is not spent.
    bool reading_left() const { return second_handled_ < kRelayHandledBytesPerSecond; }
    bool pass_left() const { return pass_handled_ < kRelayBytesPerPass && reading_left(); }

private:
    struct Slot {
        Mac mac{};
        bool used = false;
        uint64_t offered = 0;  // this second, taken or not
        uint64_t taken = 0;
        uint64_t offered_before = 0;  // the second before
    };
    Slot& slot_of(const Mac& sender, bool peer);
    void roll(int64_t now);

    std::array<Slot, kSlots> slots_{};
    size_t last_ = 0;
    size_t active_ = 0;
    SecondWindow second_;
    uint64_t level_ = kRelayBytesPerSecond;
    uint64_t second_taken_ = 0;
    uint64_t second_handled_ = 0;
    uint64_t pass_handled_ = 0;
};

struct PeerEntry {
    Peer peer;
    uint32_t id = 0;
};

struct PendingHeader {
    Mac mac{};
    uint16_t port = 0;
    uint32_t length = 0;
};

struct PdpEntry {
    uint16_t port = 0;
    uint64_t buffer_size = 1;
    Link link;
    uint64_t retry_first_ms = 250;
    uint64_t retry_max_ms = 4000;
    uint64_t retry_ms = 0;
    int64_t retry_at = 0;
    std::deque<Datagram> inbox;
    uint64_t inbox_bytes = 0;
    // What each sender holds in the inbox, its datagrams charged as the
    // relay budget charges them, so that a full inbox makes room for a
    // lighter sender at the heaviest one's cost.
    std::map<Mac, uint64_t> inbox_senders;
    bool closing = false;
    std::optional<PendingHeader> pending_header;

    void push_datagram(Datagram datagram);
    std::optional<Datagram> pop_datagram();
    // Room for a datagram of `length` bytes from `sender`: the newest
    // datagrams of the sender that holds the most are dropped while it still
    // holds more than `sender` would; true when the room is there. The count
    // of datagrams dropped is added to `dropped`.
    bool make_room(const Mac& sender, uint64_t length, uint64_t& dropped);
};

struct PtpRequest {
    Mac mac{};
    uint16_t port = 0;
    int64_t received_at = 0;
};

// What one stretch of a stream link's output holds, so that the payload
// still queued can be told from the init record and block lengths.
struct OutputSegment {
    uint64_t size = 0;
    bool payload = false;
};

struct PtpEntry {
    PtpKind kind = PtpKind::Listen;
    PtpState state = PtpState::Closed;
    uint16_t port = 0;
    Mac peer_mac{};
    uint16_t peer_port = 0;
    uint64_t buffer_size = 1;
    Link link;
    bool established = false;
    Bytes received;
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
    uint64_t backlog = 0;
    std::deque<PtpRequest> requests;
    uint64_t retry_first_ms = 250;
    uint64_t retry_max_ms = 4000;
    uint64_t retry_ms = 0;
    int64_t retry_at = 0;
    uint64_t connect_interval_us = 0;
    uint32_t connect_retries = 0;
    bool accept_pending = false;
    bool closing = false;
    // Closed by the game, which lets its queued blocks go out first.
    bool flush_on_close = false;
    std::deque<OutputSegment> segments;
    uint64_t segment_bytes = 0;

    // Payload bytes of the link's output not yet sent.
    uint64_t queued_payload();
    void queue_output(const Bytes& bytes, bool payload);
};

// How long the link of a stream the game closed may take to send what it
// still holds, and to hear the relay's end after its own.
inline constexpr int64_t kCloseFlushNs = 30'000'000'000;

// The link of a stream the game closed, kept till its queued blocks are
// sent and the relay has closed it, or the flush time runs out.
struct DrainingLink {
    Link link;
    int64_t until = 0;
    bool ended = false;  // its sending side is shut
};

struct ClientState {
    // Lifetime.
    Identity identity;
    bool running = false;
    uint64_t generation = 0;
    // Server addresses.
    std::vector<net::Address> addresses;
    size_t next_address = 0;
    bool resolving = false;
    std::optional<net::Address> server_address;
    uint16_t relay_port = kDefaultMatchmakingPort + 1;
    // Matchmaking connection.
    Link ctl;
    bool logged_in = false;
    // The server answered the login (a server of ours answers it at once),
    // or the login outlived a ping interval or brought a message: only then
    // is the player said to be logged in and the back-off reset, so that a
    // server that drops every connection at once is not hit twice a second.
    bool login_confirmed = false;
    // Why the server refused the login on this connection, as it said.
    std::string refusal;
    // The refusal last said in the log, so that retries do not repeat it.
    std::string said_refusal;
    bool drop_ctl = false;
    uint64_t backoff_ms = 0;
    int64_t next_attempt = 0;
    int64_t last_ping = 0;
    uint32_t failed_attempts = 0;
    uint64_t reconnects = 0;
    std::string last_error;
    std::optional<int64_t> logged_in_since;
    bool reconnect_requested = false;
    // Group.
    std::optional<std::string> requested_group;
    bool group_confirmed = false;
    bool in_group = false;
    std::optional<GroupInfo> current_group;
    std::optional<int64_t> join_started;
    std::optional<int64_t> group_kept_since;
    // Scan.
    bool scan_pending = false;
    bool scan_sent = false;
    std::optional<int64_t> scan_started;
    std::vector<GroupInfo> scan_in_progress;
    std::vector<GroupInfo> last_scan;
    // Peers and events.
    std::map<Mac, PeerEntry> peers;
    // The peers in the order this client learned of them (those of one
    // pass by the server's player ids): the first ones have relay shares.
    std::vector<Mac> relay_order;
    std::vector<CtlEvent> events;
    bool peers_capped = false;
    bool scan_capped = false;
    // Relay side.
    uint64_t in_packets = 0;
    uint64_t in_bytes = 0;
    uint64_t out_packets = 0;
    uint64_t out_bytes = 0;
    uint64_t dropped = 0;
    RelayShares relay_shares;
    TrafficBudget ctl_budget{kCtlBytesPerPass, kCtlBytesPerSecond};
    // Peers joining and leaving and streams opening and closing, which a
    // server can make without end.
    NoticeLimiter peer_notices;
    // Traces of single relay packets that arrive: every one while tracing,
    // else the first few hundred of each second and a count of the rest, so
    // that a flood neither costs the worker a log line per packet nor
    // pushes every other line out of the log.
    NoticeLimiter packet_traces{kPacketTracesPerSecond};
    std::map<Mac, int64_t> last_heard;
    std::map<int, PdpEntry> pdp;
    std::map<int, PtpEntry> ptp;
    int next_socket_id = 1;
    // The links with input in this pass, taking turns; kept to spare the
    // pass an allocation.
    struct RelayTurn {
        int handle = 0;
        PdpEntry* datagrams = nullptr;
        PtpEntry* stream = nullptr;
    };
    std::vector<RelayTurn> relay_turns;
    size_t relay_first_turn = 0;
    // Links of streams the game closed, still sending.
    std::vector<DrainingLink> draining;
    // Diagnostics.
    uint64_t timeouts = 0;
    int64_t last_publish = 0;
    uint64_t published_in_packets = 0;
    uint64_t published_out_packets = 0;
    uint64_t published_in_bytes = 0;
    uint64_t published_out_bytes = 0;

    bool has_server() const { return running && !identity.server.empty(); }
    ServerState server_state() const;

    // Lifecycle and group calls.
    void start(const Identity& next, int64_t now);
    void stop();
    void join(const std::string& name, int64_t now);
    void leave();
    void scan(int64_t now);
    void reconnect_now() { reconnect_requested = true; }
    void disconnect_now();

    // Matchmaking, one worker pass.
    void maintain_ctl(int64_t now);
    void handle_ctl_input(int64_t now);
    void handle_ctl_packet(uint8_t opcode, std::string_view bytes, int64_t now);
    void send_ctl(const Bytes& bytes, const std::string& text);
    void on_logged_in(int64_t now);
    void confirm_login();
    void handle_server_notice(const std::string& text);
    void on_ctl_lost(const std::string& reason, int64_t now);
    void lose_group_for_good();
    // Out of the group, its peers and its relay links; no event, no notice.
    void leave_group_state();
    void apply_backoff(int64_t now);
    void note_failed_resolution(const std::string& host, int64_t now);

    // Relay links.
    void maintain_datagrams(int64_t now);
    void maintain_streams(int64_t now);
    void maintain_draining(int64_t now);
    void drop_draining_links();
    void open_relay_link(Link& link, const Bytes& init, const std::string& description, int64_t now);
    void close_relay_links(bool streams);
    // Every socket closed and every buffer emptied, as the worker leaves.
    void close_every_link();
    // The links of this pass, in the order the worker polls them.
    void watch_links(PollSet& set, int64_t now);
    void read_relay_input(int64_t now);
    // Brings relay_order up to date with the peers.
    void refresh_relay_order();
    // Whether the MAC is one of the peers with a relay share of its own.
    bool has_relay_share(const Mac& mac);
    // The sender's last relay data, for peers of the group only.
    void heard_from(const Mac& mac, int64_t now);
    // A notice of the rate-limited kind, and the count of those held back
    // once their second is over.
    void peer_notice(const std::string& text, int64_t now);
    void flush_peer_notices(int64_t now);
    template <typename Text>
    void packet_trace(int64_t now, const Text& text) {
        if (Client::tracing() || packet_traces.admit(now)) {
            log_net(text());
        }
    }

    // The socket API.
    int pdp_open(uint16_t port, uint64_t buffer_size);
    void pdp_close(int handle);
    bool pdp_send(int handle, const Mac& mac, uint16_t port, const void* data, uint64_t size);
    std::optional<uint64_t> pdp_peek(int handle) const;
    std::optional<Datagram> pdp_receive(int handle);
    uint64_t pdp_waiting_bytes(int handle) const;
    int ptp_listen(uint16_t port, uint64_t buffer_size, uint64_t backlog);
    int ptp_open(uint16_t port, const Mac& peer_mac, uint16_t peer_port, uint64_t buffer_size,
                 uint64_t retry_interval_us, uint32_t retry_count);
    int ptp_accept(int listener, int64_t now);
    StreamInfo ptp_info(int handle);
    bool ptp_exists(int handle) const;
    uint64_t ptp_send(int handle, const void* data, uint64_t size);
    uint64_t ptp_receive(int handle, void* buffer, uint64_t size);
    void ptp_close(int handle);
    std::vector<int> ptp_handles() const;
    void queue_pdp_datagram(int handle, PdpEntry& entry, const Mac& mac, uint16_t port, const void* data,
                            uint64_t size);
    std::optional<uint16_t> automatic_pdp_port() const;
    std::optional<uint16_t> automatic_ptp_port() const;

    // The snapshot of this moment; remembers the counters for the next rates.
    Diagnostics publish(int64_t now);
};

// The saved log of Client::save_log: a new file in the folder, never one
// that exists, named by the local time ("%Y%m%d-%H%M%S" in `stamp`, now
// when it is empty); its path, or an empty path when none was written.
std::filesystem::path write_saved_log(const std::filesystem::path& folder, const Diagnostics& snapshot,
                                      const std::vector<std::string>& lines, const std::string& stamp = {});

// What the relay delivered on one link; within the relay budget unless the
// link is gone and this is the last of it. A reader stops once it has
// handled `turn` bytes and says whether the link still holds whole records
// (`turn`), has none left (`drained`) or must wait for a later pass
// (`held`).
enum class RelayRead { drained, turn, held };
RelayRead read_relay_datagrams(ClientState& state, int handle, PdpEntry& entry, int64_t now, bool budgeted = true,
                               uint64_t turn = UINT64_MAX);
RelayRead read_relay_streams(ClientState& state, int handle, PtpEntry& entry, int64_t now, bool budgeted = true,
                             uint64_t turn = UINT64_MAX);

}  // namespace kelvane::adhoc
