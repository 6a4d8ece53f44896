// The process-wide ad hoc client that carries the guest's ad hoc calls to a
// matchmaking and relay server: one matchmaking connection for logins,
// groups and scans, one relay link per PDP or PTP socket, all driven by one
// worker thread.
//
// The protocol authenticates nobody: any client may claim any MAC. This
// program's server ties a MAC to the host address that logged in with it,
// but another server may not; this client grants nothing by MAC, it only
// addresses datagrams and streams with them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adhoc/address.h"
#include "adhoc/wire.h"

namespace kelvane::adhoc {

struct Identity {
    std::string server;  // empty: ad hoc play has no server
    std::string nickname;
    Mac mac{};
    std::string product_code;
    bool operator==(const Identity&) const = default;
};

struct GroupInfo {
    std::string name;
    Mac host{};  // all zero while no host was reported
    bool operator==(const GroupInfo&) const = default;
};

struct Peer {
    Mac mac{};
    std::string nickname;
    uint64_t seen_at_ms = 0;
};

enum class CtlEvent : uint32_t { Joined = 0, Disconnected = 1, ScanComplete = 2, Failed = 3 };

enum class ServerState : uint32_t { Off = 0, Connecting = 1, Online = 2 };

struct Datagram {
    Mac mac{};  // the sender's
    uint16_t port = 0;
    Bytes data;
};

enum class PtpKind : uint32_t { Listen = 0, Open = 1, Accepted = 2 };
enum class PtpState : uint32_t { Closed = 0, Listening = 1, Connecting = 2, Established = 3, Refused = 4, Disconnected = 5 };

struct StreamInfo {
    uint32_t state = 0;  // a PtpState
    uint16_t port = 0;
    Mac peer_mac{};
    uint16_t peer_port = 0;
    uint64_t readable = 0;      // stream: unread bytes; listener: waiting requests
    uint64_t output_bytes = 0;  // queued on the relay link, framing included
    uint64_t unsent = 0;        // stream payload still queued
    uint64_t buffer_size = 0;
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
};

struct PeerSummary {
    Mac mac{};
    std::string nickname;
    int64_t in_group_ms = 0;
    std::optional<int64_t> heard_ms_ago;
};

struct SocketSummary {
    std::string kind;
    int32_t id = 0;
    uint16_t port = 0;
    std::string state;
    std::optional<Mac> peer;
    uint16_t peer_port = 0;
    bool linked = false;
};

struct Diagnostics {
    bool enabled = false;
    std::string server;
    std::string address;
    std::string nickname;
    Mac mac{};
    std::string product_code;
    ServerState state = ServerState::Off;
    uint32_t failed_attempts = 0;
    uint64_t reconnects = 0;
    std::string last_error;
    std::optional<int64_t> online_ms;
    std::optional<double> round_trip_ms;
    std::optional<std::string> group;
    std::optional<std::string> joining_group;
    std::optional<int64_t> group_kept_ms;
    std::vector<PeerSummary> peers;
    std::vector<SocketSummary> sockets;
    uint64_t linked_sockets = 0;
    uint64_t active_sockets = 0;
    uint64_t in_packets = 0;
    uint64_t out_packets = 0;
    uint64_t in_bytes = 0;
    uint64_t out_bytes = 0;
    uint64_t in_packets_per_second = 0;
    uint64_t out_packets_per_second = 0;
    uint64_t in_bytes_per_second = 0;
    uint64_t out_bytes_per_second = 0;
    uint64_t dropped = 0;
    uint64_t timeouts = 0;
};

class Client {
public:
    // Created on first use, with its worker; never destroyed.
    static Client& get();

    void start(const Identity& identity);
    void stop();
    // Stops, then ends and joins the worker; safe when nothing runs.
    void shutdown();
    // Stops and forgets everything a run left: its sockets, scan, counters
    // and back-off. Tests share one client across a whole program.
    void reset_for_tests();

    ServerState server_state();
    void join(const std::string& group);
    void leave();
    void scan();
    bool in_group();
    std::optional<GroupInfo> group();
    std::vector<Peer> peers();
    std::vector<GroupInfo> scan_results();
    std::vector<CtlEvent> take_events();
    void reconnect_now();
    void disconnect_now();

    int pdp_open(uint16_t port, uint64_t buffer_size);
    void pdp_close(int handle);
    bool pdp_send(int handle, const Mac& mac, uint16_t port, const void* data, uint64_t size);
    std::optional<uint64_t> pdp_peek(int handle);
    std::optional<Datagram> pdp_receive(int handle);
    uint64_t pdp_waiting_bytes(int handle);
    int ptp_listen(uint16_t port, uint64_t buffer_size, uint64_t backlog);
    int ptp_open(uint16_t port, const Mac& peer_mac, uint16_t peer_port, uint64_t buffer_size,
                 uint64_t retry_interval_us, uint32_t retry_count);
    int ptp_accept(int listener);
    StreamInfo ptp_info(int handle);
    bool ptp_exists(int handle);
    uint64_t ptp_send(int handle, const void* data, uint64_t size);
    uint64_t ptp_receive(int handle, void* buffer, uint64_t size);
    void ptp_close(int handle);
    std::vector<int> ptp_handles();

    // The snapshot the worker publishes every 250 ms.
    Diagnostics diagnostics();
    // A blocking guest call ended in its time-out.
    void note_timeout();
    // Writes the diagnostics and the log's lines into a new file in the
    // folder; its path, or an empty path when nothing could be written.
    std::filesystem::path save_log(const std::filesystem::path& folder);

    static bool tracing();
    static void set_tracing(bool on);
    // The one entry of the ad hoc log; `always` prints even while tracing
    // is off. Callable from any thread.
    static void log(const std::string& text, bool always);

    // The clock every timer of the client runs on, in nanoseconds; null
    // gives back the host's monotonic clock. Tests and benchmarks step it
    // so that time-outs need not be waited out.
    static void set_clock(int64_t (*now_ns)());

    struct Impl;

private:
    Client();
    Impl* impl;
};

}  // namespace kelvane::adhoc
