// The frame over the game with nothing due, against the same call with the
// start hint due (the first begins no UI frame: it is to stay under a
// hundredth of the second), on the layer attached to a "vulkan" shell in an
// Xvfb of the benchmark's own (nothing is presented); and one menu window
// frame of each tab against the 8.3 ms frame of the modal loop (each under
// an eighth of it), with no device: the bench begins and renders the Dear
// ImGui frame around the call itself, as the layer would.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/ui_bench_support.h"
#include "config/store.h"
#include "host/shell_registry.h"
#include "tests/common/xvfb_display.h"
#include "ui/layer.h"
#include "menu/menu_state.h"
#include "menu/menu_window.h"
#include "menu/over_game.h"

namespace {

void start() {
    bench_support::use_bench_data_folder();
    ::unsetenv("VESK_MENU_DUMP");
    bench_support::make_ui_context(1080);
    kelvane::ui::reset_over_game_for_tests();
}

void stop() {
    kelvane::ui::Layer::get().shell = nullptr;
    kelvane::ui::reset_over_game_for_tests();
    ImGui::DestroyContext();
}

// The layer attached to a window of its own; false, with the reason, without
// a display or a Vulkan device.
bool attach_window(benchmark::State& state, std::unique_ptr<kelvane::host::Shell>& shell) {
    static test_support::XvfbDisplay display;
    if (!display.error().empty()) {
        state.SkipWithError(display.error().c_str());
        return false;
    }
    bench_support::use_bench_data_folder();
    ::unsetenv("VESK_INPUT_SCRIPT");
    shell = kelvane::host::make_shell("vulkan");
    std::string error;
    if (shell == nullptr || !shell->initialize({}, error) || !kelvane::ui::attach(*shell)) {
        state.SkipWithError(("no window for the layer: " + error).c_str());
        return false;
    }
    kelvane::ui::reset_over_game_for_tests();
    return true;
}

void detach_window(std::unique_ptr<kelvane::host::Shell>& shell) {
    kelvane::ui::Layer::get().detach();
    kelvane::ui::Layer::get().shell = nullptr;
    kelvane::ui::reset_over_game_for_tests();
    shell.reset();
}

void BM_OverGameNothingDue(benchmark::State& state) {
    std::unique_ptr<kelvane::host::Shell> shell;
    if (!attach_window(state, shell)) {
        return;
    }
    kelvane::settings::current().menu_hint_seen = true;
    const int frames = ImGui::GetFrameCount();
    for (auto _ : state) {
        kelvane::ui::draw_over_game();
    }
    if (ImGui::GetFrameCount() != frames) {
        state.SkipWithError("a UI frame was begun with nothing due");
    }
    detach_window(shell);
}
BENCHMARK(BM_OverGameNothingDue);

void BM_OverGameStartHint(benchmark::State& state) {
    std::unique_ptr<kelvane::host::Shell> shell;
    if (!attach_window(state, shell)) {
        return;
    }
    kelvane::settings::current().menu_hint_seen = false;
    kelvane::ui::Layer::get().clock = [] { return int64_t{0}; };
    const int frames = ImGui::GetFrameCount();
    for (auto _ : state) {
        kelvane::ui::draw_over_game();
    }
    if (ImGui::GetFrameCount() == frames) {
        state.SkipWithError("the start hint began no UI frame");
    }
    kelvane::ui::Layer::get().clock = kelvane::ui::Layer::steady_now;
    detach_window(shell);
}
BENCHMARK(BM_OverGameStartHint);

void BM_MenuFrame(benchmark::State& state) {
    start();
    kelvane::ui::MenuState menu = kelvane::ui::fresh_menu_state(true);
    menu.tab = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        ImGui::GetIO().DeltaTime = 1.0f / 120;
        ImGui::NewFrame();
        benchmark::DoNotOptimize(kelvane::ui::menu_frame(menu));
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    }
    stop();
}
// Video, Audio, Controls and System for this game's profile.
BENCHMARK(BM_MenuFrame)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace
