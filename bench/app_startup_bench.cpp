// Start-up time of the program: from starting the process to its first
// guest instruction. AMBREL_MAX_DISPATCHES=1 lets the run make one dispatch
// pass and stop, so each iteration is the whole start-up sequence (hashing,
// loading, relocation, NID table, system installation, report) plus one
// pass and the process's exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/app_bench_support.h"

namespace {

namespace fs = std::filesystem;

void BM_StartupToFirstGuestInstruction(benchmark::State& state) {
    const fs::path program = VESK_PROGRAM;
    const fs::path game = fs::path(VESK_GAME_FOLDER);
    if (!fs::is_regular_file(game / "EBOOT.ELF")) {
        state.SkipWithError("no game folder: build with the tests on, which make it");
        return;
    }
    std::string data_pattern = (fs::temp_directory_path() / "vesk_startup_XXXXXX").string();
    if (mkdtemp(data_pattern.data()) == nullptr) {
        state.SkipWithError("cannot make a data folder");
        return;
    }

    bench_support::ProgramLaunch launch(
        {program.string(), game.string()},
        {"VESK_NO_RENDER=1", "VESK_DATA_DIR=" + data_pattern, "AMBREL_MAX_DISPATCHES=1"});
    for (auto _ : state) {
        int status = 0;
        if (!launch.run(status)) {
            state.SkipWithError("cannot start the program");
            break;
        }
        // One pass ends on the dispatch limit, a stop with a reason.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 4) {
            state.SkipWithError("the program did not start and stop as expected");
            break;
        }
    }
    std::error_code ignored;
    fs::remove_all(data_pattern, ignored);
}
BENCHMARK(BM_StartupToFirstGuestInstruction)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
