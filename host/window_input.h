// The input side of the game window: the SDL event pump with its quit,
// hot-plug and window requests, the on-screen touch controls, the captured
// pointer and the pad sampler. The renderer owns one per window and answers
// the display requests the pump raises.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "host/sdl_pad.h"
#include "host/shell.h"
#include "host/touch.h"

namespace kelvane::host {

// What the pump asks of the window's renderer.
class WindowRequests {
public:
    virtual ~WindowRequests() = default;
    // The window moved to another display.
    virtual void request_display_info() = 0;
    // The display's orientation changed: rebuild the swap chain.
    virtual void request_suboptimal() = 0;
    // The window's pixel size changed.
    virtual void request_rebuild() = 0;
    // Follow the window size at the next frame without settling first.
    virtual void request_follow_window() = 0;
};

// SDL's id of the mouse it synthesises from touches, and the input script's.
inline constexpr uint32_t kTouchMouseId = 0xFFFFFFFFu;
inline constexpr uint32_t kScriptMouseId = 0xFFFFFF00u;
// A gamepad axis beyond this hides the on-screen controls.
inline constexpr int kTouchHideAxis = 16000;
// A mouse button pressed this soon after the window gained the focus is the
// click that gave it the focus, by the events' own times.
inline constexpr uint32_t kFocusClickMs = 250;

class WindowInput {
public:
    // Takes every pending event; false when there is no window or the window
    // is to close.
    bool pump_events(WindowRequests& requests, uint64_t frames_presented);
    void handle_event(const SDL_Event& event, WindowRequests& requests);
    void sample_pad(uint64_t frames_presented);
    void update_pointer(bool focused);
    void handle_touch(const SDL_Event& event);
    // Brings the touch layout up to date and hands the controls out.
    const input::touch::Controls& touch_controls();
    bool touch_controls_visible() const;
    void set_game_input(bool on);
    void set_scripted_key(int scancode, bool down);
    MouseMotion take_mouse_motion();
    MouseMotion take_touch_motion();
    bool take_touch_menu() { return touch.take_menu(); }
    // The swap chain's size in pixels; the safe area becomes all of it.
    void set_drawable(uint32_t width, uint32_t height);

    SdlPad pad;
    SDL_Window* window = nullptr;
    bool quit_requested = false;
    std::array<uint32_t, 2> drawable{};
    std::array<int32_t, 4> safe_area{};
    std::function<bool(const SDL_Event&)> event_hook;
    bool pointer_free = false;
    bool scripted_input = false;
    bool mouse_captured = false;
    uint32_t mouse_buttons = 0;
    // The focusing click may still come, until this event time; its button
    // stays out of mouse_buttons until released.
    bool focus_click_due = false;
    uint32_t focus_click_until = 0;
    uint32_t focus_click_buttons = 0;
    MouseMotion mouse_motion;
    input::touch::Controls touch;
    bool touch_visible = false;
    MouseMotion touch_motion;
    bool perf_overlay_available = false;
    bool perf_overlay_shown = false;

private:
    bool update_layout();
    void sample(uint64_t frames_presented);

    struct LayoutKey {
        int32_t width = 0;
        int32_t height = 0;
        std::array<int32_t, 4> safe_area{};
        float touch_size = 0;
        bool dpad = false;
        bool valid = false;
    };
    LayoutKey layout_key_;
};

}  // namespace kelvane::host
