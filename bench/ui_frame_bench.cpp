// One interface frame at the largest font size, with and without the font
// atlas baked anew (as a window height change makes it), against the 8.3 ms
// frame of the modal loop. No device: the frame ends with its draw data.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <filesystem>
#include <string>

#include "ui/kit.h"
#include "ui/layer.h"
#include "ui/text_entry.h"
#include "ui/theme.h"

namespace {

// Builds Dear ImGui frames on the CPU alone and times them in three loops: a menu panel with a
// fixed atlas, the same panel with a new atlas each frame, and the text entry with a new atlas
// each frame. Each benchmark creates its own context, bakes a font into it before the first frame
// and destroys it at the end. The layer's font size lives outside that context, so each bake sets
// it together with the style.
const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

void bake(float px) {
    ImFontAtlas* fonts = ImGui::GetIO().Fonts;
    fonts->Clear();
    if (std::filesystem::is_regular_file(kFont)) {
        fonts->AddFontFromFileTTF(kFont, px);
    } else {
        // The default font would otherwise come at its own small size, and the frame would not be
        // laid out for px.
        ImFontConfig config;
        config.SizePixels = px;
        fonts->AddFontDefault(&config);
    }
    fonts->Build();
    // The scale is px over 20, so 72 gives 3.6.
    ImGui::GetStyle() = kelvane::ui::make_style(px / 20, px);
    kelvane::ui::Layer::get().font_px = px;
}

// As the layer does before the shell uploads the atlas.
void bake_with_texture(float px) {
    bake(px);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // Expands the atlas to four bytes a pixel, which is part of the cost being timed. The atlas
    // owns the pixels, so nothing is freed here.
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
}

void menu_frame() {
    ImGui::GetIO().DeltaTime = 1.0f / 120;
    ImGui::NewFrame();
    const char* tabs[] = {"Game", "Display", "Input", "Audio"};
    // Local to the call, so each frame starts from the same tab and volume.
    int tab = 1;
    int volume = 80;
    kelvane::ui::begin_panel("menu", "Paused", "Display", true);
    kelvane::ui::tab_bar(tabs, 4, tab);
    kelvane::ui::begin_content();
    for (int i = 0; i < 12; ++i) {
        const std::string label = "Setting " + std::to_string(i);
        kelvane::ui::RowOptions options;
        options.help = "What this setting changes, told in one line of help text.";
        // Twelve rows make four of each kind; of the toggles, rows 0 and 6 are on, 3 and 9 off.
        if (i % 3 == 0) {
            kelvane::ui::toggle_row(label.c_str(), i % 2 == 0, options);
        } else if (i % 3 == 1) {
            kelvane::ui::choice_row(label.c_str(), "Original", options);
        } else {
            kelvane::ui::slider_row(label.c_str(), volume, 0, 100, 5, "%d%%", options);
        }
    }
    kelvane::ui::begin_footer();
    kelvane::ui::hints({{0, "Select"}, {1, "Back"}, {2, "Section"}, {4, "Resume"}});
    kelvane::ui::end_panel();
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
}

void start_context() {
    // Leaves the atlas without a font, so a bake has to come before the first NewFrame.
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(3840, 2160);
    for (int key = 0; key < ImGuiKey_COUNT; ++key) {
        // Maps each key to the index of the same number.
        io.KeyMap[key] = key;
    }
}

void BM_UiFrameAtTheLargestFont(benchmark::State& state) {
    start_context();
    // Baked once outside the loop, so only the frame is timed.
    bake(72);
    for (auto _ : state) {
        menu_frame();
    }
    ImGui::DestroyContext();
}
BENCHMARK(BM_UiFrameAtTheLargestFont)->Unit(benchmark::kMillisecond);

void BM_UiFrameWithTheAtlasBakedAnew(benchmark::State& state) {
    start_context();
    float px = 72;
    for (auto _ : state) {
        // Alternates 71 and 72, starting with 71, so each pass bakes a size other than the last.
        px = px == 72 ? 71 : 72;
        bake_with_texture(px);
        menu_frame();
    }
    ImGui::DestroyContext();
}
BENCHMARK(BM_UiFrameWithTheAtlasBakedAnew)->Unit(benchmark::kMillisecond);

// The drawn keyboard of the text entry over the game, its atlas baked anew
// each frame as a window height change makes it.
void BM_KeyboardFrameWithTheAtlasBakedAnew(benchmark::State& state) {
    start_context();
    // Gives the entry the same default input every frame.
    kelvane::ui::set_text_input_source([] { return kelvane::ui::EntryInput{}; });
    kelvane::ui::TextInputRequest request;
    request.title = "Player name";
    request.detail = "The name the other players see.";
    request.initial_text = "Ren";
    kelvane::ui::open_text_input(std::move(request), [](std::optional<std::string>) {});
    float px = 72;
    for (auto _ : state) {
        px = px == 72 ? 71 : 72;
        bake_with_texture(px);
        ImGui::GetIO().DeltaTime = 1.0f / 120;
        ImGui::NewFrame();
        kelvane::ui::text_input_frame();
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    }
    // Closes the entry and clears the source while the context still exists, so neither carries
    // over into a later benchmark.
    kelvane::ui::cancel_text_input();
    kelvane::ui::set_text_input_source({});
    ImGui::DestroyContext();
}
BENCHMARK(BM_KeyboardFrameWithTheAtlasBakedAnew)->Unit(benchmark::kMillisecond);

}  // namespace
