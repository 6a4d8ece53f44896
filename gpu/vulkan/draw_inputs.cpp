/*
 * Makes colour written by earlier draws visible to later colour writes and input-attachment reads.
 */
#include "gpu/vulkan/renderer_impl.h"

namespace kelvane::gpu {

void VulkanRenderer::Impl::sixteen_barrier() {
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_INPUT_ATTACHMENT_READ_BIT;
    const VkPipelineStageFlags stages =
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
    // By region, so a fragment waits only for earlier work at its own framebuffer location, not
    // for the whole target.
    vkCmdPipelineBarrier(current_cmd, stages, stages, VK_DEPENDENCY_BY_REGION_BIT, 1, &barrier, 0, nullptr, 0,
                         nullptr);
}

}  // namespace kelvane::gpu
