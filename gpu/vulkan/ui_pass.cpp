// The interface drawn over the window image with Dear ImGui's Vulkan and SDL
// backends, frames that show only the interface, and the frame capture.
#include <imgui.h>
#include <imgui_impl_sdl.h>
#include <imgui_impl_vulkan.h>

#include <algorithm>
#include <cstring>

#include "gpu/ge/bmp.h"
#include "gpu/perf/perf.h"
#include "gpu/vulkan/renderer_impl.h"
#include "gpu/vulkan/vulkan_check.h"
#include "host/display_connection.h"
#include "platform/line_writer.h"

namespace kelvane::gpu {

namespace {

// The backend of this Dear ImGui release wants a pool of ours; it takes only
// the font texture's combined image sampler from it.
constexpr uint32_t kUiDescriptorSets = 8;
// A floor for the image count given to the backend, which keeps one set of vertex and index
// buffers per image and reuses them in turn. With room for eight, a swapchain that comes back with
// a few more images still fits without a backend restart.
constexpr uint32_t kUiLeastImageCount = 8;

}  // namespace

// Makes one framebuffer per swapchain view, in the same order, so that a swapchain image index
// also picks its framebuffer in record_ui. On failure those already made stay in the list;
// initialize_ui releases them through destroy_ui_objects.
bool VulkanRenderer::Impl::create_ui_framebuffers(std::string& error) {
    for (VkImageView view : swapchain_views) {
        VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
        info.renderPass = ui_pass;
        info.attachmentCount = 1;
        info.pAttachments = &view;
        info.width = swapchain_extent.width;
        info.height = swapchain_extent.height;
        info.layers = 1;
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
        if (!vulkan_check(vkCreateFramebuffer(device, &info, nullptr, &framebuffer), "vkCreateFramebuffer", error)) {
            return false;
        }
        ui_framebuffers.push_back(framebuffer);
    }
    return true;
}

// Framebuffers refer to the swapchain's views, so they cannot be used once those views are gone.
// Clearing the list also makes record_ui draw nothing, since every image index is then out of
// range.
void VulkanRenderer::Impl::destroy_ui_framebuffers() {
    for (VkFramebuffer framebuffer : ui_framebuffers) {
        vkDestroyFramebuffer(device, framebuffer, nullptr);
    }
    ui_framebuffers.clear();
}

// Shared by the first start and by the restart in upload_ui_fonts. The pass and the descriptor
// pool must exist already, because the backend builds its pipeline for the one and allocates from
// the other.
bool VulkanRenderer::Impl::start_ui_backend(std::string& error) {
    ImGui_ImplVulkan_InitInfo info{};
    info.Instance = instance;
    info.PhysicalDevice = physical_device;
    info.Device = device;
    info.QueueFamily = queue_family;
    info.Queue = queue;
    info.DescriptorPool = ui_descriptor_pool;
    info.Subpass = 0;
    // The backend asserts at least two images here, and an image count no smaller than this
    // minimum. With a minimum of 1 and three swapchain images it gets 2 and max(3, 2, 8) = 8; with
    // ten images it gets 10.
    info.MinImageCount = std::max(min_image_count, 2u);
    info.ImageCount = std::max({static_cast<uint32_t>(swapchain_images.size()), info.MinImageCount,
                                kUiLeastImageCount});
    info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    if (!ImGui_ImplVulkan_Init(&info, ui_pass)) {
        error = "ImGui_ImplVulkan_Init failed";
        return false;
    }
    return true;
}

// Builds the pass, framebuffers and pool, then starts the backend on them; ui_ready is set only
// once all of it stands. A repeated call returns true at once. The Dear ImGui context must come
// first, as the backend stores its state there.
bool VulkanRenderer::Impl::initialize_ui(std::string& error) {
    if (!available) {
        error = "no renderer";
        return false;
    }
    if (ui_ready) {
        return true;
    }
    if (ImGui::GetCurrentContext() == nullptr) {
        error = "no Dear ImGui context";
        return false;
    }
    VkAttachmentDescription attachment{};
    attachment.format = swapchain_format;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    // Loading rather than clearing keeps the picture already in the window image, so the interface
    // blends over it. The pass changes no layout itself: record_ui brings the image into the
    // attachment layout and takes it out again.
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachment.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachment.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &reference;
    VkRenderPassCreateInfo pass_info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    pass_info.attachmentCount = 1;
    pass_info.pAttachments = &attachment;
    pass_info.subpassCount = 1;
    pass_info.pSubpasses = &subpass;
    // Works after a failure at any step, because destroy_ui_objects skips handles that are still
    // null.
    const auto fail = [&] {
        destroy_ui_objects();
        return false;
    };
    if (!vulkan_check(vkCreateRenderPass(device, &pass_info, nullptr, &ui_pass), "vkCreateRenderPass", error)) {
        return fail();
    }
    if (!create_ui_framebuffers(error)) {
        return fail();
    }
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kUiDescriptorSets};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = kUiDescriptorSets;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &size;
    if (!vulkan_check(vkCreateDescriptorPool(device, &pool_info, nullptr, &ui_descriptor_pool),
                      "vkCreateDescriptorPool", error)) {
        return fail();
    }
    if (!start_ui_backend(error)) {
        return fail();
    }
    ui_ready = true;
    // The font texture is not made here; the first upload_ui_fonts does it, from begin_ui_frame or
    // record_ui.
    ui_fonts_uploaded = false;
    return true;
}

// This backend bakes the font atlas at one size and never replaces its font
// texture: a re-baked atlas (its texture id cleared) restarts the backend
// so that the old texture is released, then uploads the new one.
void VulkanRenderer::Impl::upload_ui_fonts() {
    ImFontAtlas* fonts = ImGui::GetIO().Fonts;
    if (ui_fonts_uploaded && fonts->TexID != nullptr) {
        return;
    }
    if (ui_fonts_uploaded) {
        // Frames still in flight may sample the old font texture or read the backend's buffers, so
        // the device has to finish before they are destroyed.
        vkDeviceWaitIdle(device);
        ImGui_ImplVulkan_Shutdown();
        // Returns the old font's descriptor set to the pool. Without the reset each re-baked atlas
        // would use up another of the eight sets.
        vkResetDescriptorPool(device, ui_descriptor_pool, 0);
        std::string error;
        if (!start_ui_backend(error)) {
            platform::print_line(std::cout, "[render] cannot restart the interface: ", error);
            ui_ready = false;
            ui_fonts_uploaded = false;
            // A later start makes its pass, pool and framebuffers anew.
            destroy_ui_objects();
            return;
        }
    }
    if (!run_commands([](VkCommandBuffer cmd) { ImGui_ImplVulkan_CreateFontsTexture(cmd); })) {
        platform::write_line(std::cout, "[render] cannot upload the interface fonts");
    }
    // These are the staging objects of the upload, of no use once the texels are in the image.
    ImGui_ImplVulkan_DestroyFontUploadObjects();
    ui_fonts_uploaded = true;
}

// Expects the window image in the transfer destination layout and leaves it there on every path,
// so the caller's next barrier holds whether or not an interface was drawn.
void VulkanRenderer::Impl::record_ui(VkCommandBuffer cmd, uint32_t image_index) {
    ImDrawData* draw_data = ui_draw_data;
    // The draw data is taken once: a later frame without a new set_ui_draw_data call draws no
    // interface instead of following a stale pointer.
    ui_draw_data = nullptr;
    if (!ui_ready || draw_data == nullptr || draw_data->CmdListsCount < 1 || image_index >= ui_framebuffers.size()) {
        return;
    }
    // Done before the pass begins, as the upload runs commands of its own. A failed restart clears
    // ui_ready and destroys the pass and framebuffers used below, hence the second check.
    upload_ui_fonts();
    if (!ui_ready) {
        return;
    }
    const VkImage window_image = swapchain_images[image_index];
    image_barrier(cmd, window_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = ui_pass;
    begin.framebuffer = ui_framebuffers[image_index];
    begin.renderArea.extent = swapchain_extent;
    vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    perf::count_render_pass();
    // Must come before the backend draws, since it rewrites the command lists that the backend
    // then walks. It records nothing into the command buffer itself.
    route_ui_textures(draw_data, cmd);
    ImGui_ImplVulkan_RenderDrawData(draw_data, cmd);
    vkCmdEndRenderPass(cmd);
    image_barrier(cmd, window_image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
}

void VulkanRenderer::Impl::ui_swapchain_rebuilt() {
    if (ui_ready) {
        // The backend learns the new minimum, held to the same least value of two as at the start.
        // The image count given to it at the start is not changed here.
        ImGui_ImplVulkan_SetMinImageCount(std::max(min_image_count, 2u));
    }
}

// The backends keep their state in the Dear ImGui context: without it (it
// was destroyed first) there is nothing of theirs left to stop.
void VulkanRenderer::Impl::shutdown_ui() {
    if (ImGui::GetCurrentContext() == nullptr) {
        ui_ready = false;
        ui_platform = false;
    }
    if (ui_ready) {
        // The backend is stopped before its descriptor pool and pass are destroyed below, and only
        // when no submitted frame uses its objects.
        vkDeviceWaitIdle(device);
        ImGui_ImplVulkan_Shutdown();
        ui_ready = false;
        ui_fonts_uploaded = false;
    }
    if (ui_platform) {
        ImGui_ImplSDL2_Shutdown();
        ui_platform = false;
    }
    ui_draw_data = nullptr;
    destroy_ui_textures();
    destroy_ui_objects();
}

// Serves both shutdown and a start that failed halfway. Handles are set back to null, so a second
// call does nothing and a later start can make them anew.
void VulkanRenderer::Impl::destroy_ui_objects() {
    destroy_ui_framebuffers();
    if (ui_descriptor_pool != VK_NULL_HANDLE) {
        vkDestroyDescriptorPool(device, ui_descriptor_pool, nullptr);
        ui_descriptor_pool = VK_NULL_HANDLE;
    }
    if (ui_pass != VK_NULL_HANDLE) {
        vkDestroyRenderPass(device, ui_pass, nullptr);
        ui_pass = VK_NULL_HANDLE;
    }
}

// Copies the displayed target, not the window image, into host memory and writes it as a bitmap.
// Returns false when no target is displayed at that address or its layouts are not ready yet.
bool VulkanRenderer::Impl::capture_frame(const std::string& path) {
    if (!available) {
        return false;
    }
    vkDeviceWaitIdle(device);
    const auto found = targets.find(displayed_address);
    if (found == targets.end() || !found->second.layouts_ready) {
        return false;
    }
    const Target& target = found->second;
    const uint32_t width = target.extent.width;
    const uint32_t height = target.extent.height;
    MappedBuffer buffer;
    std::string error;
    // Four bytes per pixel, so 1280 by 720 takes 3,686,400 bytes. Widening the first factor keeps
    // the product in 64 bits. Host coherent memory lets the copy be read without an explicit
    // invalidate.
    if (!create_mapped_buffer(VkDeviceSize{width} * height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                              VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, buffer,
                              error)) {
        platform::print_line(std::cout, "[render] cannot capture the frame: ", error);
        destroy_mapped_buffer(buffer);
        return false;
    }
    const VkImage image = target.image;
    const bool copied = run_commands([&](VkCommandBuffer cmd) {
        image_barrier(cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {width, height, 1};
        vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.buffer, 1, &copy);
        // The target goes back to the attachment layout, the one this function and later rendering
        // take as its resting state.
        image_barrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    });
    std::vector<uint8_t> pixels;
    if (copied) {
        const auto* bytes = static_cast<const uint8_t*>(buffer.mapping);
        pixels.assign(bytes, bytes + size_t{width} * height * 4);
        // The overlay goes into the host copy only; the target's image keeps its content.
        paste_overlay(pixels.data(), width, height);
    }
    destroy_mapped_buffer(buffer);
    return copied && write_bmp(path, pixels.data(), width, height, false);
}

// The renderer's public interface operations.

bool VulkanRenderer::initialize_ui(std::string& error) {
    return impl_->initialize_ui(error);
}

// Starts the SDL backend first and the Vulkan one second. Each half is skipped if it already runs,
// so calling this again is harmless.
bool VulkanRenderer::start_ui(std::string& error) {
    Impl& r = *impl_;
    if (!r.available) {
        error = "no renderer";
        return false;
    }
    if (ImGui::GetCurrentContext() == nullptr) {
        error = "no Dear ImGui context";
        return false;
    }
    if (!r.ui_platform) {
        // The platform backend makes the system cursors, each a request of
        // the window system's.
        if (!host::display_usable(r.window)) {
            error = "display connection lost (" + host::display_connection_lost() + ")";
            return false;
        }
        if (!ImGui_ImplSDL2_InitForVulkan(r.window)) {
            error = "ImGui_ImplSDL2_InitForVulkan failed";
            return false;
        }
        r.ui_platform = true;
    }
    if (!r.initialize_ui(error)) {
        // Both backends run or neither does: a Vulkan failure also stops the platform half, and
        // the next call starts from the beginning.
        ImGui_ImplSDL2_Shutdown();
        r.ui_platform = false;
        return false;
    }
    return true;
}

void VulkanRenderer::shutdown_ui() {
    if (impl_->available) {
        impl_->shutdown_ui();
    }
}

bool VulkanRenderer::ui_ready() const {
    return impl_ && impl_->ui_ready;
}

void VulkanRenderer::begin_ui_frame() {
    Impl& r = *impl_;
    if (r.ui_ready) {
        // A re-baked atlas is picked up here, before the frame is built with its texture id. The
        // upload can clear ui_ready, so it is tested again before the backend's new frame.
        r.upload_ui_fonts();
    }
    if (r.ui_ready) {
        ImGui_ImplVulkan_NewFrame();
    }
}

void VulkanRenderer::set_ui_draw_data(ImDrawData* draw_data) {
    // Only the pointer is kept. The data must stay valid until record_ui consumes it, and Dear
    // ImGui reuses it at its next new frame.
    impl_->ui_draw_data = draw_data;
}

void VulkanRenderer::present_ui(bool show_game) {
    Impl& r = *impl_;
    if (!r.available) {
        return;
    }
    r.begin_frame();
    const Impl::Target* shown = nullptr;
    if (show_game) {
        // A held frame takes precedence over the target at the displayed address, which may have
        // been drawn to since.
        if (r.frame_held) {
            shown = &r.held_target;
        } else {
            const auto found = r.targets.find(r.displayed_address);
            if (found != r.targets.end() && found->second.layouts_ready) {
                shown = &found->second;
            }
        }
    }
    // A null image stands for no game picture, as when show_game is false or no target is ready;
    // the extent then falls back to target_extent.
    const VkImage image = shown != nullptr ? shown->image : VK_NULL_HANDLE;
    const VkExtent2D extent = shown != nullptr ? shown->extent : r.target_extent;
    r.submit_and_present(r.current_cmd, r.current_fence, image, extent, false, true);
    r.follow_window();
}

bool VulkanRenderer::capture_frame(const std::string& path) {
    return impl_->capture_frame(path);
}

}  // namespace kelvane::gpu
