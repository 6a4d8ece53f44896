// The swap chain and the rhythm of frames: frame slots, the copy of the game
// picture into the window image, presenting, the report of a lost device,
// one-off command buffers, the held picture and the internal resolution.
#include <SDL.h>
#include <SDL_vulkan.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "config/env.h"
#include "gpu/ge/bmp.h"
#include "gpu/perf/perf.h"
#include "gpu/vulkan/renderer_impl.h"
#include "gpu/vulkan/vulkan_check.h"
#include "platform/line_writer.h"

namespace kelvane::gpu {

namespace {

// Moves part of an image between layouts behind a full barrier: all earlier commands finish and
// their writes become visible before any later command starts. That is wide, but callers need not
// name the stages they use. Passing UNDEFINED as `from` lets the driver drop the old contents.
void range_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                   const VkImageSubresourceRange& range) {
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = range;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr,
                         0, nullptr, 1, &barrier);
}

}  // namespace

// Covers mip level 0 and layer 0 only; the other levels of a mipmapped image go through
// level_barrier.
void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                   VkImageAspectFlags aspect_mask) {
    range_barrier(cmd, image, from, to, {aspect_mask, 0, 1, 0, 1});
}

// Moves one level on its own, so a level can be read while its neighbour is in another layout for
// writing.
void level_barrier(VkCommandBuffer cmd, VkImage image, uint32_t level, VkImageLayout from, VkImageLayout to) {
    range_barrier(cmd, image, from, to, {VK_IMAGE_ASPECT_COLOR_BIT, level, 1, 0, 1});
}

// The image limits are passed as 0 because only the mode of the choice is used here;
// create_swapchain asks again with the surface's real limits.
VkPresentModeKHR VulkanRenderer::Impl::wanted_present_mode() const {
    std::vector<uint32_t> modes(present_modes.begin(), present_modes.end());
    return static_cast<VkPresentModeKHR>(choose_present(present_setting, modes, 0, 0).mode);
}

// Builds the swap chain with its semaphores, views and UI framebuffers, replacing an existing
// chain. The views are appended, so destroy_swapchain_views must have emptied the list before. A
// failure can leave part of the objects made; recreate_swapchain then marks the chain dirty and
// tears the views down on its next try.
bool VulkanRenderer::Impl::create_swapchain(std::string& error) {
    VkSurfaceCapabilitiesKHR caps{};
    if (!vulkan_check(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_device, surface, &caps),
                      "vkGetPhysicalDeviceSurfaceCapabilitiesKHR", error)) {
        return false;
    }
    int pixel_width = 0;
    int pixel_height = 0;
    // A surface may leave its size to the swap chain, reporting 0xFFFFFFFF as the current extent,
    // so the window's drawable size in pixels goes into the choice as well.
    SDL_Vulkan_GetDrawableSize(window, &pixel_width, &pixel_height);
    const Extent extent = choose_swapchain_extent(
        {caps.currentExtent.width, caps.currentExtent.height}, {caps.minImageExtent.width, caps.minImageExtent.height},
        {caps.maxImageExtent.width, caps.maxImageExtent.height}, pixel_width, pixel_height,
        {target_extent.width, target_extent.height});
    swapchain_extent = {extent.width, extent.height};
    view_rect = {0, 0, extent.width, extent.height};

    std::vector<uint32_t> modes(present_modes.begin(), present_modes.end());
    const PresentChoice choice = choose_present(present_setting, modes, caps.minImageCount, caps.maxImageCount);
    present_mode = static_cast<VkPresentModeKHR>(choice.mode);
    min_image_count = choice.image_count;

    swapchain_usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // Reading back from window images is optional for a surface. The window capture in
    // submit_and_present tests this same bit before it copies.
    if ((caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0) {
        swapchain_usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    }
    VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    info.surface = surface;
    info.minImageCount = min_image_count;
    info.imageFormat = surface_format.format;
    info.imageColorSpace = surface_format.colorSpace;
    info.imageExtent = swapchain_extent;
    info.imageArrayLayers = 1;
    info.imageUsage = swapchain_usage;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = caps.currentTransform;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    info.presentMode = present_mode;
    info.clipped = VK_TRUE;
    info.oldSwapchain = swapchain;
    VkSwapchainKHR made = VK_NULL_HANDLE;
    const VkResult result = vkCreateSwapchainKHR(device, &info, nullptr, &made);
    // Passing the old chain as oldSwapchain retires it even when the creation fails, so it is
    // destroyed before the result is checked. After a failure `swapchain` is therefore null, and
    // submit_and_present takes that as a reason to create one.
    if (swapchain != VK_NULL_HANDLE) {
        vkDestroySwapchainKHR(device, swapchain, nullptr);
        swapchain = VK_NULL_HANDLE;
    }
    if (!vulkan_check(result, "vkCreateSwapchainKHR", error)) {
        return false;
    }
    swapchain = made;

    uint32_t count = 0;
    if (!vulkan_check(vkGetSwapchainImagesKHR(device, swapchain, &count, nullptr), "vkGetSwapchainImagesKHR",
                      error)) {
        return false;
    }
    swapchain_images.resize(count);
    if (!vulkan_check(vkGetSwapchainImagesKHR(device, swapchain, &count, swapchain_images.data()),
                      "vkGetSwapchainImagesKHR", error)) {
        return false;
    }
    // The second query writes back how many images it really filled in, so the list is cut to that
    // count.
    swapchain_images.resize(count);
    // An image without its semaphore could never be presented: a failure
    // here fails the creation.
    VkSemaphoreCreateInfo semaphore_info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    // There is one semaphore per image, picked by image index when presenting. The list only grows
    // here: going from four images to three keeps four semaphores, and going back to four creates
    // none.
    while (present_semaphores.size() < count) {
        VkSemaphore semaphore = VK_NULL_HANDLE;
        if (!vulkan_check(vkCreateSemaphore(device, &semaphore_info, nullptr, &semaphore), "vkCreateSemaphore",
                          error)) {
            return false;
        }
        present_semaphores.push_back(semaphore);
    }
    for (VkImage image : swapchain_images) {
        VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view_info.image = image;
        view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view_info.format = swapchain_format;
        view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView view = VK_NULL_HANDLE;
        if (!vulkan_check(vkCreateImageView(device, &view_info, nullptr, &view), "vkCreateImageView", error)) {
            return false;
        }
        swapchain_views.push_back(view);
    }
    // Without a UI pass there is nothing for framebuffers to be made against, so they are left
    // out.
    if (ui_pass != VK_NULL_HANDLE && !create_ui_framebuffers(error)) {
        return false;
    }
    ui_swapchain_rebuilt();
    swapchain_dirty = false;
    update_display_info();
    input.set_drawable(swapchain_extent.width, swapchain_extent.height);
    platform::print_line(std::cout, "[render] swapchain ", swapchain_extent.width, "x", swapchain_extent.height, ", ",
                         count, " images, ", present_mode_name(present_mode));
    return true;
}

// The framebuffers refer to the views and so go first. The chain itself stays, because
// create_swapchain still hands it over as the old one.
void VulkanRenderer::Impl::destroy_swapchain_views() {
    destroy_ui_framebuffers();
    for (VkImageView view : swapchain_views) {
        vkDestroyImageView(device, view, nullptr);
    }
    swapchain_views.clear();
}

// Replaces the chain after a resize or when the surface no longer matches it. It must not run
// while an acquired image is waiting to be presented, since that image's index belongs to the old
// chain.
void VulkanRenderer::Impl::recreate_swapchain() {
    int width = 0;
    int height = 0;
    SDL_Vulkan_GetDrawableSize(window, &width, &height);
    // A minimised window can have a drawable of zero size, for which no swap chain can be made.
    // Returning leaves the dirty flag as it was, so a later present tries again.
    if (width < 1 || height < 1) {
        return;
    }
    // Submitted command buffers may still use the views and framebuffers about to be destroyed.
    vkDeviceWaitIdle(device);
    destroy_swapchain_views();
    std::string error;
    if (!create_swapchain(error)) {
        platform::print_line(std::cout, "[render] cannot recreate the swapchain: ", error);
        // Keeps the request alive, so that the next submit_and_present without a preacquired image
        // tries again.
        swapchain_dirty = true;
    }
}

// Passes the present mode, size and refresh rate to the performance display. The rate stays 0 when
// there is no window or SDL cannot tell its display or mode.
void VulkanRenderer::Impl::update_display_info() {
    refresh_hz = 0;
    const int display = window != nullptr ? SDL_GetWindowDisplayIndex(window) : -1;
    SDL_DisplayMode mode{};
    if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0) {
        refresh_hz = static_cast<float>(mode.refresh_rate);
    }
    perf::set_display_info(present_mode_name(present_mode), swapchain_extent.width, swapchain_extent.height,
                           refresh_hz);
}

// Picks the depth format by trying candidates in order of preference. A combined depth and stencil
// format comes first unless either environment switch turns the stencil off; then plain 32-bit
// float, then whatever else the device can attach. If nothing fits, depth_format keeps the value
// it had.
void VulkanRenderer::Impl::choose_depth_format() {
    const auto supported = [this](VkFormat format) {
        VkFormatProperties properties;
        vkGetPhysicalDeviceFormatProperties(physical_device, format, &properties);
        return (properties.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) != 0;
    };
    if (env("NO_STENCIL_BUFFER") == nullptr && env("NO_STENCIL_ALPHA") == nullptr) {
        for (VkFormat format : {VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT}) {
            if (supported(format)) {
                depth_format = format;
                depth_has_stencil = true;
                return;
            }
        }
        platform::write_line(std::cout, "[render] no depth+stencil format; the stencil test is not emulated");
    }
    if (supported(VK_FORMAT_D32_SFLOAT)) {
        depth_format = VK_FORMAT_D32_SFLOAT;
        return;
    }
    // The combined formats in this list matter only when the stencil was switched off, as the
    // first loop would otherwise have taken them. Here they serve for depth alone, and
    // depth_has_stencil is not set.
    for (VkFormat format : {VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_X8_D24_UNORM_PACK32, VK_FORMAT_D16_UNORM,
                            VK_FORMAT_D32_SFLOAT_S8_UINT}) {
        if (supported(format)) {
            depth_format = format;
            platform::print_line(std::cout, "[render] no 32-bit float depth buffer; using format ", format);
            return;
        }
    }
}

// Makes a single-layer 2D image in device-local memory, with a view over all its levels if the
// usage allows one. On failure the objects made so far stay in the output handles for the caller
// to release, as hold_frame does with destroy_target. The handles should therefore be null on
// entry.
bool VulkanRenderer::Impl::create_image(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage,
                                        VkImage& image, VkDeviceMemory& memory, VkImageView& view,
                                        VkImageAspectFlags aspect_mask, std::string& error, uint32_t mip_levels) {
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = mip_levels;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (!vulkan_check(vkCreateImage(device, &info, nullptr, &image), "vkCreateImage", error)) {
        // The output of a failed create call is not a usable handle, so it is set to null before a
        // caller's cleanup can see it; the memory and view below are treated alike.
        image = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(device, image, &requirements);
    const std::optional<uint32_t> type =
        memory_type(requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (!type) {
        error = "no device-local memory type fits a " + std::to_string(width) + "x" + std::to_string(height) +
                " image";
        return false;
    }
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = *type;
    if (!vulkan_check(vkAllocateMemory(device, &allocate, nullptr, &memory), "vkAllocateMemory", error)) {
        memory = VK_NULL_HANDLE;
        return false;
    }
    if (!vulkan_check(vkBindImageMemory(device, image, memory, 0), "vkBindImageMemory", error)) {
        return false;
    }
    // Vulkan allows views only on images with certain usages. An image used just for transfers
    // gets a null view, and that counts as success.
    constexpr VkImageUsageFlags viewed = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                         VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                         VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    view = VK_NULL_HANDLE;
    if ((usage & viewed) != 0) {
        VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view_info.image = image;
        view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view_info.format = format;
        view_info.subresourceRange = {aspect_mask, 0, mip_levels, 0, 1};
        if (!vulkan_check(vkCreateImageView(device, &view_info, nullptr, &view), "vkCreateImageView", error)) {
            view = VK_NULL_HANDLE;
            return false;
        }
    }
    return true;
}

// Frees the target and resets its record, so a second call finds nothing to free. It does not wait
// for the GPU: hold_frame and resize_targets idle the device before they destroy a picture that
// submitted work may still read.
void VulkanRenderer::Impl::destroy_target(Target& target) {
    if (device != VK_NULL_HANDLE) {
        destroy_pass_objects(target);
        release_image(device, target.view, target.image, target.memory);
    }
    target = Target{};
}

// Blocks without a time limit and counts the time as a fence stall. A lost device does not return
// from here, because device_lost ends the process.
void VulkanRenderer::Impl::wait_fence(VkFence fence, const char* where) {
    const perf::WaitScope wait(perf::Stall::fence);
    if (vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX) == VK_ERROR_DEVICE_LOST) {
        device_lost(where);
    }
}

// Opens the next frame slot for recording; does nothing while a frame is open. The fence wait
// comes before everything that touches the slot, because its command buffers, queries and uploads
// may be in use by the GPU until then. Once the fence is reset, the frame must reach a submit that
// signals it, or the next wait on this slot would never end.
void VulkanRenderer::Impl::begin_frame() {
    if (!available || frame_open) {
        return;
    }
    report_pipelines(false);
    // The slots are used in turn: with two in flight the order is 0, 1, 0, so a slot's fence
    // belongs to the frame two back.
    slot = (slot + 1) % frames_in_flight;
    frames_begun += 1;
    FrameSlot& frame = frame_slots[slot];
    current_cmd = frame.cmd;
    current_fence = frame.fence;
    upload_cmd = frame.upload_cmd;
    wait_fence(current_fence, "the wait for a frame two back");
    vkResetFences(device, 1, &current_fence);
    // These calls deal with what the slot's last frame left behind, which is complete now that its
    // fence has signalled.
    collect_writeback(slot, false);
    collect_gpu_time(slot);
    compare_gpu_decode(slot);
    release_frame_uploads(slot);
    replacement_frame();

    vkResetCommandBuffer(current_cmd, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(current_cmd, &begin);
    breadcrumb(current_cmd, "frame begins");
    if (timestamp_pool != VK_NULL_HANDLE) {
        // Queries must be reset before they are written again, and only this slot's range may be
        // touched, since the other slots' results may not have been collected. The opening time
        // goes into the first query of the range; close_frame_timing writes its partner.
        vkCmdResetQueryPool(current_cmd, timestamp_pool, slot * kTimestampsPerSlot, kTimestampsPerSlot);
        timestamp_next = 0;
        vkCmdWriteTimestamp(current_cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, timestamp_pool, slot * kTimestampsPerSlot);
        closing_timestamp_due = true;
    }

    // A recorded frame takes the region after the last recorded one, so the
    // two frames the in-between presents replay keep theirs.
    recording = interpolation_wanted();
    // A record is cleared only when it starts. If begin_frame runs again while `current` is
    // already marked, what it holds so far is kept.
    if (recording && !current.recorded) {
        current.clear();
        current.recorded = true;
        current.texture_stamp = texture_stamp;
    }
    const uint32_t region = recording ? next_record_region : slot;
    record_region = region;
    // With recording on, the region need not match the slot, so another slot's unfinished frame
    // may still read from it. Writing before that frame's fence signals would change its vertices
    // under the GPU. Asking for the status first avoids a counted stall when the fence has already
    // signalled.
    for (uint32_t other = 0; other < frame_slots.size(); ++other) {
        if (other != slot && frame_slots[other].buffer_region == region &&
            vkGetFenceStatus(device, frame_slots[other].fence) != VK_SUCCESS) {
            wait_fence(frame_slots[other].fence, "the wait for the frame before");
        }
    }
    for (PresentSlot& present_slot : slots) {
        // Each bit of the mask stands for a region the present reads. With mask 5 (binary 101),
        // regions 0 and 2 are in use: for region 2 the shift gives 1 and the present is waited
        // for, for region 1 it gives 2, whose low bit is 0. After the wait the present reads
        // nothing more, so the whole mask is cleared.
        if ((present_slot.region_mask >> region & 1) != 0) {
            wait_fence(present_slot.fence, "the wait for a present");
            present_slot.region_mask = 0;
        }
    }
    frame.buffer_region = region;
    // This has to come before the cursors move, as the differences are the space used since they
    // were last set.
    perf::note_frame_space(vertex_cursor - vertex_region_start, index_cursor - index_region_start);
    // The regions lie end to end, so region 2 starts at twice the region size. The vertex limit
    // stops 256 bytes short of the region's end, while the index limit is the end itself.
    vertex_region_start = region * kVertexRegionBytes;
    vertex_cursor = vertex_region_start;
    vertex_limit = vertex_region_start + kVertexRegionBytes - 256;
    index_region_start = region * kIndexRegionBytes;
    index_cursor = index_region_start;
    index_limit = index_region_start + kIndexRegionBytes;
    uniforms.begin_frame();
    // A new command buffer: nothing is bound in it and no pass is open.
    invalidate_binding_state();
    pass_open = false;
    group = MergeGroup{};
    frame_open = true;
}

// Adds the GPU time of the slot's previous frame to the totals. It is called after that frame's
// fence wait and before begin_frame resets the queries, which would wipe the results.
void VulkanRenderer::Impl::collect_gpu_time(uint32_t slot_index) {
    FrameSlot& frame = frame_slots[slot_index];
    if (timestamp_pool == VK_NULL_HANDLE || frame.timestamp_count == 0) {
        return;
    }
    // The count is capped to the slot's own range and zeroed at once, so the same results cannot
    // be added twice. A lone timestamp has no partner to measure against.
    const uint32_t n = std::min(frame.timestamp_count, kTimestampsPerSlot);
    frame.timestamp_count = 0;
    if (n == 1) {
        return;
    }
    // Each query fills two 64-bit words, its value and whether it is available; four queries give
    // eight words.
    std::array<uint64_t, kTimestampsPerSlot * 2> words{};
    const VkResult result =
        vkGetQueryPoolResults(device, timestamp_pool, slot_index * kTimestampsPerSlot, n, sizeof(words), words.data(),
                              2 * sizeof(uint64_t), VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
    // VK_NOT_READY still leaves the availability words filled in, so it is let through, and they
    // tell which values can be used.
    if (result != VK_SUCCESS && result != VK_NOT_READY) {
        return;
    }
    if (const std::optional<double> ms = timestamp_milliseconds(words.data(), n, timestamp_mask, timestamp_period)) {
        gpu_time_ms += *ms;
        gpu_time_samples += 1;
        perf::add_gpu_time(*ms);
    }
}

// Writes the closing time of the open pair. The flag makes a second call harmless, so each path
// that ends the frame can call it. With timestamp_next at 0 the closing time goes into query 1 of
// the slot, and the count becomes 2.
void VulkanRenderer::Impl::close_frame_timing() {
    if (closing_timestamp_due) {
        vkCmdWriteTimestamp(current_cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, timestamp_pool,
                            slot * kTimestampsPerSlot + timestamp_next + 1);
        timestamp_next += 2;
        closing_timestamp_due = false;
    }
}

// Ends and submits the open frame's commands without a window image, so there is no semaphore to
// wait on or signal, just current_fence. The render pass must be closed before the call, as a
// command buffer cannot end inside one.
void VulkanRenderer::Impl::submit_recording(const char* where) {
    close_frame_timing();
    vkEndCommandBuffer(current_cmd);
    std::array<VkCommandBuffer, 2> batch{};
    const uint32_t count = frame_batch(current_cmd, batch);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = count;
    submit.pCommandBuffers = batch.data();
    if (const VkResult submitted = vkQueueSubmit(queue, 1, &submit, current_fence); submitted != VK_SUCCESS) {
        submit_failed(where, submitted);
    }
}

// Lists the command buffers of a frame's submit in execution order and returns how many there are,
// one or two. It also ends the upload buffer, so it is called once per submit, with `cmd` already
// ended.
uint32_t VulkanRenderer::Impl::frame_batch(VkCommandBuffer cmd, std::array<VkCommandBuffer, 2>& batch) {
    // The frame's texture uploads go first, so its draws see their texels.
    finish_pending_textures();
    uint32_t count = 0;
    if (upload_batch_open) {
        vkEndCommandBuffer(upload_cmd);
        upload_batch_open = false;
        batch[count++] = upload_cmd;
    }
    batch[count++] = cmd;
    return count;
}

// Leaves a numbered mark in the command stream for the report of a lost device. The first word is
// written when the GPU reaches the mark, the second when all work before it has finished. If they
// read 7 and 5 after a loss, the GPU had started on mark 7 but completed the work only up to mark
// 5.
void VulkanRenderer::Impl::breadcrumb(VkCommandBuffer cmd, const std::string& label) {
    if (breadcrumbs.write_marker == nullptr) {
        return;
    }
    BreadcrumbLog& log = breadcrumbs.log;
    log.count += 1;
    // The labels form a ring, so a new label overwrites the one written kBreadcrumbLabels marks
    // earlier.
    log.labels[log.count % kBreadcrumbLabels] = label + " (frame " + std::to_string(frame_number) + ")";
    breadcrumbs.write_marker(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, breadcrumbs.marker.buffer, 0, log.count);
    breadcrumbs.write_marker(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, breadcrumbs.marker.buffer, 4, log.count);
}

// Does not return, whatever the failure: the fence of a failed submit would not signal, and a
// later wait on it would hang.
void VulkanRenderer::Impl::submit_failed(const char* where, VkResult result) {
    if (result == VK_ERROR_DEVICE_LOST) {
        device_lost(where);
    }
    platform::print_line(std::cout, "[render] vkQueueSubmit failed with VkResult ", static_cast<int>(result), " in ",
                         where, "; the renderer cannot go on");
    stop_after_report();
}

void VulkanRenderer::Impl::device_lost(const char* where) {
    platform::print_line(std::cout, "[render] the GPU stopped responding (VK_ERROR_DEVICE_LOST) in ", where);
    stop_after_report();
}

// Prints the last marks and ends the process. The marks are read from memory, with no call to the
// lost device.
void VulkanRenderer::Impl::stop_after_report() {
    if (breadcrumbs.words != nullptr) {
        write_breadcrumb_report(std::cout, breadcrumbs.words[0], breadcrumbs.words[1], breadcrumbs.log);
    }
    // _Exit does not flush any stream, so the report would be lost without these two calls.
    std::cout.flush();
    std::fflush(stdout);
    // Destructors would wait on the device, or on fences that now never
    // signal, so nothing more runs.
    std::_Exit(3);
}

// Scales the game picture into its place in the window image. The game image must be in
// TRANSFER_SRC layout and the window image in TRANSFER_DST; both are left that way.
void VulkanRenderer::Impl::record_game_blit(VkCommandBuffer cmd, VkImage game_image, VkExtent2D game_extent,
                                            VkImage window_image) {
    const BlitPlacement place =
        game_blit_placement(view_rect, {swapchain_extent.width, swapchain_extent.height}, aspect);
    if (place.clear) {
        const VkClearColorValue black{{0, 0, 0, 1}};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cmd, window_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
        // The layout stays the same, but the barrier is still needed: the clear and the blit both
        // write this image, and without it their order is not guaranteed.
        image_barrier(cmd, window_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    }
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // The first source corner stays at zero, so the whole picture is taken. The target rectangle
    // may differ in size, and the filter then decides how the pixels are stretched.
    blit.srcOffsets[1] = {static_cast<int32_t>(game_extent.width), static_cast<int32_t>(game_extent.height), 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.dstOffsets[0] = {place.x0, place.y0, 0};
    blit.dstOffsets[1] = {place.x1, place.y1, 1};
    vkCmdBlitImage(cmd, game_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, window_image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, sharp_screen ? VK_FILTER_NEAREST : VK_FILTER_LINEAR);
    perf::count_target_copy();
}

// Finishes a command buffer with the copy to the window, submits it and presents the image. With
// `own_frame` it is the open frame's buffer, which also brings its uploads and timing and is
// closed here; otherwise it is a separate present. If no window image can be had, the commands are
// still submitted, so the draws run and the fence signals.
void VulkanRenderer::Impl::submit_and_present(VkCommandBuffer cmd, VkFence fence, VkImage game_image,
                                              VkExtent2D game_extent, bool game_frame, bool own_frame) {
    // The frame's draws close their render pass before the frame is shown,
    // whoever presents it.
    if (own_frame) {
        end_pass();
    }
    // A preacquired index belongs to the present chain, so the chain must not be replaced until
    // that image has been shown.
    if (!preacquired) {
        // A suboptimal chain can still present, so the earlier image was shown first and the chain
        // is replaced only now, before the next acquire.
        const bool suboptimal = swapchain_suboptimal;
        swapchain_suboptimal = false;
        if (suboptimal && swapchain != VK_NULL_HANDLE) {
            swapchain_dirty = true;
        }
        if (swapchain == VK_NULL_HANDLE || swapchain_dirty) {
            recreate_swapchain();
        }
    }
    if (own_frame) {
        close_frame_timing();
    }
    if (own_frame) {
        // Stored after close_frame_timing has counted the last pair; collect_gpu_time reads it
        // when this slot comes round again.
        frame_slots[slot].timestamp_count = timestamp_next;
    }
    // This semaphore is chosen by command buffer, because the image index is unknown until the
    // acquire returns.
    VkSemaphore acquire_semaphore = acquire_semaphores[acquire_index(cmd)];

    bool acquired = false;
    uint32_t index = 0;
    if (preacquired) {
        index = preacquired_index;
        preacquired = false;
        acquired = true;
    } else if (swapchain != VK_NULL_HANDLE && (!game_frame || game_image != VK_NULL_HANDLE)) {
        // A game frame without a picture acquires nothing and leaves the window as it is; other
        // presents go on and show the background colour.
        const perf::WaitScope wait(perf::Stall::acquire);
        const VkResult result =
            vkAcquireNextImageKHR(device, swapchain, UINT64_MAX, acquire_semaphore, VK_NULL_HANDLE, &index);
        if (result == VK_SUBOPTIMAL_KHR) {
            swapchain_suboptimal = true;
        } else if (result == VK_ERROR_OUT_OF_DATE_KHR) {
            swapchain_dirty = true;
        }
        // A suboptimal result still delivers an image, which must be used. An out-of-date one does
        // not, so this round skips the window and the next call rebuilds the chain.
        acquired = result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR;
    }
    breadcrumb(cmd, own_frame ? "the frame's copy to the window" : "a present's copy to the window");

    bool capture = false;
    if (acquired) {
        const VkImage window_image = swapchain_images[index];
        // The old contents can be dropped because the whole image is written anew, by the blit
        // with its clear or by the background colour.
        image_barrier(cmd, window_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        if (game_image != VK_NULL_HANDLE) {
            image_barrier(cmd, game_image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                          VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
            record_game_blit(cmd, game_image, game_extent, window_image);
            // The game picture returns to the layout it came in, which the next present and
            // hold_frame name as its current one.
            image_barrier(cmd, game_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                          VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        } else {
            const VkClearColorValue colour{{kBackgroundColour[0], kBackgroundColour[1], kBackgroundColour[2],
                                            kBackgroundColour[3]}};
            const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vkCmdClearColorImage(cmd, window_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
        }
        if (game_frame && input.perf_overlay_shown) {
            const auto started = std::chrono::steady_clock::now();
            record_overlay(cmd, window_image);
            perf::add_overlay_time(std::chrono::steady_clock::now() - started);
        }
        // The UI is recorded after the picture and the overlay, so it lies on top. The barriers
        // below take the image to be still in TRANSFER_DST layout when this returns.
        record_ui(cmd, index);
        VkImageLayout layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        if (!capture_path.empty() && (swapchain_usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0) {
            std::string error;
            // Four bytes per pixel: a 1920x1080 window needs 8,294,400 bytes. Widening the first
            // factor keeps the product in 64 bits.
            const VkDeviceSize bytes = VkDeviceSize{swapchain_extent.width} * swapchain_extent.height * 4;
            bool made = false;
            // Cached memory is tried first because the CPU reads every pixel back, which is slow
            // from uncached memory. What a failed attempt left is freed before the next one.
            for (VkMemoryPropertyFlags flags :
                 {VkMemoryPropertyFlags{VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                                        VK_MEMORY_PROPERTY_HOST_CACHED_BIT},
                  VkMemoryPropertyFlags{VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT}}) {
                if (!made) {
                    made = create_mapped_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, flags, capture_buffer, error);
                    if (!made) {
                        destroy_mapped_buffer(capture_buffer);
                    }
                }
            }
            if (made) {
                image_barrier(cmd, window_image, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
                layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
                // The row length and image height stay 0, which tells Vulkan that the rows are
                // packed without padding, as a width times height times 4 buffer requires.
                VkBufferImageCopy copy{};
                copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
                copy.imageExtent = {swapchain_extent.width, swapchain_extent.height, 1};
                vkCmdCopyImageToBuffer(cmd, window_image, layout, capture_buffer.buffer, 1, &copy);
                capture_extent = swapchain_extent;
                capture = true;
            } else {
                platform::print_line(std::cout, "[render] cannot capture the window: ", error);
                // Drops the request, so the failure is reported once and not again on each
                // present.
                capture_path.clear();
            }
        }
        // The old layout is TRANSFER_SRC after a capture and TRANSFER_DST otherwise, so it is
        // tracked in a variable.
        image_barrier(cmd, window_image, layout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    }
    vkEndCommandBuffer(cmd);
    // An in-between present leaves the open frame's uploads to the frame.
    std::array<VkCommandBuffer, 2> batch{cmd, VK_NULL_HANDLE};
    const uint32_t batch_count = own_frame ? frame_batch(cmd, batch) : 1;

    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    // Only colour output waits for the window image, so earlier stages of the frame's draws can
    // start before it is ready. The image's first barrier has all commands as its source stage and
    // so comes after this wait too, which keeps the copy from starting early.
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    submit.commandBufferCount = batch_count;
    submit.pCommandBuffers = batch.data();
    if (acquired) {
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &acquire_semaphore;
        submit.pWaitDstStageMask = &wait_stage;
        submit.signalSemaphoreCount = 1;
        // The semaphore goes by image index: an image acquired again is done with its last
        // present, whereas a frame slot's fence says nothing about the present.
        submit.pSignalSemaphores = &present_semaphores[index];
    }
    VkResult submitted = VK_SUCCESS;
    {
        const perf::WaitScope wait(perf::Stall::submit);
        submitted = vkQueueSubmit(queue, 1, &submit, fence);
    }
    if (submitted != VK_SUCCESS) {
        submit_failed("a frame's submit", submitted);
    }
    if (acquired) {
        VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        present.waitSemaphoreCount = 1;
        present.pWaitSemaphores = &present_semaphores[index];
        present.swapchainCount = 1;
        present.pSwapchains = &swapchain;
        present.pImageIndices = &index;
        VkResult result = VK_SUCCESS;
        {
            const perf::WaitScope wait(perf::Stall::present);
            result = vkQueuePresentKHR(queue, &present);
        }
        // The image has been handed over either way; the flags only make the next call rebuild the
        // chain.
        if (result == VK_SUBOPTIMAL_KHR) {
            swapchain_suboptimal = true;
        } else if (result == VK_ERROR_OUT_OF_DATE_KHR) {
            swapchain_dirty = true;
        }
    }
    if (own_frame) {
        frame_open = false;
    }
    // The capture comes last because it waits for the fence of the submit above, which stalls the
    // CPU until the copy is complete.
    if (capture) {
        write_capture(fence);
    }
}

// Saves the captured window as a BMP file. The buffer memory is host-coherent, so after the fence
// wait it can be read without an invalidate. The buffer and the path are cleared whether or not
// the file was written, which makes each request good for one attempt.
void VulkanRenderer::Impl::write_capture(VkFence fence) {
    wait_fence(fence, "a window capture");
    const uint32_t width = capture_extent.width;
    const uint32_t height = capture_extent.height;
    const bool bgra = swapchain_format == VK_FORMAT_B8G8R8A8_UNORM || swapchain_format == VK_FORMAT_B8G8R8A8_SRGB;
    if (write_bmp(capture_path, static_cast<const uint8_t*>(capture_buffer.mapping), width, height, bgra)) {
        platform::print_line(std::cout, "[render] window ", width, "x", height, " -> ", capture_path);
    } else {
        platform::print_line(std::cout, "[render] cannot write ", capture_path);
    }
    destroy_mapped_buffer(capture_buffer);
    capture_path.clear();
}

// Records, submits and waits for a one-off command buffer. It runs ahead of anything in an open
// frame, since that frame has not been submitted yet. The wait empties the whole queue, so this
// suits rare work and not every frame. False means that the recorded commands did not run.
bool VulkanRenderer::Impl::run_commands(const std::function<void(VkCommandBuffer)>& record) {
    VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = command_pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    if (vkAllocateCommandBuffers(device, &allocate, &cmd) != VK_SUCCESS) {
        return false;
    }
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &begin);
    record(cmd);
    vkEndCommandBuffer(cmd);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    const bool submitted = vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE) == VK_SUCCESS;
    if (submitted) {
        vkQueueWaitIdle(queue);
    } else {
        vkDeviceWaitIdle(device);
    }
    vkFreeCommandBuffers(device, command_pool, 1, &cmd);
    return submitted;
}

// Keeps a copy of the displayed picture while `hold` is on, and frees it when it goes off.
// frame_held is set last, so a failed attempt leaves the renderer unheld and a later call can try
// again.
void VulkanRenderer::Impl::hold_frame(bool hold) {
    if (!available || frame_held == hold) {
        return;
    }
    if (!hold) {
        frame_held = false;
        // A submitted present may still be reading the held picture.
        vkDeviceWaitIdle(device);
        destroy_target(held_target);
        return;
    }
    // Nothing is held before a picture has been displayed. The layouts must be ready too, because
    // the copy names COLOR_ATTACHMENT as the source's current layout.
    const auto found = targets.find(displayed_address);
    if (displayed_address == 0 || found == targets.end() || !found->second.layouts_ready) {
        return;
    }
    const Target& source = found->second;
    held_target.extent = source.extent;
    std::string error;
    if (!create_image(source.extent.width, source.extent.height, VK_FORMAT_R8G8B8A8_UNORM,
                      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                          VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                      held_target.image, held_target.memory, held_target.view, VK_IMAGE_ASPECT_COLOR_BIT, error, 1)) {
        platform::print_line(std::cerr, "Renderer: cannot hold the frame (", error, ")");
        destroy_target(held_target);
        return;
    }
    const VkImage from = source.image;
    const VkImage to = held_target.image;
    const VkExtent2D extent = source.extent;
    if (!run_commands([&](VkCommandBuffer cmd) {
            image_barrier(cmd, from, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
            image_barrier(cmd, to, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            VkImageCopy copy{};
            copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.extent = {extent.width, extent.height, 1};
            vkCmdCopyImage(cmd, from, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, to, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           1, &copy);
            image_barrier(cmd, from, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
            // The copy ends in the layout that submit_and_present expects of a game image.
            image_barrier(cmd, to, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        })) {
        platform::write_line(std::cerr, "Renderer: cannot hold the frame (the copy could not be submitted)");
        destroy_target(held_target);
        return;
    }
    held_target.layouts_ready = true;
    frame_held = true;
}

VkExtent2D VulkanRenderer::Impl::wanted_target_extent() const {
    // The namespace is spelled out because this method's own name would otherwise hide the free
    // function.
    const Extent e = gpu::wanted_target_extent({view_rect.width, view_rect.height},
                                               {target_extent.width, target_extent.height}, internal_scale, aspect);
    return {e.width, e.height};
}

// Lets the internal resolution follow the window between frames. The debounce decides when a
// changed size is acted on and is told whether a picture is held.
void VulkanRenderer::Impl::follow_window() {
    if (!available || frame_open) {
        return;
    }
    const VkExtent2D wanted = wanted_target_extent();
    if (debounce.check({wanted.width, wanted.height}, {target_extent.width, target_extent.height}, frame_held)) {
        resize_targets(wanted);
    }
}

// Changes the internal resolution. An open frame or an unchanged size makes it a no-op. The
// targets may still be in use by submitted frames, so the device is idled before any of them is
// destroyed or replaced.
void VulkanRenderer::Impl::resize_targets(VkExtent2D extent) {
    if (!available || frame_open ||
        (extent.width == target_extent.width && extent.height == target_extent.height)) {
        return;
    }
    vkDeviceWaitIdle(device);
    // The held picture has the old size and is let go here, so hold_frame has to be called again
    // to hold one at the new size.
    if (frame_held) {
        frame_held = false;
        destroy_target(held_target);
    }
    // The copies and blends are of the old size, and the records draw into it.
    reset_interpolation();
    destroy_interpolation_targets();
    target_extent = extent;
    carry_targets_over();
    platform::print_line(std::cout, "[render] internal resolution ", extent.width, "x", extent.height);
}

}  // namespace kelvane::gpu
