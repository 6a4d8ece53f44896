// The server as its own process (VeskNative --adhoc-server) on loopback, in
// a network namespace of its own when the benchmark may make one: 256
// players (the matchmaking limit) from addresses of their own, in 32 groups
// of 8, each broadcasting 512-byte datagrams. Deliveries per second against
// the game's demand of 60 datagrams a second per player to each of 7 group
// members (107,520 a second), the 99th percentile of the delivery latency
// against a 16.7 ms frame, the server's resident memory per connection with
// the 256 players and 2,048 idle relay links against 64 KiB, and the
// server's processor time with 256 idle players against 1 % of a core.
// Beside two honest players, three attacks: a stranger in their group
// chatting 10,000 records a second, 65-byte datagrams at 8 MiB/s at one of
// them, and 70 IPv6 /64s holding streams they never read; for each the
// honest pair's datagrams delivered (target at least 95 %), whether an
// honest player was dropped (target never) and their stream's latency
// (target under 0.5 s).
// Then the shares: beside the honest pair, 70 IPv4 addresses and 200 IPv6
// /56s each holding streams they never read, and one player's datagram
// flood split over its 32 links; and 240 MACs from 60 addresses in the group
// of this process's own client, each sending it 20 KiB a second, while an
// honest joiner sends it datagrams and a stream. For each the honest
// datagrams delivered (target at least 95 %), whether an honest player was
// dropped (target never), how long a 100 KB stream takes (target under
// 1 s) and the server's memory (target: the queued-bytes budget, 128 MiB,
// plus 10 %).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../tests/common/network_namespace.h"
#include "adhoc/client.h"
#include "adhoc/wire.h"
#include "platform/clock.h"

namespace {

using namespace kelvane::adhoc;

// Has to stay a multiple of kGroupSize: the broadcast benchmark expects each player to reach
// kGroupSize - 1 others, and a last group left part full would make every round wait for copies
// that can't come.
constexpr int kPlayers = 256;
constexpr int kGroupSize = 8;
// Spread evenly over the players, 2048 / 256 = 8 links each, and part of the divisor for the bytes
// per connection.
constexpr int kIdleLinks = 2048;
// The matchmaking port, handed to the server on its command line. Relay links, for datagrams and
// streams alike, go to kPort + 1 throughout.
constexpr uint16_t kPort = 27312;
// Must be at least 8 bytes, since the broadcast benchmark writes its send time into the start of
// the payload.
constexpr size_t kPayload = 512;
// The server's queued-bytes budget.
constexpr int kQueuedBytesBudgetMiB = 128;
constexpr double kDemandPerSecond = kPlayers * 60.0 * (kGroupSize - 1);

// Gives each player a loopback address in host byte order, 200 to a third octet. Player 0 gets
// third octet 1 and last octet 2, player 199 gets 1 and 201, player 200 starts again at 2 and 2,
// and player 255 ends at 2 and 57. The last octet stays within 2 to 201, so it can't spill into
// the third.
uint32_t host_of(int player) { return 0x7F000000u | (static_cast<uint32_t>(1 + player / 200) << 8) | (2 + player % 200); }

// The player number fills the last two bytes, high byte first, so MACs are distinct up to 65,536
// players. The first byte 2 marks a locally administered address, and the fourth byte, 1 here,
// differs from the 5 to 9 that the other benchmarks use for their roles.
Mac mac_of(int player) { return Mac{2, 0, 0, 1, static_cast<uint8_t>(player >> 8), static_cast<uint8_t>(player)}; }

// Binds `fd` to `host` and connects it to the server on loopback.
int bind_and_connect(int fd, uint32_t host, uint16_t port) {
    // The local port stays zero, so the kernel picks a free one and many connections can share one
    // source address. On Linux the whole 127/8 block is local to the loopback interface, so these
    // addresses need no setting up first.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(host);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Returns 0 once connected. On a non-blocking socket it normally returns -1 with EINPROGRESS
    // while the connection is still being made, so connect_nonblocking doesn't treat that as a
    // failure.
    return ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
}

// Opens a blocking connection from `host`, given in host byte order, and returns a descriptor the
// caller must close, or -1. TCP_NODELAY makes small records leave at once; otherwise the kernel
// could hold them back to merge them, and the latencies measured here would include that wait.
int connect_from(uint32_t host, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (bind_and_connect(fd, host, port) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Repeats the send because a socket may take only part of the bytes. On an error, a descriptor of
// -1 included, it returns silently, so callers see a failed login or link only by its effects.
// MSG_NOSIGNAL keeps a connection closed by the server from killing the benchmark with SIGPIPE.
void send_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            return;
        }
        done += static_cast<size_t>(sent);
    }
}

// Reads one KiB figure from the process's status file. `field` must include the colon, as the
// number is parsed from right behind it: for "VmRSS:   5120 kB", stol skips the blanks, stops at
// the unit and gives 5120. A process that is gone, or a field that isn't there, gives 0.
long status_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stol(line.substr(std::strlen(field)));
        }
    }
    return 0;
}

// User and system time in clock ticks of a process, or of one of its
// threads when a thread id is given.
long cpu_ticks(pid_t pid, pid_t thread = 0) {
    std::ifstream in("/proc/" + std::to_string(pid) + (thread != 0 ? "/task/" + std::to_string(thread) : "") + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses, which may itself hold blanks or
    // parentheses. Counting therefore starts behind the last closing one, with + 2 stepping over
    // it and the blank after it.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    // The first field read here is the third of the line, the state. Skipping eleven passes fields
    // 3 to 13, which leaves user time (14) and system time (15) next.
    for (int i = 0; i < 11; ++i) {
        fields >> skip;
    }
    long user = 0;
    long system = 0;
    fields >> user >> system;
    return user + system;
}

// Owns the server's process for its lifetime: the constructor forks it and waits until it accepts
// connections, the destructor stops it. Callers have to check `ready` before using it. The child
// inherits the network namespace current at construction, so an InNetworkNamespace has to exist
// first.
struct ServerProcess {
    // file_limit: the server's soft and hard open-file limit; 0 leaves it
    // the highest this process may give.
    explicit ServerProcess(rlim_t file_limit = 0) {
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        // Raises this process's own soft limit as well, which the benchmarks need for the
        // thousands of sockets they hold. The child inherits the raised limit through fork unless
        // file_limit lowers it.
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        pid = ::fork();
        if (pid == 0) {
            // Applied in the child only, between fork and exec, so the benchmark keeps its own
            // higher limit and can open more connections than the server can hold.
            if (file_limit != 0) {
                const rlimit held{file_limit, file_limit};
                ::setrlimit(RLIMIT_NOFILE, &held);
            }
            // The server's output goes to /dev/null so that it can't mix with the benchmark's
            // report on the same terminal.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(VESK_PROGRAM, VESK_PROGRAM, "--adhoc-server", std::to_string(kPort).c_str(), nullptr);
            ::_exit(127);
        }
        // Tries a connection every 10 ms, for about 5 s in all. While nothing listens, loopback
        // refuses at once, so a try costs little more than its pause. If none succeeds, `ready`
        // stays false and the benchmark is skipped.
        for (int i = 0; i < 500; ++i) {
            const int probe = connect_from(0x7F000001u, kPort);
            if (probe >= 0) {
                ::close(probe);
                ready = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the probe's login time-out is silent
        // Taken after the probe has closed and before any player connects, so that later readings
        // can be compared with a server that carries no load.
        base_rss_kib = status_kib(pid, "VmRSS:");
    }
    // Asks the server to end with SIGINT and then waits for it without a time limit. Reaping it
    // here means the port is no longer held when the next benchmark starts its own server.
    ~ServerProcess() {
        ::kill(pid, SIGINT);
        ::waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
    bool ready = false;
    long base_rss_kib = 0;
};

// The open connections of all players, closed on destruction. Both vectors are indexed by player
// number: a failed connection is stored as -1 instead of being left out, so links[i] still belongs
// to player i.
struct Players {
    explicit Players(bool with_links) {
        for (int i = 0; i < kPlayers; ++i) {
            const int fd = connect_from(host_of(i), kPort);
            // Login and group request go out in one write. Integer division forms the groups:
            // players 0 to 7 ask for G0, and players 248 to 255 for G31.
            send_all(fd, ctl::login(mac_of(i), "player" + std::to_string(i), "QRZX31740") +
                             ctl::connect("G" + std::to_string(i / kGroupSize)));
            matchmaking.push_back(fd);
        }
        if (with_links) {
            // A second pass, so each login has been written before the first relay link naming one
            // of those MACs is opened.
            for (int i = 0; i < kPlayers; ++i) {
                const int fd = connect_from(host_of(i), kPort + 1);
                // All players use the same datagram port, 1, because the MAC tells them apart. The
                // broadcasts are addressed to that port and so reach every member of the group.
                send_all(fd, relay::init(relay::InitType::Pdp, mac_of(i), 1, {}, 0));
                links.push_back(fd);
            }
        }
    }
    ~Players() {
        for (const int fd : matchmaking) {
            ::close(fd);
        }
        for (const int fd : links) {
            ::close(fd);
        }
    }
    // Reads and drops what the server sent on the matchmaking connections.
    void drain_matchmaking() {
        char buffer[4096];
        for (const int fd : matchmaking) {
            // Reads without blocking until the socket is empty, closed or failing. The contents
            // don't matter; emptying the socket keeps the notices of players joining from piling
            // up unread.
            while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
        }
    }
    std::vector<int> matchmaking;
    std::vector<int> links;
};

// The server in a network of its own (off root, on loopback as it is) and
// its players, logged in and grouped.
struct Stage {
    Stage(benchmark::State& state, bool with_links) {
        // Leaves `players` empty when the server didn't start. Benchmarks test `stage.players` and
        // return, as SkipWithError only marks the run and doesn't end the function.
        if (!server.ready) {
            state.SkipWithError("the server process did not start");
            return;
        }
        players.emplace(with_links);
        // Gives the server half a second to work through 256 logins and joins, so that the notices
        // they cause are mostly there to be drained and don't fall into the measurement.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        players->drain_matchmaking();
    }
    // The order of the members matters. The namespace comes first so that the server is forked
    // inside it, and the players last so that they connect to a running server. Destruction runs
    // the other way: connections close, the server stops, then the namespace goes.
    test_support::InNetworkNamespace network;
    ServerProcess server;
    std::optional<Players> players;
};

// Sends one broadcast per player in each iteration, then polls all links until each copy is back
// or a deadline passes. Sender and receiver are the same process, so a send time written into the
// payload can be compared directly with the arrival time.
void BM_ServerBroadcastDeliveries(benchmark::State& state) {
    Stage stage(state, true);
    if (!stage.players) {
        return;
    }
    Players& players = *stage.players;

    // fds[i], players.links[i] and pending[i] all belong to player i, which is how a ready
    // descriptor finds its buffer of unparsed bytes.
    std::vector<pollfd> fds;
    for (const int fd : players.links) {
        fds.push_back(pollfd{fd, POLLIN, 0});
    }
    // Holds the start of a record whose end hasn't arrived yet. TCP keeps no record boundaries, so
    // one read may stop in the middle of a datagram.
    std::vector<std::string> pending(kPlayers);
    std::vector<double> latencies_ms;
    // Room for 1,048,576 samples, more than the 400 rounds of 1,792 copies (716,800) produce, so
    // the vector doesn't have to grow and copy itself during the timed loop.
    latencies_ms.reserve(1 << 20);
    // Each datagram in this benchmark carries the same payload size, so the incoming stream can be
    // cut at fixed steps without reading the length in the header.
    const size_t record = relay::kPdpHeaderSize + kPayload;
    const int64_t started = platform::monotonic_ns();
    uint64_t delivered = 0;
    std::string message;
    char buffer[65536];
    for (auto _ : state) {
        // One round: every player broadcasts once; then every copy is read.
        for (int i = 0; i < kPlayers; ++i) {
            message = relay::pdp_header(kBroadcastMac, 1, kPayload);
            const int64_t now = platform::monotonic_ns();
            message.append(reinterpret_cast<const char*>(&now), sizeof now);
            // Fills the payload to exactly kPayload bytes: 8 for the time and 504 of filler. Any
            // other total would disagree with the length in the header and shift all later
            // records.
            message.append(kPayload - sizeof now, 'b');
            send_all(players.links[static_cast<size_t>(i)], message);
        }
        // 256 players times 7 receivers is 1,792 copies a round; a sender isn't expected to get
        // its own broadcast back.
        uint64_t expected = static_cast<uint64_t>(kPlayers) * (kGroupSize - 1);
        uint64_t got = 0;
        // Two seconds for a round. Without a limit, a single lost copy would leave the loop
        // waiting for good.
        const int64_t deadline = platform::monotonic_ns() + 2'000'000'000;
        while (got < expected && platform::monotonic_ns() < deadline) {
            // The 50 ms time-out brings control back to the deadline check even when no data
            // arrives.
            if (::poll(fds.data(), fds.size(), 50) <= 0) {
                continue;
            }
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) {
                    continue;
                }
                // One read per ready link and pass, so a busy link can't hold up the others. What
                // is left makes the next poll return at once.
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0) {
                    continue;
                }
                pending[i].append(buffer, static_cast<size_t>(n));
                // Taken once per read, so records that arrive together share one arrival time.
                // Time spent waiting in the socket for its turn counts as latency.
                const int64_t now = platform::monotonic_ns();
                size_t at = 0;
                // Walks over the complete records with an offset and erases them in one go
                // afterwards, which moves the remaining bytes once per read instead of once per
                // record.
                while (pending[i].size() - at >= record) {
                    int64_t sent_at = 0;
                    std::memcpy(&sent_at, pending[i].data() + at + relay::kPdpHeaderSize, sizeof sent_at);
                    latencies_ms.push_back(static_cast<double>(now - sent_at) / 1e6);
                    at += record;
                    ++got;
                }
                pending[i].erase(0, at);
            }
        }
        // Added before the check, so a round that falls short still contributes what did arrive to
        // the rate.
        delivered += got;
        if (got < expected) {
            state.SkipWithError(("deliveries went missing: " + std::to_string(got) + " of " +
                                 std::to_string(expected)).c_str());
            break;
        }
    }
    const double seconds = static_cast<double>(platform::monotonic_ns() - started) / 1e9;
    std::sort(latencies_ms.begin(), latencies_ms.end());
    // The index is below the size for any non-empty set: 716,800 samples give 709,632 and a single
    // sample gives 0. The empty case is handled apart, since there would be no element to read.
    const double p99 = latencies_ms.empty() ? 0 : latencies_ms[latencies_ms.size() * 99 / 100];
    state.counters["deliveries_per_s"] = static_cast<double>(delivered) / seconds;
    // 1.0 means the server just keeps up with the game's demand; a figure above that is headroom.
    state.counters["x_demand"] = static_cast<double>(delivered) / seconds / kDemandPerSecond;
    state.counters["p99_latency_ms"] = p99;
    // Below 1 the 99th percentile fits within one frame.
    state.counters["p99_per_frame"] = p99 / 16.7;
}
// The iteration count is fixed so that the sample count stays within the reserved room. Real time
// is reported because much of a round is spent waiting for the server, which is another process.
BENCHMARK(BM_ServerBroadcastDeliveries)->Iterations(400)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServerMemoryPerConnection(benchmark::State& state) {
    // Without datagram links each player holds just its matchmaking connection, which makes
    // kPlayers + kIdleLinks the number of connections that the memory is divided by.
    Stage stage(state, false);
    if (!stage.players) {
        return;
    }
    const ServerProcess& server = stage.server;
    std::vector<int> idle;
    for (auto _ : state) {
        // Eight idle datagram links per player, on ports of their own.
        for (int i = 0; i < kIdleLinks; ++i) {
            // Goes round the players, with the port rising after each full round: link 0 is player
            // 0 on port 100, link 256 is player 0 on port 101, and link 2047 is player 255 on port
            // 107.
            const int player = i % kPlayers;
            const int fd = connect_from(host_of(player), kPort + 1);
            send_all(fd, relay::init(relay::InitType::Pdp, mac_of(player), static_cast<uint16_t>(100 + i / kPlayers),
                                     {}, 0));
            idle.push_back(fd);
        }
        // The connections are complete for this side before the server has necessarily accepted
        // them and read their first record, so it gets 1.5 s to do so before its memory is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    const long rss = status_kib(server.pid, "VmRSS:");
    // Growth over the idle server, spread over 2,304 connections. Growth of 147,456 KiB (144 MiB)
    // would give exactly 65,536 bytes each, a per_64KiB of 1.
    const double per = static_cast<double>(rss - server.base_rss_kib) * 1024.0 / (kPlayers + kIdleLinks);
    state.counters["bytes_per_connection"] = per;
    state.counters["per_64KiB"] = per / 65536.0;
    state.counters["server_rss_KiB"] = static_cast<double>(rss);
    for (const int fd : idle) {
        ::close(fd);
    }
}
BENCHMARK(BM_ServerMemoryPerConnection)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads the processor time of each server thread and of the whole process before and after ten
// seconds in which this side sends nothing, and turns the differences into shares of one core.
void BM_ServerIdleProcessorTime(benchmark::State& state) {
    Stage stage(state, false);
    if (!stage.players) {
        return;
    }
    const ServerProcess& server = stage.server;
    double busiest = 0;
    double total = 0;
    for (auto _ : state) {
        std::vector<pid_t> threads;
        // The entries of the task directory are named by thread id. `before` is filled in the same
        // order, so before[i] belongs to threads[i].
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid) + "/task")) {
            threads.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
        }
        std::vector<long> before;
        for (const pid_t t : threads) {
            before.push_back(cpu_ticks(server.pid, t));
        }
        const long process_before = cpu_ticks(server.pid);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        // Divides by the time that really passed, because a sleep may last longer than asked for.
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The clock ticks per second set the resolution. At 100 ticks a second, one tick in 10 s
        // is 0.1 % of a core, so the 1 % target is ten ticks; a much shorter stretch would be too
        // coarse to judge it.
        const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
        for (size_t i = 0; i < threads.size(); ++i) {
            busiest = std::max(busiest, static_cast<double>(cpu_ticks(server.pid, threads[i]) - before[i]) / tick / elapsed);
        }
        // Read for the process as a whole, so it also covers threads that started after the list
        // was made.
        total = static_cast<double>(cpu_ticks(server.pid) - process_before) / tick / elapsed;
    }
    // The server thread is the busiest; the process adds the announcements'
    // worker and the waiting main thread.
    state.counters["server_thread_core_percent"] = busiest * 100;
    state.counters["process_core_percent"] = total * 100;
}
BENCHMARK(BM_ServerIdleProcessorTime)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The busiest thread of a process (the server thread) over a stretch of
// time, as a share of one core.
double busiest_thread_share(pid_t pid, std::chrono::milliseconds stretch) {
    // Returns a fraction, so 0.05 is 5 % of a core, and blocks the caller for the whole stretch.
    // The thread list is made once at the start; a thread that begins later isn't looked at.
    std::vector<pid_t> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        threads.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    std::vector<long> before;
    for (const pid_t t : threads) {
        before.push_back(cpu_ticks(pid, t));
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(stretch);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double busiest = 0;
    for (size_t i = 0; i < threads.size(); ++i) {
        busiest = std::max(busiest, static_cast<double>(cpu_ticks(pid, threads[i]) - before[i]) / tick / elapsed);
    }
    return busiest;
}

// A connection started without waiting for it, from an address of its own.
int connect_nonblocking(uint32_t host, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The result isn't needed: a connection that can't complete at once reports EINPROGRESS and
    // goes on in the background, which is what lets the flood grow past what the server accepts.
    bind_and_connect(fd, host, port);
    return fd;
}

// At the usual file limit of 1,024, a flood of relay connections beyond what
// the server's descriptors hold: the server thread's share of a core once
// the flood is held off, against 5 %.
void BM_ServerConnectionFloodAtFileLimit(benchmark::State& state) {
    // The server gets 1,024 descriptors while this process keeps its higher limit. The flood's
    // 1,600 connections therefore can't all be held by the server, and the rest stay waiting to be
    // accepted.
    test_support::InNetworkNamespace network;
    ServerProcess server(1024);
    if (!server.ready) {
        state.SkipWithError("the server process did not start");
        return;
    }
    // Reads the limit again after ServerProcess has raised it to this process's hard limit, so a
    // low hard limit is what makes the check below skip the run.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4096) {
        state.SkipWithError("the flood needs 4096 open files in the benchmark");
        return;
    }
    double share = 0;
    for (auto _ : state) {
        std::vector<int> flood;
        for (int i = 0; i < 1600; ++i) {
            // A hundred connections from each of sixteen addresses, with third octets 50 to 65.
            // Nothing is written on them, so the server sees links that haven't said what they
            // are.
            flood.push_back(connect_nonblocking(0x7F000000u | (static_cast<uint32_t>(50 + i / 100) << 8) | 2, kPort + 1));
        }
        // Half a second to reach the limit, then 3 s of measuring: 3.5 s in all, which stays
        // inside the 5 s for which pending links are kept.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Within the pending links' 5 s: nothing is freed, the flood waits.
        share = busiest_thread_share(server.pid, std::chrono::milliseconds(3000));
        for (const int fd : flood) {
            ::close(fd);
        }
    }
    state.counters["server_thread_core_percent"] = share * 100;
    // Below 1 the server thread stays within the 5 % target.
    state.counters["per_5_percent"] = share * 100 / 5;
}
BENCHMARK(BM_ServerConnectionFloodAtFileLimit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two attacking addresses fill the queued-bytes budget with streams they
// never read (63 pairs each, blocks sent on both ends); two honest players
// on other addresses exchange 60 datagrams a second each way for 40 s.
// Delivered over sent (target at least 0.9), and whether an honest player
// was timed out (target never).
void BM_ServerFairShareUnderHoarders(benchmark::State& state) {
    test_support::InNetworkNamespace network;
    ServerProcess server;
    if (!server.ready) {
        state.SkipWithError("the server process did not start");
        return;
    }
    // 63 pairs are 126 relay links for each attacking address, 252 for both.
    constexpr int kPairs = 63;
    constexpr int64_t kRunNs = 40'000'000'000;
    const Mac attacker_mac[2] = {Mac{2, 0, 0, 9, 0, 1}, Mac{2, 0, 0, 9, 0, 2}};
    const uint32_t attacker_host[2] = {0x7F000A02u, 0x7F000A03u};
    const Mac honest_mac[2] = {Mac{2, 0, 0, 8, 0, 1}, Mac{2, 0, 0, 8, 0, 2}};
    const uint32_t honest_host[2] = {0x7F000B02u, 0x7F000B03u};
    double ratio = 0;
    int timed_out = 0;
    for (auto _ : state) {
        // This vector doesn't get in the way of ctl::login and ctl::ping: lookup of a name in
        // front of :: considers only namespaces, types and templates.
        std::vector<int> ctl;
        std::vector<int> hoard;
        for (int a = 0; a < 2; ++a) {
            const int fd = connect_from(attacker_host[a], kPort);
            send_all(fd, ctl::login(attacker_mac[a], "hoarder", "QRZX31740") + ctl::connect("X"));
            ctl.push_back(fd);
        }
        int honest_ctl[2];
        int honest_link[2];
        for (int h = 0; h < 2; ++h) {
            honest_ctl[h] = connect_from(honest_host[h], kPort);
            send_all(honest_ctl[h], ctl::login(honest_mac[h], "honest", "QRZX31740") + ctl::connect("H"));
        }
        // Lets the server handle the logins before relay links name the same MACs.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int h = 0; h < 2; ++h) {
            honest_link[h] = connect_from(honest_host[h], kPort + 1);
            send_all(honest_link[h], relay::init(relay::InitType::Pdp, honest_mac[h], 7, {}, 0));
        }
        for (int a = 0; a < 2; ++a) {
            for (int i = 0; i < kPairs; ++i) {
                // Each stream runs from an attacker to itself. Pair 0 connects from port 1000 to
                // 2000, and its other end accepts on 2000 from 1000, so the two opening records
                // name the same stream from opposite sides.
                const uint16_t from = static_cast<uint16_t>(1000 + i);
                const uint16_t to = static_cast<uint16_t>(2000 + i);
                const int connector = connect_from(attacker_host[a], kPort + 1);
                send_all(connector, relay::init(relay::InitType::PtpConnect, attacker_mac[a], from, attacker_mac[a], to));
                const int accepter = connect_from(attacker_host[a], kPort + 1);
                send_all(accepter, relay::init(relay::InitType::PtpAccept, attacker_mac[a], to, attacker_mac[a], from));
                hoard.push_back(connector);
                hoard.push_back(accepter);
            }
        }
        for (const int fd : hoard) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        std::string block_bytes;
        wire::put32(block_bytes, 100000);
        block_bytes.append(100000, 'h');
        const std::string payload(512, 'p');
        uint64_t sent = 0;
        uint64_t delivered = 0;
        std::string pending[2];
        char buffer[65536];
        const int64_t start = platform::monotonic_ns();
        int64_t next_send = start;
        int64_t next_ping = start;
        while (platform::monotonic_ns() - start < kRunNs) {
            const int64_t now = platform::monotonic_ns();
            for (const int fd : hoard) {
                while (::send(fd, block_bytes.data(), block_bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
                }
            }
            if (now >= next_ping) {
                // A ping every 2 s keeps the logins in use, so that a lost honest connection
                // points at the load and not at the player's own silence.
                next_ping = now + 2'000'000'000;
                for (const int fd : ctl) {
                    ::send(fd, ctl::ping().data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL);
                }
                for (const int fd : honest_ctl) {
                    ::send(fd, ctl::ping().data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL);
                }
            }
            // The schedule advances by fixed steps of 16,666,666 ns and not from the current time,
            // so a late pass sends all that fell due meanwhile and the average stays at 60 a
            // second.
            while (now >= next_send) {
                next_send += 1'000'000'000 / 60;
                for (int h = 0; h < 2; ++h) {
                    const std::string datagram = relay::pdp_header(honest_mac[1 - h], 7, 512) + payload;
                    // Only a datagram that the socket took whole counts as sent. One refused
                    // because the socket was full is left out, so the ratio measures what was lost
                    // after that point.
                    if (::send(honest_link[h], datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(datagram.size())) {
                        ++sent;
                    }
                }
            }
            for (int h = 0; h < 2; ++h) {
                ssize_t n;
                while ((n = ::recv(honest_link[h], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                    pending[h].append(buffer, static_cast<size_t>(n));
                }
                const size_t record = relay::kPdpHeaderSize + 512;
                // The link carries records of one size only, as the two honest players are alone
                // in group H. The division counts the complete ones, and the erase keeps the bytes
                // of an unfinished one for the next pass.
                delivered += pending[h].size() / record;
                pending[h].erase(0, pending[h].size() / record * record);
                while ((n = ::recv(honest_ctl[h], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                }
                // The last result of recv tells how the reading ended: 0 means the server closed
                // the connection, while a negative value leaves the count as it is.
                if (n == 0) {
                    ++timed_out;
                    honest_ctl[h] = -1;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The zero case avoids a division by zero and reads as a complete failure, not as a
        // perfect run.
        ratio = sent == 0 ? 0 : static_cast<double>(delivered) / static_cast<double>(sent);
        state.counters["sent"] = static_cast<double>(sent);
        state.counters["delivered"] = static_cast<double>(delivered);
        for (const int fd : hoard) {
            ::close(fd);
        }
        for (const int fd : ctl) {
            ::close(fd);
        }
        for (int h = 0; h < 2; ++h) {
            ::close(honest_link[h]);
            if (honest_ctl[h] >= 0) {
                ::close(honest_ctl[h]);
            }
        }
    }
    state.counters["delivered_per_sent"] = ratio;
    state.counters["honest_timed_out"] = timed_out;
}
BENCHMARK(BM_ServerFairShareUnderHoarders)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();


// A TCP connection from an IPv6 address given as text, to the server's
// IPv6 loopback.
int connect_from6(const std::string& host, uint16_t port) {
    // Returns a blocking descriptor that the caller must close, or -1 when either the bind or the
    // connect fails. Unlike the IPv4 loopback block, an IPv6 source address has to be on an
    // interface before it can be bound, so the benchmarks add theirs to lo beforehand.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, host.c_str(), &local.sin6_addr);
    sockaddr_in6 remote{};
    remote.sin6_family = AF_INET6;
    remote.sin6_port = htons(port);
    remote.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads the flags first, so that O_NONBLOCK is added to them and doesn't replace them.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there; false once the server closed the connection.
bool drain(int fd, std::string* into = nullptr, size_t most = SIZE_MAX) {
    // Stops in one of three ways: the socket is empty (true), `most` bytes were taken (true), or
    // the connection ended or failed (false). A close is noticed only after the bytes in front of
    // it have been read, so a small budget can delay the false to a later call.
    char buffer[65536];
    size_t taken = 0;
    while (taken < most) {
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, most - taken), MSG_DONTWAIT);
        if (n == 0) {
            return false;
        }
        if (n < 0) {
            // Only an empty socket is harmless here. Any other error, such as a reset connection
            // or a descriptor of -1, counts as a lost connection.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        taken += static_cast<size_t>(n);
        if (into != nullptr) {
            into->append(buffer, static_cast<size_t>(n));
        }
    }
    return true;
}

// Two honest players from addresses of their own in group "H": 60 datagrams
// of 512 bytes a second each way, and a stream from b to a carrying a block
// with its send time every 50 ms. Each reads its datagram link at most at
// 4 MiB a second and its matchmaking at most at 256 KiB a second, as a
// client does.
struct HonestPair {
    static constexpr uint16_t kDatagramPort = 7;
    static constexpr uint16_t kListenPort = 20;
    static constexpr uint16_t kConnectPort = 21;
    const Mac mac[2] = {Mac{2, 0, 0, 8, 0, 1}, Mac{2, 0, 0, 8, 0, 2}};
    const uint32_t host[2] = {0x7F000B02u, 0x7F000B03u};
    // -1 marks a connection that isn't open yet, which lets the destructor run correctly after a
    // start() that gave up half way.
    int ctl[2] = {-1, -1};
    int datagrams[2] = {-1, -1};
    // The three links of the one stream: a listens, b connects, and a then accepts on a link of
    // its own. Data flows from `connector` to `accepter`.
    int listener = -1;
    int connector = -1;
    int accepter = -1;
    // Bytes of each datagram link that don't make up a whole record yet. read() parses from the
    // front and leaves the rest.
    std::string pending[2];
    // Used as a flag: empty until the opening notice on `accepter` has been taken off, non-empty
    // once blocks follow.
    std::string stream_in;
    std::string accept_in;
    std::string listener_in;
    uint64_t sent = 0;
    uint64_t delivered = 0;
    // Once set it stays set, so a connection lost at any moment of the run shows in the result.
    bool dropped = false;
    std::vector<double> latencies;
    // A bulk transfer on the stream, beside the timed blocks: when it was
    // sent and when its last byte arrived.
    static constexpr size_t kBulkBytes = 100000;
    // Any size but 8 will do, as read() tells the timed blocks by that length. kBulkBytes should
    // stay a multiple of it, because send_bulk queues whole blocks: 25 of them here.
    static constexpr uint32_t kBulkBlock = 4000;
    // 0 stands for not sent yet. run_beside tests it to start the transfer once, and leaves the
    // transfer's figure out when it never started.
    int64_t bulk_sent_at = 0;
    int64_t bulk_done_at = 0;
    size_t bulk_got = 0;
    std::string bulk_out;

    // Sets up logins, then datagram links, then the stream, with pauses because this side can't
    // see when the server has handled a step. The sockets stay blocking until the end so that
    // send_all can write its records whole. Returns false when the listener hears nothing of the
    // connection within about a second.
    bool start() {
        for (int p = 0; p < 2; ++p) {
            ctl[p] = connect_from(host[p], kPort);
            send_all(ctl[p], ctl::login(mac[p], p == 0 ? "honest a" : "honest b", "QRZX31740") + ctl::connect("H"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int p = 0; p < 2; ++p) {
            datagrams[p] = connect_from(host[p], kPort + 1);
            send_all(datagrams[p], relay::init(relay::InitType::Pdp, mac[p], kDatagramPort, {}, 0));
        }
        listener = connect_from(host[0], kPort + 1);
        send_all(listener, relay::init(relay::InitType::PtpListen, mac[0], kListenPort, {}, 0));
        // The listener has to be known to the server before the connector names its port, so it
        // gets a head start.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        connector = connect_from(host[1], kPort + 1);
        send_all(connector, relay::init(relay::InitType::PtpConnect, mac[1], kConnectPort, mac[0], kListenPort));
        // The listener hears of the request and accepts, as a client would.
        for (int i = 0; i < 200 && listener_in.size() < relay::kNoticeSize; ++i) {
            // drain passes MSG_DONTWAIT itself, so it returns at once even though the listener is
            // still a blocking socket here.
            drain(listener, &listener_in);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (listener_in.size() < relay::kNoticeSize) {
            return false;
        }
        accepter = connect_from(host[0], kPort + 1);
        // Mirrors the connector's opening record, own port 20 and peer port 21, which is how the
        // two links are matched into one stream.
        send_all(accepter, relay::init(relay::InitType::PtpAccept, mac[0], kListenPort, mac[1], kConnectPort));
        for (const int fd : {ctl[0], ctl[1], datagrams[0], datagrams[1], listener, connector, accepter}) {
            set_nonblocking(fd);
        }
        return true;
    }
    ~HonestPair() {
        for (const int fd : {ctl[0], ctl[1], datagrams[0], datagrams[1], listener, connector, accepter}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    void send_datagrams() {
        const std::string payload(512, 'p');
        for (int p = 0; p < 2; ++p) {
            const std::string d = relay::pdp_header(mac[1 - p], kDatagramPort, 512) + payload;
            // Counts only datagrams that the socket accepted whole, the figure that `delivered` is
            // later divided by.
            if (::send(datagrams[p], d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(d.size())) {
                ++sent;
            }
        }
    }
    void send_block(int64_t now) {
        // While bytes of the bulk transfer are waiting, this sends those and no timed block. A
        // timed block put in between could land inside a half-sent bulk block, and the receiver
        // would then read payload as a length.
        if (!bulk_out.empty()) {
            // Whole blocks only: the bulk's rest goes first.
            const ssize_t n = ::send(connector, bulk_out.data(), bulk_out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                bulk_out.erase(0, static_cast<size_t>(n));
            }
            return;
        }
        std::string block;
        // A timed block is 12 bytes: a four-byte length of 8 and the send time. The time is in the
        // machine's own byte order, which is enough because the same process reads it back.
        wire::put32(block, 8);
        block.append(reinterpret_cast<const char*>(&now), sizeof now);
        ::send(connector, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    void send_bulk(int64_t now) {
        bulk_sent_at = now;
        // Queues 25 blocks of 4,000 bytes, each with its four-byte length: 100,100 bytes for
        // 100,000 of payload. The call to send_block then finds bulk_out filled and pushes out the
        // first part right away.
        for (size_t at = 0; at < kBulkBytes; at += kBulkBlock) {
            wire::put32(bulk_out, kBulkBlock);
            bulk_out.append(kBulkBlock, 'b');
        }
        send_block(now);
    }
    void ping() {
        for (const int fd : ctl) {
            ::send(fd, ctl::ping().data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    }
    // `budget`: the bytes each datagram link may read now; `ctl_budget` the
    // same for matchmaking.
    void read(int64_t now, size_t budget, size_t ctl_budget) {
        for (int p = 0; p < 2; ++p) {
            if (!drain(datagrams[p], &pending[p], budget) || !drain(ctl[p], nullptr, ctl_budget)) {
                dropped = true;
            }
            // Cuts the buffer into records by the payload length at offset 10 of the header. A
            // record whose payload isn't complete ends the loop and waits, header included, for
            // the next call.
            size_t at = 0;
            while (pending[p].size() - at >= relay::kPdpHeaderSize) {
                const uint32_t length = wire::get32(pending[p], at + 10);
                if (pending[p].size() - at - relay::kPdpHeaderSize < length) {
                    break;
                }
                // Counts only the partner's own datagrams. Flood datagrams of 65 bytes fail the
                // test, but they are still stepped over by their length and have used up part of
                // the read budget.
                if (wire::get_mac(pending[p], at) == mac[1 - p] && length == 512) {
                    ++delivered;
                }
                at += relay::kPdpHeaderSize + length;
            }
            pending[p].erase(0, at);
        }
        // Without a budget, the stream is read as fast as it arrives. Only the accepter's bytes
        // are kept; the other two are read just to notice a close.
        if (!drain(accepter, &accept_in) || !drain(connector) || !drain(listener)) {
            dropped = true;
        }
        size_t at = 0;
        // The accepter's first kNoticeSize bytes are a notice and not a block. They are removed
        // once, before any length is read, as otherwise all later blocks would be cut at the wrong
        // places.
        if (stream_in.empty() && accept_in.size() >= relay::kNoticeSize) {
            stream_in = "started";
            accept_in.erase(0, relay::kNoticeSize);
        }
        while (!stream_in.empty() && accept_in.size() - at >= relay::kBlockHeaderSize) {
            const uint32_t length = wire::get32(accept_in, at);
            if (accept_in.size() - at - relay::kBlockHeaderSize < length) {
                break;
            }
            if (length == 8) {
                int64_t sent_at = 0;
                std::memcpy(&sent_at, accept_in.data() + at + relay::kBlockHeaderSize, sizeof sent_at);
                // In seconds, and measured to the moment of the read, so it includes the wait for
                // the next pass of the loop.
                latencies.push_back(static_cast<double>(now - sent_at) / 1e9);
            } else if ((bulk_got += length) >= kBulkBytes && bulk_done_at == 0) {
                // Set once, when the payload count first reaches 100,000, so later blocks can't
                // move the finishing time.
                bulk_done_at = now;
            }
            at += relay::kBlockHeaderSize + length;
        }
        accept_in.erase(0, at);
    }
};

// Runs the honest pair for `run_ns` beside `attack`, called every loop with
// the time; reports its figures.
template <typename Attack>
void run_beside(benchmark::State& state, HonestPair& pair, int64_t run_ns, Attack&& attack) {
    // Everything runs on one thread: attack, honest sends and reads take turns in each pass. An
    // `attack` that blocked would stall the honest pair and spoil its figures, so the callbacks
    // send and read without blocking.
    const int64_t start = platform::monotonic_ns();
    int64_t next_datagrams = start;
    int64_t next_block = start;
    int64_t next_ping = start;
    int64_t last_read = start;
    while (platform::monotonic_ns() - start < run_ns) {
        const int64_t now = platform::monotonic_ns();
        attack(now);
        // Catches up after a slow pass, as the steps are counted from the start: 15 s bring about
        // 900 rounds of two datagrams, however uneven the passes are.
        while (now >= next_datagrams) {
            next_datagrams += 1'000'000'000 / 60;
            pair.send_datagrams();
        }
        if (now >= next_block) {
            // Counted from now and not from the plan, so timed blocks missed during a slow pass
            // are dropped instead of sent in a burst.
            next_block = now + 50'000'000;
            // Once the attack has had its time to fill what it may, the
            // bulk transfer.
            if (pair.bulk_sent_at == 0 && now - start >= run_ns / 2) {
                pair.send_bulk(now);
            } else {
                pair.send_block(now);
            }
        } else if (!pair.bulk_out.empty()) {
            // Between the 50 ms marks the rest of the bulk is pushed on in each pass, so the
            // transfer's time isn't set by that interval. As bulk_out isn't empty, no extra timed
            // block can result.
            pair.send_block(now);
        }
        if (now >= next_ping) {
            next_ping = now + 2'000'000'000;
            pair.ping();
        }
        // Turns the read rates into budgets for this pass: 2 ms allow 8,388 bytes of datagrams and
        // 524 of matchmaking. The lower bound of 1 matters on a very short pass, since with a
        // budget of 0 drain wouldn't call recv at all and couldn't see a close.
        const double elapsed = static_cast<double>(now - last_read) / 1e9;
        last_read = now;
        pair.read(now, std::max<size_t>(static_cast<size_t>(4.0 * (1 << 20) * elapsed), 1),
                  std::max<size_t>(static_cast<size_t>(256.0 * 1024 * elapsed), 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // What was already under way arrives.
    for (int i = 0; i < 50; ++i) {
        // Fifty passes 2 ms apart give data in flight a further 100 ms and a generous budget.
        // Without them, datagrams sent just before the end would count as lost.
        const int64_t now = platform::monotonic_ns();
        pair.read(now, 1 << 20, 1 << 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<double> sorted = pair.latencies;
    std::sort(sorted.begin(), sorted.end());
    state.counters["honest_delivered_pct"] =
        pair.sent == 0 ? 0 : 100.0 * static_cast<double>(pair.delivered) / static_cast<double>(pair.sent);
    state.counters["honest_dropped"] = pair.dropped ? 1 : 0;
    state.counters["stream_blocks"] = static_cast<double>(sorted.size());
    // -1 stands for no block having arrived at all, which can't be mistaken for a very good
    // latency.
    state.counters["stream_latency_p99_s"] = sorted.empty() ? -1 : sorted[sorted.size() * 99 / 100];
    state.counters["stream_latency_max_s"] = sorted.empty() ? -1 : sorted.back();
    // -1 here means that the transfer began but didn't finish before the run ended.
    if (pair.bulk_sent_at != 0) {
        state.counters["stream_100KB_s"] =
            pair.bulk_done_at == 0 ? -1 : static_cast<double>(pair.bulk_done_at - pair.bulk_sent_at) / 1e9;
    }
}

constexpr int64_t kAttackRunNs = 15'000'000'000;

// The server process and the honest pair that an attack runs beside; false,
// with the benchmark skipped and why, when either did not come up.
bool ready_beside(benchmark::State& state, const ServerProcess& server, HonestPair& pair) {
    if (!server.ready) {
        state.SkipWithError("the server process did not start");
        return false;
    }
    // Opens the pair's connections as well as checking them, so it has to be called once on a
    // fresh HonestPair and before run_beside.
    if (!pair.start()) {
        state.SkipWithError("the honest stream did not open");
        return false;
    }
    return true;
}

void BM_ServerHonestPairBesideAChatFlood(benchmark::State& state) {
    test_support::InNetworkNamespace network;
    ServerProcess server;
    for (auto _ : state) {
        // Made inside the loop while the server lives outside it, so the pair's connections close
        // at the end of the iteration and the server goes on running until the function returns.
        HonestPair pair;
        if (!ready_beside(state, server, pair)) {
            return;
        }
        const int stranger = connect_from(0x7F000C02u, kPort);
        // Joins the honest pair's own group, H, so that the chat is addressed to them.
        send_all(stranger, ctl::login(Mac{2, 0, 0, 9, 0, 1}, "stranger", "QRZX31740") + ctl::connect("H"));
        set_nonblocking(stranger);
        // A record is 65 bytes: one for the kind and 64 of text.
        std::string chat(1, static_cast<char>(ctl::kChat));
        chat.append(64, 's');
        std::string batch;
        uint64_t chats = 0;
        const int64_t start = platform::monotonic_ns();
        run_beside(state, pair, kAttackRunNs, [&](int64_t now) {
            // 10,000 records a second, sent as they fall due.
            const uint64_t due = static_cast<uint64_t>((now - start) / 100'000);
            batch.clear();
            // Builds what has fallen due since the last pass. A pass 2 ms after the last one adds
            // 20 records, 1,300 bytes, in a single send.
            for (; chats < due; ++chats) {
                batch += chat;
            }
            if (!batch.empty()) {
                ::send(stranger, batch.data(), batch.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            }
            // Keeps the stranger's own receive side empty, so that the server isn't held up
            // writing to it.
            drain(stranger);
            if (now - start > kAttackRunNs - 100'000'000) {
                ::send(stranger, ctl::ping().data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            }
        });
        state.counters["chats_sent"] = static_cast<double>(chats);
        ::close(stranger);
    }
}
BENCHMARK(BM_ServerHonestPairBesideAChatFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServerHonestPairBesideADatagramFlood(benchmark::State& state) {
    test_support::InNetworkNamespace network;
    ServerProcess server;
    for (auto _ : state) {
        HonestPair pair;
        if (!ready_beside(state, server, pair)) {
            return;
        }
        const Mac attacker{2, 0, 0, 9, 0, 2};
        const int ctl_fd = connect_from(0x7F000C03u, kPort);
        // Logs in without asking for a group; the flood is addressed straight to honest a's MAC
        // and port.
        send_all(ctl_fd, ctl::login(attacker, "flooder", "QRZX31740"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int link = connect_from(0x7F000C03u, kPort + 1);
        send_all(link, relay::init(relay::InitType::Pdp, attacker, 9, {}, 0));
        set_nonblocking(link);
        set_nonblocking(ctl_fd);
        // 65-byte datagrams at honest a's port, 8 MiB a second.
        const std::string one = relay::pdp_header(pair.mac[0], HonestPair::kDatagramPort, 65) + std::string(65, 'f');
        // 512 datagrams per send keep the number of system calls low at this rate.
        std::string batch;
        for (int i = 0; i < 512; ++i) {
            batch += one;
        }
        uint64_t bytes = 0;
        std::string partial;
        const int64_t start = platform::monotonic_ns();
        int64_t next_ping = start;
        run_beside(state, pair, kAttackRunNs, [&](int64_t now) {
            // Bytes that should have gone out by now, headers included. A batch is sent only once
            // it is due in full, so the flood doesn't run ahead of 8 MiB a second.
            const uint64_t due = static_cast<uint64_t>(8.0 * (1 << 20) * static_cast<double>(now - start) / 1e9);
            while (bytes + batch.size() <= due) {
                // Whole records only: a cut one would desynchronise the link.
                if (!partial.empty()) {
                    const ssize_t n = ::send(link, partial.data(), partial.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n <= 0) {
                        break;
                    }
                    partial.erase(0, static_cast<size_t>(n));
                    continue;
                }
                const ssize_t n = ::send(link, batch.data(), batch.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                // Counts the whole batch as soon as any of it was taken, because `partial` carries
                // the rest and is sent before anything else.
                bytes += batch.size();
                if (static_cast<size_t>(n) < batch.size()) {
                    partial = batch.substr(static_cast<size_t>(n));
                }
            }
            if (now >= next_ping) {
                next_ping = now + 2'000'000'000;
                ::send(ctl_fd, ctl::ping().data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            }
            drain(ctl_fd);
            // Reads what arrives on the attacker's links as well, which leaves the flood itself as
            // the only load.
            drain(link);
        });
        state.counters["flood_MiB_per_s"] =
            static_cast<double>(bytes) / (1 << 20) / (static_cast<double>(kAttackRunNs) / 1e9);
        ::close(link);
        ::close(ctl_fd);
    }
}
BENCHMARK(BM_ServerHonestPairBesideADatagramFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServerHonestPairBesideHoardingPrefixes(benchmark::State& state) {
    test_support::InNetworkNamespace network;
    // 70 /64s of one /56, each an address of its own on loopback.
    constexpr int kPrefixes = 70;
    for (int k = 0; k < kPrefixes; ++k) {
        // The decimal number is read as hexadecimal digits in the address, which does no harm: the
        // values stay distinct, and the largest, 69, is below 0x100, so all fall in one /56.
        // `nodad` skips duplicate address detection, so that each address can be bound at once.
        test_support::run_ip("-6 addr add 2001:db8:56:" + std::to_string(k) + "::2/128 dev lo nodad");
    }
    ServerProcess server;
    for (auto _ : state) {
        HonestPair pair;
        if (!ready_beside(state, server, pair)) {
            return;
        }
        std::vector<int> ctl_fds;
        std::vector<int> hoard;
        int logged_in = 0;
        for (int k = 0; k < kPrefixes; ++k) {
            const std::string host = "2001:db8:56:" + std::to_string(k) + "::2";
            // k + 1 runs from 1 to 70 and so fits the single byte. A count above 255 would make
            // MACs repeat.
            const Mac mac{2, 0, 0, 7, 0, static_cast<uint8_t>(k + 1)};
            const int fd = connect_from6(host, kPort);
            if (fd < 0) {
                continue;
            }
            send_all(fd, ctl::login(mac, "hoarder", "QRZX31740") + ctl::connect("X"));
            ctl_fds.push_back(fd);
            ++logged_in;
            // Sixteen streams with both ends held here: 32 links per address and 2,240 for all 70,
            // beside the logins.
            for (int i = 0; i < 16; ++i) {
                const uint16_t from = static_cast<uint16_t>(1000 + i);
                const uint16_t to = static_cast<uint16_t>(2000 + i);
                const int c = connect_from6(host, kPort + 1);
                const int a = connect_from6(host, kPort + 1);
                if (c < 0 || a < 0) {
                    continue;
                }
                send_all(c, relay::init(relay::InitType::PtpConnect, mac, from, mac, to));
                send_all(a, relay::init(relay::InitType::PtpAccept, mac, to, mac, from));
                hoard.push_back(c);
                hoard.push_back(a);
            }
        }
        for (const int fd : hoard) {
            set_nonblocking(fd);
        }
        for (const int fd : ctl_fds) {
            set_nonblocking(fd);
        }
        std::string block_bytes;
        wire::put32(block_bytes, 100000);
        block_bytes.append(100000, 'h');
        // Zero lies in the past for the monotonic clock, so the first pass pings at once, after
        // what may have been a long time of opening connections.
        int64_t next_ping = 0;
        run_beside(state, pair, kAttackRunNs, [&](int64_t now) {
            for (const int fd : hoard) {
                ::send(fd, block_bytes.data(), block_bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            }
            if (now >= next_ping) {
                next_ping = now + 2'000'000'000;
                for (const int fd : ctl_fds) {
                    ::send(fd, ctl::ping().data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL);
                }
            }
        });
        // Counts the connections that really opened, which shows how much of the intended load the
        // run had.
        state.counters["hoarding_connections_opened"] = static_cast<double>(hoard.size() + ctl_fds.size());
        state.counters["server_rss_MiB"] = static_cast<double>(status_kib(server.pid, "VmRSS:")) / 1024;
        for (const int fd : hoard) {
            ::close(fd);
        }
        for (const int fd : ctl_fds) {
            ::close(fd);
        }
        state.counters["hoarder_logins_tried"] = logged_in;
    }
}
BENCHMARK(BM_ServerHonestPairBesideHoardingPrefixes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A connection from an IPv4 or an IPv6 host given as text.
int connect_any(const std::string& host, uint16_t port) {
    // Only an IPv6 address in text form contains a colon.
    if (host.find(':') != std::string::npos) {
        return connect_from6(host, port);
    }
    in_addr address{};
    ::inet_pton(AF_INET, host.c_str(), &address);
    // connect_from takes host byte order and converts again itself, so the address that inet_pton
    // gives in network order has to be turned back.
    return connect_from(ntohl(address.s_addr), port);
}

// Sources each logged in as a player of its own, with two streams to itself
// whose ends are both sent 100,000-byte blocks without end and never read,
// beside the honest pair; the server's memory (now and at its peak) against
// the budget.
void hoarding_sources(benchmark::State& state, const std::vector<std::string>& hosts) {
    // Started here, so the caller must already have made the namespace and added the IPv6
    // addresses, and must keep the namespace alive until this returns.
    ServerProcess server;
    for (auto _ : state) {
        HonestPair pair;
        if (!ready_beside(state, server, pair)) {
            return;
        }
        std::vector<int> ctl_fds;
        struct Hoard {
            int fd;
            // Goes on from where the last send stopped. Starting over after a partial send would
            // put a length in the middle of the payload, and the server would lose the block
            // boundaries.
            size_t at;  // into the block: whole blocks only
        };
        std::vector<Hoard> hoard;
        // Logs in all sources first and opens their links in a second pass after a pause, so the
        // server has had time to know each MAC before a link names it.
        for (size_t k = 0; k < hosts.size(); ++k) {
            const Mac mac{2, 0, 0, 7, static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)};
            const int fd = connect_any(hosts[k], kPort);
            if (fd < 0) {
                continue;
            }
            send_all(fd, ctl::login(mac, "hoarder", "QRZX31740") + ctl::connect("X"));
            ctl_fds.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (size_t k = 0; k < hosts.size(); ++k) {
            // Has to be built exactly as in the login pass, as the link must carry the MAC that
            // logged in. Two bytes hold the index, so more than 256 sources would still be
            // distinct.
            const Mac mac{2, 0, 0, 7, static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)};
            // Two streams with both ends held here make four links per source: 280 for 70 sources
            // and 800 for 200.
            for (uint16_t i = 0; i < 2; ++i) {
                const uint16_t from = static_cast<uint16_t>(1000 + i);
                const uint16_t to = static_cast<uint16_t>(2000 + i);
                const int c = connect_any(hosts[k], kPort + 1);
                if (c < 0) {
                    continue;
                }
                send_all(c, relay::init(relay::InitType::PtpConnect, mac, from, mac, to));
                const int a = connect_any(hosts[k], kPort + 1);
                // A connector without its other end would never become a stream, so it is closed
                // and not counted among the links.
                if (a < 0) {
                    ::close(c);
                    continue;
                }
                send_all(a, relay::init(relay::InitType::PtpAccept, mac, to, mac, from));
                hoard.push_back({c, 0});
                hoard.push_back({a, 0});
            }
        }
        for (const Hoard& h : hoard) {
            set_nonblocking(h.fd);
        }
        for (const int fd : ctl_fds) {
            set_nonblocking(fd);
        }
        std::string block_bytes;
        wire::put32(block_bytes, 100000);
        block_bytes.append(100000, 'h');
        int64_t next_ping = 0;
        run_beside(state, pair, kAttackRunNs, [&](int64_t now) {
            for (Hoard& h : hoard) {
                // At most four sends per link and pass. With up to 800 links, sending each until
                // it is full could keep the honest pair waiting, as both run on this thread.
                for (int i = 0; i < 4; ++i) {
                    const ssize_t n = ::send(h.fd, block_bytes.data() + h.at, block_bytes.size() - h.at,
                                             MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n <= 0) {
                        break;
                    }
                    // The block is 100,004 bytes with its length, and the position wraps to 0
                    // exactly when the last byte is out, so the next send begins with a new
                    // length.
                    h.at = (h.at + static_cast<size_t>(n)) % block_bytes.size();
                }
            }
            if (now >= next_ping) {
                next_ping = now + 2'000'000'000;
                for (const int fd : ctl_fds) {
                    ::send(fd, ctl::ping().data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL);
                    drain(fd);
                }
            }
        });
        state.counters["hoarding_sources"] = static_cast<double>(ctl_fds.size());
        state.counters["hoarding_links"] = static_cast<double>(hoard.size());
        // Read while the hoarded connections are still open, as closing them would let the server
        // free what it had queued for them.
        state.counters["server_rss_MiB"] = static_cast<double>(status_kib(server.pid, "VmRSS:")) / 1024;
        // VmHWM is the highest resident size the process has reached, so it catches a peak that
        // had passed by the time of this reading.
        state.counters["server_peak_rss_MiB"] = static_cast<double>(status_kib(server.pid, "VmHWM:")) / 1024;
        // What the connections cost beyond the idle process.
        state.counters["server_rss_above_idle_MiB"] =
            static_cast<double>(status_kib(server.pid, "VmHWM:") - server.base_rss_kib) / 1024;
        // 140.8 MiB, reported beside the readings for comparison; nothing here fails the run when
        // the server exceeds it.
        state.counters["budget_plus_10pct_MiB"] = static_cast<double>(kQueuedBytesBudgetMiB) * 1.1;
        for (const Hoard& h : hoard) {
            ::close(h.fd);
        }
        for (const int fd : ctl_fds) {
            ::close(fd);
        }
    }
}

void BM_ServerHonestPairBeside70Ipv4SourcesHoldingStreams(benchmark::State& state) {
    test_support::InNetworkNamespace network;
    std::vector<std::string> hosts;
    for (int k = 0; k < 70; ++k) {
        // Last octets 1 to 70 of one loopback range. They need no setting up, unlike the IPv6
        // sources.
        hosts.push_back("127.0.20." + std::to_string(k + 1));
    }
    hoarding_sources(state, hosts);
}
BENCHMARK(BM_ServerHonestPairBeside70Ipv4SourcesHoldingStreams)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ServerHonestPairBeside200Ipv6Prefixes56HoldingStreams(benchmark::State& state) {
    test_support::InNetworkNamespace network;
    // 200 /56s of one /48, an address of each on loopback.
    std::vector<std::string> hosts;
    for (int k = 0; k < 200; ++k) {
        char text[64];
        // The number goes into the upper byte of the fourth group and the lower byte is 00: 1
        // gives 100 and 199 gives c700. Neighbouring values thus differ within the first 56 bits,
        // which makes each a /56 of its own, while the first 48 bits stay the same.
        std::snprintf(text, sizeof text, "2001:db8:48:%x00::2", k);
        hosts.push_back(text);
        test_support::run_ip(std::string("-6 addr add ") + text + "/128 dev lo nodad");
    }
    hoarding_sources(state, hosts);
}
BENCHMARK(BM_ServerHonestPairBeside200Ipv6Prefixes56HoldingStreams)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One player floods honest a with 65-byte datagrams split over the 32 links
// its address may hold, 247 KiB a second on each (7.9 MB/s in all), every
// link alone below the heavy-sender rate.
void BM_ServerHonestPairBesideAFloodSplitOver32Links(benchmark::State& state) {
    test_support::InNetworkNamespace network;
    ServerProcess server;
    constexpr int kLinks = 32;
    // 252,928 bytes a second per link, headers included; 32 links make 7,904 KiB a second.
    constexpr double kPerLink = 247.0 * 1024;
    for (auto _ : state) {
        HonestPair pair;
        if (!ready_beside(state, server, pair)) {
            return;
        }
        const Mac attacker{2, 0, 0, 9, 0, 3};
        const uint32_t host = 0x7F000C04u;
        const int ctl_fd = connect_from(host, kPort);
        send_all(ctl_fd, ctl::login(attacker, "splitter", "QRZX31740"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<int> links;
        for (int i = 0; i < kLinks; ++i) {
            const int fd = connect_from(host, kPort + 1);
            if (fd < 0) {
                continue;
            }
            // Each link takes a port of its own, 100 to 131, under the one MAC.
            send_all(fd, relay::init(relay::InitType::Pdp, attacker, static_cast<uint16_t>(100 + i), {}, 0));
            set_nonblocking(fd);
            links.push_back(fd);
        }
        set_nonblocking(ctl_fd);
        const std::string one = relay::pdp_header(pair.mac[0], HonestPair::kDatagramPort, 65) + std::string(65, 'f');
        // For each link, the number of records already built into a batch. Together with `partial`
        // it lets every link keep its own pace when some are held up.
        std::vector<uint64_t> records(links.size(), 0);
        std::vector<std::string> partial(links.size());
        std::string batch;
        const int64_t start = platform::monotonic_ns();
        int64_t next_ping = start;
        uint64_t bytes = 0;
        run_beside(state, pair, kAttackRunNs, [&](int64_t now) {
            // Records each link should have queued by now, rounded down, so a record is sent only
            // once its whole size is due.
            const auto due = static_cast<uint64_t>(kPerLink * static_cast<double>(now - start) / 1e9 / one.size());
            for (size_t l = 0; l < links.size(); ++l) {
                if (!partial[l].empty()) {
                    const ssize_t n = ::send(links[l], partial[l].data(), partial[l].size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n > 0) {
                        partial[l].erase(0, static_cast<size_t>(n));
                    }
                    // A link with an unsent rest sits this pass out. New records sent now would
                    // land inside the cut one.
                    if (!partial[l].empty()) {
                        continue;
                    }
                }
                if (records[l] >= due) {
                    continue;
                }
                batch.clear();
                // Covers all records missed since the link's last batch, so one that was held up
                // comes back with a larger batch and not at a lower average rate.
                for (uint64_t r = records[l]; r < due; ++r) {
                    batch += one;
                }
                const ssize_t n = ::send(links[l], batch.data(), batch.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                // A refused send counts as 0 bytes, so the whole batch moves into `partial` and
                // nothing is lost or sent twice.
                const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
                // Counted as sent once queued; a cut record's rest follows.
                records[l] = due;
                bytes += batch.size();
                partial[l] = batch.substr(sent);
            }
            if (now >= next_ping) {
                next_ping = now + 2'000'000'000;
                ::send(ctl_fd, ctl::ping().data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            }
            drain(ctl_fd);
            for (const int fd : links) {
                drain(fd);
            }
        });
        state.counters["flood_MiB_per_s"] =
            static_cast<double>(bytes) / (1 << 20) / (static_cast<double>(kAttackRunNs) / 1e9);
        state.counters["flood_links"] = static_cast<double>(links.size());
        state.counters["server_rss_MiB"] = static_cast<double>(status_kib(server.pid, "VmRSS:")) / 1024;
        for (const int fd : links) {
            ::close(fd);
        }
        ::close(ctl_fd);
    }
}
BENCHMARK(BM_ServerHonestPairBesideAFloodSplitOver32Links)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// This process's client hosts group M; an honest joiner (scripted, from an
// address of its own) sends it 60 datagrams a second and, once the flood is
// on, a 100 KB stream; 240 MACs from 60 addresses (four logins each, the
// most an address may hold) join M and each send 20 KiB a second to a port
// the host's game never reads. The game reads its honest socket and its
// stream every 16 ms.
void BM_ServerHostBeside240MacsInItsGroup(benchmark::State& state) {
    test_support::InNetworkNamespace network;
    ServerProcess server;
    // The number of MACs comes from the benchmark's argument, 240 as registered below, which makes
    // 60 addresses at four logins each.
    const int kMacs = static_cast<int>(state.range(0));
    constexpr int kPerAddress = 4;
    constexpr double kPerMac = 20.0 * 1024;
    constexpr int64_t kRunNs = 10'000'000'000;
    const Mac host_mac{2, 0, 0, 6, 0, 1};
    const Mac joiner{2, 0, 0, 6, 0, 2};
    const uint32_t joiner_host = 0x7F000D02u;
    // The one client of this process, shared by all runs, so each run has to start it and shut it
    // down again.
    Client& client = Client::get();
    for (auto _ : state) {
        if (!server.ready) {
            state.SkipWithError("the server process did not start");
            return;
        }
        Client::set_tracing(false);
        client.start(Identity{"127.0.0.1:" + std::to_string(kPort), "host", host_mac, "QRZX31740"});
        client.join("M");
        // Waits up to about 5 s for the group and then goes on either way. A client that didn't
        // get in shows up later, when the joiner's stream can't be accepted.
        for (int i = 0; i < 500 && !client.in_group(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const int honest_socket = client.pdp_open(7, 65536);
        // The flood is aimed at this socket's port, and nothing below receives from it, so its
        // datagrams pile up as they would in a game that ignores the port.
        const int idle_socket = client.pdp_open(8, 8192);
        const int listener = client.ptp_listen(20, 1 << 20, 4);
        // The joiner: matchmaking, a datagram link and a stream to the host.
        const int j_ctl = connect_from(joiner_host, kPort);
        send_all(j_ctl, ctl::login(joiner, "joiner", "QRZX31740") + ctl::connect("M"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int j_pdp = connect_from(joiner_host, kPort + 1);
        send_all(j_pdp, relay::init(relay::InitType::Pdp, joiner, 7, {}, 0));
        const int j_stream = connect_from(joiner_host, kPort + 1);
        // Connects from port 21 to port 20 on the host's MAC, where `listener` was opened above.
        // It has to come after the listener, or the request would find nobody there.
        send_all(j_stream, relay::init(relay::InitType::PtpConnect, joiner, 21, host_mac, 20));
        int stream = 0;  // none yet
        // Asks every 10 ms for about 5 s; any value above 0 is a stream.
        for (int i = 0; i < 500 && stream <= 0; ++i) {
            stream = client.ptp_accept(listener);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (stream <= 0) {
            state.SkipWithError("the host did not get the joiner's stream");
            client.shutdown();  // the next run's worker starts in the next run's network
            return;
        }
        set_nonblocking(j_ctl);
        set_nonblocking(j_pdp);
        set_nonblocking(j_stream);
        // The 240 MACs.
        std::vector<int> ctl_fds;
        std::vector<int> links;
        for (int m = 0; m < kMacs; ++m) {
            // Four successive MACs share an address: 0 to 3 get last octet 1, and 236 to 239 get
            // 60.
            const uint32_t address = 0x7F001000u + 1 + static_cast<uint32_t>(m / kPerAddress);
            const Mac mac{2, 0, 0, 5, static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m)};
            const int fd = connect_from(address, kPort);
            if (fd < 0) {
                continue;
            }
            send_all(fd, ctl::login(mac, "many", "QRZX31740") + ctl::connect("M"));
            set_nonblocking(fd);
            ctl_fds.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // A second pass, half a second after the logins, repeating the same address and MAC
        // formulas so that each link matches its login.
        for (int m = 0; m < kMacs; ++m) {
            const uint32_t address = 0x7F001000u + 1 + static_cast<uint32_t>(m / kPerAddress);
            const Mac mac{2, 0, 0, 5, static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m)};
            const int fd = connect_from(address, kPort + 1);
            if (fd < 0) {
                continue;
            }
            send_all(fd, relay::init(relay::InitType::Pdp, mac, 9, {}, 0));
            set_nonblocking(fd);
            links.push_back(fd);
        }
        const std::string flood_record = relay::pdp_header(host_mac, 8, 1000) + std::string(1000, 'f');
        const std::string honest_record = relay::pdp_header(host_mac, 7, 512) + std::string(512, 'h');
        std::string bulk;
        // Built in full beforehand, 25 blocks of 4,000 bytes, so the loop below only has to push
        // out what the socket takes.
        for (size_t at = 0; at < 100000; at += 4000) {
            wire::put32(bulk, 4000);
            bulk.append(4000, 'b');
        }
        // Counts records per link, not in all; the links send in step. The final rate therefore
        // multiplies it by the number of links.
        uint64_t flood_sent = 0;
        uint64_t honest_sent = 0;
        uint64_t honest_got = 0;
        size_t bulk_got = 0;
        int64_t bulk_sent_at = 0;
        int64_t bulk_done_at = 0;
        bool lost[4] = {false, false, false, false};  // the joiner's three connections, the host's group
        std::vector<char> buffer(65536);
        const int64_t start = platform::monotonic_ns();
        int64_t next_ping = start;
        int64_t next_frame = start;
        while (platform::monotonic_ns() - start < kRunNs) {
            const int64_t now = platform::monotonic_ns();
            // At 20,480 bytes a second and a little over 1,000 bytes a record, this rises by about
            // 20 a second for each link.
            const auto due = static_cast<uint64_t>(kPerMac * static_cast<double>(now - start) / 1e9 /
                                                   static_cast<double>(flood_record.size()));
            if (due > flood_sent) {
                for (const int fd : links) {
                    for (uint64_t r = flood_sent; r < due; ++r) {
                        ::send(fd, flood_record.data(), flood_record.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    }
                }
                flood_sent = due;
            }
            // A datagram is due while the time for those already sent is less than the time that
            // passed: after exactly 1 s the loop stops at 60. A refused send isn't counted, so it
            // is tried again in the next pass.
            while (honest_sent * 1'000'000'000 / 60 < static_cast<uint64_t>(now - start)) {
                if (::send(j_pdp, honest_record.data(), honest_record.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(honest_record.size())) {
                    ++honest_sent;
                } else {
                    break;
                }
            }
            // Starts the clock of the bulk transfer at half time, 5 s in, when the flood has had
            // time to build up. The bytes then go out over as many passes as they need.
            if (bulk_sent_at == 0 && now - start >= kRunNs / 2) {
                bulk_sent_at = now;
            }
            if (bulk_sent_at != 0 && !bulk.empty()) {
                const ssize_t n = ::send(j_stream, bulk.data(), bulk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    bulk.erase(0, static_cast<size_t>(n));
                }
            }
            if (now >= next_ping) {
                next_ping = now + 2'000'000'000;
                ::send(j_ctl, ctl::ping().data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL);
                for (const int fd : ctl_fds) {
                    ::send(fd, ctl::ping().data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL);
                    drain(fd);
                }
            }
            // The index picks the connection and its place in `lost` together: 0 matchmaking, 1
            // datagrams, 2 the stream.
            for (int k = 0; k < 3; ++k) {
                if (!drain(k == 0 ? j_ctl : k == 1 ? j_pdp : j_stream)) {
                    lost[k] = true;
                }
            }
            // The game's side reads only once per 16 ms frame, so datagrams and stream data wait
            // in the client in between, as they would in play.
            if (now >= next_frame) {
                next_frame = now + 16'000'000;
                while (auto datagram = client.pdp_receive(honest_socket)) {
                    // Counts only what carries the joiner's MAC, so anything from another sender
                    // on this port can't improve the figure.
                    honest_got += datagram->mac == joiner ? 1 : 0;
                }
                uint64_t n;
                while ((n = client.ptp_receive(stream, buffer.data(), buffer.size())) > 0) {
                    bulk_got += n;
                }
                // The finishing time has the grain of a frame: the last bytes may have been there
                // for up to 16 ms before this read.
                if (bulk_got >= 100000 && bulk_done_at == 0) {
                    bulk_done_at = now;
                }
                // Keeps a loss once seen, even if the client gets back into the group later.
                lost[3] = lost[3] || !client.in_group();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Twenty more frames, about 320 ms, for datagrams still under way, which would otherwise
        // count as lost.
        for (int i = 0; i < 20; ++i) {
            while (auto datagram = client.pdp_receive(honest_socket)) {
                honest_got += datagram->mac == joiner ? 1 : 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        // peers() covers the others in the group, and the 1 adds this client itself.
        state.counters["group_members_seen"] = static_cast<double>(client.peers().size() + 1);
        state.counters["honest_delivered_pct"] =
            honest_sent == 0 ? 0 : 100.0 * static_cast<double>(honest_got) / static_cast<double>(honest_sent);
        state.counters["honest_dropped"] = lost[0] || lost[1] || lost[2] || lost[3] ? 1 : 0;
        // Which was lost, as decimal digits: the joiner's matchmaking (1),
        // datagram link (10), stream (100), the host's group (1000).
        state.counters["lost_what"] = (lost[0] ? 1 : 0) + (lost[1] ? 10 : 0) + (lost[2] ? 100 : 0) + (lost[3] ? 1000 : 0);
        state.counters["bulk_got"] = static_cast<double>(bulk_got);
        state.counters["stream_100KB_s"] =
            bulk_done_at == 0 ? -1 : static_cast<double>(bulk_done_at - bulk_sent_at) / 1e9;
        state.counters["flood_MiB_per_s"] = static_cast<double>(flood_sent * links.size() * flood_record.size()) /
                                            (1 << 20) / (static_cast<double>(kRunNs) / 1e9);
        state.counters["server_rss_MiB"] = static_cast<double>(status_kib(server.pid, "VmRSS:")) / 1024;
        // The client's sockets are closed before it is shut down, and both happen while the server
        // is still running.
        client.pdp_close(honest_socket);
        client.pdp_close(idle_socket);
        client.ptp_close(stream);
        client.ptp_close(listener);
        client.shutdown();  // the next run's worker starts in the next run's network
        for (const int fd : links) {
            ::close(fd);
        }
        for (const int fd : ctl_fds) {
            ::close(fd);
        }
        for (const int fd : {j_ctl, j_pdp, j_stream}) {
            ::close(fd);
        }
    }
}
BENCHMARK(BM_ServerHostBeside240MacsInItsGroup)->Arg(240)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
