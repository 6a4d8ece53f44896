// The interface between the emulated system and the host: the shell takes
// each finished guest frame, gives the pad, pointer and touch state, pumps
// window events, carries the display settings and lets the UI layer draw.
// One shell exists at a time, made by name from the shell registry
// (host/shell_registry.h) and used on the main thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/settings.h"
#include "host/touch.h"

// The SDL and Dear ImGui types the window shell hands through; only host/
// and ui/ see their definitions.
union SDL_Event;
struct SDL_Window;
struct _SDL_GameController;
typedef struct _SDL_GameController SDL_GameController;
struct ImDrawData;

namespace kelvane::gpu {
struct PresentedImage;
}

namespace kelvane::host {

// The PSP controller's button bits.
inline constexpr uint32_t kPadSelect = 0x0001;
inline constexpr uint32_t kPadStart = 0x0008;
inline constexpr uint32_t kPadUp = 0x0010;
inline constexpr uint32_t kPadRight = 0x0020;
inline constexpr uint32_t kPadDown = 0x0040;
inline constexpr uint32_t kPadLeft = 0x0080;
inline constexpr uint32_t kPadL = 0x0100;
inline constexpr uint32_t kPadR = 0x0200;
inline constexpr uint32_t kPadTriangle = 0x1000;
inline constexpr uint32_t kPadCircle = 0x2000;
inline constexpr uint32_t kPadCross = 0x4000;
inline constexpr uint32_t kPadSquare = 0x8000;

// One sample of the PSP pad. Default-constructed it is the neutral sample:
// nothing pressed, both sticks centred (128; x to the right, y downwards).
struct PadState {
    uint32_t buttons = 0;
    uint8_t lx = 128;
    uint8_t ly = 128;
    uint8_t rx = 128;
    uint8_t ry = 128;

    friend bool operator==(const PadState&, const PadState&) = default;
};

// Pointer motion since the last take, in relative-mouse pixels (x to the
// right, y downwards); a touch camera drag uses it in window heights.
struct MouseMotion {
    float x = 0;
    float y = 0;
};

struct ShellConfig {
    std::string title;  // empty: the shell's own default title
    // Writes a picture of the current guest frame to the path; false when it
    // could not. Only a shell without a window of its own uses it.
    std::function<bool(const std::string& path)> capture;
};

class Shell {
public:
    virtual ~Shell() = default;

    // The registered name, a static string.
    virtual const char* name() = 0;
    // False, with `error` telling why, when the shell cannot be used.
    virtual bool initialize(const ShellConfig& config, std::string& error) = 0;
    virtual bool available() = 0;
    // Only a shell with a window gets the UI layer, the menu and the
    // window-closed stop.
    virtual bool has_window() = 0;

    // Handles pending window events and samples the pad; false once the run
    // is to end.
    virtual bool pump_events() = 0;
    virtual void sample_pad() = 0;
    virtual PadState pad() = 0;
    // Each returns what accumulated since the last call and clears it.
    virtual MouseMotion take_mouse_motion() = 0;
    virtual MouseMotion take_touch_motion() = 0;
    virtual bool take_touch_menu() = 0;
    virtual bool touch_controls_visible() = 0;
    virtual const input::touch::Controls& touch_controls() = 0;
    // Off while the menu or a dialog has the input.
    virtual void set_game_input(bool on) = 0;
    // True: the pointer is never captured.
    virtual void set_pointer_free(bool free) = 0;
    // The input script holds or releases a key (SDL scancode).
    virtual void set_scripted_key(int scancode, bool down) = 0;
    // The input script owns the mouse: only its events count, and the
    // pointer is captured even without focus.
    virtual void set_scripted_input(bool on) = 0;
    // Sees every window event after the shell; true consumes it.
    virtual void set_event_hook(std::function<bool(const SDL_Event&)> hook) = 0;
    virtual SDL_GameController* gamepad() = 0;
    virtual SDL_Window* window() = 0;

    // Shows one finished guest frame, due at `deadline`; true when a frame
    // was shown.
    virtual bool present(const gpu::PresentedImage& image, uint32_t frame_buffer,
                         std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
    virtual void present_due() = 0;
    virtual void present_until(std::chrono::steady_clock::time_point until) = 0;
    virtual void pause_interpolation() = 0;
    virtual void set_fast_forward(bool on) = 0;
    // Keeps the last game picture on screen while a dialog owns it.
    virtual void hold_frame(bool hold) = 0;
    // A BMP of the window, or of the frame when there is no window.
    virtual void capture_window(const std::string& path) = 0;
    virtual float game_aspect() = 0;
    // The refresh rate in Hz of the display the window is on; 0 when there
    // is none.
    virtual float display_refresh() = 0;
    // Frames per second presented; 0 when the shell does not present.
    virtual double frame_rate_now() = 0;

    virtual void set_frame_rate(settings::FrameRate rate) = 0;
    virtual void set_frame_rate_auto(bool on) = 0;
    virtual void set_window_scale(unsigned scale) = 0;
    virtual void set_fullscreen(bool on) = 0;
    virtual void set_present_mode(settings::PresentMode mode) = 0;
    virtual bool supports_present_mode(settings::PresentMode mode) = 0;
    virtual void set_aspect(settings::Aspect aspect) = 0;
    virtual void set_sharp_screen(bool on) = 0;
    virtual void set_perf_overlay(bool on) = 0;
    // The GPU's name; empty when there is none.
    virtual std::string device_name() = 0;

    // What the menu offers.
    virtual bool supports_frame_interpolation() { return true; }
    virtual bool supports_perf_overlay() { return true; }
    virtual bool supports_aspect(settings::Aspect) { return true; }
    virtual bool supports_touch() { return true; }
    // name() with a lower-case first letter raised ("Headless").
    virtual std::string api_name();

    // The window's size in pixels as the surface it is drawn on has it now,
    // which after a display mode switch the desktop did not carry out
    // differs from the size SDL reports; {0, 0} when the shell draws none.
    virtual std::array<uint32_t, 2> drawn_size() { return {0, 0}; }

    virtual bool initialize_ui(std::string& error) = 0;
    // Stops what `initialize_ui` started; the UI layer calls it before it
    // destroys its interface context.
    virtual void shutdown_ui() {}
    virtual void begin_ui_frame() = 0;
    virtual void set_ui_draw_data(ImDrawData* data) = 0;
    // A frame of the UI alone, over the last game picture when `with_game`.
    virtual void present_ui(bool with_game) = 0;
};

}  // namespace kelvane::host
