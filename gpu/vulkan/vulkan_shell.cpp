/*
 * Puts the Vulkan renderer behind the host's shell interface and registers it under the name
 * "vulkan", so that the host can create it without knowing its type. The class holds one renderer
 * by value and passes its calls on, so the state of window, input, timing and UI lives in the
 * renderer. Its own work is small: initialize translates the configuration, and present uploads
 * CPU pixels before it shows the frame. vulkan_renderer leads from a Shell back to the renderer
 * inside it.
 */
#include "gpu/vulkan/vulkan_shell.h"

#include <memory>

#include "gpu/ge/draw_records.h"
#include "gpu/vulkan/renderer.h"
#include "host/shell_registry.h"

namespace kelvane::host {

namespace {

// Sits in the unnamed namespace, so other files cannot name the type; they get a shell from the
// registered factory and the renderer from vulkan_renderer.
class VulkanShell final : public Shell {
public:
    // Held by value, so it lives exactly as long as the shell; a pointer from vulkan_renderer
    // dangles once the shell is destroyed.
    gpu::VulkanRenderer renderer;

    const char* name() override { return "vulkan"; }
    bool initialize(const ShellConfig& config, std::string& error) override {
        gpu::RendererConfig renderer_config;
        // An empty title leaves the default of RendererConfig in place instead of overwriting it
        // with nothing.
        if (!config.title.empty()) {
            renderer_config.title = config.title;
        }
        return renderer.initialize(renderer_config, error);
    }
    bool available() override { return renderer.available(); }
    bool has_window() override { return renderer.window() != nullptr; }
    bool pump_events() override { return renderer.pump_events(); }
    void sample_pad() override { renderer.sample_pad(); }
    PadState pad() override { return renderer.pad(); }
    MouseMotion take_mouse_motion() override { return renderer.take_mouse_motion(); }
    MouseMotion take_touch_motion() override { return renderer.take_touch_motion(); }
    bool take_touch_menu() override { return renderer.take_touch_menu(); }
    bool touch_controls_visible() override { return renderer.touch_controls_visible(); }
    const input::touch::Controls& touch_controls() override { return renderer.touch_controls(); }
    void set_game_input(bool on) override { renderer.set_game_input(on); }
    void set_pointer_free(bool free) override { renderer.set_pointer_free(free); }
    void set_scripted_key(int scancode, bool down) override { renderer.set_scripted_key(scancode, down); }
    void set_scripted_input(bool on) override { renderer.set_scripted_input(on); }
    void set_event_hook(std::function<bool(const SDL_Event&)> hook) override {
        renderer.set_event_hook(std::move(hook));
    }
    SDL_GameController* gamepad() override { return renderer.gamepad(); }
    SDL_Window* window() override { return renderer.window(); }

    bool present(const gpu::PresentedImage& image, uint32_t frame_buffer,
                 std::optional<std::chrono::steady_clock::time_point> deadline) override {
        // Pixels made on the CPU must be uploaded under `frame_buffer` before the present below,
        // which finds the picture by that address. For other kinds, or when the pixels are null,
        // the upload is skipped and the address alone goes to the renderer.
        if (image.kind == gpu::PresentedImageKind::pixels && image.pixels != nullptr) {
            renderer.upload_frame(frame_buffer, image.pixels, image.width, image.height, image.width);
        }
        return renderer.present(frame_buffer, deadline);
    }
    void present_due() override { renderer.present_due(); }
    void present_until(std::chrono::steady_clock::time_point until) override { renderer.present_until(until); }
    void pause_interpolation() override { renderer.pause_interpolation(); }
    void set_fast_forward(bool on) override { renderer.set_fast_forward(on); }
    void hold_frame(bool hold) override { renderer.hold_frame(hold); }
    void capture_window(const std::string& path) override { renderer.capture_window(path); }
    float game_aspect() override { return renderer.game_aspect(); }
    float display_refresh() override { return renderer.display_refresh(); }
    double frame_rate_now() override { return renderer.frame_rate_now(); }

    void set_frame_rate(settings::FrameRate rate) override { renderer.set_frame_rate(rate); }
    void set_frame_rate_auto(bool on) override { renderer.set_frame_rate_auto(on); }
    void set_window_scale(unsigned scale) override { renderer.set_window_scale(scale); }
    void set_fullscreen(bool on) override { renderer.set_fullscreen(on); }
    void set_present_mode(settings::PresentMode mode) override { renderer.set_present_mode(mode); }
    bool supports_present_mode(settings::PresentMode mode) override { return renderer.supports_present_mode(mode); }
    void set_aspect(settings::Aspect aspect) override { renderer.set_aspect(aspect); }
    void set_sharp_screen(bool on) override { renderer.set_sharp_screen(on); }
    void set_perf_overlay(bool on) override { renderer.set_perf_overlay(on); }
    std::string device_name() override { return renderer.device_name(); }
    std::string api_name() override { return "Vulkan"; }

    std::array<uint32_t, 2> drawn_size() override { return renderer.surface_size(); }
    bool initialize_ui(std::string& error) override { return renderer.start_ui(error); }
    void shutdown_ui() override { renderer.shutdown_ui(); }
    void begin_ui_frame() override { renderer.begin_ui_frame(); }
    void set_ui_draw_data(ImDrawData* data) override { renderer.set_ui_draw_data(data); }
    void present_ui(bool show_game) override { renderer.present_ui(show_game); }
};

// Built during static initialisation, as a side effect of linking this object file. The factory
// makes a new shell on each call, and its renderer is set up later, by initialize.
const ShellRegistration registration("vulkan", "an SDL window drawn with Vulkan (the VulkanRenderer)",
                                     [] { return std::make_unique<VulkanShell>(); });

}  // namespace

}  // namespace kelvane::host

// Nothing refers to the registration above; the renderer's library names
// this symbol to every program that links it (CMakeLists.txt), so the
// linker takes the file and the shell is registered before main.
extern "C" void kelvane_keep_vulkan_shell() {}

namespace kelvane::host {

// A null `shell`, or a shell of another type, makes the cast yield null, so callers can test the
// result instead of the shell's name. The pointer is borrowed from the shell.
gpu::VulkanRenderer* vulkan_renderer(Shell* shell) {
    auto* vulkan = dynamic_cast<VulkanShell*>(shell);
    return vulkan != nullptr ? &vulkan->renderer : nullptr;
}

}  // namespace kelvane::host
