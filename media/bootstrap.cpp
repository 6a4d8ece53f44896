// The renderer bootstrap: picks the GE backend and the host shell, starts
// both and keeps them in the media state, once per process, before any
// guest code runs. Every failure leaves the game running, with less shown.
#include "media/bootstrap.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "config/env.h"
#include "config/store.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "media/handlers.h"
#include "media/media_state.h"
#include "gpu/pacing/pacing.h"
#include "gpu/vulkan/vulkan_shell.h"
#include "host/display_connection.h"
#include "host/input_script.h"
#include "host/shell_registry.h"
#include "kernel/kernel.h"
#include "kernel/log.h"
#include "platform/error.h"
#include "platform/line_writer.h"
#include "savedata/save_list_dialog.h"
#include "savedata/savedata_requests.h"
#include "ui/kit.h"
#include "ui/layer.h"
#include "ui/save_list.h"

namespace kelvane::gpu {

namespace {

constexpr const char* kVulkan = "vulkan";
constexpr const char* kHeadless = "headless";

struct Bootstrap {
    bool started = false;
    bool vram_switch_read = false;
    bool no_vram_upload = false;
};

Bootstrap& bootstrap() {
    static Bootstrap b;
    return b;
}

std::string name_list(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += " " + name;
    }
    return text;
}

bool has_name(const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& entry : names) {
        if (entry == name) {
            return true;
        }
    }
    return false;
}

// The backend VESK_GE_BACKEND asks for, or the window's backend in place of
// a name nobody registered; null when neither can be made.
std::unique_ptr<GeBackend> choose_backend(std::string& name) {
    name = selected_backend();
    std::unique_ptr<GeBackend> backend = make_backend(name);
    if (backend == nullptr && name != kVulkan) {
        platform::print_line(std::cerr, "[render] ", env_name("GE_BACKEND"), '=', name,
                             ": there is no such GE backend (there are:", name_list(backend_names()),
                             "); drawing with vulkan");
        name = kVulkan;
        backend = make_backend(name);
    }
    if (backend == nullptr) {
        platform::write_line(std::cout, "Renderer: not built");
    }
    return backend;
}

// The shell's name: VESK_SHELL, or headless for a backend that needs no
// window while VESK_NO_RENDER is set; empty when nothing may be created.
std::string choose_shell_name(const GeBackend& backend) {
    std::string name;
    if (env("NO_RENDER") != nullptr) {
        if (backend.needs_window()) {
            platform::print_line(std::cout, "Renderer: disabled by ", env_name("NO_RENDER"));
            return {};
        }
        name = kHeadless;
    } else {
        name = host::selected_shell();
    }
    const std::vector<std::string> names = host::shell_names();
    if (has_name(names, name)) {
        return name;
    }
    const std::string fallback = has_name(names, kVulkan) ? kVulkan : kHeadless;
    if (name == kVulkan) {
        platform::write_line(std::cout, "Renderer: not built");
    } else {
        platform::print_line(std::cerr, "[shell] ", env_name("SHELL"), '=', name,
                             ": there is no such shell (there are:", name_list(names), "); using ", fallback);
    }
    return fallback;
}

host::ShellConfig shell_config() {
    host::ShellConfig config;
    if (const char* title = env("WINDOW_TITLE"); title != nullptr && *title != '\0') {
        config.title = title;
    }
    config.capture = [](const std::string& path) {
        GeBackend* backend = running_backend();
        return backend != nullptr && backend->capture_frame(path);
    };
    return config;
}

// The shell started under that name, or the headless shell in place of one
// that cannot start; null when no shell may run.
std::unique_ptr<host::Shell> start_shell(std::string& name, const GeBackend& backend,
                                         const host::ShellConfig& config) {
    std::unique_ptr<host::Shell> shell = host::make_shell(name);
    std::string error;
    if (shell != nullptr && shell->initialize(config, error)) {
        return shell;
    }
    // Without its display the player could see nothing of a run that went
    // on without a window: the start fails, saying why. The renderer may
    // have met the loss first, through the Vulkan surface, so the window's
    // connection is looked at before the window is let go.
    if (shell != nullptr && !host::display_usable(shell->window())) {
        const std::string lost = host::display_connection_lost();
        throw ambrel::Error("the window could not open: display connection lost (" + lost + ")");
    }
    platform::print_line(std::cerr, "Renderer: unavailable (", error, "); running headless");
    if (backend.needs_window()) {
        return nullptr;
    }
    name = kHeadless;
    shell = host::make_shell(name);
    error.clear();
    if (shell == nullptr || !shell->initialize(config, error)) {
        return nullptr;
    }
    return shell;
}

void install_shell(std::unique_ptr<host::Shell> shell) {
    MediaState& state = media_state();
    state.shell = std::move(shell);
    ui::Layer::get().shell = state.shell.get();
    // The savedata list requests reach the dialog and the script's save
    // answers from here on; without a shell they take their defaults.
    savedata::set_save_list_hooks({ui::open_game_save_list, ui::cancel_save_list, host::script::take_save_answer});
    // The player sees why a save or load waits for another copy of the
    // program, and why it failed.
    ui::set_status_overlay([] { return !savedata::memory_stick_notice().empty(); },
                           [] { ui::notice_box(savedata::memory_stick_notice()); });

    Kernel& k = kernel();
    const bool window = state.shell->has_window();
    if (!k.pacing.has_value() || *k.pacing != window) {
        k.pacing_anchored = false;
    }
    k.pacing = window;

    if (window) {
        // The interface stands ready before any guest code runs; without it
        // the game runs on without a menu.
        ui::attach(*state.shell);
        k.set_idle_hook([](int64_t deadline_ns) {
            if (host::Shell* active = active_shell()) {
                active->present_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns)));
            }
        });
        k.set_poll_hook([] {
            if (host::Shell* active = active_shell()) {
                active->present_due();
            }
        });
    }
}

void start_backend(std::unique_ptr<GeBackend> backend, const std::string& name, const BackendContext& context) {
    MediaState& state = media_state();
    std::string error;
    if (!backend->initialize(context, error)) {
        platform::print_line(std::cerr, "[render] GE backend ", name, " cannot run (", error, "); nothing is drawn");
        return;
    }
    if (name != kVulkan) {
        platform::print_line(std::cout, "[render] GE backend ", name, " (", backend_description(name), "), ",
                             (state.shell->has_window() ? "in the window" : "without a window"));
    }
    state.backend = std::move(backend);
    state.backend->end_frame();
}

void run_bootstrap() {
    // Presents are paced on the guest's own vblank period, whatever it is
    // set to; a period beyond the pacing's range reads as none.
    pacing::set_vblank_period_source([] { return static_cast<int64_t>(kernel().vblank_period_us); });
    std::string backend_name;
    std::unique_ptr<GeBackend> backend = choose_backend(backend_name);
    if (backend == nullptr) {
        return;
    }
    BackendContext context;
    context.internal_scale = settings::current().internal_scale;
    context.sharp_textures = settings::current().sharp_textures;

    std::string shell_name = choose_shell_name(*backend);
    if (shell_name.empty()) {
        return;
    }
    std::unique_ptr<host::Shell> shell = start_shell(shell_name, *backend, shell_config());
    if (shell == nullptr) {
        return;
    }
    context.renderer = host::vulkan_renderer(shell.get());
    if (backend->needs_window() && context.renderer == nullptr) {
        platform::print_line(std::cout, "Renderer: the ", backend_name,
                             " GE backend draws with the Vulkan shell's renderer, and the ", shell_name,
                             " shell has none; nothing is drawn");
        return;
    }
    if (shell_name != kVulkan) {
        platform::print_line(std::cout, "[shell] ", shell_name, " (", host::shell_description(shell_name), ")");
    }
    install_shell(std::move(shell));
    start_backend(std::move(backend), backend_name, context);
}

}  // namespace

GeBackend* ensure_shell_and_backend() {
    Bootstrap& b = bootstrap();
    if (!b.started) {
        b.started = true;
        run_bootstrap();
    }
    return running_backend();
}

GeBackend* running_backend() {
    GeBackend* backend = media_state().backend.get();
    if (backend == nullptr || (backend->needs_window() && active_renderer() == nullptr)) {
        return nullptr;
    }
    return backend;
}

}  // namespace kelvane::gpu

namespace kelvane {

host::Shell* active_shell() {
    host::Shell* shell = gpu::media_state().shell.get();
    return shell != nullptr && shell->available() ? shell : nullptr;
}

gpu::VulkanRenderer* active_renderer() {
    host::Shell* shell = active_shell();
    return shell != nullptr ? host::vulkan_renderer(shell) : nullptr;
}

void initialize_renderer() { gpu::ensure_shell_and_backend(); }

gpu::VulkanRenderer* ensure_renderer() {
    gpu::ensure_shell_and_backend();
    return active_renderer();
}

void show_cpu_picture_in_vram(ambrel::Runtime& runtime, uint32_t address, uint32_t width, uint32_t height,
                              uint32_t buffer_width, uint32_t pixel_format) {
    gpu::Bootstrap& b = gpu::bootstrap();
    if (!b.vram_switch_read) {
        b.vram_switch_read = true;
        b.no_vram_upload = env("NO_VRAM_UPLOAD") != nullptr;
    }
    gpu::GeBackend* backend = gpu::running_backend();
    if (b.no_vram_upload || !gpu::media::in_vram(address) || backend == nullptr) {
        return;
    }
    if (pixel_format != gpu::media::kPixel8888) {
        log_once("vram-upload-format", "[mpeg] a picture decoded into VRAM in a 16-bit format is not shown");
        return;
    }
    gpu::media::upload_picture(runtime, *backend, address, width, height, buffer_width);
}

void reset_media_for_tests() {
    gpu::MediaState& state = gpu::media_state();
    ui::Layer::get().detach();
    state.backend.reset();
    state.shell.reset();
    state = gpu::MediaState{};
    ui::Layer::get().shell = nullptr;
    gpu::bootstrap() = gpu::Bootstrap{};
    gpu::pacing::set_vblank_period_source({});
    gpu::media::reset_ge_for_tests();
    gpu::media::reset_display_for_tests();
    gpu::media::reset_ctrl_for_tests();
}

}  // namespace kelvane
