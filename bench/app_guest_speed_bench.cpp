// Guest code speed as a player meets it: the program run on a game made of a
// kit program (tests/guest/programs/speed_loops.c), timed from start to end
// against a twin that runs no loop, so that start-up and the end drop out.
// One HLE call: a loop of sceKernelGetSystemTimeLow under the interpreter
// and the runtime's import thunk, beside the same call made in this process
// through its stub alone (the thunk, the handler and the kernel's finish),
// and the ratio of the two; and the same loop as a game runs it, from
// translated code (a program written out by hand, run on its hand-written
// corpus, bench/speed_corpus/) through the dispatcher to the same thunk.
// The integer, single-precision and vector loops: guest instructions per
// second, counted by the interpreter's own report, and that rate against
// the PSP's 333 M instructions a second. The same kinds of loop storing into
// their data on every pass, with the data in the loop's own 64-byte line
// beside the same loop with the data 64 KiB away.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/app_bench_support.h"
#include "bench/kernel_bench_support.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/groups.h"

// Set by the build when the tests, and with them the kit's programs, are built.
#ifndef VESK_GUEST_PROGRAM_DIR
#define VESK_GUEST_PROGRAM_DIR ""
#endif
// The program with an edition for each speed program of the translated HLE
// call, and their corpus libraries beside it; built with the kit's programs.
#ifndef VESK_SPEED_PROGRAM
#define VESK_SPEED_PROGRAM ""
#endif

namespace {

namespace fs = std::filesystem;

// The loop counts the kit builds the programs with.
constexpr double kHleCalls = 1000000;

struct Run {
    double seconds = 0;
    uint64_t guest_instructions = 0;
    bool ok = false;
};

class GameFolders {
public:
    GameFolders() {
        std::string pattern = (fs::temp_directory_path() / "vesk_speed_XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            root = pattern;
        }
    }
    ~GameFolders() {
        std::error_code ignored;
        if (!root.empty()) {
            fs::remove_all(root, ignored);
        }
    }

    // A game folder holding the kit program as its EBOOT.ELF.
    fs::path game(const std::string& program) {
        if (std::string_view(VESK_GUEST_PROGRAM_DIR).empty()) {
            return {};
        }
        const fs::path folder = root / program;
        std::error_code error;
        fs::create_directories(folder, error);
        fs::copy_file(fs::path(VESK_GUEST_PROGRAM_DIR) / (program + ".elf"), folder / "EBOOT.ELF",
                      fs::copy_options::overwrite_existing, error);
        return error ? fs::path() : folder;
    }

    Run run(const std::string& program, const char* executable) {
        Run result;
        const fs::path folder = game(program);
        if (folder.empty() || root.empty() || std::string_view(executable).empty()) {
            return result;
        }
        const fs::path data = root / "data";
        const fs::path err = root / "stderr.txt";
        bench_support::ProgramLaunch launch({executable, folder.string()},
                                            {"VESK_NO_RENDER=1", "VESK_DATA_DIR=" + data.string()}, err.string());
        const auto start = std::chrono::steady_clock::now();
        int status = 0;
        const bool spawned = launch.run(status);
        const auto end = std::chrono::steady_clock::now();
        result.seconds = std::chrono::duration<double>(end - start).count();
        result.ok = spawned && WIFEXITED(status);

        std::ifstream in(err);
        std::string line;
        constexpr std::string_view kReport = "[interpreter] instructions=";
        while (std::getline(in, line)) {
            if (line.rfind(kReport, 0) == 0) {
                result.guest_instructions = std::stoull(line.substr(kReport.size()));
            }
        }
        return result;
    }

private:
    fs::path root;
};

// Runs the loop and its twin once per iteration; the fastest run of each
// counts, as the least disturbed by whatever else the machine runs (the
// fastest difference of a pair would pick a twin that a busy machine slowed).
// beside runs once an iteration too, so that what it measures meets the
// same quiet and busy stretches of the machine as the programs do.
template <typename Report, typename Beside>
void loop_against_twin(benchmark::State& state, const std::string& loop, const char* executable, Report report,
                       Beside beside) {
    GameFolders games;
    double best_with = 1e30;
    double best_without = 1e30;
    uint64_t instructions = 0;
    for (auto _ : state) {
        const Run with = games.run(loop, executable);
        const Run without = games.run(loop + "_none", executable);
        if (!with.ok || !without.ok) {
            state.SkipWithError("the program did not run the kit program to its end (are the tests built?)");
            return;
        }
        state.SetIterationTime(std::max(with.seconds - without.seconds, 0.0));
        best_with = std::min(best_with, with.seconds);
        best_without = std::min(best_without, without.seconds);
        instructions = with.guest_instructions > without.guest_instructions
                           ? with.guest_instructions - without.guest_instructions
                           : 0;
        beside();
    }
    report(state, best_with - best_without, instructions);
}

template <typename Report>
void loop_against_twin(benchmark::State& state, const std::string& loop, Report report) {
    loop_against_twin(state, loop, VESK_PROGRAM, report, [] {});
}

// The call through its stub on the kernel's machine with the loader thread
// running, as the program's main thread runs it: the fastest of a few
// stretches of calls, in nanoseconds a call.
double stub_only_call_ns() {
    constexpr const char* kModule = "ThreadManForUser";
    constexpr uint32_t kGetSystemTimeLowNid = 0x369ED59D;
    constexpr uint32_t kStub = 0x08804200;
    constexpr uint32_t kReturn = 0x08804108;
    constexpr int kCalls = 100000;
    kelvane::bench::KernelMachine machine;
    ambrel::Runtime& runtime = *machine.runtime;
    kelvane::kernel().start_loader_thread(runtime.cpu(), 0x08804000);
    kelvane::HleRegistrar registrar(runtime);
    kelvane::register_time(registrar);
    runtime.register_import_stub(kStub, kModule, kGetSystemTimeLowNid);
    ambrel::AllegrexContext& ctx = runtime.cpu();
    double best = 1e30;
    for (int stretch = 0; stretch < 10; ++stretch) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; ++i) {
            ctx.gpr[31] = kReturn;
            runtime.invoke_isolated_aot(kStub, ctx);
            benchmark::DoNotOptimize(ctx.gpr[2]);
        }
        const auto end = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(end - start).count() / kCalls);
    }
    return ctx.pc == kReturn ? best : 0;
}

// The loop of HLE calls of program, run by executable, against the stub-only call.
void hle_call_against_stub(benchmark::State& state, const std::string& program, const char* executable,
                           bool translated) {
    double stub = 1e30;
    loop_against_twin(
        state, program, executable,
        [&stub, translated](benchmark::State& s, double seconds, uint64_t interpreted) {
            // A run that left its corpus aside interprets the whole loop.
            if (translated && interpreted > kHleCalls) {
                s.SkipWithError("the translated loop ran under the interpreter: its corpus was not used");
                return;
            }
            const double whole = seconds * 1e9 / kHleCalls;
            s.counters["ns_per_call"] = whole;
            s.counters["stub_ns_per_call"] = stub;
            s.counters["of_stub"] = stub > 0 ? whole / stub : 0;
        },
        [&stub] { stub = std::min(stub, stub_only_call_ns()); });
}

void BM_WholeProgramHleCall(benchmark::State& state) {
    hle_call_against_stub(state, "speed_hle_calls", VESK_PROGRAM, false);
}
BENCHMARK(BM_WholeProgramHleCall)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void BM_WholeProgramHleCallTranslated(benchmark::State& state) {
    hle_call_against_stub(state, "speed_hle_translated", VESK_SPEED_PROGRAM, true);
}
BENCHMARK(BM_WholeProgramHleCallTranslated)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

constexpr double kPspInstructionsPerSecond = 333e6;

void guest_loop(benchmark::State& state, const std::string& program) {
    loop_against_twin(state, program, [](benchmark::State& s, double seconds, uint64_t instructions) {
        const double rate = static_cast<double>(instructions) / seconds;
        s.counters["guest_instructions"] = static_cast<double>(instructions);
        s.counters["M_guest_instructions_per_s"] = rate / 1e6;
        s.counters["of_psp"] = rate / kPspInstructionsPerSecond;
    });
}

void BM_WholeProgramIntegerLoop(benchmark::State& state) { guest_loop(state, "speed_integer_loop"); }
BENCHMARK(BM_WholeProgramIntegerLoop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_WholeProgramFpuLoop(benchmark::State& state) { guest_loop(state, "speed_fpu_loop"); }
BENCHMARK(BM_WholeProgramFpuLoop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_WholeProgramVfpuLoop(benchmark::State& state) { guest_loop(state, "speed_vfpu_loop"); }
BENCHMARK(BM_WholeProgramVfpuLoop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// A loop that stores into its data on every pass
// (tests/guest/programs/speed_store_loops.S), with the data in the loop's
// own 64-byte line and with it 64 KiB away, run in turn with their twins in
// one iteration, so that both layouts meet the same stretches of a busy
// machine: each rate, and the near one against the far one and the PSP.
void store_loop_near_against_far(benchmark::State& state, const std::string& kind) {
    GameFolders games;
    const std::string near = "speed_store_" + kind + "_near";
    const std::string far = "speed_store_" + kind + "_far";
    double best[4] = {1e30, 1e30, 1e30, 1e30};
    uint64_t instructions[2] = {0, 0};
    for (auto _ : state) {
        const Run runs[4] = {games.run(near, VESK_PROGRAM), games.run(near + "_none", VESK_PROGRAM),
                             games.run(far, VESK_PROGRAM), games.run(far + "_none", VESK_PROGRAM)};
        for (const Run& run : runs) {
            if (!run.ok) {
                state.SkipWithError("the program did not run the kit program to its end (are the tests built?)");
                return;
            }
        }
        state.SetIterationTime(std::max(runs[0].seconds - runs[1].seconds, 0.0));
        for (int i = 0; i < 4; ++i) {
            best[i] = std::min(best[i], runs[i].seconds);
        }
        for (int i = 0; i < 2; ++i) {
            const Run& with = runs[2 * i];
            const Run& without = runs[2 * i + 1];
            instructions[i] = with.guest_instructions > without.guest_instructions
                                  ? with.guest_instructions - without.guest_instructions
                                  : 0;
        }
    }
    const double near_rate = static_cast<double>(instructions[0]) / std::max(best[0] - best[1], 1e-9);
    const double far_rate = static_cast<double>(instructions[1]) / std::max(best[2] - best[3], 1e-9);
    state.counters["guest_instructions"] = static_cast<double>(instructions[0]);
    state.counters["M_guest_instructions_per_s"] = near_rate / 1e6;
    state.counters["far_M_guest_instructions_per_s"] = far_rate / 1e6;
    state.counters["near_of_far"] = far_rate > 0 ? near_rate / far_rate : 0;
    state.counters["of_psp"] = near_rate / kPspInstructionsPerSecond;
    state.counters["far_of_psp"] = far_rate / kPspInstructionsPerSecond;
}

void BM_WholeProgramIntegerStoreBesideCode(benchmark::State& state) { store_loop_near_against_far(state, "int"); }
BENCHMARK(BM_WholeProgramIntegerStoreBesideCode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_WholeProgramFpuStoreBesideCode(benchmark::State& state) { store_loop_near_against_far(state, "fpu"); }
BENCHMARK(BM_WholeProgramFpuStoreBesideCode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_WholeProgramVfpuStoreBesideCode(benchmark::State& state) { store_loop_near_against_far(state, "vfpu"); }
BENCHMARK(BM_WholeProgramVfpuStoreBesideCode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
