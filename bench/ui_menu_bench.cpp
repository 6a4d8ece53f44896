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

#include "config/store.h"
#include "system/font_engine.h"
#include "tests/common/stub_shell.h"
#include "ui/kit.h"
#include "ui/layer.h"
#include "ui/menu/controls_page.h"
#include "ui/menu/font_rows.h"
#include "ui/menu/video_page.h"
#include "ui/theme.h"

namespace {

const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

test_support::StubShell& stub() {
    static test_support::StubShell shell;
    return shell;
}

void start(float display_height) {
    static const std::string data = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "vesk-menu-bench-XXXXXX").string();
        return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }();
    ::setenv("VESK_DATA_DIR", data.c_str(), 1);
    kelvane::settings::reset_store_for_tests();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(display_height * 16 / 9, display_height);
    for (int key = 0; key < ImGuiKey_COUNT; ++key) {
        io.KeyMap[key] = key;
    }
    const float px = kelvane::ui::Layer::font_size_for(display_height);
    if (std::filesystem::is_regular_file(kFont)) {
        io.Fonts->AddFontFromFileTTF(kFont, px);
    } else {
        io.Fonts->AddFontDefault();
    }
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    ImGui::GetStyle() = kelvane::ui::make_style(px / 20, px);
    kelvane::ui::Layer::get().font_px = px;
    kelvane::ui::Layer::get().shell = &stub();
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
