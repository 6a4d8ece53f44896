// The performance panel over the window image: its 196x72 image and four
// staging buffers, the per-present upload and nearest-pixel enlargement,
// the copy pasted into frame captures, and its switch.
#include <algorithm>
#include <cstring>

#include "gpu/perf/hud.h"
#include "gpu/vulkan/renderer_impl.h"
#include "gpu/vulkan/vulkan_check.h"

namespace kelvane::gpu {

namespace {

// Draws the panel on the CPU into overlay_pixels, uploads it through a staging buffer to
// overlay_image, and blits that onto the window image at a whole-number scale. create_overlay must
// have succeeded before record_overlay runs, and destroy_overlay ends the cycle. paste_overlay
// reads the same overlay_pixels, so a capture shows the panel as last drawn. On screen and in a
// capture alike, the panel is left out when the picture is too small for it.
constexpr VkDeviceSize kOverlayBytes = VkDeviceSize{perf::kOverlayPixels} * 4;
// Room the panel needs around it, in panel pixels: 4 of margin and the panel.
constexpr uint32_t kOverlayRoomWidth = 200;
constexpr uint32_t kOverlayRoomHeight = 76;

// Both sides are measured at the enlarged size: at scale 2 the picture must be at least 400 by 152
// pixels. Passing this test also keeps the blit and the paste inside their target.
bool overlay_fits(uint32_t width, uint32_t height, uint32_t scale) {
    return width >= kOverlayRoomWidth * scale && height >= kOverlayRoomHeight * scale;
}

}  // namespace

// A failure returns at once and leaves what was already made in place for destroy_overlay to
// release.
bool VulkanRenderer::Impl::create_overlay(std::string& error) {
    VkImageView no_view = VK_NULL_HANDLE;
    if (!create_image(perf::kOverlayWidth, perf::kOverlayHeight, VK_FORMAT_R8G8B8A8_UNORM,
                      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, overlay_image,
                      overlay_memory, no_view, VK_IMAGE_ASPECT_COLOR_BIT, error, 1)) {
        return false;
    }
    // The size set here is what paste_overlay checks before it reads.
    overlay_pixels.assign(perf::kOverlayPixels, 0);
    for (MappedBuffer& staging : overlay_staging) {
        // Host-coherent memory lets record_overlay write with a plain memcpy and no flush.
        if (!create_mapped_buffer(kOverlayBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                  VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, staging,
                                  error)) {
            return false;
        }
    }
    return true;
}

// The GPU must have finished with the buffers and the image. Emptying overlay_pixels makes
// paste_overlay return early, and clearing the available flag keeps set_perf_overlay from
// switching the panel back on.
void VulkanRenderer::Impl::destroy_overlay() {
    for (MappedBuffer& staging : overlay_staging) {
        destroy_mapped_buffer(staging);
    }
    VkImageView no_view = VK_NULL_HANDLE;
    release_image(device, no_view, overlay_image, overlay_memory);
    overlay_pixels.clear();
    input.perf_overlay_available = false;
    input.perf_overlay_shown = false;
}

// The window image must arrive in TRANSFER_DST_OPTIMAL and is left in that layout.
void VulkanRenderer::Impl::record_overlay(VkCommandBuffer cmd, VkImage window_image) {
    const uint32_t k = perf::overlay_scale(view_rect.height);
    if (!overlay_fits(view_rect.width, view_rect.height, k)) {
        return;
    }
    perf::draw_overlay(overlay_pixels.data());
    // Each presenting command buffer has its own buffer, so a panel still on
    // its way to the GPU is never overwritten.
    const MappedBuffer& staging = overlay_staging[acquire_index(cmd)];
    std::memcpy(staging.mapping, overlay_pixels.data(), kOverlayBytes);

    // UNDEFINED drops the old contents, which is fine because the copy below overwrites the whole
    // image.
    image_barrier(cmd, overlay_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {perf::kOverlayWidth, perf::kOverlayHeight, 1};
    vkCmdCopyBufferToImage(cmd, staging.buffer, overlay_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    image_barrier(cmd, overlay_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // The layout stays the same; the barrier is here for ordering, since the blit writes over
    // pixels that earlier commands may have written.
    image_barrier(cmd, window_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);

    const auto scaled = [k](uint32_t n) { return static_cast<int32_t>(n * k); };
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {static_cast<int32_t>(perf::kOverlayWidth), static_cast<int32_t>(perf::kOverlayHeight), 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // With view_rect.x at 100 and scale 2, the panel spans x from 108 to 500.
    const int32_t x = view_rect.x + scaled(4);
    const int32_t y = view_rect.y + scaled(4);
    blit.dstOffsets[0] = {x, y, 0};
    blit.dstOffsets[1] = {x + scaled(perf::kOverlayWidth), y + scaled(perf::kOverlayHeight), 1};
    vkCmdBlitImage(cmd, overlay_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, window_image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
}

// Expects tightly packed rows of 4-byte pixels. The scale comes from the height of the copy, so it
// can differ from the one on screen.
void VulkanRenderer::Impl::paste_overlay(uint8_t* pixels, uint32_t width, uint32_t height) const {
    if (!input.perf_overlay_shown || overlay_pixels.size() != perf::kOverlayPixels) {
        return;
    }
    const uint32_t k = perf::overlay_scale(height);
    if (!overlay_fits(width, height, k)) {
        return;
    }
    // The panel as last drawn, each of its pixels k x k pixels of the copy.
    for (uint32_t j = 0; j < perf::kOverlayHeight * k; ++j) {
        // With k 2, j 3 and width 800, this is row 11, column 8, at byte 35232; the source is
        // panel row 1.
        uint8_t* row = pixels + (size_t{4 * k + j} * width + 4 * k) * 4;
        const uint32_t* source = overlay_pixels.data() + size_t{j / k} * perf::kOverlayWidth;
        for (uint32_t i = 0; i < perf::kOverlayWidth * k; ++i) {
            std::memcpy(row + size_t{i} * 4, source + i / k, 4);
        }
    }
}

// Picks the staging buffer, 0 to 3, for a command buffer. One that matches none of the three
// comparisons gets 2.
size_t VulkanRenderer::Impl::acquire_index(VkCommandBuffer cmd) const {
    return cmd == frame_slots[0].cmd ? 0 : cmd == frame_slots[1].cmd ? 1 : cmd == slots[1].cmd ? 3 : 2;
}

// A request to switch on while the panel is unavailable is dropped, not remembered for later.
void VulkanRenderer::set_perf_overlay(bool on) {
    if (impl_) {
        impl_->input.perf_overlay_shown = on && impl_->input.perf_overlay_available;
    }
}

bool VulkanRenderer::perf_overlay_shown() const {
    return impl_ && impl_->input.perf_overlay_shown;
}

}  // namespace kelvane::gpu
