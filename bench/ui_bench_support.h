// What the menu benchmarks share: a data folder of their own and a Dear
// ImGui context with the interface font and theme of a display, without a
// device, on the stub shell.
#pragma once

#include <imgui.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "config/store.h"
#include "tests/common/stub_shell.h"
#include "ui/layer.h"
#include "ui/theme.h"

namespace bench_support {

inline const char* kUiFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// VESK_DATA_DIR pointed at a fresh folder, the same for the whole process,
// and the settings read anew from it.
inline void use_bench_data_folder() {
    static const std::string data = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "vesk-menu-bench-XXXXXX").string();
        return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }();
    ::setenv("VESK_DATA_DIR", data.c_str(), 1);
    kelvane::settings::reset_store_for_tests();
}

inline test_support::StubShell& stub_shell() {
    static test_support::StubShell shell;
    return shell;
}

// A context for a 16:9 display `display_height` lines high, with the layer's
// font size and the stub shell.
inline void make_ui_context(float display_height) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(display_height * 16 / 9, display_height);
    for (int key = 0; key < ImGuiKey_COUNT; ++key) {
        io.KeyMap[key] = key;
    }
    const float px = kelvane::ui::Layer::font_size_for(display_height);
    if (std::filesystem::is_regular_file(kUiFont)) {
        io.Fonts->AddFontFromFileTTF(kUiFont, px);
    } else {
        io.Fonts->AddFontDefault();
    }
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    ImGui::GetStyle() = kelvane::ui::make_style(px / 20, px);
    kelvane::ui::Layer::get().font_px = px;
    kelvane::ui::Layer::get().shell = &stub_shell();
}

}  // namespace bench_support
