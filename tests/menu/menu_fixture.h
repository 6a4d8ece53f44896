// Menu pages drawn in real UI frames: the UI layer on the "vulkan" shell of
// the windowed fixture, interactive, each frame a panel with its content
// area in which the test's page is drawn. Keys arrive as SDL events through
// the window's queue; a row is given the focus by its label.
#pragma once

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "gpu/ge/backend.h"
#include "gpu/vulkan/vulkan_shell.h"
#include "tests/ui/ui_fixture.h"
#include "ui/kit.h"
#include "menu/font_rows.h"
#include "menu/menu_state.h"
#include "menu/open_folder.h"
#include "menu/video_page.h"
#include "ui/text_entry.h"

namespace ui_test {

// The menu window's content region, as Dear ImGui names a child of
// "##menu"; null before the menu has drawn one.
inline ImGuiWindow* menu_content() {
    ImGuiWindow* menu = ImGui::FindWindowByName("##menu");
    if (menu == nullptr) {
        return nullptr;
    }
    char name[64];
    std::snprintf(name, sizeof name, "##menu/content_%08X", menu->GetID("content"));
    return ImGui::FindWindowByName(name);
}

// A GE backend that draws nothing and answers the Video page's questions.
class ScaleBackend : public kelvane::gpu::GeBackend {
public:
    bool initialize(const kelvane::gpu::BackendContext&, std::string&) override { return true; }
    void shutdown() override {}
    void end_frame() override {}
    void begin_display_list() override {}
    void submit(const kelvane::gpu::DrawCall&, const ambrel::GuestMemory&) override {}
    void block_transfer(const kelvane::gpu::BlockTransfer&, ambrel::GuestMemory&) override {}
    void write_back_frame(ambrel::GuestMemory&) override {}
    void read_back_framebuffer(uint32_t, ambrel::GuestMemory&) override {}
    bool write_back_depth(uint32_t, uint32_t, uint32_t, ambrel::GuestMemory&, const char*) override { return false; }
    void upload_frame(uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t) override {}
    kelvane::gpu::PresentedImage display_image(uint32_t) override { return {}; }
    bool capture_frame(const std::string&) override { return false; }
    uint64_t draws_submitted() const override { return 0; }
    uint64_t frames_presented() const override { return 0; }
    bool supports_internal_scale() const override { return true; }
    void set_internal_scale(uint32_t scale) override { scales.push_back(scale); }
    std::array<uint32_t, 2> target_size() override { return {960, 544}; }
    std::vector<uint32_t> scales;
};

class MenuPage : public WindowedLayer {
protected:
    void SetUp() override {
        WindowedLayer::SetUp();
        kelvane::ui::reset_kit_for_tests();
        kelvane::ui::reset_text_rows_for_tests();
        kelvane::ui::reset_font_rows_for_tests();
        kelvane::ui::menu_dump_rows = nullptr;
    }
    void TearDown() override {
        kelvane::ui::set_video_sources(kelvane::ui::default_video_sources());
        kelvane::ui::menu_dump_rows = nullptr;
        kelvane::ui::cancel_text_input();
        kelvane::ui::reset_font_rows_for_tests();
        kelvane::ui::reset_open_folder_for_tests();
        WindowedLayer::TearDown();
    }

    // Starts the window and makes the layer take the input, as the menu
    // does; START_RENDERER_OR_SKIP() calls it.
    bool start() {
        if (!WindowedLayer::start()) {
            return false;
        }
        layer().set_interactive(true);
        return true;
    }

    kelvane::gpu::VulkanRenderer* renderer() { return kelvane::host::vulkan_renderer(shell_.get()); }

    // Frames of `page` inside a panel; the row labelled `focus_` keeps the
    // focus while it is set.
    bool frames(int count, const std::function<void()>& page) {
        return run_frames(count, [&] {
            kelvane::ui::begin_panel("menu", "Menu", "", false);
            kelvane::ui::begin_content();
            if (!focus_.empty()) {
                ImGui::SetFocusID(ImGui::GetID(focus_.c_str()), ImGui::GetCurrentWindow());
                ImGui::GetCurrentContext()->NavDisableHighlight = false;
            }
            page();
            kelvane::ui::begin_footer();
            kelvane::ui::end_panel();
            footer_ = layer().footer_text;
        });
    }

    // One frame with the key down, one with it up.
    void press(SDL_Scancode scancode, const std::function<void()>& page) {
        push_key(scancode, true);
        frames(1, page);
        push_key(scancode, false);
        frames(1, page);
    }

    void push_key(SDL_Scancode scancode, bool down) {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.scancode = scancode;
        e.key.keysym.sym = SDL_GetKeyFromScancode(scancode);
        e.key.windowID = SDL_GetWindowID(shell_->window());
        SDL_PushEvent(&e);
    }

    // The labels of one frame of `page`, collected by the menu dump.
    std::vector<std::string> dump(const std::function<void()>& page) {
        std::vector<std::string> rows;
        kelvane::ui::menu_dump_rows = &rows;
        frames(1, page);
        kelvane::ui::menu_dump_rows = nullptr;
        return rows;
    }

    // A frame in which the page's first field starts being edited from the
    // keyboard, as Tab does.
    void start_editing(const std::function<void()>& page) {
        bool first = true;
        frames(1, [&] {
            if (first) {
                ImGui::SetKeyboardFocusHere();
                first = false;
            }
            page();
        });
    }

    // The page a test draws with the helpers below.
    virtual void page() {}
    std::vector<std::string> rows() {
        return dump([this] { page(); });
    }
    // Focus the row, then one press of the key.
    void step(const char* row, SDL_Scancode key) {
        focus_ = row;
        frames(1, [this] { page(); });
        press(key, [this] { page(); });
    }
    // The row's help and note as the footer shows them while it has focus.
    std::string footer_of(const char* row) {
        focus_ = row;
        frames(2, [this] { page(); });
        return footer_;
    }

    std::string focus_;
    std::string footer_;
};

}  // namespace ui_test
