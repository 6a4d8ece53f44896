// The savedata utility's requests as the game makes them, through their
// import stubs: one sceUtilitySavedataInitStart SAVE and one LOAD of a
// mode-5 save of 64 KiB and of 1 MiB, against the 16.7 ms frame whose
// picture stalls while the game saves (the save store's budgets, a tenth of
// a frame and one frame, plus the copies to and from guest memory); and a
// GetStatus poll beside the cheapest thread-manager call. Keys are made up;
// the request lines go to a stream that keeps nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <streambuf>
#include <vector>

#include "bench/kernel_bench_support.h"
#include "kernel/module_registrations.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/groups.h"
#include "savedata/protection.h"
#include "savedata/savedata_requests.h"
#include "tests/common/temp_folder.h"
#include "tests/savedata/made_up_keys.h"

namespace {

namespace sd = kelvane::savedata;

constexpr double kFrameSeconds = 1.0 / 60.0;
constexpr uint32_t kRequest = 0x09000000;
constexpr uint32_t kBuffer = 0x09100000;
constexpr uint32_t kInitStartStub = 0x08804200;
constexpr uint32_t kGetStatusStub = 0x08804208;
constexpr uint32_t kGetThreadIdStub = 0x08804210;
constexpr uint32_t kReturn = 0x08804108;

class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

struct SavedataMachine : kelvane::bench::KernelMachine {
    SavedataMachine() : registrar(*runtime), old_err(std::cerr.rdbuf(&quiet)) {
        sd::use_keys_for_tests(&keys);
        sd::request_state() = {};
        kelvane::kernel().start_loader_thread(runtime->cpu(), 0x08804000);
        kelvane::register_threads(registrar);
        kelvane::register_savedata(registrar, stick.path());
        runtime->register_import_stub(kInitStartStub, "sceUtility", 0x50C4CD57);
        runtime->register_import_stub(kGetStatusStub, "sceUtility", 0x8874DBE0);
        runtime->register_import_stub(kGetThreadIdStub, "ThreadManForUser", 0x293B45B8);
    }
    ~SavedataMachine() {
        std::cerr.rdbuf(old_err);
        sd::restore_program_keys();
    }

    // A request of the game's own save, with a key, over `size` bytes at
    // the buffer.
    void put_request(uint32_t mode, uint32_t size) {
        ambrel::GuestMemory& memory = runtime->memory;
        memory.zero(kRequest, 0x600);
        memory.store32(kRequest + sd::field::size, 0x600);
        memory.store32(kRequest + sd::field::mode, mode);
        const char game[] = "QRZX31740";
        memory.copy_in(kRequest + sd::field::game_name, std::span(reinterpret_cast<const uint8_t*>(game), sizeof game));
        const char save[] = "P0000";
        memory.copy_in(kRequest + sd::field::save_name, std::span(reinterpret_cast<const uint8_t*>(save), sizeof save));
        const char file[] = "DATA.BIN";
        memory.copy_in(kRequest + sd::field::file_name, std::span(reinterpret_cast<const uint8_t*>(file), sizeof file));
        memory.store32(kRequest + sd::field::buf, kBuffer);
        memory.store32(kRequest + sd::field::buf_size, size);
        memory.store32(kRequest + sd::field::data_size, size);
        const kelvane::Key16 key = savedata_test::made_up_key(0x5E, 1);
        memory.copy_in(kRequest + sd::field::key, key);
    }

    uint32_t call(uint32_t stub) {
        ambrel::AllegrexContext& ctx = runtime->cpu();
        ctx.gpr[4] = kRequest;
        ctx.gpr[31] = kReturn;
        runtime->invoke_isolated_aot(stub, ctx);
        return ctx.gpr[2];
    }

    kelvane::HleRegistrar registrar;
    kelvane::CryptoKeys keys = savedata_test::made_up_keys();
    test_support::TempFolder stick{"vesk-savedata-bench"};
    NullBuffer quiet;
    std::streambuf* old_err;
};

void report(benchmark::State& state, std::chrono::steady_clock::duration total) {
    const double seconds = std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
    state.counters["of_frame"] = seconds / kFrameSeconds;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The host time of the InitStart calls on the request as it stands.
void time_requests(benchmark::State& state, SavedataMachine& machine, const char* failure) {
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        machine.call(kInitStartStub);
        total += std::chrono::steady_clock::now() - start;
        if (machine.runtime->memory.load32(kRequest + sd::field::result) != 0) {
            state.SkipWithError(failure);
            break;
        }
    }
    report(state, total);
}

void BM_InitStartSaveMode5(benchmark::State& state) {
    SavedataMachine machine;
    machine.put_request(3, static_cast<uint32_t>(state.range(0)));
    time_requests(state, machine, "the save failed");
}
BENCHMARK(BM_InitStartSaveMode5)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_InitStartLoadMode5(benchmark::State& state) {
    SavedataMachine machine;
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    machine.put_request(3, size);
    machine.call(kInitStartStub);
    machine.put_request(2, size);
    time_requests(state, machine, "the load failed");
}
BENCHMARK(BM_InitStartLoadMode5)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// A finished dialog's poll, which changes nothing, beside
// sceKernelGetThreadId through the same stub road.
void BM_GetStatusPoll(benchmark::State& state) {
    SavedataMachine machine;
    sd::request_state().status = 3;
    for (auto _ : state) {
        benchmark::DoNotOptimize(machine.call(kGetStatusStub));
    }
}
BENCHMARK(BM_GetStatusPoll);

void BM_PlainHleCall(benchmark::State& state) {
    SavedataMachine machine;
    for (auto _ : state) {
        benchmark::DoNotOptimize(machine.call(kGetThreadIdStub));
    }
}
BENCHMARK(BM_PlainHleCall);

}  // namespace
