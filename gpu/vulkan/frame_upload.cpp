// Frames the processor drew: copied through the frame slot's staging memory
// into an image of the frame's size and scaled from there into the render
// target of their address, inside the open frame's commands.
#include <chrono>
#include <cstring>

#include "gpu/perf/perf.h"
#include "gpu/vulkan/renderer_impl.h"
#include "gpu/vulkan/vulkan_check.h"
#include "platform/line_writer.h"

namespace kelvane::gpu {

// Destroys the present image at once, without waiting. The caller must first see to it that the
// GPU is done with it, or move it to the retired list as upload_frame does.
bool VulkanRenderer::Impl::create_upload(uint32_t width, uint32_t height, std::string& error) {
    destroy_upload();
    if (!create_image(width, height, VK_FORMAT_R8G8B8A8_UNORM,
                      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, upload_image.image,
                      upload_image.memory, upload_image.view, VK_IMAGE_ASPECT_COLOR_BIT, error, 1)) {
        // Releases whatever was created before the failure and leaves a null handle, so the next
        // upload tries again.
        destroy_upload();
        return false;
    }
    upload_image.extent = {width, height};
    return true;
}

void VulkanRenderer::Impl::destroy_upload() {
    if (device != VK_NULL_HANDLE) {
        release_image(device, upload_image.view, upload_image.image, upload_image.memory);
    }
    // Clears the extent along with the handles, so upload_frame sees that there is no image to
    // reuse.
    upload_image = UploadImage{};
}

void VulkanRenderer::Impl::release_retired_uploads(uint32_t slot_index) {
    // Images land here when they are replaced while the slot's open commands may still name them;
    // they may be released only once those commands have finished.
    std::vector<UploadImage>& retired = retired_uploads[slot_index % retired_uploads.size()];
    for (UploadImage& image : retired) {
        release_image(device, image.view, image.image, image.memory);
    }
    retired.clear();
}

void VulkanRenderer::Impl::release_uploads() {
    // Waits for nothing: the device has to be done with the current image and those of every slot
    // before this runs.
    destroy_upload();
    for (uint32_t i = 0; i < retired_uploads.size(); ++i) {
        release_retired_uploads(i);
    }
}

void VulkanRenderer::Impl::upload_frame(uint32_t address, const uint8_t* pixels, uint32_t width, uint32_t height,
                                        uint32_t stride) {
    // `stride` counts pixels, not bytes, and may exceed the width when rows carry padding, but
    // never fall short of it.
    if (!available || pixels == nullptr || width == 0 || height == 0 || stride < width ||
        width > kLargestImageSide || height > kLargestImageSide) {
        return;
    }
    // The copy, clear and blit below need an open command buffer and are not allowed inside a
    // render pass, so the frame is begun and any pass ended first.
    begin_frame();
    end_pass();
    std::string error;
    // The image is kept from upload to upload and made anew only when the size changes.
    if (upload_image.image == VK_NULL_HANDLE || upload_image.extent.width != width ||
        upload_image.extent.height != height) {
        const auto idle_from = std::chrono::steady_clock::now();
        // Covers submitted work only. Commands of the frame still being recorded are not waited
        // for, which is why an image they use is retired below.
        vkDeviceWaitIdle(device);
        perf::note_stall(perf::Stall::idle, std::chrono::steady_clock::now() - idle_from);
        // The open frame's commands may still copy into the old image: it
        // lives until this slot is begun again.
        if (upload_image.image != VK_NULL_HANDLE && upload_image_frame == frames_begun) {
            // Taken out of upload_image before create_upload, which would otherwise destroy it.
            retired_uploads[slot].push_back(upload_image);
            upload_image = UploadImage{};
        }
        if (!create_upload(width, height, error)) {
            platform::print_line(std::cerr, "Renderer: cannot upload frames (", error, ")");
            destroy_upload();
            return;
        }
    }
    Target* target = target_for(address, error, 0);
    if (target == nullptr) {
        return;
    }
    // Every upload of a frame gets staging space of its own: the copies run
    // only when the frame is submitted, after all of them were written.
    const VkDeviceSize row_bytes = VkDeviceSize{width} * 4;
    VkBuffer staging = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    auto* out = static_cast<uint8_t*>(stage_space(row_bytes * height, staging, offset));
    if (out == nullptr) {
        platform::print_line(std::cerr, "Renderer: cannot upload frames (no staging memory for ", width, "x", height,
                             ")");
        return;
    }
    for (uint32_t row = 0; row < height; ++row) {
        // Drops the padding between rows: for a width of 480 and a stride of 512, 1920 bytes are
        // copied out of every 2048.
        std::memcpy(out + row * row_bytes, pixels + size_t{row} * stride * 4, row_bytes);
    }

    const VkCommandBuffer cmd = current_cmd;
    const VkImage source = upload_image.image;
    // The undefined old layout discards the previous contents, which is fine because the copy
    // overwrites the whole image.
    image_barrier(cmd, source, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // The row length and image height stay zero, which tells Vulkan that the rows are tightly
    // packed, as the loop above wrote them.
    VkBufferImageCopy copy{};
    copy.bufferOffset = offset;
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {width, height, 1};
    vkCmdCopyBufferToImage(cmd, staging, source, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    image_barrier(cmd, source, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // Marks the image as used by the open frame; a later upload of another size in the same frame
    // then retires it instead of destroying it.
    upload_image_frame = frames_begun;

    image_barrier(cmd, target->image,
                  target->layouts_ready ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // layouts_ready speaks for colour and depth together, so a target first used by an upload
    // needs its depth image moved too. Otherwise a later pass would find it still undefined.
    if (!target->layouts_ready) {
        image_barrier(cmd, target->depth_image, VK_IMAGE_LAYOUT_UNDEFINED,
                      VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, depth_aspect(depth_has_stencil));
        target->layouts_ready = true;
    }
    const BlitPlacement place = upload_placement({target->extent.width, target->extent.height}, aspect);
    if (place.clear) {
        const VkClearColorValue black{{0, 0, 0, 1}};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cmd, target->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
        // Keeps the layout and only orders the two writes: without it the blit could run before
        // the clear had finished.
        image_barrier(cmd, target->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    }
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // The source corner at index 0 stays zero, so the whole image is scaled into the placed
    // rectangle.
    blit.srcOffsets[1] = {static_cast<int32_t>(width), static_cast<int32_t>(height), 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.dstOffsets[0] = {place.x0, place.y0, 0};
    blit.dstOffsets[1] = {place.x1, place.y1, 1};
    vkCmdBlitImage(cmd, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target->image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
    image_barrier(cmd, target->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    // shown_target falls back to this address when the one presented has no usable target.
    latest_address = address;
    // Used by this frame's commands: not to be evicted before they ran.
    target->pass_frame = frame_number + 1;
    target->draw_stamp = ++target_draw_stamps;
    // The old fingerprint described what the target held before this upload.
    target->guest_words.clear();
    target->known_alpha = -1;
}

}  // namespace kelvane::gpu
