// One interface frame of the Video page and of the Controls page, and one
// frame that redraws the text preview at its largest size (64 pixels),
// against the 8.3 ms frame of the modal loop: a page frame is to stay under
// an eighth of it, a redraw under one frame. No device: the shell draws
// nothing and the preview is not uploaded.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/ui_bench_support.h"
#include "config/store.h"
#include "system/font_engine.h"
#include "ui/kit.h"
#include "ui/layer.h"
#include "menu/controls_page.h"
#include "menu/font_rows.h"
#include "menu/video_page.h"
#include "ui/theme.h"

namespace {

const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

void start(float display_height) {
    bench_support::use_bench_data_folder();
    bench_support::make_ui_context(display_height);
    kelvane::settings::current().font = kFont;
    kelvane::fonts::reload();
}

void stop() {
    kelvane::ui::Layer::get().shell = nullptr;
    ImGui::DestroyContext();
}

void page_frame(void (*page)(kelvane::ui::MenuState&), kelvane::ui::MenuState& state) {
    ImGui::GetIO().DeltaTime = 1.0f / 120;
    ImGui::NewFrame();
    kelvane::ui::begin_panel("menu", "Vellor Vesk Native", "Video", true);
    kelvane::ui::begin_content();
    page(state);
    kelvane::ui::begin_footer();
    kelvane::ui::hints({{0, "Select"}, {1, "Back"}, {2, "Section"}, {4, "Resume"}});
    kelvane::ui::end_panel();
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
}

void BM_VideoPageFrame(benchmark::State& state) {
    start(1080);
    kelvane::ui::MenuState menu = kelvane::ui::fresh_menu_state(true);
    page_frame(kelvane::ui::video_page, menu);
    const uint64_t redraws = kelvane::ui::font_preview_redraws();
    for (auto _ : state) {
        page_frame(kelvane::ui::video_page, menu);
    }
    if (kelvane::ui::font_preview_redraws() != redraws) {
        state.SkipWithError("a frame without a new size or font redrew the preview");
    }
    stop();
}
BENCHMARK(BM_VideoPageFrame)->Unit(benchmark::kMicrosecond);

void BM_ControlsPageFrame(benchmark::State& state) {
    start(1080);
    kelvane::ui::MenuState menu = kelvane::ui::fresh_menu_state(true);
    for (auto _ : state) {
        page_frame(kelvane::ui::controls_page, menu);
    }
    stop();
}
BENCHMARK(BM_ControlsPageFrame)->Unit(benchmark::kMicrosecond);

// A 1240-line display: the preview's 64-pixel size; each frame forgets the
// preview first, so each redraws it.
void BM_PreviewRedrawAt64(benchmark::State& state) {
    start(1240);
    kelvane::ui::MenuState menu = kelvane::ui::fresh_menu_state(true);
    for (auto _ : state) {
        kelvane::ui::reset_font_rows_for_tests();
        page_frame(kelvane::ui::video_page, menu);
    }
    stop();
}
BENCHMARK(BM_PreviewRedrawAt64)->Unit(benchmark::kMicrosecond);

}  // namespace
