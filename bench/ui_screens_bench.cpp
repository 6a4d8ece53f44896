// The file browser against the 8.3 ms frame of the modal loop: opening a
// folder of 10,000 entries, and one frame drawing that listing (at most a
// quarter of the loop's frame). The save list dialog against the 16.7 ms
// game frame it is drawn over: one frame with 32 icons cached, in a window
// of an X server of the benchmark's own.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/vulkan_bench_support.h"
#include "host/shell_registry.h"
#include "platform/folder_listing.h"
#include "tests/common/temp_folder.h"
#include "ui/file_browser.h"
#include "ui/kit.h"
#include "ui/layer.h"
#include "ui/save_icons.h"
#include "ui/save_list.h"
#include "ui/theme.h"

namespace {

namespace fs = std::filesystem;

// 9,000 files of which a third are images, and 1,000 folders.
const fs::path& big_folder() {
    static test_support::TempFolder folder{"vesk-bench-browser"};
    static const bool made = [] {
        for (int i = 0; i < 9000; ++i) {
            std::ofstream(folder / ("Disc " + std::to_string(i) + (i % 3 == 0 ? ".iso" : ".bin"))) << "x";
        }
        for (int i = 0; i < 1000; ++i) {
            fs::create_directory(folder / ("Folder " + std::to_string(i)));
        }
        return true;
    }();
    (void)made;
    return folder.path();
}

void BM_FileBrowserOpenOf10000Entries(benchmark::State& state) {
    kelvane::ui::FileBrowser browser(big_folder());
    for (auto _ : state) {
        browser.open(big_folder(), {});
        benchmark::DoNotOptimize(browser.entries.data());
    }
    state.counters["entries"] = static_cast<double>(browser.entries.size());
}
BENCHMARK(BM_FileBrowserOpenOf10000Entries)->Unit(benchmark::kMillisecond);

// The floor under the open: the folder's listing alone, no status calls.
void BM_FolderListingOf10000Entries(benchmark::State& state) {
    for (auto _ : state) {
        size_t count = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(big_folder())) {
            count += entry.path().filename().native().size() > 0 ? 1 : 0;
        }
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_FolderListingOf10000Entries)->Unit(benchmark::kMillisecond);

// What the file system costs the open at the least: the folder read with
// the types it gives, and the size of each image the open lists. On ext4,
// which hashes a large folder's names on every read, and with a status call
// costing about 2 us on a loaded machine, this alone takes about the 8.3 ms
// frame; the open is held to this floor and what it adds above it.
void BM_FolderListingWithImageSizesOf10000Entries(benchmark::State& state) {
    for (auto _ : state) {
        uint64_t bytes = 0;
        platform::FolderListing listing(big_folder());
        while (listing.next()) {
            if (listing.kind() == platform::ItemKind::file && listing.name().ends_with(".iso")) {
                bytes += listing.file_size().value_or(0);
            }
        }
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_FolderListingWithImageSizesOf10000Entries)->Unit(benchmark::kMillisecond);

void BM_FileBrowserFrameOf10000Entries(benchmark::State& state) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1920, 1080);
    ImFontConfig config;
    config.SizePixels = 37;
    io.Fonts->AddFontDefault(&config);
    io.Fonts->Build();
    ImGui::GetStyle() = kelvane::ui::make_style(37.0f / 20, 37);
    kelvane::ui::Layer::get().font_px = 37;
    kelvane::ui::FileBrowser browser(big_folder());
    browser.show_all = true;
    browser.open(big_folder(), {});
    for (auto _ : state) {
        io.DeltaTime = 1.0f / 120;
        ImGui::NewFrame();
        kelvane::ui::begin_panel("##bench", "Choose the disc image", "Setup", false);
        kelvane::ui::begin_content();
        benchmark::DoNotOptimize(browser.frame(false));
        kelvane::ui::begin_footer();
        kelvane::ui::end_panel();
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    }
    state.counters["entries"] = static_cast<double>(browser.entries.size());
    ImGui::DestroyContext();
}
BENCHMARK(BM_FileBrowserFrameOf10000Entries)->Unit(benchmark::kMillisecond);

void BM_SaveListFrameWith32Icons(benchmark::State& state) {
    bench_support::VulkanStage& stage = bench_support::vulkan_stage();
    if (!stage.display.error().empty()) {
        state.SkipWithError(("no display: " + stage.display.error()).c_str());
        return;
    }
    std::unique_ptr<kelvane::host::Shell> shell;
    {
        bench_support::QuietOutput quiet;
        shell = kelvane::host::make_shell("vulkan");
        std::string error;
        if (shell == nullptr || !shell->initialize({}, error) || !kelvane::ui::attach(*shell)) {
            state.SkipWithError(("no window: " + error).c_str());
            return;
        }
    }
    kelvane::ui::Layer& layer = kelvane::ui::Layer::get();
    kelvane::ui::SaveListRequest request;
    request.mode = kelvane::ui::SaveListMode::Load;
    for (int i = 0; i < 32; ++i) {
        kelvane::ui::SaveListEntry entry;
        entry.name = "SLOT" + std::to_string(i);
        entry.exists = true;
        entry.title = "Vellor Vesk";
        entry.save_title = "Chapter " + std::to_string(i);
        entry.detail = "A long detail line of the save that wraps over the width of the text column.";
        entry.date = "2026/01/02   03:04";
        entry.size_kb = 120;
        // A stored 2 x 2 PNG of its own colour per row.
        static const uint8_t kPng[] = {
            0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
            0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53,
            0xDE, 0x00, 0x00, 0x00, 0x0C, 0x49, 0x44, 0x41, 0x54, 0x08, 0xD7, 0x63, 0xF8, 0xCF, 0xC0, 0x00,
            0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xDD, 0x8D, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E,
            0x44, 0xAE, 0x42, 0x60, 0x82};
        entry.icon_png.assign(std::begin(kPng), std::end(kPng));
        // Distinct bytes after the end chunk keep each icon its own.
        entry.icon_png.push_back(static_cast<uint8_t>(i));
        request.entries.push_back(std::move(entry));
    }
    request.focus = 16;
    // Cached before the frames, as a list shown for a while has them.
    uint32_t textures = 0;
    for (const kelvane::ui::SaveListEntry& entry : request.entries) {
        const kelvane::ui::IconTexture* icon = kelvane::ui::save_icon(entry.icon_png);
        textures += icon != nullptr && icon->texture != nullptr ? 1 : 0;
    }
    {
        bench_support::QuietOutput quiet;
        kelvane::ui::open_game_save_list(std::move(request), [](std::optional<uint64_t>) {});
    }
    for (auto _ : state) {
        layer.begin_frame();
        kelvane::ui::save_list_frame();
        layer.end_frame();
    }
    state.counters["icons"] = static_cast<double>(kelvane::ui::save_icon_count());
    state.counters["textures"] = textures;
    {
        bench_support::QuietOutput quiet;
        kelvane::ui::cancel_save_list();
        layer.detach();
        shell.reset();
    }
}
BENCHMARK(BM_SaveListFrameWith32Icons)->Unit(benchmark::kMillisecond);

}  // namespace
