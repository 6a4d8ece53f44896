// A save killed at random moments, as a player's machine kills one (a crash,
// a power cut that the page cache survived): a child process saves two
// saves in turn, each with its own data and icon, and is sent SIGKILL after
// a random wait; after each kill the folder must hold one of the two saves
// whole, with nothing beside it. The counters say how many kills left which.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/savedata_bench_saves.h"
#include "savedata/protection.h"
#include "savedata/save_store.h"
#include "tests/common/temp_folder.h"
#include "tests/savedata/made_up_keys.h"

namespace {

namespace fs = std::filesystem;
namespace sd = kelvane::savedata;
using Bytes = std::vector<uint8_t>;

sd::SaveContents version(uint8_t which) {
    sd::SaveContents contents;
    contents.data.assign(256 * 1024, which);
    contents.icon0.assign(4096, which);
    contents.title = "Vellor Vesk";
    contents.savedata_title = "Profile " + std::to_string(which);
    contents.detail = "kill loop";
    return contents;
}

Bytes read(const fs::path& path) { return sd::read_whole_file(path).value_or(Bytes{}); }

// One of the two saves whole: its data, its title and its own icon, and
// no other name in the folder or beside it.
bool whole(const fs::path& ms) {
    const sd::LoadResult loaded = sd::load_save(ms, savedata_bench::game_save_files());
    if (loaded.status != sd::LoadStatus::ok || loaded.contents.data.empty()) {
        return false;
    }
    const uint8_t which = loaded.contents.data.front();
    const sd::SaveContents expected = version(which);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(sd::save_folder(ms, savedata_bench::game_save_files()))) {
        names.insert(entry.path().filename().string());
    }
    std::set<std::string> beside;
    for (const auto& entry : fs::directory_iterator(sd::savedata_root(ms))) {
        beside.insert(entry.path().filename().string());
    }
    return loaded.contents.data == expected.data && loaded.contents.savedata_title == expected.savedata_title &&
           read(sd::save_folder(ms, savedata_bench::game_save_files()) / "ICON0.PNG") == expected.icon0 &&
           names == std::set<std::string>{"PARAM.SFO", "DATA.BIN", "ICON0.PNG"} &&
           beside == std::set<std::string>{"QRZX31740P0000"};
}

void BM_SaveKilledAtRandomMoments(benchmark::State& state) {
    const kelvane::CryptoKeys keys = savedata_test::made_up_keys();
    sd::use_keys_for_tests(&keys);
    const test_support::TempFolder ms("vesk-savedata-kill");
    std::string message;
    if (!sd::write_save(ms.path(), savedata_bench::game_save_files(), version(1), message)) {
        state.SkipWithError(message.c_str());
        return;
    }
    std::mt19937 generator(54);
    std::uniform_int_distribution<int> wait_us(0, 20000);
    int64_t kills = 0;
    int64_t broken = 0;
    for (auto _ : state) {
        const pid_t child = ::fork();
        if (child < 0) {
            state.SkipWithError("fork failed");
            break;
        }
        if (child == 0) {
            for (uint8_t which = 2;; which = static_cast<uint8_t>(3 - which)) {
                std::string ignored;
                sd::write_save(ms.path(), savedata_bench::game_save_files(), version(which), ignored);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(wait_us(generator)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ++kills;
        if (!whole(ms.path())) {
            ++broken;
            // The next kill starts from a whole save again.
            fs::remove_all(sd::savedata_root(ms.path()));
            sd::write_save(ms.path(), savedata_bench::game_save_files(), version(1), message);
        }
    }
    state.counters["kills"] = static_cast<double>(kills);
    state.counters["not_whole"] = static_cast<double>(broken);
    if (broken != 0) {
        // Kept past the call: older versions of the library keep the pointer.
        static std::string failure;
        failure = std::to_string(broken) + " of " + std::to_string(kills) +
                  " kills left a save that is neither the old one nor the new one whole";
        state.SkipWithError(failure.c_str());
    }
    sd::restore_program_keys();
}
BENCHMARK(BM_SaveKilledAtRandomMoments)->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace
