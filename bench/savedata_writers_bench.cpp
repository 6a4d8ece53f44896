// Two instances of the program saving one slot of one memory stick at
// once, against one alone: the saves per second of each and the saves that
// failed (none should), and what the memory stick's lock adds to a save.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "bench/savedata_bench_saves.h"
#include "platform/atomic_file.h"
#include "platform/folder_lock.h"
#include "savedata/protection.h"
#include "savedata/save_root.h"
#include "savedata/save_store.h"
#include "tests/common/temp_folder.h"
#include "tests/savedata/made_up_keys.h"

namespace {

namespace fs = std::filesystem;
namespace sd = kelvane::savedata;

sd::SaveContents slot_contents(uint32_t n) {
    sd::SaveContents contents;
    contents.data.assign(64 * 1024, static_cast<uint8_t>(n));
    contents.icon0.assign(4096, static_cast<uint8_t>(n));
    contents.title = "Vellor Vesk";
    contents.savedata_title = "Save " + std::to_string(n);
    return contents;
}

// A save that the other's hold of the save root refused is made again, as
// the savedata requests make it again at the game's next poll.
bool save_taking_turns(const fs::path& ms, uint32_t n, std::string& message) {
    for (;;) {
        sd::take_lock_refusal();
        if (sd::write_save(ms, savedata_bench::game_save_files(), slot_contents(n), message)) {
            return true;
        }
        if (!sd::take_lock_refusal().has_value()) {
            return false;
        }
    }
}

struct Tally {
    int64_t saves = 0;
    int64_t failures = 0;
    double seconds = 0;
};

// Saves the slot until `stop` can be read, then writes its tally there.
[[noreturn]] void save_until_told(const fs::path& ms, int stop, int report) {
    Tally tally;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t n = 1;; ++n) {
        pollfd told{stop, POLLIN, 0};
        if (::poll(&told, 1, 0) != 0) {
            break;
        }
        std::string message;
        if (save_taking_turns(ms, n, message)) {
            ++tally.saves;
        } else {
            ++tally.failures;
        }
    }
    tally.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)!::write(report, &tally, sizeof tally);
    ::_exit(0);
}

// range(0): how many other processes save the same slot meanwhile (0 or 1).
void BM_SavesOfOneSlot(benchmark::State& state) {
    const kelvane::CryptoKeys keys = savedata_test::made_up_keys();
    sd::use_keys_for_tests(&keys);
    const test_support::TempFolder ms("vesk-savedata-writers");
    std::string message;
    if (!sd::write_save(ms.path(), savedata_bench::game_save_files(), slot_contents(0), message)) {
        state.SkipWithError(message.c_str());
        return;
    }
    int stop[2] = {-1, -1};
    int report[2] = {-1, -1};
    pid_t other = -1;
    if (state.range(0) > 0) {
        if (::pipe(stop) != 0 || ::pipe(report) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        other = ::fork();
        if (other == 0) {
            ::close(stop[1]);
            ::close(report[0]);
            save_until_told(ms.path(), stop[0], report[1]);
        }
        ::close(stop[0]);
        ::close(report[1]);
    }
    int64_t failures = 0;
    uint32_t n = 1000000;
    for (auto _ : state) {
        if (!save_taking_turns(ms.path(), ++n, message)) {
            ++failures;
        }
    }
    state.counters["saves_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["failures"] = static_cast<double>(failures);
    if (other > 0) {
        (void)!::write(stop[1], "x", 1);
        Tally tally;
        const bool told = ::read(report[0], &tally, sizeof tally) == static_cast<ssize_t>(sizeof tally);
        int status = 0;
        ::waitpid(other, &status, 0);
        ::close(stop[1]);
        ::close(report[0]);
        if (!told) {
            state.SkipWithError("the other process gave no tally");
        } else {
            state.counters["other_saves_per_second"] = tally.seconds > 0 ? static_cast<double>(tally.saves) / tally.seconds : 0;
            state.counters["other_failures"] = static_cast<double>(tally.failures);
            failures += tally.failures;
        }
    }
    if (failures != 0) {
        static std::string failure;
        failure = std::to_string(failures) + " saves failed";
        state.SkipWithError(failure.c_str());
    }
    sd::restore_program_keys();
}
BENCHMARK(BM_SavesOfOneSlot)->Arg(0)->Arg(1)->MinTime(2.0)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a request pays for the lock: the save root's handle opened and
// closed, with and without taking the lock between (range(0) 1 and 0).
void BM_SaveRootHandle(benchmark::State& state) {
    const test_support::TempFolder ms("vesk-savedata-lock");
    const fs::path root = sd::savedata_root(ms.path());
    fs::create_directories(root);
    const bool lock = state.range(0) != 0;
    for (auto _ : state) {
        const int handle = platform::open_folder(root, true);
        int error = 0;
        if (handle < 0 || (lock && !platform::lock_folder(handle, error))) {
            state.SkipWithError("cannot open or lock the save root");
            break;
        }
        ::close(handle);
    }
}
BENCHMARK(BM_SaveRootHandle)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
