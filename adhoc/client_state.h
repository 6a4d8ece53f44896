// The ad hoc client's state and the work of its passes, apart from the
// mutex and thread that guard and drive it (client.cpp): every function here
// runs with the client mutex held, so the state can also be driven directly,
// as the fuzz target does with the input readers.
#pragma once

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

// What a server may cost this process, whatever it sends: the worker
// handles at most so many bytes a pass and a second, each record counted as
// at least a floor so that floods of tiny records are bounded as well.
// Relay datagrams and listener notices beyond the second's share are
// dropped and counted; stream blocks and matchmaking messages wait, and a
// link holding its backlog unhandled, or any relay link once the second's
// share is spent, is not read, so that the server holds the rest back.
// Matchmaking gets a budget of its own: a legitimate server's largest
// answers (a full scan list, a full group) are far below it.
inline constexpr uint64_t kRelayBytesPerPass = 256 * 1024;
inline constexpr uint64_t kRelayBytesPerSecond = 4 * 1024 * 1024;
inline constexpr uint64_t kRelayRecordCost = 256;
inline constexpr size_t kRelayInputBacklog = 256 * 1024;
inline constexpr uint64_t kCtlBytesPerPass = 8 * 1024;
inline constexpr uint64_t kCtlBytesPerSecond = 256 * 1024;
static_assert(kCtlBytesPerSecond > ctl::kMostMatchmakingBytesPerMemberPerSecond,
              "a member must read faster than the server may send to it");
inline constexpr uint64_t kCtlRecordCost = 64;
inline constexpr size_t kCtlInputBacklog = kCtlBytesPerPass;

struct TrafficBudget {
    uint64_t per_pass = 0;
    uint64_t per_second = 0;
    uint64_t record_cost = 0;
    bool counting = false;
    int64_t second_start = 0;
    uint64_t second_used = 0;
    uint64_t pass_used = 0;

    void roll(int64_t now) {
        if (!counting || now - second_start >= 1'000'000'000) {
            counting = true;
            second_start = now;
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
        const uint64_t cost = bytes > record_cost ? bytes : record_cost;
        pass_used += cost;
        second_used += cost;
    }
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
    bool closing = false;
    std::optional<PendingHeader> pending_header;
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
    std::deque<OutputSegment> segments;
    uint64_t segment_bytes = 0;

    // Payload bytes of the link's output not yet sent.
    uint64_t queued_payload();
    void queue_output(const Bytes& bytes, bool payload);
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
    // The login has outlived a ping interval or brought a message: only
    // then does it reset the back-off, so that a server that drops every
    // connection at once is not hit twice a second.
    bool login_confirmed = false;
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
    std::vector<CtlEvent> events;
    bool peers_capped = false;
    bool scan_capped = false;
    // Relay side.
    uint64_t in_packets = 0;
    uint64_t in_bytes = 0;
    uint64_t out_packets = 0;
    uint64_t out_bytes = 0;
    uint64_t dropped = 0;
    TrafficBudget relay_budget{kRelayBytesPerPass, kRelayBytesPerSecond, kRelayRecordCost};
    TrafficBudget ctl_budget{kCtlBytesPerPass, kCtlBytesPerSecond, kCtlRecordCost};
    // Peers joining and leaving and streams opening and closing, which a
    // server can make without end.
    NoticeLimiter peer_notices;
    std::map<Mac, int64_t> last_heard;
    std::map<int, PdpEntry> pdp;
    std::map<int, PtpEntry> ptp;
    int next_socket_id = 1;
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
    void on_ctl_lost(const std::string& reason, int64_t now);
    void lose_group_for_good();
    // Out of the group, its peers and its relay links; no event, no notice.
    void leave_group_state();
    void apply_backoff(int64_t now);
    void note_failed_resolution(const std::string& host, int64_t now);

    // Relay links.
    void maintain_datagrams(int64_t now);
    void maintain_streams(int64_t now);
    void open_relay_link(Link& link, const Bytes& init, const std::string& description, int64_t now);
    void close_relay_links(bool streams);
    // Every socket closed and every buffer emptied, as the worker leaves.
    void close_every_link();
    // The links of this pass, in the order the worker polls them.
    void watch_links(PollSet& set, int64_t now);
    void read_relay_input(int64_t now);
    // The sender's last relay data, for peers of the group only.
    void heard_from(const Mac& mac, int64_t now);
    // A notice of the rate-limited kind, and the count of those held back
    // once their second is over.
    void peer_notice(const std::string& text, int64_t now);
    void flush_peer_notices(int64_t now);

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
// link is gone and this is the last of it.
void read_relay_datagrams(ClientState& state, int handle, PdpEntry& entry, int64_t now, bool budgeted = true);
void read_relay_streams(ClientState& state, int handle, PtpEntry& entry, int64_t now, bool budgeted = true);

}  // namespace kelvane::adhoc
