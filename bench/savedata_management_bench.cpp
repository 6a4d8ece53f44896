// Save management on the main thread while the menu is open, against the
// 16.7 ms frame (target under 30 frames, half a second after the player's
// choice): finding and checking the saves of a copied memory stick that
// holds the five player saves and the twelve download packs, 1 MiB of
// mode-5 data each, and backing up the five. And the saves screen's pressed
// rows, each of which runs its file work inside that one frame: importing
// ten saves of 2 MiB, and backing up the five player saves among them
// (download packs are not backed up), against the 16.7 ms frame ("frames"
// is the ratio). All keys are made up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/process_memory.h"
#include "config/game_profile.h"
#include "savedata/protection.h"
#include "savedata/save_backups.h"
#include "savedata/save_checks.h"
#include "savedata/save_import.h"
#include "savedata/save_store.h"
#include "tests/common/temp_folder.h"
#include "tests/savedata/made_up_keys.h"

namespace {

namespace fs = std::filesystem;
namespace sd = kelvane::savedata;

constexpr double kFrameSeconds = 1.0 / 60.0;
constexpr size_t kDataBytes = 1 << 20;
const kelvane::Key16 kGameKey = savedata_test::made_up_key(0x5E, 1);

// A memory stick holding every folder of the save-folder table in mode 5,
// under the made-up keys for as long as it lives.
class BenchStick {
public:
    // The first `count` folders of the table, `data_bytes` each.
    explicit BenchStick(benchmark::State& state, size_t count = SIZE_MAX, size_t data_bytes = kDataBytes) {
        sd::use_keys_for_tests(&keys_);
        std::mt19937 generator(1);
        sd::SaveContents contents;
        contents.data.resize(data_bytes);
        for (uint8_t& b : contents.data) {
            b = static_cast<uint8_t>(generator());
        }
        contents.title = "Vellor Vesk";
        const std::string game = sd::game_name();
        for (const kelvane::SaveFolder& row : kelvane::game().save_folders) {
            if (folders_ == count) {
                break;
            }
            sd::SaveFiles files;
            files.game_name = game;
            files.save_name = std::string(row.folder).substr(game.size());
            files.file_name = "DATA.BIN";
            files.key = kGameKey;
            std::string message;
            if (!sd::write_save(path(), files, contents, message)) {
                state.SkipWithError(message.c_str());
                return;
            }
            ++folders_;
        }
        ready_ = true;
    }
    ~BenchStick() { sd::restore_program_keys(); }
    BenchStick(const BenchStick&) = delete;
    BenchStick& operator=(const BenchStick&) = delete;

    bool ready() const { return ready_; }
    size_t folders() const { return folders_; }
    fs::path path() const { return temp_ / "stick"; }
    fs::path beside(const std::string& name) const { return temp_ / name; }

private:
    const kelvane::CryptoKeys keys_ = savedata_test::made_up_keys();
    const test_support::TempFolder temp_{"vesk-savedata-bench"};
    size_t folders_ = 0;
    bool ready_ = false;
};

void report_frames(benchmark::State& state, std::chrono::steady_clock::duration total, int64_t bytes) {
    const double seconds = std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
    state.counters["frames"] = seconds / kFrameSeconds;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

void BM_FindSavesOfACopiedStick(benchmark::State& state) {
    const BenchStick stick(state);
    if (!stick.ready()) {
        return;
    }
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::vector<sd::SaveCheck> checks = sd::find_saves(stick.path(), kGameKey);
        total += std::chrono::steady_clock::now() - start;
        const bool all_check = std::all_of(checks.begin(), checks.end(), [](const sd::SaveCheck& c) { return c.message.empty(); });
        if (checks.size() != stick.folders() || !all_check) {
            state.SkipWithError("the copied stick's saves do not all check");
            break;
        }
    }
    // Every data file is hashed once.
    report_frames(state, total, static_cast<int64_t>(stick.folders() * kDataBytes));
}
BENCHMARK(BM_FindSavesOfACopiedStick)->Unit(benchmark::kMillisecond);

sd::SystemTime system_time_now() {
    return std::chrono::time_point_cast<sd::SystemTime::duration>(std::chrono::system_clock::now());
}

// Backups of the stick's player saves into a folder made anew for each, in
// the backups folder itself or, as the saves screen does with its switch
// on, in a dated folder in it.
void back_up_saves_of(benchmark::State& state, const BenchStick& stick, size_t data_bytes, bool dated) {
    if (!stick.ready()) {
        return;
    }
    const size_t saves = sd::saves_to_back_up(stick.path()).size();
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(stick.beside("backups"));
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const std::optional<sd::SystemTime> time = dated ? std::optional(system_time_now()) : std::nullopt;
        const fs::path folder = sd::backup_folder(stick.beside("backups"), time);
        const sd::BackupResult result = sd::back_up_saves(stick.path(), folder, false);
        total += std::chrono::steady_clock::now() - start;
        if (!result.ok || result.saves.size() != saves) {
            state.SkipWithError(result.message.c_str());
            break;
        }
    }
    // The data files copied.
    report_frames(state, total, static_cast<int64_t>(saves * data_bytes));
}

void BM_BackUpTheSaves(benchmark::State& state) {
    const BenchStick stick(state);
    back_up_saves_of(state, stick, kDataBytes, false);
}
BENCHMARK(BM_BackUpTheSaves)->Unit(benchmark::kMillisecond);

// The backup of a save that holds a 512 MiB file of data (not sparse:
// every byte is read and written): how much memory the copy holds at its
// peak above what the program held before it (target: under 16 MiB).
void BM_BackUpASaveWithA512MiBFile(benchmark::State& state) {
    constexpr size_t kBigBytes = size_t{512} << 20;
    const BenchStick stick(state, 1);
    if (!stick.ready()) {
        return;
    }
    const std::vector<std::string> names = sd::saves_to_back_up(stick.path());
    if (names.size() != 1) {
        state.SkipWithError("the stick holds no save to back up");
        return;
    }
    {
        std::ofstream big(sd::savedata_root(stick.path()) / names[0] / "BIG.BIN", std::ios::binary);
        std::vector<char> piece(1 << 20);
        std::mt19937 generator(2);
        for (char& c : piece) {
            c = static_cast<char>(generator());
        }
        for (size_t written = 0; written < kBigBytes; written += piece.size()) {
            piece[0] = static_cast<char>(written >> 20);
            big.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
        if (!big) {
            state.SkipWithError("cannot write the 512 MiB file");
            return;
        }
    }
    double peak_mib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(stick.beside("backups"));
        if (!kelvane::bench::reset_peak()) {
            state.SkipWithError("the system cannot reset the peak of resident memory");
            return;
        }
        const uint64_t before = kelvane::bench::status_bytes("VmRSS:");
        state.ResumeTiming();
        const sd::BackupResult result = sd::back_up_saves(stick.path(), stick.beside("backups"), false);
        state.PauseTiming();
        const uint64_t peak = kelvane::bench::status_bytes("VmHWM:");
        state.ResumeTiming();
        if (!result.ok) {
            state.SkipWithError(result.message.c_str());
            return;
        }
        peak_mib = std::max(peak_mib, static_cast<double>(peak > before ? peak - before : 0) / (1 << 20));
    }
    state.counters["peak_above_idle_MiB"] = peak_mib;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigBytes));
}
BENCHMARK(BM_BackUpASaveWithA512MiBFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

constexpr size_t kScreenSaves = 10;
constexpr size_t kScreenSaveBytes = 2 << 20;

// The frame of "Import these saves": each checked save copied into an empty
// memory stick, as the screen does it after its scan.
void BM_SavesScreenImportOfTenSaves(benchmark::State& state) {
    const BenchStick source(state, kScreenSaves, kScreenSaveBytes);
    if (!source.ready()) {
        return;
    }
    const std::vector<sd::SaveCheck> checks = sd::find_saves(source.path(), kGameKey);
    const fs::path stick = source.beside("target");
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(stick);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const fs::path replaced = sd::backup_directory(sd::savedata_root(stick), system_time_now());
        size_t imported = 0;
        for (const sd::SaveCheck& check : checks) {
            imported += sd::import_save(check, stick, replaced).ok ? 1 : 0;
        }
        total += std::chrono::steady_clock::now() - start;
        if (checks.size() != kScreenSaves || imported != kScreenSaves) {
            state.SkipWithError("the ten saves were not all imported");
            break;
        }
    }
    report_frames(state, total, static_cast<int64_t>(kScreenSaves * kScreenSaveBytes));
}
BENCHMARK(BM_SavesScreenImportOfTenSaves)->Unit(benchmark::kMillisecond);

// The frame of "Back up to the backups folder" with the timestamp on: the
// player saves of those ten into a new dated folder.
void BM_SavesScreenBackupOfTenSaves(benchmark::State& state) {
    const BenchStick stick(state, kScreenSaves, kScreenSaveBytes);
    back_up_saves_of(state, stick, kScreenSaveBytes, true);
}
BENCHMARK(BM_SavesScreenBackupOfTenSaves)->Unit(benchmark::kMillisecond);

}  // namespace
