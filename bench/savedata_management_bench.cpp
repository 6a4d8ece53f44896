// Save management on the main thread while the menu is open, against the
// 16.7 ms frame (target under 30 frames, half a second after the player's
// choice): finding and checking the saves of a copied memory stick that
// holds the five player saves and the twelve download packs, 1 MiB of
// mode-5 data each, and backing up the five. All keys are made up.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/profile/game_profile.h"
#include "savedata/protection.h"
#include "savedata/save_backups.h"
#include "savedata/save_checks.h"
#include "savedata/save_store.h"
#include "tests/common/temp_folder.h"
#include "tests/savedata/made_up_keys.h"

namespace {

namespace fs = std::filesystem;
namespace sd = kelvane::savedata;

constexpr double kFrameSeconds = 1.0 / 60.0;
constexpr size_t kDataBytes = 1 << 20;
const kelvane::Key16 kGameKey = savedata_test::made_up_key(0x5E, 1);

// Every folder of the save-folder table written in mode 5; false with the
// store's message on failure.
bool write_stick(const fs::path& stick, size_t& folders, std::string& message) {
    std::mt19937 generator(1);
    sd::SaveContents contents;
    contents.data.resize(kDataBytes);
    for (uint8_t& b : contents.data) {
        b = static_cast<uint8_t>(generator());
    }
    contents.title = "Vellor Vesk";
    folders = 0;
    const std::string game = sd::game_name();
    for (const kelvane::SaveFolder& row : kelvane::game().save_folders) {
        sd::SaveFiles files;
        files.game_name = game;
        files.save_name = std::string(row.folder).substr(game.size());
        files.file_name = "DATA.BIN";
        files.key = kGameKey;
        if (!sd::write_save(stick, files, contents, message)) {
            return false;
        }
        ++folders;
    }
    return true;
}

void report_frames(benchmark::State& state, std::chrono::steady_clock::duration total, int64_t bytes) {
    const double seconds = std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
    state.counters["frames"] = seconds / kFrameSeconds;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

void BM_FindSavesOfACopiedStick(benchmark::State& state) {
    const kelvane::CryptoKeys keys = savedata_test::made_up_keys();
    sd::use_keys_for_tests(&keys);
    const test_support::TempFolder temp("vesk-savedata-bench");
    size_t folders = 0;
    std::string message;
    if (!write_stick(temp / "copied stick", folders, message)) {
        state.SkipWithError(message.c_str());
        sd::restore_program_keys();
        return;
    }
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::vector<sd::SaveCheck> checks = sd::find_saves(temp / "copied stick", kGameKey);
        total += std::chrono::steady_clock::now() - start;
        if (checks.size() != folders || !checks.front().message.empty() || !checks.back().message.empty()) {
            state.SkipWithError("the copied stick's saves do not all check");
            break;
        }
    }
    // Every data file is hashed once.
    report_frames(state, total, static_cast<int64_t>(folders * kDataBytes));
    sd::restore_program_keys();
}
BENCHMARK(BM_FindSavesOfACopiedStick)->Unit(benchmark::kMillisecond);

void BM_BackUpTheSaves(benchmark::State& state) {
    const kelvane::CryptoKeys keys = savedata_test::made_up_keys();
    sd::use_keys_for_tests(&keys);
    const test_support::TempFolder temp("vesk-savedata-bench");
    size_t folders = 0;
    std::string message;
    if (!write_stick(temp / "stick", folders, message)) {
        state.SkipWithError(message.c_str());
        sd::restore_program_keys();
        return;
    }
    const size_t saves = sd::saves_to_back_up(temp / "stick").size();
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(temp / "backups");
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const sd::BackupResult result = sd::back_up_saves(temp / "stick", temp / "backups", false);
        total += std::chrono::steady_clock::now() - start;
        if (!result.ok || result.saves.size() != saves) {
            state.SkipWithError(result.message.c_str());
            break;
        }
    }
    // The data files copied.
    report_frames(state, total, static_cast<int64_t>(saves * kDataBytes));
    sd::restore_program_keys();
}
BENCHMARK(BM_BackUpTheSaves)->Unit(benchmark::kMillisecond);

}  // namespace
