// The render pass every pipeline is built for, its variants that skip
// loading what a full-screen clear draw overwrites, and those that clear
// what a full-screen clear would store (the driver fills cleared tiles
// without running a fragment program).
#include "config/env.h"
#include "gpu/vulkan/renderer_impl.h"
#include "gpu/vulkan/vulkan_check.h"

namespace kelvane::gpu {

namespace {

// Start-of-pass treatment of each aspect, the one thing in which the render passes here differ.
struct LoadOps {
    VkAttachmentLoadOp colour;
    VkAttachmentLoadOp depth;
    VkAttachmentLoadOp stencil;
};

// Clear-mode bit 0 clears colour and alpha (and the stencil kept in alpha),
// bit 1 clears depth: what is overwritten is not loaded.
LoadOps skipped_loads(uint32_t clear_mode, bool depth_has_stencil) {
    const bool keep_colour = (clear_mode & 1) == 0;
    const bool keep_depth = (clear_mode & 2) == 0;
    // Stencil follows the colour bit, not the depth bit. Mode 1 drops colour and stencil but loads
    // depth; mode 2 drops depth alone; mode 0 loads everything the format has.
    return {keep_colour ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE,
            keep_depth ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE,
            keep_colour && depth_has_stencil ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE};
}

// Bits of `kClear...` clear their attachment; the others load it.
LoadOps cleared_loads(uint32_t clears) {
    // Beginning a pass with a cleared attachment requires the caller to supply its clear value.
    auto op = [&](uint32_t bit) { return (clears & bit) != 0 ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD; };
    return {op(VulkanRenderer::Impl::kClearColour), op(VulkanRenderer::Impl::kClearDepth),
            op(VulkanRenderer::Impl::kClearStencil)};
}

// The returned structure points into the arrays passed in, so these must outlive the create call;
// that is why the caller owns them. Everything except the load operations is the same for a given
// depth format, which keeps the passes compatible with pipelines built for `render_pass`.
VkRenderPassCreateInfo pass_info(VkFormat depth_format, LoadOps loads, VkAttachmentDescription (&attachments)[2],
                                 VkSubpassDescription& subpass, VkSubpassDependency (&dependencies)[3],
                                 VkAttachmentReference (&references)[3]) {
    attachments[0] = {};
    attachments[0].format = VK_FORMAT_R8G8B8A8_UNORM;
    attachments[0].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[0].loadOp = loads.colour;
    attachments[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // A colour format has no stencil aspect, so these two are ignored.
    attachments[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachments[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // The image must already be in this layout when the pass begins, and it is returned to it at
    // the end. Inside the subpass it is in the general layout instead.
    attachments[0].initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachments[0].finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachments[1] = {};
    attachments[1].format = depth_format;
    attachments[1].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[1].loadOp = loads.depth;
    attachments[1].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[1].stencilLoadOp = loads.stencil;
    attachments[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[1].initialLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    attachments[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;

    // Attachment 0 is both colour target and input attachment, so a fragment program can read the
    // colour it is about to replace. That double use needs a layout valid for reading and writing,
    // which is the general one.
    references[0] = {0, VK_IMAGE_LAYOUT_GENERAL};
    references[1] = {0, VK_IMAGE_LAYOUT_GENERAL};
    references[2] = {1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    subpass = {};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &references[0];
    subpass.inputAttachmentCount = 1;
    subpass.pInputAttachments = &references[1];
    subpass.pDepthStencilAttachment = &references[2];

    // The outer dependencies cover depth tests, fragment reads and colour output, the stages at
    // which the attachments are used.
    constexpr VkPipelineStageFlags stages =
        VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT |
        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    constexpr VkAccessFlags writes =
        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    constexpr VkAccessFlags reads_and_writes =
        VK_ACCESS_INPUT_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
        VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    // Makes earlier attachment writes visible to this pass, including its loads; the next entry
    // does the same for whatever follows. Both masks name attachment access only, so a copy or a
    // sampled read afterwards needs a barrier of its own.
    dependencies[0] = {VK_SUBPASS_EXTERNAL, 0, stages, stages, writes, reads_and_writes, 0};
    dependencies[1] = {0, VK_SUBPASS_EXTERNAL, stages, stages, writes, reads_and_writes, 0};
    // A dependency of the subpass on itself, without which Vulkan forbids a pipeline barrier
    // inside the pass. Such a barrier lets a draw read colour written by an earlier one; its
    // stages and accesses must stay within these, and it must be by region too.
    dependencies[2] = {0,
                       0,
                       VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                       VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                       VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                       VK_ACCESS_INPUT_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                       VK_DEPENDENCY_BY_REGION_BIT};

    VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    info.attachmentCount = 2;
    info.pAttachments = attachments;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = 3;
    info.pDependencies = dependencies;
    return info;
}

}  // namespace

// Fills `render_pass` and two tables indexed by clear bits. A failure stops at once and leaves the
// passes already made in their members for destroy_pipeline_objects.
bool VulkanRenderer::Impl::create_render_passes(std::string& error) {
    auto create = [&](LoadOps loads, VkRenderPass& pass) {
        VkAttachmentDescription attachments[2];
        VkSubpassDescription subpass;
        VkSubpassDependency dependencies[3];
        VkAttachmentReference references[3];
        const VkRenderPassCreateInfo info = pass_info(depth_format, loads, attachments, subpass, dependencies, references);
        if (!vulkan_check(vkCreateRenderPass(device, &info, nullptr, &pass), "vkCreateRenderPass", error)) {
            // A failed create call leaves the handle undefined, so it is nulled to keep the later
            // destruction from touching it.
            pass = VK_NULL_HANDLE;
            return false;
        }
        return true;
    };
    // With the variable set only mode 0 is built, and the load-skipping slots 1 to 3 stay
    // unfilled.
    const uint32_t last_mode = env("NO_CLEAR_LOAD") != nullptr ? 0 : 3;
    for (uint32_t mode = 0; mode <= last_mode; ++mode) {
        // Mode 0 loads everything and is the pass pipelines are built for, so it goes to
        // `render_pass` and slot 0 of the table is not filled.
        if (!create(skipped_loads(mode, depth_has_stencil), mode == 0 ? render_pass : clear_render_passes[mode])) {
            return false;
        }
    }
    // Stencil is cleared only where the depth format has it.
    for (uint32_t clears = 1; clears < clearing_passes.size(); ++clears) {
        if ((clears & kClearStencil) != 0 && !depth_has_stencil) {
            continue;
        }
        if (!create(cleared_loads(clears), clearing_passes[clears])) {
            return false;
        }
    }
    return true;
}

}  // namespace kelvane::gpu
