// The renderer object: its start values, shutdown and reset, the small
// accessors, and the GE backend "vulkan" that draws with the window's
// renderer.
#include "gpu/vulkan/renderer.h"

#include <SDL.h>

#include <iostream>

#include "config/game_profile.h"
#include "gpu/ge/backend.h"
#include "gpu/perf/render_split.h"
#include "gpu/vulkan/draw_translation.h"
#include "gpu/vulkan/renderer_impl.h"
#include "host/display_connection.h"
#include "platform/line_writer.h"

namespace kelvane::gpu {

VulkanRenderer::Impl::Impl() {
    // The first second of statistics starts with the object. The steady clock is used because only
    // differences matter and the wall clock can jump.
    stats.second_start_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

// Works in two rounds. With a device it waits for the GPU, destroys what was made from the device,
// then the device, and calls itself again. Without one it releases the surface, messenger,
// instance, window and SDL, and ends by assigning a new Impl. A start that failed before the
// device was made goes straight to the second round.
void VulkanRenderer::Impl::release() {
    input.pad.close();
    if (device == VK_NULL_HANDLE) {
        // Made before the device: released here too, so that a failed start
        // leaks nothing and a later start begins clean.
        if (surface != VK_NULL_HANDLE) {
            // The surface was made from the instance and stands on the window, so it goes before
            // both.
            vkDestroySurfaceKHR(instance, surface, nullptr);
        }
        if (messenger != VK_NULL_HANDLE) {
            // An extension function, which the loader does not export directly: it is looked up
            // through the instance, and so has to be fetched and called while the instance is
            // still there.
            auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
            destroy(instance, messenger, nullptr);
        }
        if (instance != VK_NULL_HANDLE) {
            vkDestroyInstance(instance, nullptr);
        }
        // SDL's X11 code crashes tearing a window down over a connection
        // the X server dropped, or waits for its answer for ever: with the
        // display gone, the window and the video subsystem are left to the
        // end of the process. The Vulkan surface may have met the loss
        // before Xlib did, so the window's socket is looked at too.
        const bool display_lost = !host::display_usable(window);
        if (window != nullptr && !display_lost) {
            // SDL closes the connection with its video: a later start opens
            // another, which is not the run's until its window is made.
            host::watch_display_connection(nullptr);
            SDL_DestroyWindow(window);
        }
        // SDL counts starts; each start of ours is stopped once, so that a
        // later start connects to the display as it is then.
        if (sdl_gamepad_started) {
            SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
        }
        if (sdl_video_started && !display_lost) {
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
        }
        *this = Impl{};
        return;
    }
    // Nothing below may be destroyed while submitted commands still use it.
    vkDeviceWaitIdle(device);
    // The prewarm thread builds with the modules, passes and cache below.
    stop_prewarm();
    report_pipelines(true);
    if (pipeline_cache != VK_NULL_HANDLE) {
        vkDestroyPipelineCache(device, pipeline_cache, nullptr);
        pipeline_cache = VK_NULL_HANDLE;
    }
    // These run while the descriptor pools, layouts and command pool still exist, since what they
    // release may have come from them.
    shutdown_ui();
    destroy_overlay();
    stop_replacements();
    release_textures();
    release_uploads();
    destroy_writeback();
    destroy_depth_readback();
    destroy_pipeline_objects();
    destroy_swapchain_views();
    // Either handle alone is reason enough, so a buffer that was only half made is released as
    // well.
    if (capture_buffer.buffer != VK_NULL_HANDLE || capture_buffer.memory != VK_NULL_HANDLE) {
        destroy_mapped_buffer(capture_buffer);
    }
    destroy_mapped_buffer(breadcrumbs.marker);
    destroy_mapped_buffer(vertex_buffer);
    destroy_mapped_buffer(index_buffer);
    for (VkSampler sampler : samplers) {
        if (sampler != VK_NULL_HANDLE) {
            vkDestroySampler(device, sampler, nullptr);
        }
    }
    destroy_interpolation_targets();
    // Each target's input set was allocated from input_descriptor_pool, so the targets have to go
    // before that pool does.
    for (auto& [address, target] : targets) {
        destroy_target(target);
    }
    targets.clear();
    // Held outside the map, so the loop above does not reach it.
    destroy_target(held_target);
    frame_held = false;
    // Destroying a pool frees the sets still allocated from it, so the remaining ones need no call
    // of their own.
    if (texture_descriptor_pool != VK_NULL_HANDLE) {
        vkDestroyDescriptorPool(device, texture_descriptor_pool, nullptr);
    }
    if (input_descriptor_pool != VK_NULL_HANDLE) {
        vkDestroyDescriptorPool(device, input_descriptor_pool, nullptr);
    }
    for (VkDescriptorSetLayout layout : {texture_set_layout, draw_set_layout, input_set_layout}) {
        if (layout != VK_NULL_HANDLE) {
            vkDestroyDescriptorSetLayout(device, layout, nullptr);
        }
    }
    if (pipeline_layout != VK_NULL_HANDLE) {
        vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
    }
    destroy_mapped_buffer(check_buffer);
    for (PresentSlot& present_slot : slots) {
        if (present_slot.fence != VK_NULL_HANDLE) {
            vkDestroyFence(device, present_slot.fence, nullptr);
        }
    }
    if (pacing_timestamp_pool != VK_NULL_HANDLE) {
        vkDestroyQueryPool(device, pacing_timestamp_pool, nullptr);
    }
    for (VkSemaphore semaphore : acquire_semaphores) {
        if (semaphore != VK_NULL_HANDLE) {
            vkDestroySemaphore(device, semaphore, nullptr);
        }
    }
    for (VkSemaphore semaphore : present_semaphores) {
        vkDestroySemaphore(device, semaphore, nullptr);
    }
    for (FrameSlot& frame : frame_slots) {
        if (frame.fence != VK_NULL_HANDLE) {
            vkDestroyFence(device, frame.fence, nullptr);
        }
    }
    if (timestamp_pool != VK_NULL_HANDLE) {
        vkDestroyQueryPool(device, timestamp_pool, nullptr);
    }
    // Takes the command buffers allocated from it along; the wait at the top ensures that none is
    // still running.
    if (command_pool != VK_NULL_HANDLE) {
        vkDestroyCommandPool(device, command_pool, nullptr);
    }
    // The swapchain has to go before the device it was made with and before its surface, which the
    // second round destroys.
    if (swapchain != VK_NULL_HANDLE) {
        vkDestroySwapchainKHR(device, swapchain, nullptr);
    }
    vkDestroyDevice(device, nullptr);
    // Sends the call below into the other branch. Without it, release would run again on a
    // destroyed device.
    device = VK_NULL_HANDLE;
    release();
}

VulkanRenderer::VulkanRenderer() : impl_(std::make_unique<Impl>()) {}

VulkanRenderer::~VulkanRenderer() {
    shutdown();
}

bool VulkanRenderer::initialize(const RendererConfig& config, std::string& error) {
    return impl_->initialize(config, error);
}

// May be called more than once, and the destructor calls it again: the first call leaves a newly
// constructed Impl with no device to destroy. impl_ itself stays, so the accessors go on answering
// with start values.
void VulkanRenderer::shutdown() {
    if (impl_) {
        impl_->release();
    }
}

bool VulkanRenderer::available() const {
    return impl_ && impl_->available;
}

bool VulkanRenderer::quit_requested() const {
    return impl_ && impl_->input.quit_requested;
}

uint64_t VulkanRenderer::frames_presented() const {
    return impl_ ? impl_->frame_number : 0;
}

uint64_t VulkanRenderer::draws_submitted() const {
    return impl_ ? impl_->draw_number : 0;
}

bool VulkanRenderer::supports_fill() {
    return game().frame_hook != nullptr;
}

// Fill is the one aspect that can be refused: in a game whose profile has no frame hook it becomes
// original, and the others pass through unchanged.
settings::Aspect VulkanRenderer::usable_aspect(settings::Aspect aspect) {
    return aspect == settings::Aspect::fill && !supports_fill() ? settings::Aspect::original : aspect;
}

std::string VulkanRenderer::device_name() const {
    return impl_ ? impl_->device_name : std::string();
}

// Asks the surface rather than the swapchain, because after a resize the swapchain keeps its old
// size until it is rebuilt. Returns zeros while there is no swapchain.
std::array<uint32_t, 2> VulkanRenderer::surface_size() const {
    if (!impl_ || impl_->swapchain == VK_NULL_HANDLE) {
        return {0, 0};
    }
    const Impl& r = *impl_;
    VkSurfaceCapabilitiesKHR caps{};
    // Vulkan reports a width of UINT32_MAX when the swapchain decides the surface's size, and a
    // minimised window can report 0. Both fall back to the extent of the swapchain.
    if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(r.physical_device, r.surface, &caps) == VK_SUCCESS &&
        caps.currentExtent.width != UINT32_MAX && caps.currentExtent.width > 0 && caps.currentExtent.height > 0) {
        return {caps.currentExtent.width, caps.currentExtent.height};
    }
    return {r.swapchain_extent.width, r.swapchain_extent.height};
}

// The size that games are drawn at, not that of the window; without an Impl it is the unscaled
// screen.
std::array<uint32_t, 2> VulkanRenderer::target_size() const {
    if (!impl_) {
        return {kPspWidth, kPspHeight};
    }
    return {impl_->target_extent.width, impl_->target_extent.height};
}

void VulkanRenderer::begin_frame() {
    impl_->begin_frame();
}

void VulkanRenderer::hold_frame(bool hold) {
    impl_->hold_frame(hold);
}

void VulkanRenderer::upload_frame(uint32_t frame_buffer, const uint8_t* pixels, uint32_t width, uint32_t height,
                                  uint32_t stride) {
    impl_->upload_frame(frame_buffer, pixels, width, height, stride);
}

// Describes the image to show, by kind and size, and copies no pixels. The result keeps its
// default kind when the renderer is not available or no target can be shown.
PresentedImage VulkanRenderer::display_image(uint32_t frame_buffer) {
    PresentedImage image;
    if (!impl_->available) {
        return image;
    }
    // A frame buffer nothing was drawn into shows the latest one that was.
    auto found = impl_->targets.find(frame_buffer);
    if (found == impl_->targets.end()) {
        found = impl_->targets.find(impl_->latest_address);
    }
    // Until layouts_ready is set, not even the first clear has been recorded and the image holds
    // nothing defined.
    if (found != impl_->targets.end() && found->second.layouts_ready) {
        image.kind = PresentedImageKind::target;
        image.width = found->second.extent.width;
        image.height = found->second.extent.height;
    }
    return image;
}

// Only notes the path; no image is read here. A second call before the path is used replaces the
// first.
void VulkanRenderer::capture_window(const std::string& path) {
    Impl& r = *impl_;
    if (!r.available) {
        return;
    }
    // Vulkan allows copying out of a swapchain image only if the swapchain was created with this
    // usage.
    if ((r.swapchain_usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) == 0) {
        platform::write_line(std::cout, "[render] this swapchain cannot be read back; no window capture");
        return;
    }
    r.capture_path = path;
}

void VulkanRenderer::set_internal_scale(uint32_t scale) {
    Impl& r = *impl_;
    r.internal_scale = std::min(scale, kLargestInternalScale);
    // Set before follow_window, so that the call already finds the request.
    r.debounce.resize_requested = true;
    r.follow_window();
}

void VulkanRenderer::set_window_scale(unsigned scale) {
    Impl& r = *impl_;
    const uint32_t n = usable_window_scale(scale);
    // A fullscreen window keeps its size. SDL's desktop fullscreen flag contains the
    // SDL_WINDOW_FULLSCREEN bit, so this test catches both kinds.
    if (r.window != nullptr && host::display_usable(r.window) &&
        (SDL_GetWindowFlags(r.window) & SDL_WINDOW_FULLSCREEN) == 0) {
        // With n at 2 the window becomes 960 by 544.
        SDL_SetWindowSize(r.window, static_cast<int>(n * kPspWidth), static_cast<int>(n * kPspHeight));
    }
    r.swapchain_dirty = true;
}

void VulkanRenderer::set_fullscreen(bool on) {
    Impl& r = *impl_;
    // SDL calls over a lost display can crash or wait for ever, as release explains, so the
    // display is checked before the window is touched.
    if (r.window != nullptr && host::display_usable(r.window)) {
        SDL_SetWindowFullscreen(r.window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    }
    r.swapchain_dirty = true;
}

// A swapchain's present mode is fixed when it is created, so the new setting takes effect only
// through a rebuild.
void VulkanRenderer::set_present_mode(settings::PresentMode mode) {
    impl_->present_setting = mode;
    impl_->swapchain_dirty = true;
}

bool VulkanRenderer::supports_present_mode(settings::PresentMode mode) const {
    // Vulkan requires FIFO presentation of every surface, so vsync needs no look at the list.
    if (mode == settings::PresentMode::vsync) {
        return true;
    }
    // Any mode other than mailbox is looked up as immediate here; a new setting would need its own
    // case.
    const VkPresentModeKHR wanted =
        mode == settings::PresentMode::mailbox ? VK_PRESENT_MODE_MAILBOX_KHR : VK_PRESENT_MODE_IMMEDIATE_KHR;
    const auto& modes = impl_->present_modes;
    return std::find(modes.begin(), modes.end(), wanted) != modes.end();
}

// Stores the aspect that can really be used, so game_aspect never sees fill in a game that does
// not support it. The targets' shape can depend on the aspect, hence the resize request.
void VulkanRenderer::set_aspect(settings::Aspect aspect) {
    impl_->aspect = usable_aspect(aspect);
    impl_->debounce.resize_requested = true;
    impl_->follow_window();
}

void VulkanRenderer::set_sharp_screen(bool on) {
    impl_->sharp_screen = on;
}

float VulkanRenderer::game_aspect() const {
    // Only fill mode widens the game's view; the others show 480:272.
    if (!impl_ || impl_->aspect != settings::Aspect::fill || impl_->target_extent.height == 0) {
        // The cast comes before the division: 480 / 272 in whole numbers would give 1 instead of
        // about 1.765.
        return float(kPspWidth) / kPspHeight;
    }
    const VkExtent2D e = impl_->target_extent;
    // In fill mode the shape follows the target: 1920 by 1080 gives about 1.778.
    return float(e.width) / float(e.height);
}

float VulkanRenderer::display_refresh() const {
    // The inner cast drops any fraction of a hertz.
    return impl_ ? static_cast<float>(static_cast<int>(impl_->refresh_hz)) : 0.0f;
}

bool VulkanRenderer::gpu_decode() const {
    return impl_ && impl_->gpu_decode_wanted();
}

bool VulkanRenderer::check_gpu_decode() const {
    return impl_ && impl_->check_gpu_decode_on;
}

void VulkanRenderer::begin_display_list() {
    if (impl_) {
        impl_->begin_texture_list();
    }
}


bool VulkanRenderer::pump_events() {
    if (!impl_) {
        return false;
    }
    return impl_->input.pump_events(*impl_, impl_->frame_number);
}

void VulkanRenderer::sample_pad() {
    impl_->input.sample_pad(impl_->frame_number);
}

host::PadState VulkanRenderer::pad() const {
    return impl_ ? impl_->input.pad.pad : host::PadState{};
}

bool VulkanRenderer::touch_controls_visible() const {
    return impl_ && impl_->input.touch_controls_visible();
}

// Returns a reference, so there is no empty value to fall back on as in the accessors around it:
// impl_ must exist.
const input::touch::Controls& VulkanRenderer::touch_controls() {
    return impl_->input.touch_controls();
}

host::MouseMotion VulkanRenderer::take_touch_motion() {
    return impl_ ? impl_->input.take_touch_motion() : host::MouseMotion{};
}

bool VulkanRenderer::take_touch_menu() {
    return impl_ && impl_->input.take_touch_menu();
}

host::MouseMotion VulkanRenderer::take_mouse_motion() {
    return impl_ ? impl_->input.take_mouse_motion() : host::MouseMotion{};
}

bool VulkanRenderer::mouse_captured() const {
    return impl_ && impl_->input.mouse_captured;
}

void VulkanRenderer::set_pointer_free(bool free) {
    impl_->input.pointer_free = free;
}

void VulkanRenderer::set_scripted_key(int scancode, bool down) {
    impl_->input.set_scripted_key(scancode, down);
}

void VulkanRenderer::set_scripted_input(bool on) {
    impl_->input.scripted_input = on;
}

// Replaces the hook set before; there is room for one.
void VulkanRenderer::set_event_hook(std::function<bool(const SDL_Event&)> hook) {
    impl_->input.event_hook = std::move(hook);
}

void VulkanRenderer::set_game_input(bool on) {
    impl_->input.set_game_input(on);
}

// Stops nothing by itself: it raises the flag that quit_requested reports, and the caller has to
// look at that and shut down.
void VulkanRenderer::request_quit() {
    impl_->input.quit_requested = true;
}

// The window stays the renderer's: a pointer kept by the caller is dead once shutdown has
// destroyed the window.
SDL_Window* VulkanRenderer::window() const {
    return impl_ ? impl_->window : nullptr;
}

SDL_GameController* VulkanRenderer::gamepad() const {
    return impl_ ? impl_->input.pad.gamepad : nullptr;
}

namespace {

// Passes the GE's calls on to the window's renderer, which it borrows from the context and does
// not own. Calls that draw, upload or read back use renderer_ unchecked, so they are valid only
// between a successful initialize and shutdown.
class VulkanGeBackend final : public GeBackend {
public:
    bool needs_window() const override { return true; }
    bool initialize(const BackendContext& context, std::string& error) override {
        if (context.renderer == nullptr || !context.renderer->available()) {
            error = "the Vulkan backend draws with the window's renderer, and there is none";
            return false;
        }
        renderer_ = context.renderer;
        return true;
    }
    // Only lets go of the pointer; the renderer and its window go on without the backend.
    void shutdown() override { renderer_ = nullptr; }
    // The backend keeps nothing per frame, so there is nothing to finish here.
    void end_frame() override {}
    void begin_display_list() override { renderer_->begin_display_list(); }
    bool gpu_decode() const override { return renderer_->gpu_decode(); }
    bool check_gpu_decode() const override { return renderer_->check_gpu_decode(); }
    void submit(const DrawCall& draw, const ambrel::GuestMemory& memory) override { renderer_->submit(draw, memory); }
    // Only brings the source's drawn pixels back into guest memory, so that the bytes to be moved
    // are there to read. It neither moves them nor looks at the destination.
    void block_transfer(const BlockTransfer& transfer, ambrel::GuestMemory& memory) override {
        renderer_->read_back_framebuffer(transfer.src_address, memory);
    }
    void write_back_frame(ambrel::GuestMemory& memory) override { renderer_->write_back_frame(memory); }
    void read_back_framebuffer(uint32_t address, ambrel::GuestMemory& memory) override {
        renderer_->read_back_framebuffer(address, memory);
    }
    bool write_back_depth(uint32_t framebuffer_address, uint32_t depth_address, uint32_t depth_width,
                          ambrel::GuestMemory& memory, const char* reason) override {
        return renderer_->write_back_depth(framebuffer_address, depth_address, depth_width, memory, reason);
    }
    void upload_frame(uint32_t address, const uint8_t* pixels, uint32_t width, uint32_t height,
                      uint32_t stride) override {
        renderer_->upload_frame(address, pixels, width, height, stride);
    }
    PresentedImage display_image(uint32_t address) override { return renderer_->display_image(address); }
    bool capture_frame(const std::string& path) override { return renderer_->capture_frame(path); }
    // The counters, the scale and the target size allow for a missing renderer, so they can be
    // used before initialize and after shutdown.
    uint64_t draws_submitted() const override { return renderer_ != nullptr ? renderer_->draws_submitted() : 0; }
    uint64_t frames_presented() const override { return renderer_ != nullptr ? renderer_->frames_presented() : 0; }
    bool supports_internal_scale() const override { return true; }
    void set_internal_scale(uint32_t scale) override {
        if (renderer_ != nullptr) {
            renderer_->set_internal_scale(scale);
        }
    }
    std::array<uint32_t, 2> target_size() override {
        return renderer_ != nullptr ? renderer_->target_size() : std::array<uint32_t, 2>{kPspWidth, kPspHeight};
    }

private:
    VulkanRenderer* renderer_ = nullptr;
};

}  // namespace

// A const object at namespace scope is private to its source file in C++. Declaring it extern
// first gives it external linkage, so that other files can refer to it by name.
extern const BackendRegistration vulkan_backend_registration;
// The lambda makes a new backend on each call. Constructing one touches no renderer, so the
// window's renderer need not exist until initialize.
const BackendRegistration vulkan_backend_registration("vulkan", "the Vulkan renderer's draw path (needs the window)",
                                                      [] { return std::make_unique<VulkanGeBackend>(); });

}  // namespace kelvane::gpu
