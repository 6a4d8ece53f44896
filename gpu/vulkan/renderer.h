// The renderer of the game window: it owns the SDL window, the Vulkan
// device and swap chain and the window's input, opens and presents frames,
// and is the GE backend "vulkan" through its adapter. One exists per Vulkan
// shell; everything runs on the emulation thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/settings.h"
#include "gpu/ge/draw_records.h"
#include "host/shell.h"

namespace ambrel {
class GuestMemory;
}

namespace kelvane::gpu {

// The game profile's program name.
std::string default_window_title();

struct RendererConfig {
    std::string title = default_window_title();
};

class VulkanRenderer {
public:
    VulkanRenderer();
    ~VulkanRenderer();
    VulkanRenderer(const VulkanRenderer&) = delete;
    VulkanRenderer& operator=(const VulkanRenderer&) = delete;

    // False, with `error` naming what failed, when the window or the device
    // cannot be made; shutdown then releases what was made.
    bool initialize(const RendererConfig& config, std::string& error);
    // Releases everything and returns to the state of a new renderer; may be
    // called any number of times.
    void shutdown();

    bool available() const;
    bool quit_requested() const;
    uint64_t frames_presented() const;
    uint64_t draws_submitted() const;
    // `fill` needs the game profile's view-aspect hook; without it `original`.
    static settings::Aspect usable_aspect(settings::Aspect aspect);
    // Whether the game profile has the hook that widens the game's view.
    static bool supports_fill();
    std::string device_name() const;
    std::array<uint32_t, 2> target_size() const;
    // The window surface's size now, which the next swap chain takes; the
    // swap chain's where the surface leaves it to the swap chain, and {0, 0}
    // before there is one. Asks the window system each call.
    std::array<uint32_t, 2> surface_size() const;

    // Frames.
    void begin_frame();
    // Shows the picture of `frame_buffer` (the window's background colour
    // when there is none) and counts a presented frame; true when shown.
    bool present(uint32_t frame_buffer, std::optional<std::chrono::steady_clock::time_point> deadline);
    void hold_frame(bool hold);
    // In-between pictures: the one due now, those due until `until` (the
    // time slept booked as pacing), and the pause before a menu that stops
    // the game.
    void present_due();
    void present_until(std::chrono::steady_clock::time_point until);
    void pause_interpolation();
    void set_fast_forward(bool on);
    void set_frame_rate(settings::FrameRate value);
    void set_frame_rate_auto(bool on);
    // The presented frame rate in force: the governor's, or the guest's.
    double frame_rate_now() const;
    // The view most of the last frame's draws used, read at each present
    // while a camera trace or probe asks for it.
    struct Camera {
        bool found = false;
        float yaw = 0;    // degrees
        float pitch = 0;  // degrees
        float turn = 0;   // degrees since the frame before
        std::array<float, 3> position{};
        std::array<float, 16> view{};
    };
    Camera camera() const;
    // A picture the processor drew, shown for `frame_buffer` from now on.
    void upload_frame(uint32_t frame_buffer, const uint8_t* pixels, uint32_t width, uint32_t height,
                      uint32_t stride);
    PresentedImage display_image(uint32_t frame_buffer);
    // The window's picture of the next present, written as a BMP file.
    void capture_window(const std::string& path);

    // Display settings.
    void set_internal_scale(uint32_t scale);
    void set_window_scale(unsigned scale);
    void set_fullscreen(bool on);
    void set_present_mode(settings::PresentMode mode);
    bool supports_present_mode(settings::PresentMode mode) const;
    void set_aspect(settings::Aspect aspect);
    void set_sharp_screen(bool on);
    // The performance panel over guest frames and in frame captures; stays
    // hidden when its image could not be made.
    void set_perf_overlay(bool on);
    bool perf_overlay_shown() const;
    float game_aspect() const;
    float display_refresh() const;

    // GE work; drawing is not done yet, so draws are only counted.
    bool gpu_decode() const;
    bool check_gpu_decode() const;
    void begin_display_list();
    void submit(const DrawCall& draw, const ambrel::GuestMemory& memory);
    void write_back_frame(ambrel::GuestMemory& memory);
    void read_back_framebuffer(uint32_t address, ambrel::GuestMemory& memory);
    bool write_back_depth(uint32_t framebuffer_address, uint32_t depth_address, uint32_t depth_width,
                          ambrel::GuestMemory& memory, const char* reason);
    bool capture_frame(const std::string& path);

    // The interface drawn over the window image with Dear ImGui; the caller
    // owns the Dear ImGui context. `start_ui` starts the SDL side for the
    // window first and stops it again when the Vulkan side fails.
    bool start_ui(std::string& error);
    bool initialize_ui(std::string& error);
    void shutdown_ui();
    bool ui_ready() const;
    // Uploads a font atlas baked anew (its texture id cleared) before the frame.
    void begin_ui_frame();
    // Drawn over the picture by the next present.
    void set_ui_draw_data(ImDrawData* draw_data);
    // A frame of the interface alone, over the shown picture when `show_game`.
    void present_ui(bool show_game);
    // An RGBA texture of the interface's own, 8 bits a channel, made with
    // `pixels` (width x height x 4 bytes) or else transparent black; its Dear
    // ImGui texture id, or null when the interface is not running or the
    // texture cannot be made. It lives until the interface stops.
    void* create_ui_texture(uint32_t width, uint32_t height, const uint8_t* pixels = nullptr);
    // Uploads all of its texels at once (width x height x 4 bytes); false
    // for an id that names no texture of ours.
    bool update_ui_texture(void* id, const uint8_t* pixels);
    bool has_ui_texture(void* id) const;
    // Uploads since the renderer started, creation included.
    uint64_t ui_texture_uploads() const;

    // Window input.
    bool pump_events();
    void sample_pad();
    host::PadState pad() const;
    bool touch_controls_visible() const;
    const input::touch::Controls& touch_controls();
    host::MouseMotion take_touch_motion();
    bool take_touch_menu();
    host::MouseMotion take_mouse_motion();
    bool mouse_captured() const;
    void set_pointer_free(bool free);
    void set_scripted_key(int scancode, bool down);
    void set_scripted_input(bool on);
    void set_event_hook(std::function<bool(const SDL_Event&)> hook);
    void set_game_input(bool on);
    void request_quit();
    SDL_Window* window() const;
    SDL_GameController* gamepad() const;

    // Texture packs: each switch takes effect at the next frame start.
    void set_texture_pack(bool on);
    void hold_texture_pack(bool hold);
    void reload_texture_pack();
    // True once a hold has released the pack's files.
    bool texture_pack_held() const;
    std::string texture_pack_status() const;
    std::string texture_pack_folder() const;
    // Game textures with nearest texels; ignored while a frame is recorded.
    void set_sharp_textures(bool sharp);

    // The default home of texture packs: "textures" in the user data folder.
    static std::filesystem::path textures_root();

    struct Impl;
    // For the renderer's own sources and tests of its internals.
    Impl* impl() { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::gpu
