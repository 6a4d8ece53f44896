// A host shell that does nothing and reports nothing, for tests that need a
// shell and override only the operations they look at.
#pragma once

#include "host/shell.h"

namespace test_support {

// Gives fixed answers: the setters drop their arguments and most queries return null, zero, false
// or an empty value, so nothing set through one call can be read back through another. Start-up,
// availability and event pumping report true instead, and the aspect is a usable ratio. The calls
// change no state, so their order does not matter.
class StubShell : public kelvane::host::Shell {
public:
    const char* name() override { return "stub"; }
    bool initialize(const kelvane::host::ShellConfig&, std::string&) override { return true; }
    bool available() override { return true; }
    bool has_window() override { return false; }
    // True on each call, so a loop that runs until this turns false needs another way to end, or
    // an override.
    bool pump_events() override { return true; }
    void sample_pad() override {}
    kelvane::host::PadState pad() override { return {}; }
    kelvane::host::MouseMotion take_mouse_motion() override { return {}; }
    kelvane::host::MouseMotion take_touch_motion() override { return {}; }
    bool take_touch_menu() override { return false; }
    bool touch_controls_visible() override { return false; }
    // The interface wants a reference, so the answer must outlive the call; touch_ provides that
    // and stays valid as long as the stub does.
    const kelvane::input::touch::Controls& touch_controls() override { return touch_; }
    void set_game_input(bool) override {}
    void set_pointer_free(bool) override {}
    void set_scripted_key(int, bool) override {}
    void set_scripted_input(bool) override {}
    void set_event_hook(std::function<bool(const SDL_Event&)>) override {}
    SDL_GameController* gamepad() override { return nullptr; }
    SDL_Window* window() override { return nullptr; }
    bool present(const kelvane::gpu::PresentedImage&, uint32_t,
                 std::optional<std::chrono::steady_clock::time_point>) override {
        return false;
    }
    void present_due() override {}
    void present_until(std::chrono::steady_clock::time_point) override {}
    void pause_interpolation() override {}
    void set_fast_forward(bool) override {}
    void hold_frame(bool) override {}
    void capture_window(const std::string&) override {}
    // About 1.765; the float operands matter, as integer division would give 1.
    float game_aspect() override { return 480.0f / 272.0f; }
    float display_refresh() override { return 0; }
    double frame_rate_now() override { return 0; }
    void set_frame_rate(kelvane::settings::FrameRate) override {}
    void set_frame_rate_auto(bool) override {}
    void set_window_scale(unsigned) override {}
    void set_fullscreen(bool) override {}
    void set_present_mode(kelvane::settings::PresentMode) override {}
    bool supports_present_mode(kelvane::settings::PresentMode) override { return false; }
    void set_aspect(kelvane::settings::Aspect) override {}
    void set_sharp_screen(bool) override {}
    void set_perf_overlay(bool) override {}
    std::string device_name() override { return {}; }
    // Unlike initialize(), this reports failure, and it leaves the string as the caller passed it.
    bool initialize_ui(std::string&) override { return false; }
    void begin_ui_frame() override {}
    void set_ui_draw_data(ImDrawData*) override {}
    void present_ui(bool) override {}

private:
    kelvane::input::touch::Controls touch_;
};

}  // namespace test_support
