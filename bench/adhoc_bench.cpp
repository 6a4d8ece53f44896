// The ad hoc client between two processes through the test server on
// loopback: PDP datagram and byte rates, PDP round trips, a 1 MB stream,
// and the worker's processor time. Rates are also given as ratios to the
// PSP's 11 Mbit/s radio, round trips against the worker's 2 ms poll and
// processor time against 1 % of a core. Then the guest's side: PDP sends
// and receives as HLE calls from a kit program against a plain HLE call,
// and how long a parked receive takes to return once its datagram is at
// the client, against the worker's 2 ms poll and one 1 ms guest poll.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <ctime>
#include <memory>
#include <optional>

#include "../tests/adhoc/adhoc_test_support.h"
#include "../tests/adhoc/test_socket.h"
#include "../tests/guest/guest_program.h"
#include "adhoc/client.h"
#include "adhoc/guest_state.h"
#include "bench/kernel_bench_support.h"
#include "core/elf_image.h"
#include "kernel/module_registrations.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/groups.h"

namespace {

using namespace kelvane::adhoc;
using namespace adhoc_test;

constexpr double kRadioBytesPerSecond = 11e6 / 8;
const Mac kEchoMac = {2, 0, 0, 0, 0, 9};
const Mac kStreamMac = {2, 0, 0, 0, 0, 10};

// One server, one echoing peer for datagrams and one for streams, and this
// process's client in their group, for the whole program.
struct Setup {
    Setup()
        : pdp_peer(server.address(), "020000000009", "BENCH", "pdp-echo", 300),
          ptp_peer(server.address(), "02000000000a", "BENCH", "ptp-echo", 400) {
        pdp_peer.wait_for("ready", 10000ms);
        ptp_peer.wait_for("ready", 10000ms);
        Client::set_tracing(false);
    }
    void join() {
        Client& client = Client::get();
        client.start(identity(server.address()));
        client.join("BENCH");
        eventually([&] { return client.in_group(); }, 10000ms);
    }
    TestServer server;
    TestPeer pdp_peer;
    TestPeer ptp_peer;
};

Setup& setup() {
    static Setup* s = new Setup;
    return *s;
}

// Waits until the PDP socket's relay link carries echoes.
void wait_linked(int h) {
    Client& client = Client::get();
    eventually([&] {
        client.pdp_send(h, kEchoMac, 300, "probe", 5);
        std::this_thread::sleep_for(5ms);
        return client.pdp_peek(h).has_value();
    }, 10000ms);
    while (client.pdp_receive(h)) {
    }
}

// A PDP socket whose relay link carries echoes already.
int linked_pdp(uint16_t port) {
    const int h = Client::get().pdp_open(port, 4 << 20);
    wait_linked(h);
    return h;
}

// The median and 99th percentile of the samples in milliseconds, and both
// against a time the design allows (`label`, `allowed_ms`).
void report_percentiles(benchmark::State& state, std::vector<double> samples, const std::string& label,
                        double allowed_ms) {
    std::sort(samples.begin(), samples.end());
    if (samples.empty()) {
        return;
    }
    const double p50 = samples[samples.size() / 2];
    const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    state.counters["p50_" + label] = p50 / allowed_ms;
    state.counters["p99_" + label] = p99 / allowed_ms;
}

void BM_AdhocPdpThroughput(benchmark::State& state) {
    setup().join();
    Client& client = Client::get();
    const int h = linked_pdp(310);
    const std::string payload(static_cast<size_t>(state.range(0)), 'p');
    // The echo stands for the receiver's acknowledgement; the window keeps
    // the relay's 512 KiB queues from dropping. The client delivers a
    // second's budget and drops the rest, so a round also ends once nothing
    // has come back for a while: what is still out then was dropped.
    const int window = static_cast<int>(std::clamp<size_t>((256 << 10) / (payload.size() + 14), 1, 64));
    uint64_t delivered = 0;
    uint64_t dropped = 0;
    for (auto _ : state) {
        int in_flight = 0;
        int sent = 0;
        int back = 0;
        auto last_echo = std::chrono::steady_clock::now();
        for (;;) {
            while (in_flight < window && sent < 1024) {
                client.pdp_send(h, kEchoMac, 300, payload.data(), payload.size());
                ++sent;
                ++in_flight;
            }
            while (client.pdp_receive(h)) {
                ++back;
                if (in_flight > 0) {
                    --in_flight;
                } else if (dropped > 0) {
                    --dropped;  // late, not dropped
                }
                last_echo = std::chrono::steady_clock::now();
            }
            if (in_flight > 0 && std::chrono::steady_clock::now() - last_echo > 100ms) {
                dropped += static_cast<uint64_t>(in_flight);
                in_flight = 0;
                last_echo = std::chrono::steady_clock::now();
            }
            if (sent == 1024 && in_flight == 0) {
                break;
            }
            if (in_flight == window || sent == 1024) {
                std::this_thread::sleep_for(50us);
            }
        }
        delivered += static_cast<uint64_t>(back);
    }
    client.pdp_close(h);
    const double bytes = static_cast<double>(delivered) * static_cast<double>(payload.size());
    state.counters["delivered"] = static_cast<double>(delivered);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["datagrams_per_s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
    state.counters["bytes_per_s"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate);
    state.counters["x_radio"] = benchmark::Counter(bytes / kRadioBytesPerSecond, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AdhocPdpThroughput)->Arg(64)->Arg(1024)->Arg(10240)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AdhocPdpRoundTrip(benchmark::State& state) {
    setup().join();
    Client& client = Client::get();
    const int h = linked_pdp(311);
    std::vector<double> samples;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        client.pdp_send(h, kEchoMac, 300, "rtt", 3);
        while (!client.pdp_receive(h)) {
            std::this_thread::sleep_for(20us);
        }
        samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    }
    client.pdp_close(h);
    report_percentiles(state, samples, "per_poll", 2.0);
}
BENCHMARK(BM_AdhocPdpRoundTrip)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AdhocStreamMegabyte(benchmark::State& state) {
    setup().join();
    Client& client = Client::get();
    const int h = client.ptp_open(0, kStreamMac, 400, 256 * 1024, 100000, 50);
    eventually([&] { return client.ptp_info(h).state == static_cast<uint32_t>(PtpState::Established); }, 10000ms);
    const std::string data(1 << 20, 's');
    std::vector<char> buffer(1 << 16);
    for (auto _ : state) {
        size_t sent = 0;
        size_t back = 0;
        while (back < data.size()) {
            if (sent < data.size()) {
                sent += client.ptp_send(h, data.data() + sent, data.size() - sent);
            }
            const uint64_t got = client.ptp_receive(h, buffer.data(), buffer.size());
            back += got;
            if (got == 0) {
                std::this_thread::sleep_for(50us);
            }
        }
    }
    client.ptp_close(h);
    const double megabytes = static_cast<double>(state.iterations());
    state.counters["MB_per_s"] = benchmark::Counter(megabytes, benchmark::Counter::kIsRate);
    state.counters["x_radio"] =
        benchmark::Counter(megabytes * (1 << 20) / kRadioBytesPerSecond, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AdhocStreamMegabyte)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The share of one core the process used over one second while the main
// thread did what the argument says: 0 nothing with the client stopped, 1
// nothing with the client online, 2 sending 60 datagrams a second on each
// of 16 sockets (the echoes come back to them).
void BM_AdhocWorkerCpu(benchmark::State& state) {
    Client& client = Client::get();
    std::vector<int> sockets;
    if (state.range(0) == 0) {
        client.stop();
    } else {
        setup().join();
    }
    if (state.range(0) == 2) {
        for (uint16_t i = 0; i < 16; ++i) {
            sockets.push_back(linked_pdp(static_cast<uint16_t>(320 + i)));
        }
    }
    std::this_thread::sleep_for(100ms);
    double used = 0;
    double elapsed = 0;
    for (auto _ : state) {
        const double cpu_before = process_cpu_seconds();
        const auto begin = std::chrono::steady_clock::now();
        for (int tick = 0; tick < 60; ++tick) {
            for (const int h : sockets) {
                client.pdp_send(h, kEchoMac, 300, "tick-of-sixty", 13);
                while (client.pdp_receive(h)) {
                }
            }
            std::this_thread::sleep_until(begin + tick * std::chrono::microseconds(16667));
        }
        used += process_cpu_seconds() - cpu_before;
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    for (const int h : sockets) {
        client.pdp_close(h);
    }
    state.counters["core_percent"] = 100.0 * used / elapsed;
}
BENCHMARK(BM_AdhocWorkerCpu)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The kernel with the thread manager and the ad hoc modules bound, the way
// the program installs them, and a handler called as the running thread's
// HLE call.
struct GuestMachine : kelvane::bench::KernelMachine {
    GuestMachine() : registrar(std::make_unique<kelvane::HleRegistrar>(*runtime)) {
        kelvane::register_threadman(*registrar);
        kelvane::register_adhoc(*registrar);
        registrar->add("LoadExecForUser", "sceKernelExitGame",
                       [](ambrel::Runtime& r, ambrel::AllegrexContext&) { r.stop("exit game"); });
    }

    uint32_t call(const char* module, const char* name, std::initializer_list<uint32_t> args) {
        ambrel::AllegrexContext& ctx = runtime->cpu();
        uint32_t reg = 4;
        for (const uint32_t arg : args) {
            ctx.gpr[reg++] = arg;
        }
        ctx.gpr[31] = 0x08820000;
        for (const ambrel::BuiltinNid& row : ambrel::builtin_nid_table()) {
            if (std::string_view(row.module) == module && std::string_view(row.name) == name) {
                registrar->bound_function(module, row.nid)(*runtime, ctx);
            }
        }
        return ctx.gpr[2];
    }

    // Runs the kit program adhoc_calls to its end with these inputs; the
    // seconds the run took, or a negative number when it did not end well.
    double run_calls(uint32_t kind, uint32_t count, int socket, const Mac& destination) {
        const std::string program = "adhoc_calls";
        ambrel::Elf32Image image = ambrel::Elf32Image::from_file(guest_kit::program_file(program + ".elf"));
        image.load_and_relocate(runtime->memory, guest_kit::kLoadBase);
        const auto info = image.find_module_info(runtime->memory, guest_kit::kLoadBase);
        if (!info) {
            return -1;
        }
        kelvane::kernel().install(*runtime, info->gp, kelvane::bench::kImageEnd);
        kelvane::kernel().pacing = false;
        for (const ambrel::PspImport& import : image.scan_imports(runtime->memory, *info)) {
            runtime->register_import_stub(import.stub_address, import.module, import.nid);
        }
        const guest_kit::SymbolMap symbols = guest_kit::SymbolMap::load(program);
        ambrel::GuestMemory& memory = runtime->memory;
        memory.store32(symbols.address("call_kind"), kind);
        memory.store32(symbols.address("call_count"), count);
        memory.store32(symbols.address("socket_id"), static_cast<uint32_t>(socket));
        memory.store32(symbols.address("failures"), 0);
        memory.copy_in(symbols.address("destination"), std::vector<uint8_t>(destination.begin(), destination.end()));
        kelvane::kernel().start_loader_thread(runtime->cpu(), image.runtime_entry(guest_kit::kLoadBase));
        const auto begin = std::chrono::steady_clock::now();
        runtime->run(runtime->cpu().pc, 1'000'000'000);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const bool ended = runtime->stop_reason() == "exit game" && memory.load32(symbols.address("failures")) == 0;
        return ended ? seconds : -1;
    }

    std::unique_ptr<kelvane::HleRegistrar> registrar;
};

constexpr uint32_t kCalls = 2000;
const Mac kNobody = {2, 0, 0, 0, 0, 0x55};

// An open PDP socket of the game on a linked relay link: the socket id.
int guest_pdp(GuestMachine& machine, uint16_t port) {
    const Mac own = kelvane::local_mac();
    constexpr uint32_t kMacAddress = 0x09000000;
    machine.runtime->memory.copy_in(kMacAddress, std::vector<uint8_t>(own.begin(), own.end()));
    machine.call("sceNetAdhoc", "sceNetAdhocInit", {});
    const auto id = static_cast<int>(machine.call("sceNetAdhoc", "sceNetAdhocPdpCreate", {kMacAddress, port, 4 << 20, 0}));
    wait_linked(id);
    return id;
}

// The client in the benchmark group with the guest's own identity, a MAC
// the environment sets, so that no settings file is written.
void join_as_guest() {
    setenv("VESK_ADHOC_MAC", "02:00:00:00:00:31", 0);
    Client& client = Client::get();
    Identity id = identity(setup().server.address());
    id.mac = kelvane::local_mac();
    client.start(id);
    client.join("BENCH");
    eventually([&] { return client.in_group(); }, 10000ms);
}

// Argument: 1 a non-blocking sceNetAdhocPdpSend, 2 a sceNetAdhocPdpRecv of
// a datagram that waits at the client. Time per call, and against a plain
// HLE call run the same way.
void BM_AdhocGuestPdpCall(benchmark::State& state) {
    setup();
    join_as_guest();
    const auto kind = static_cast<uint32_t>(state.range(0));
    double call_seconds = 0;
    double plain_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        GuestMachine machine;
        static uint16_t port = 340;
        const int id = guest_pdp(machine, port++);
        Client& client = Client::get();
        if (kind == 2) {
            for (uint32_t i = 0; i < kCalls; ++i) {
                client.pdp_send(id, kEchoMac, 300, "waiting-datagram", 16);
                if (i % 64 == 63) {
                    std::this_thread::sleep_for(1ms);
                }
            }
            eventually([&] { return client.pdp_waiting_bytes(id) >= kCalls * 16; }, 10000ms);
        }
        const double plain = GuestMachine().run_calls(0, kCalls, id, kNobody);
        state.ResumeTiming();
        const double seconds = machine.run_calls(kind, kCalls, id, kNobody);
        state.PauseTiming();
        client.pdp_close(id);
        kelvane::adhoc_shared_state().pdp_sockets.clear();
        state.ResumeTiming();
        if (seconds < 0 || plain < 0) {
            state.SkipWithError("the kit program did not run its calls (are the tests built?)");
            return;
        }
        call_seconds += seconds;
        plain_seconds += plain;
    }
    const double calls = static_cast<double>(state.iterations()) * kCalls;
    state.counters["ns_per_call"] = call_seconds * 1e9 / calls;
    state.counters["plain_ns_per_call"] = plain_seconds * 1e9 / calls;
    state.counters["x_plain"] = call_seconds / plain_seconds;
}
BENCHMARK(BM_AdhocGuestPdpCall)->Arg(1)->Arg(2)->Iterations(10)->Unit(benchmark::kMillisecond);

// A guest thread parked in sceNetAdhocPdpRecv until the echo of its
// datagram arrives; the time from the moment the datagram is in the
// client's queue (seen by a watcher thread) to the call's return.
void BM_AdhocParkedPdpRecv(benchmark::State& state) {
    setup();
    join_as_guest();
    GuestMachine machine;
    const int id = guest_pdp(machine, 360);
    kelvane::kernel().start_loader_thread(machine.runtime->cpu(), 0x08804000);
    constexpr uint32_t kBuffer = 0x09001000;
    constexpr uint32_t kLength = 0x09000100;
    Client& client = Client::get();
    std::vector<double> samples;
    double travel_ms = 0;
    for (auto _ : state) {
        std::atomic<int64_t> arrived{0};
        std::thread watcher([&] {
            const auto give_up = std::chrono::steady_clock::now() + 5s;
            while (!client.pdp_peek(id).has_value() && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(20us);
            }
            arrived.store(std::chrono::steady_clock::now().time_since_epoch().count());
        });
        const int64_t sent = std::chrono::steady_clock::now().time_since_epoch().count();
        client.pdp_send(id, kEchoMac, 300, "parked", 6);
        machine.runtime->memory.store32(kLength, 2048);
        const uint32_t result =
            machine.call("sceNetAdhoc", "sceNetAdhocPdpRecv", {static_cast<uint32_t>(id), 0, 0, kBuffer, kLength,
                                                               5'000'000, 0});
        const int64_t returned = std::chrono::steady_clock::now().time_since_epoch().count();
        watcher.join();
        if (result != 0) {
            state.SkipWithError("the parked receive did not get its datagram");
            break;
        }
        samples.push_back(static_cast<double>(returned - arrived.load()) / 1e6);
        travel_ms += static_cast<double>(arrived.load() - sent) / 1e6;
    }
    client.pdp_close(id);
    kelvane::adhoc_shared_state().pdp_sockets.clear();
    report_percentiles(state, samples, "of_3ms", 3.0);
    state.counters["mean_travel_ms"] = travel_ms / static_cast<double>(std::max<size_t>(samples.size(), 1));
}
BENCHMARK(BM_AdhocParkedPdpRecv)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A hostile server in a thread of this process: it lets the client log in
// and join, then (when flooding) sends maximal datagrams on every datagram
// link and stream requests on every listener, and when asked connect and
// disconnect peer pairs on the matchmaking connection, as fast as the
// client takes them.
class FloodingServer {
public:
    FloodingServer(bool flood, bool flood_matchmaking) : flood_(flood), flood_matchmaking_(flood && flood_matchmaking) {
        int error = 0;
        matchmaking_ = platform::net::listen_on("127.0.0.1", 0, error);
        port_ = platform::net::local_port(matchmaking_);
        relay_ = platform::net::listen_on("127.0.0.1", static_cast<uint16_t>(port_ + 1), error);
        if (matchmaking_ != platform::net::kNoSocket && relay_ != platform::net::kNoSocket) {
            thread_ = std::thread([this] { run(); });
        }
    }
    ~FloodingServer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (const Peer& p : peers_) {
            ::close(p.fd);
        }
        platform::net::close_socket(matchmaking_);
        platform::net::close_socket(relay_);
    }
    bool ready() const { return thread_.joinable(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The processor time its own thread has used, in seconds.
    double cpu_seconds() const { return static_cast<double>(cpu_us_.load()) / 1e6; }

private:
    struct Peer {
        int fd;
        bool relay;
        Bytes input;
        Bytes output;
        uint32_t kind = 99;  // relay init type once read
        uint32_t round = 0;
    };
    void run() {
        const Bytes datagram = relay::pdp_header(Mac{2, 0, 0, 7, 0, 1}, 300, relay::kMaxDatagram) +
                               Bytes(relay::kMaxDatagram, 'f');
        const int64_t deadline = platform::monotonic_ns() + 600'000'000'000;
        std::vector<pollfd> fds;
        while (!stop_ && platform::monotonic_ns() < deadline) {
            rusage usage{};
            ::getrusage(RUSAGE_THREAD, &usage);
            cpu_us_.store((usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000 + usage.ru_utime.tv_usec +
                          usage.ru_stime.tv_usec);
            fds.clear();
            fds.push_back(pollfd{matchmaking_, POLLIN, 0});
            fds.push_back(pollfd{relay_, POLLIN, 0});
            for (const Peer& p : peers_) {
                fds.push_back(pollfd{p.fd, static_cast<short>(POLLIN | (p.output.empty() && !flood_ ? 0 : POLLOUT)), 0});
            }
            ::poll(fds.data(), fds.size(), 5);
            for (int l = 0; l < 2; ++l) {
                if (fds[l].revents & POLLIN) {
                    const int fd = platform::net::accept_connection(l == 0 ? matchmaking_ : relay_);
                    if (fd >= 0) {
                        peers_.push_back(Peer{fd, l == 1, {}, {}});
                    }
                }
            }
            for (Peer& p : peers_) {
                char buffer[4096];
                ssize_t n;
                while ((n = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                    p.input.append(buffer, static_cast<size_t>(n));
                }
                if (!p.relay) {
                    // Login, then a connect answered with the group's BSSID.
                    while (!p.input.empty()) {
                        const size_t size = ctl::client_message_size(static_cast<uint8_t>(p.input[0]));
                        if (size == 0 || p.input.size() < size) {
                            break;
                        }
                        if (static_cast<uint8_t>(p.input[0]) == ctl::kConnect) {
                            Bytes bssid(1, static_cast<char>(ctl::kConnectBssid));
                            wire::put_mac(bssid, Mac{2, 0, 0, 7, 0, 1});
                            p.output += bssid;
                        }
                        p.input.erase(0, size);
                    }
                    if (flood_matchmaking_ && p.output.size() < 65536) {
                        for (int i = 0; i < 64; ++i, ++p.round) {
                            Bytes joined(1, static_cast<char>(ctl::kConnectPeer));
                            wire::put_text(joined, "flood", ctl::kNicknameWidth);
                            wire::put_mac(joined, Mac{2, 0, 1, 0, static_cast<uint8_t>(p.round >> 8),
                                                      static_cast<uint8_t>(p.round)});
                            wire::put32(joined, 1000 + p.round);
                            Bytes left(1, static_cast<char>(ctl::kDisconnectPeer));
                            wire::put32(left, 1000 + p.round);
                            p.output += joined + left;
                        }
                    }
                } else {
                    if (p.kind == 99 && p.input.size() >= relay::kInitSize) {
                        p.kind = wire::get32(p.input, 0);
                        p.input.erase(0, relay::kInitSize);
                    }
                    p.input.clear();
                    if (flood_ && p.output.size() < 262144) {
                        if (p.kind == static_cast<uint32_t>(relay::InitType::Pdp)) {
                            p.output += datagram + datagram + datagram + datagram;
                        } else if (p.kind == static_cast<uint32_t>(relay::InitType::PtpListen)) {
                            for (int i = 0; i < 256; ++i) {
                                p.output += relay::ptp_notice(Mac{2, 0, 0, 7, 0, 1}, static_cast<uint16_t>(i));
                            }
                        }
                    }
                }
                while (!p.output.empty()) {
                    const ssize_t sent = ::send(p.fd, p.output.data(), p.output.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (sent <= 0) {
                        break;
                    }
                    p.output.erase(0, static_cast<size_t>(sent));
                }
            }
        }
    }

    bool flood_;
    bool flood_matchmaking_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> cpu_us_{0};
    platform::net::Socket matchmaking_ = platform::net::kNoSocket;
    platform::net::Socket relay_ = platform::net::kNoSocket;
    uint16_t port_ = 0;
    std::vector<Peer> peers_;
    std::thread thread_;
};

// The game's side under a server that floods the client, against the same
// under a quiet one: a frame loop of fixed work and the client calls a game
// makes (datagram receive and send, peer list, accept), 600 frames of 2 ms
// of work each run unthrottled, as a guest run is; the argument floods the
// relay links alone (0) or the matchmaking connection too (1). The flooded
// wall time over the quiet one, against 1.2, the process's share of a
// core, and the worker's (the process less the game's thread and the
// server's).
void BM_AdhocClientUnderAFloodingServer(benchmark::State& state) {
    Client& client = Client::get();
    const auto frame_loop = [&](bool flood, double& cpu_share, double& worker_share) {
        FloodingServer server(flood, state.range(0) == 1);
        if (!server.ready()) {
            return -1.0;
        }
        client.start(identity(server.address(), 7, "flooded"));
        client.join("FLOOD");
        eventually([&] { return client.in_group(); }, 10000ms);
        const int h = client.pdp_open(300, 1 << 20);
        const int listener = client.ptp_listen(400, 65536, 8);
        std::this_thread::sleep_for(300ms);
        const double cpu_before = process_cpu_seconds();
        const double game_before = cpu_seconds(RUSAGE_THREAD);
        const double server_before = server.cpu_seconds();
        const auto begin = std::chrono::steady_clock::now();
        volatile uint64_t sink = 0;
        for (int frame = 0; frame < 600; ++frame) {
            const auto frame_start = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - frame_start < 2ms) {
                sink = sink * 6364136223846793005ull + 1;
            }
            client.pdp_send(h, Mac{2, 0, 0, 7, 0, 1}, 300, "frame", 5);
            for (int i = 0; i < 4 && client.pdp_receive(h); ++i) {
            }
            client.peers();
            client.ptp_accept(listener);
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        cpu_share = (process_cpu_seconds() - cpu_before) / wall;
        // The process less the game's thread and the server's.
        worker_share = (process_cpu_seconds() - cpu_before - (cpu_seconds(RUSAGE_THREAD) - game_before) -
                        (server.cpu_seconds() - server_before)) /
                       wall;
        client.pdp_close(h);
        client.ptp_close(listener);
        client.stop();
        return wall;
    };
    double quiet = 0;
    double flooded = 0;
    double quiet_cpu = 0;
    double flooded_cpu = 0;
    double quiet_worker = 0;
    double flooded_worker = 0;
    for (auto _ : state) {
        quiet = frame_loop(false, quiet_cpu, quiet_worker);
        flooded = frame_loop(true, flooded_cpu, flooded_worker);
    }
    if (quiet <= 0 || flooded <= 0) {
        state.SkipWithError("the flooding server could not listen");
        return;
    }
    state.counters["quiet_s"] = quiet;
    state.counters["flooded_s"] = flooded;
    state.counters["flooded_per_quiet"] = flooded / quiet;
    state.counters["quiet_core_percent"] = quiet_cpu * 100;
    state.counters["flooded_core_percent"] = flooded_cpu * 100;
    state.counters["quiet_worker_core_percent"] = quiet_worker * 100;
    state.counters["flooded_worker_core_percent"] = flooded_worker * 100;
}
BENCHMARK(BM_AdhocClientUnderAFloodingServer)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The kit program adhoc_calls making 200,000 non-blocking sceNetAdhocPdpSend
// calls on a linked socket, each one through the client's lock, under a
// server that floods the client's relay links (0) or its matchmaking
// connection too (1), against a quiet one: the flooded runs' wall time over
// the quiet runs', against 1.2.
void BM_AdhocGuestUnderAFloodingServer(benchmark::State& state) {
    setenv("VESK_ADHOC_MAC", "02:00:00:00:00:31", 0);
    Client& client = Client::get();
    const auto guest_run = [&](bool flood) {
        FloodingServer server(flood, state.range(0) == 1);
        if (!server.ready()) {
            return -1.0;
        }
        Identity id = identity(server.address());
        id.mac = kelvane::local_mac();
        client.start(id);
        client.join("FLOOD");
        eventually([&] { return client.in_group(); }, 10000ms);
        GuestMachine machine;
        const Mac own = kelvane::local_mac();
        constexpr uint32_t kMacAddress = 0x09000000;
        machine.runtime->memory.copy_in(kMacAddress, std::vector<uint8_t>(own.begin(), own.end()));
        machine.call("sceNetAdhoc", "sceNetAdhocInit", {});
        const auto socket =
            static_cast<int>(machine.call("sceNetAdhoc", "sceNetAdhocPdpCreate", {kMacAddress, 300, 4 << 20, 0}));
        std::this_thread::sleep_for(500ms);  // linked, and the flood under way
        const double seconds = machine.run_calls(1, 200000, socket, Mac{2, 0, 0, 7, 0, 1});
        client.pdp_close(socket);
        kelvane::adhoc_shared_state().pdp_sockets.clear();
        client.stop();
        return seconds;
    };
    double quiet = 0;
    double flooded = 0;
    for (auto _ : state) {
        const double q = guest_run(false);
        const double f = guest_run(true);
        if (q <= 0 || f <= 0) {
            state.SkipWithError("the kit program did not run its calls (are the tests built?)");
            return;
        }
        quiet += q;
        flooded += f;
    }
    state.counters["quiet_s"] = quiet;
    state.counters["flooded_s"] = flooded;
    state.counters["flooded_per_quiet"] = flooded / quiet;
}
BENCHMARK(BM_AdhocGuestUnderAFloodingServer)->Arg(0)->Arg(1)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);

// A player scripted in a process of its own, so that its sending costs
// this process nothing: it logs in to the server from 127.0.0.<last>, joins
// the group, opens a datagram link on `port` (0: none) and, once told to go,
// sends `frame` at `bytes_per_second` for `seconds`, on that link or, with
// no link, on its matchmaking connection; it writes the count of frames it
// sent to its pipe and ends.
class PacedSender {
public:
    PacedSender(uint16_t server_port, uint8_t last, const std::string& group, uint16_t port, const Bytes& frame,
                double bytes_per_second, double seconds) {
        int go[2];
        int done[2];
        if (::pipe(go) != 0 || ::pipe(done) != 0) {
            return;
        }
        // A tick of at least a millisecond, its frames sent as one write.
        const double per_second = bytes_per_second / static_cast<double>(frame.size());
        const int64_t tick_ns = std::max<int64_t>(1'000'000, static_cast<int64_t>(1e9 / per_second));
        const auto per_tick = static_cast<size_t>(std::max(1.0, per_second * static_cast<double>(tick_ns) / 1e9));
        Bytes burst;
        for (size_t i = 0; i < per_tick; ++i) {
            burst += frame;
        }
        const Mac mac = {2, 0, 0, 0, 0, last};
        const Bytes login = ctl::login(mac, "paced", "QRZX31740") + ctl::connect(group);
        const Bytes init = relay::init(relay::InitType::Pdp, mac, port, Mac{}, 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(go[1]);
            ::close(done[0]);
            TestSocket ctl_socket(server_port, last);
            ctl_socket.send(login);
            std::optional<TestSocket> link;
            if (port != 0) {
                link.emplace(static_cast<uint16_t>(server_port + 1), last);
                link->send(init);
            }
            TestSocket& out = link ? *link : ctl_socket;
            char byte = 0;
            uint64_t sent = 0;
            if (::read(go[0], &byte, 1) == 1) {
                const int64_t begin = platform::monotonic_ns();
                const auto ticks = static_cast<int64_t>(seconds * 1e9) / tick_ns;
                for (int64_t tick = 0; tick < ticks; ++tick) {
                    while (platform::monotonic_ns() < begin + tick * tick_ns) {
                        ::usleep(100);
                    }
                    if (!out.send(burst)) {
                        break;
                    }
                    sent += per_tick;
                }
            }
            const ssize_t written = ::write(done[1], &sent, sizeof sent);
            ::_exit(written == sizeof sent ? 0 : 1);
        }
        ::close(go[0]);
        ::close(done[1]);
        go_ = go[1];
        done_ = done[0];
    }
    ~PacedSender() {
        ::close(go_);
        ::close(done_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void go() {
        const char byte = 1;
        // A child that is gone already reports 0 frames sent.
        [[maybe_unused]] const ssize_t written = ::write(go_, &byte, 1);
    }
    // The frames it sent, once it has ended.
    uint64_t sent() {
        uint64_t count = 0;
        if (::read(done_, &count, sizeof count) != sizeof count) {
            return 0;
        }
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return count;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    int done_ = -1;
};


// A stranger in the group floods this process's client through the test
// server while an honest peer sends it 60 datagrams a second, for three
// seconds; the game reads its honest socket every frame and never reads
// the idle one. The argument picks the flood: 65-byte datagrams at 8 MiB/s
// to the idle socket (0) or to the honest one (1), 1-byte datagrams at
// 100,000 a second to the honest one (2), or 10,000 chats a second (3),
// which this test server copies on unchecked. The client's worker's share of a
// core (the process less the game's thread; both players are processes of
// their own) against the 10 % allowed, and the honest datagrams delivered.
void BM_AdhocClientUnderAFloodingPeer(benchmark::State& state) {
    struct Flood {
        uint16_t port;
        size_t payload;
        double bytes_per_second;
    };
    // Port 0: chats of the stranger's, which the server copies to the
    // client as 193 bytes each, 10,000 a second.
    const Flood floods[] = {
        {301, 65, 8 << 20}, {300, 65, 8 << 20}, {300, 1, 100000.0 * 15}, {0, 0, 10000.0 * ctl::kClientChatSize}};
    const Flood flood = floods[state.range(0)];
    constexpr double kSeconds = 3;
    Client& client = Client::get();
    TestServer server;
    const std::string group = "FLOOD" + std::to_string(state.range(0));
    client.start(identity(server.address(), 1, "flooded"));
    client.join(group);
    eventually([&] { return client.in_group(); }, 10000ms);
    const Mac me = {2, 0, 0, 0, 0, 1};
    const int honest_socket = client.pdp_open(300, 8192);
    const int idle_socket = client.pdp_open(301, 8192);
    server.wait_for("relay 0 02:00:00:00:00:01 301", 10000ms);
    double worker_share = 0;
    double delivered = 0;
    double flood_rate = 0;
    for (auto _ : state) {
        PacedSender honest(server.port, 2, group, 300, relay::pdp_header(me, 300, 16) + Bytes(16, 'h'), 60.0 * 30,
                           kSeconds);
        Bytes chat(1, static_cast<char>(ctl::kChat));
        wire::put_text(chat, "flood", ctl::kChatWidth);
        const Bytes frame = flood.port == 0 ? chat
                                            : relay::pdp_header(me, flood.port, static_cast<uint32_t>(flood.payload)) +
                                                  Bytes(flood.payload, 'f');
        PacedSender flooder(server.port, 3, group, flood.port == 0 ? 0 : 9, frame, flood.bytes_per_second, kSeconds);
        // The links, in whichever order the server took them.
        for (int i = flood.port == 0 ? 1 : 0; i < 2; ++i) {
            server.wait_for("relay 0 02:00:00:00:00:0", 10000ms);
        }
        eventually([&] { return client.peers().size() == 2; }, 10000ms);
        const double process_before = cpu_seconds(RUSAGE_SELF);
        const double game_before = cpu_seconds(RUSAGE_THREAD);
        const auto begin = std::chrono::steady_clock::now();
        honest.go();
        flooder.go();
        uint64_t got = 0;
        const auto read_frame = [&] {
            while (auto datagram = client.pdp_receive(honest_socket)) {
                got += datagram->mac == Mac{2, 0, 0, 0, 0, 2} ? 1 : 0;
            }
            std::this_thread::sleep_for(16ms);
        };
        while (std::chrono::steady_clock::now() - begin < std::chrono::duration<double>(kSeconds)) {
            read_frame();
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const double worker = (cpu_seconds(RUSAGE_SELF) - process_before) - (cpu_seconds(RUSAGE_THREAD) - game_before);
        const uint64_t honest_sent = honest.sent();
        const uint64_t flood_sent = flooder.sent();
        for (int i = 0; i < 20; ++i) {
            read_frame();  // what was still on its way
        }
        worker_share += worker / elapsed;
        delivered += honest_sent > 0 ? 100.0 * static_cast<double>(got) / static_cast<double>(honest_sent) : 0;
        flood_rate += static_cast<double>(flood_sent) * static_cast<double>(frame.size()) / kSeconds / (1 << 20);
    }
    client.pdp_close(honest_socket);
    client.pdp_close(idle_socket);
    client.stop();
    const double runs = static_cast<double>(state.iterations());
    state.counters["worker_core_percent"] = 100.0 * worker_share / runs;
    state.counters["of_10_percent"] = 10.0 * worker_share / runs;
    state.counters["honest_delivered_percent"] = delivered / runs;
    state.counters["flood_MiB_per_s"] = flood_rate / runs;
}
BENCHMARK(BM_AdhocClientUnderAFloodingPeer)->DenseRange(0, 3)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
