// The texture-pack screen's frames against the 16.7 ms game frame they are
// drawn in (each at most a tenth of it): the checking stage while a pack of
// 20,000 files is reviewed on its task, the frame in which a second review
// replaces one still running, and the copying page while that pack is
// copied. Dear ImGui frames without a device, as in the menu benchmarks.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ui_bench_support.h"
#include "bench/vulkan_bench_support.h"
#include "tests/common/one_pixel_png.h"
#include "tests/common/temp_folder.h"
#include "ui/kit.h"
#include "menu/menu_state.h"
#include "menu/texture_pack_screen.h"

namespace {

namespace fs = std::filesystem;

// textures.ini with two keys, their images and 20,000 small PNG files in
// folders of 500.
const fs::path& large_pack() {
    static test_support::TempFolder folder{"vesk-bench-pack"};
    static const bool made = [] {
        std::ofstream(folder.path() / "textures.ini") << "[options]\nhash = xxh64\n[hashes]\n"
                                                         "00000001000000000000a000 = a.png\n"
                                                         "00000002000000000000b000 = b.png\n";
        const std::string& png = test_support::one_pixel_png();
        std::ofstream(folder.path() / "a.png", std::ios::binary) << png;
        std::ofstream(folder.path() / "b.png", std::ios::binary) << png;
        for (int i = 0; i < 20000; ++i) {
            const fs::path part = folder.path() / ("part" + std::to_string(i / 500));
            if (i % 500 == 0) {
                fs::create_directories(part);
            }
            std::ofstream(part / ("t" + std::to_string(i) + ".png"), std::ios::binary) << png;
        }
        return true;
    }();
    (void)made;
    return folder.path();
}

// One menu frame of the screen; true while the stage drew `row`.
bool screen_frame(const char* row) {
    std::vector<std::string> rows;
    kelvane::ui::menu_dump_rows = &rows;
    ImGui::GetIO().DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    kelvane::ui::begin_panel("##menu", "Menu", "Paused", true);
    kelvane::ui::begin_content();
    kelvane::ui::texture_pack_import_tick();
    kelvane::ui::texture_pack_screen(false);
    kelvane::ui::begin_footer();
    kelvane::ui::end_panel();
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    kelvane::ui::menu_dump_rows = nullptr;
    return std::any_of(rows.begin(), rows.end(), [&](const std::string& r) { return r.rfind(row, 0) == 0; });
}

void begin() {
    large_pack();
    bench_support::use_bench_data_folder();
    bench_support::make_ui_context(1080);
    kelvane::ui::reset_texture_pack_screen_for_tests();
}

void end() {
    bench_support::QuietOutput quiet;
    kelvane::ui::reset_texture_pack_screen_for_tests();
    ImGui::DestroyContext();
    // The installed copies and their backups.
    if (const char* data = std::getenv("VESK_DATA_DIR"); data != nullptr && *data != '\0') {
        std::error_code ignored;
        fs::remove_all(fs::path(data) / "textures", ignored);
    }
}

void BM_TexturePackCheckingFrameWhile20000FilesAreReviewed(benchmark::State& state) {
    begin();
    bench_support::QuietOutput quiet;
    kelvane::ui::start_texture_pack_review(large_pack());
    int64_t reviews = 0;
    for (auto _ : state) {
        if (!screen_frame("Checking ")) {
            state.PauseTiming();
            reviews += 1;
            kelvane::ui::start_texture_pack_review(large_pack());
            state.ResumeTiming();
        }
    }
    state.counters["reviews_ended"] = static_cast<double>(reviews);
    end();
}
BENCHMARK(BM_TexturePackCheckingFrameWhile20000FilesAreReviewed)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Each timed frame starts a review while the previous one still walks the
// pack; the replaced one is set aside, and nothing in the frame waits.
void BM_TexturePackFrameInWhichASecondReviewReplacesARunningOne(benchmark::State& state) {
    begin();
    bench_support::QuietOutput quiet;
    kelvane::ui::start_texture_pack_review(large_pack());
    screen_frame("Checking ");
    for (auto _ : state) {
        kelvane::ui::start_texture_pack_review(large_pack());
        benchmark::DoNotOptimize(screen_frame("Checking "));
        state.PauseTiming();
        // Only one set aside at a time, so that each replaced review is
        // one still running and the walks do not pile up.
        while (kelvane::ui::texture_pack_reviews_set_aside() != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        state.ResumeTiming();
    }
    end();
}
BENCHMARK(BM_TexturePackFrameInWhichASecondReviewReplacesARunningOne)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

void BM_TexturePackCopyingPageFrameWhile20000FilesAreCopied(benchmark::State& state) {
    begin();
    bench_support::QuietOutput quiet;
    kelvane::ui::start_texture_pack_review(large_pack());
    while (!screen_frame("Choose another folder")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!kelvane::ui::start_texture_pack_copy()) {
        state.SkipWithError("the pack cannot be copied");
        end();
        return;
    }
    int64_t copies = 0;
    for (auto _ : state) {
        if (!screen_frame("Copying texture pack")) {
            // The copy ended and was installed: review and copy again.
            state.PauseTiming();
            copies += 1;
            kelvane::ui::start_texture_pack_review(large_pack());
            while (!screen_frame("Choose another folder")) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            kelvane::ui::start_texture_pack_copy();
            state.ResumeTiming();
        }
    }
    state.counters["copies_ended"] = static_cast<double>(copies);
    end();
}
BENCHMARK(BM_TexturePackCopyingPageFrameWhile20000FilesAreCopied)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
