// The ad hoc client between two processes through the test server on
// loopback: PDP datagram and byte rates, PDP round trips, a 1 MB stream,
// and the worker's processor time. Rates are also given as ratios to the
// PSP's 11 Mbit/s radio, round trips against the worker's 2 ms poll and
// processor time against 1 % of a core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "../tests/adhoc/adhoc_test_support.h"
#include "adhoc/client.h"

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

// A PDP socket whose relay link carries echoes already.
int linked_pdp(uint16_t port) {
    Client& client = Client::get();
    const int h = client.pdp_open(port, 4 << 20);
    eventually([&] {
        client.pdp_send(h, kEchoMac, 300, "probe", 5);
        std::this_thread::sleep_for(5ms);
        return client.pdp_peek(h).has_value();
    }, 10000ms);
    while (client.pdp_receive(h)) {
    }
    return h;
}

void BM_AdhocPdpThroughput(benchmark::State& state) {
    setup().join();
    Client& client = Client::get();
    const int h = linked_pdp(310);
    const std::string payload(static_cast<size_t>(state.range(0)), 'p');
    // The echo stands for the receiver's acknowledgement; the window keeps
    // the relay's 512 KiB queues from dropping.
    const int window = static_cast<int>(std::clamp<size_t>((256 << 10) / (payload.size() + 14), 1, 64));
    uint64_t delivered = 0;
    for (auto _ : state) {
        int in_flight = 0;
        int sent = 0;
        int back = 0;
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (back < 1024 && std::chrono::steady_clock::now() < give_up) {
            while (in_flight < window && sent < 1024) {
                client.pdp_send(h, kEchoMac, 300, payload.data(), payload.size());
                ++sent;
                ++in_flight;
            }
            while (client.pdp_receive(h)) {
                ++back;
                --in_flight;
            }
            if (in_flight == window || sent == 1024) {
                std::this_thread::sleep_for(50us);
            }
        }
        if (back < 1024) {
            state.SkipWithError("datagrams were lost");
            break;
        }
        delivered += 1024;
    }
    client.pdp_close(h);
    const double bytes = static_cast<double>(delivered) * static_cast<double>(payload.size());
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
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        const double p50 = samples[samples.size() / 2];
        const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
        state.counters["p50_ms"] = p50;
        state.counters["p99_ms"] = p99;
        state.counters["p50_per_poll"] = p50 / 2.0;
        state.counters["p99_per_poll"] = p99 / 2.0;
    }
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

}  // namespace
