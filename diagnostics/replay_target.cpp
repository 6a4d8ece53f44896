/*
 * Sets up one backend to replay into, shows and captures its pictures, and takes it down again. A
 * target owns its backend, its guest memory and, for a backend that needs a window, a renderer
 * that the backend is handed as a raw pointer. That borrowing fixes the order: the renderer is
 * made before the backend is initialized and freed after it.
 */
#include "diagnostics/replay_target.h"

#include <chrono>
#include <optional>
#include <utility>

#include "config/game_profile.h"
#include "config/store.h"
#include "core/guest_memory.h"
#include "gpu/vulkan/renderer.h"

namespace vesk::replay {

using kelvane::gpu::BackendContext;
using kelvane::gpu::VulkanRenderer;

namespace {

constexpr uint32_t kDefaultRamSize = 0x02000000;
constexpr uint32_t kPspWidth = 480;

}  // namespace

ReplayTarget::ReplayTarget(std::string name) : label(std::move(name)) {}

// The shutdown call runs only if initialize succeeded, so a target left half made by a failure can
// be destroyed as well.
ReplayTarget::~ReplayTarget() {
    if (backend != nullptr && initialized) {
        backend->shutdown();
    }
    initialized = false;
    backend.reset();
    renderer.reset();
    memory.reset();
}

bool make_replay_target(ReplayTarget& target, const std::string& backend_name, uint32_t scale, std::string& error,
                        bool quiet) {
    target.backend = kelvane::gpu::make_backend(backend_name);
    if (target.backend == nullptr) {
        error = "there is no GE backend " + backend_name + " (there are:";
        for (const std::string& name : kelvane::gpu::backend_names()) {
            error += " " + name;
        }
        error += ")";
        return false;
    }
    const kelvane::settings::Settings& settings = kelvane::settings::current();
    BackendContext context;
    // A scale of 0 stands for the configured one.
    context.internal_scale = scale != 0 ? scale : settings.internal_scale;
    context.sharp_textures = settings.sharp_textures;
    context.quiet = quiet;
    if (target.backend->needs_window()) {
        target.renderer = std::make_unique<VulkanRenderer>();
        kelvane::gpu::RendererConfig config;
        config.title = kelvane::gpu::default_window_title() + " ge_replay (" + target.label + ")";
        std::string renderer_error;
        if (!target.renderer->initialize(config, renderer_error)) {
            error = "the window shell cannot be made (" + renderer_error + ")";
            target.renderer.reset();
            return false;
        }
        // A scale of 2 calls for a width of 960; the renderer is changed only if its target is not
        // that wide already.
        if (scale != 0 && scale * kPspWidth != target.renderer->target_size()[0]) {
            target.renderer->set_internal_scale(scale);
        }
        context.renderer = target.renderer.get();
    }
    if (!target.backend->initialize(context, error)) {
        return false;
    }
    target.initialized = true;
    target.backend->end_frame();
    // A profile without a RAM size gets the default, 0x02000000 bytes or 32 MiB.
    const uint32_t ram = kelvane::game().ram_size;
    target.memory = std::make_unique<ambrel::GuestMemory>(ram != 0 ? ram : kDefaultRamSize);
    return true;
}

bool present_and_capture(ReplayTarget& target, uint32_t display_address, const std::string& path) {
    const auto started = std::chrono::steady_clock::now();
    // The order counts: the pending transfer is completed before the image is shown, and the
    // capture comes before end_frame. A failed capture still runs the remaining steps, and its
    // time is added to ms too.
    complete_pending_transfer(target);
    target.backend->display_image(display_address);
    if (target.renderer != nullptr) {
        target.renderer->present(display_address, std::nullopt);
    }
    const bool result = path.empty() || target.backend->capture_frame(path);
    target.backend->end_frame();
    if (target.renderer != nullptr) {
        target.renderer->pump_events();
    }
    target.ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    return result;
}

}  // namespace vesk::replay
