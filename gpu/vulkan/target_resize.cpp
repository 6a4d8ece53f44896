// A change of internal resolution makes every render target again at the
// new size and scales the old picture into it, so that what is on screen and
// what the game samples from its frame buffers survive the change.
#include <utility>
#include <vector>

#include "platform/line_writer.h"

#include "gpu/vulkan/renderer_impl.h"

namespace kelvane::gpu {

void VulkanRenderer::Impl::carry_targets_over() {
    std::map<uint32_t, Target> old = std::move(targets);
    targets.clear();
    std::vector<std::pair<Target*, const Target*>> copies;
    for (auto& [address, before] : old) {
        std::string error;
        Target* after = target_for(address, error, before.buffer_width);
        if (after == nullptr) {
            platform::print_line(std::cout, "[render] cannot resize a render target: ", error);
            continue;
        }
        after->buffer_width = before.buffer_width;
        after->format = before.format;
        after->drawn_frame = before.drawn_frame;
        after->draw_stamp = before.draw_stamp;
        after->guest_words = before.guest_words;
        if (before.layouts_ready) {
            copies.emplace_back(after, &before);
        }
    }
    if (!copies.empty()) {
        const VkImageAspectFlags depth = depth_aspect(depth_has_stencil);
        const bool copied = run_commands([&](VkCommandBuffer cmd) {
            for (const auto& [after, before] : copies) {
                image_barrier(cmd, before->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                              VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
                image_barrier(cmd, after->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
                VkImageBlit blit{};
                blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
                blit.srcOffsets[1] = {static_cast<int32_t>(before->extent.width),
                                      static_cast<int32_t>(before->extent.height), 1};
                blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
                blit.dstOffsets[1] = {static_cast<int32_t>(after->extent.width),
                                      static_cast<int32_t>(after->extent.height), 1};
                vkCmdBlitImage(cmd, before->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, after->image,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
                image_barrier(cmd, after->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                              VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
                image_barrier(cmd, after->depth_image, VK_IMAGE_LAYOUT_UNDEFINED,
                              VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, depth);
            }
        });
        // Depth is not carried over; without the copy the targets start
        // empty, as new ones do.
        for (const auto& [after, before] : copies) {
            after->layouts_ready = copied;
        }
    }
    for (auto& [address, before] : old) {
        destroy_target(before);
    }
}

}  // namespace kelvane::gpu
