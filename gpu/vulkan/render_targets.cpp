// Render targets, one per guest frame-buffer address, the passes into them,
// the flush of merged draws and the copy of stencil into alpha, where the GE
// keeps it.
#include <cstring>
#include <iomanip>

#include "config/env.h"
#include "gpu/perf/perf.h"
#include "gpu/vulkan/renderer_impl.h"
#include "gpu/vulkan/vertex_paths.h"
#include "gpu/vulkan/vulkan_check.h"
#include "platform/line_writer.h"

namespace kelvane::gpu {

namespace {

// Guest addresses are untrusted and a target can take tens of MB at high
// scales; no game needs more than a handful at once.
constexpr size_t kMaxTargets = 32;

// A merge group's commands: its indexed draw over the frame's vertex and
// index buffers (a raw group's vertex base arrives as the first instance,
// where the raw vertex shader finds its first vertex), counted as one
// recorded draw, and the state of the draw that opens the next group.
struct GroupRecorder final : MergeCommands {
    VulkanRenderer::Impl& impl;
    // Borrowed for the length of one call, and null when no draw follows, as in flush_group;
    // record_state then records nothing.
    const VulkanRenderer::Impl::DrawState* next;
    GroupRecorder(VulkanRenderer::Impl& owner, const VulkanRenderer::Impl::DrawState* state)
        : impl(owner), next(state) {}
    void draw_indexed(uint64_t vertex_base, uint64_t index_start, uint32_t index_count,
                      uint32_t first_instance) override {
        // The vertex base goes into the buffer binding as a byte offset, so 16-bit indices count
        // from the group's own first vertex and the draw's vertexOffset stays 0. index_start is a
        // byte offset too, which is why firstIndex is 0.
        const VkDeviceSize offset = vertex_base;
        vkCmdBindVertexBuffers(impl.current_cmd, 0, 1, &impl.vertex_buffer.buffer, &offset);
        vkCmdBindIndexBuffer(impl.current_cmd, impl.index_buffer.buffer, index_start, VK_INDEX_TYPE_UINT16);
        vkCmdDrawIndexed(impl.current_cmd, index_count, 1, 0, 0, first_instance);
        perf::count_recorded_draws(1);
    }
    void record_state() override {
        if (next != nullptr) {
            impl.record_state(impl.current_cmd, *next);
        }
    }
};

}  // namespace

// Copies the top-left extent of one colour image over another. It records no barriers: the caller
// must already have moved both images to the transfer layouts named here, and must be outside a
// render pass, where Vulkan forbids image copies.
void copy_colour_image(VkCommandBuffer cmd, VkImage from, VkImage to, VkExtent2D extent) {
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.extent = {extent.width, extent.height, 1};
    vkCmdCopyImage(cmd, from, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, to, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                   &region);
}

// The cursors go out as pointers to the renderer's own fields, so an advance made through the
// region is seen here as well. The limits are plain copies, so a region must be built anew once
// they change.
FrameRegion VulkanRenderer::Impl::frame_region() {
    FrameRegion region;
    region.vertex_bytes = static_cast<uint8_t*>(vertex_buffer.mapping);
    region.vertex_cursor = &vertex_cursor;
    region.vertex_limit = vertex_limit;
    region.uniform_alignment = uniform_alignment;
    region.index_bytes = static_cast<uint8_t*>(index_buffer.mapping);
    region.index_cursor = &index_cursor;
    region.index_limit = index_limit;
    return region;
}

// Makes room for one new target by destroying the idle one with the lowest draw_stamp. Returns
// false, with nothing destroyed, when every target is busy.
bool VulkanRenderer::Impl::evict_idle_target() {
    auto oldest = targets.end();
    for (auto it = targets.begin(); it != targets.end(); ++it) {
        // begin_pass stamps pass_frame with frame_number + 1, so in frame 7 a target stamped 8
        // belongs to the commands being recorded now. Those are not submitted yet, so waiting for
        // the device would not cover them and the target has to be passed over.
        const bool busy = it->first == current_target_address || it->first == latest_address ||
                          it->first == displayed_address || it->second.pass_frame == frame_number + 1 ||
                          it->second.sampled_frame == frame_number + 1;
        if (!busy && (oldest == targets.end() || it->second.draw_stamp < oldest->second.draw_stamp)) {
            oldest = it;
        }
    }
    if (oldest == targets.end()) {
        return false;
    }
    // Frames in flight may still draw from it.
    vkDeviceWaitIdle(device);
    // Its sampled copy would otherwise outlive it for good: the game's
    // buffer addresses are many, the targets few.
    if (auto copy = framebuffer_copies.find(oldest->first); copy != framebuffer_copies.end()) {
        destroy_framebuffer_copy(copy->second);
        framebuffer_copies.erase(copy);
    }
    destroy_target(oldest->second);
    targets.erase(oldest);
    return true;
}

// Finds the target of a guest address or makes it. A target that exists is returned as it is,
// whatever buffer_width says. The pointer leads to the map's own entry and is good only until that
// entry is evicted; null means that no target could be had.
VulkanRenderer::Impl::Target* VulkanRenderer::Impl::target_for(uint32_t address, std::string& error,
                                                              uint32_t buffer_width) {
    if (auto found = targets.find(address); found != targets.end()) {
        return &found->second;
    }
    if (targets.size() >= kMaxTargets && !evict_idle_target()) {
        error = "too many render targets in use at once";
        return nullptr;
    }
    Target target;
    // A narrow buffer keeps the unscaled size: a width of 256 gets kPspWidth by kPspHeight, while
    // 512, or 0 for a width not given, gets the scaled target_extent.
    target.extent = buffer_width >= 1 && buffer_width <= 479 ? VkExtent2D{kPspWidth, kPspHeight} : target_extent;
    if (!create_target(target, error)) {
        destroy_target(target);
        return nullptr;
    }
    static const bool trace = env("TRACE_FB_TEXTURES") != nullptr;
    if (trace) {
        platform::print_line(std::cout, "[fbtex] frame ", frame_number, " new render target 0x", std::hex, address,
                             std::dec, " (", target.extent.width, "x", target.extent.height, ")");
    }
    return &targets.emplace(address, std::move(target)).first->second;
}

// Makes the images, then the framebuffer over their views, then the descriptor set that reads the
// colour view back. On failure the objects made so far stay in target, and the caller must destroy
// them, as target_for does.
bool VulkanRenderer::Impl::create_target(Target& target, std::string& error) {
    if (target.extent.width == 0 || target.extent.height == 0) {
        target.extent = target_extent;
    }
    const VkExtent2D extent = target.extent;
    // The transfer destination use is needed by the clear in initialize_layouts, and the input
    // attachment use by the descriptor set written below.
    if (!create_image(extent.width, extent.height, VK_FORMAT_R8G8B8A8_UNORM,
                      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                          VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT,
                      target.image, target.memory, target.view, VK_IMAGE_ASPECT_COLOR_BIT, error, 1) ||
        !create_image(extent.width, extent.height, depth_format,
                      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                      target.depth_image, target.depth_memory, target.depth_view, depth_aspect(depth_has_stencil),
                      error, 1)) {
        return false;
    }
    // Colour first, depth second: the attachment order of render_pass, which the clear values in
    // begin_pass follow as well.
    const VkImageView views[2] = {target.view, target.depth_view};
    VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    info.renderPass = render_pass;
    info.attachmentCount = 2;
    info.pAttachments = views;
    info.width = extent.width;
    info.height = extent.height;
    info.layers = 1;
    if (!vulkan_check(vkCreateFramebuffer(device, &info, nullptr, &target.framebuffer), "vkCreateFramebuffer",
                      error)) {
        // After a failed create the handle's value cannot be relied on; null makes
        // destroy_pass_objects skip it and begin_pass refuse the target.
        target.framebuffer = VK_NULL_HANDLE;
        return false;
    }
    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = input_descriptor_pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &input_set_layout;
    if (!vulkan_check(vkAllocateDescriptorSets(device, &allocate, &target.input_set),
                      "vkAllocateDescriptorSets (input attachment)", error)) {
        target.input_set = VK_NULL_HANDLE;
        return false;
    }
    // Within a pass the image is both drawn into and read as an input attachment, so it needs a
    // layout that allows the two together, as the general layout does.
    const VkDescriptorImageInfo image{VK_NULL_HANDLE, target.view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = target.input_set;
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT;
    write.pImageInfo = &image;
    vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
    return true;
}

// Releases what a pass needs besides the colour image, which stays with its memory and view. The
// GPU must have finished with these objects, and input_descriptor_pool must still exist and allow
// sets to be freed singly.
void VulkanRenderer::Impl::destroy_pass_objects(Target& target) {
    if (target.input_set != VK_NULL_HANDLE) {
        vkFreeDescriptorSets(device, input_descriptor_pool, 1, &target.input_set);
    }
    if (target.framebuffer != VK_NULL_HANDLE) {
        vkDestroyFramebuffer(device, target.framebuffer, nullptr);
    }
    release_image(device, target.depth_view, target.depth_image, target.depth_memory);
    target.input_set = VK_NULL_HANDLE;
    target.framebuffer = VK_NULL_HANDLE;
    target.depth_view = VK_NULL_HANDLE;
    target.depth_image = VK_NULL_HANDLE;
    target.depth_memory = VK_NULL_HANDLE;
}

// Does its work once per target and must be recorded outside a render pass, since neither the
// clear nor these layout changes may be made inside one. begin_pass therefore calls it before the
// pass starts.
void VulkanRenderer::Impl::initialize_layouts(VkCommandBuffer cmd, Target& target) {
    if (target.layouts_ready) {
        return;
    }
    // A new image holds nothing defined; cleared, its alpha is known, which
    // a target whose alpha no draw writes (a 16-bit 565 target) keeps.
    image_barrier(cmd, target.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const VkClearColorValue zero{};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
    image_barrier(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    // The alpha just cleared to; resolve_stencil_alpha sets -1 instead, once a single value no
    // longer describes the whole target.
    target.known_alpha = 0;
    image_barrier(cmd, target.depth_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                  depth_aspect(depth_has_stencil));
    target.layouts_ready = true;
}

// Opens a pass into the target of address. The pass before must have ended, as Vulkan passes do
// not nest. If no target can be had, it returns with pass_open unchanged, so a caller learns of it
// from that flag. A clear given here takes precedence over clear_mode.
void VulkanRenderer::Impl::begin_pass(uint32_t address, uint32_t buffer_width, uint32_t clear_mode,
                                      const AttachmentClear* clear) {
    std::string error;
    Target* target = target_for(address, error, buffer_width);
    if (target == nullptr || target->framebuffer == VK_NULL_HANDLE) {
        return;
    }
    const VkCommandBuffer cmd = current_cmd;
    initialize_layouts(cmd, *target);
    VkRenderPass chosen = clear_render_passes[clear_mode & 3];
    std::array<VkClearValue, 2> values{};
    VkRenderPassBeginInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    if (clear != nullptr) {
        // The flags added together are the index of the pass that clears just those parts; stencil
        // drops out when the depth format has none.
        const uint32_t clears = (clear->colour ? kClearColour : 0) | (clear->depth ? kClearDepth : 0) |
                                (clear->stencil && depth_has_stencil ? kClearStencil : 0);
        chosen = clearing_passes[clears];
        for (int c = 0; c < 4; ++c) {
            values[0].color.float32[c] = static_cast<float>(clear->rgba[c]) / 255.0f;
        }
        values[1].depthStencil = {clear->depth_value, clear->stencil_value};
        info.clearValueCount = 2;
        info.pClearValues = values.data();
        // The label and the counter below then go by the clear chosen here: one that names no part
        // does not count as a cleared pass.
        clear_mode = clears;
    }
    // The framebuffer was made with render_pass, so a variant used here must be compatible with
    // it.
    info.renderPass = chosen != VK_NULL_HANDLE ? chosen : render_pass;
    info.framebuffer = target->framebuffer;
    info.renderArea = {{0, 0}, target->extent};
    if (breadcrumbs.enabled) {
        char label[64];
        std::snprintf(label, sizeof(label), "render pass into 0x%08x%s", address, clear_mode != 0 ? " (cleared)" : "");
        breadcrumb(cmd, label);
    }
    vkCmdBeginRenderPass(cmd, &info, VK_SUBPASS_CONTENTS_INLINE);
    perf::count_render_pass();
    if (clear_mode != 0) {
        perf::count_cleared_pass();
    }
    invalidate_binding_state();
    // Set 2 is the target's own colour as an input attachment. It changes with the target, so it
    // is bound once at the start of the pass.
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 2, 1, &target->input_set, 0,
                            nullptr);
    // The stamp that keeps evict_idle_target away from this target for the rest of the frame.
    target->pass_frame = frame_number + 1;
    current_target_address = address;
    latest_address = address;
    pass_open = true;
    stencil_alpha_pending = false;
    target_read_in_pass = false;
}

// The order matters: merged draws and the stencil copy are draws themselves and need the pass
// still open, while the texture copy at the end may only be recorded once it is closed.
void VulkanRenderer::Impl::end_pass() {
    flush_group();
    if (!pass_open) {
        return;
    }
    if (stencil_alpha_pending) {
        resolve_stencil_alpha("end of pass");
    }
    vkCmdEndRenderPass(current_cmd);
    pass_open = false;
    // A target sampled as a texture in the frame before is copied now, so
    // that the draw sampling it finds its copy current and the pass it
    // draws in is not ended for the copy. Drawn into again, it is copied
    // again when sampled.
    if (auto found = targets.find(current_target_address); found != targets.end()) {
        const Target& target = found->second;
        const auto copy = framebuffer_copies.find(current_target_address);
        // In frame 10 a texture_frame of 9 passes, since 11 > 10, and one of 8 does not. Differing
        // stamps mean that the target was drawn into after its copy was made.
        if (target.texture_frame != 0 && target.texture_frame + 2 > frame_number && copy != framebuffer_copies.end() &&
            copy->second.valid && copy->second.stamp != target.draw_stamp) {
            framebuffer_descriptor(current_target_address, target, target.draw_stamp, false);
        }
    }
}

void VulkanRenderer::Impl::flush_group() {
    GroupRecorder recorder(*this, nullptr);
    flush_group_into(group, recorder);
}

// Offers a draw to the open group. The recorder carries the draw's state, so that if the group has
// to be closed first, its commands are followed by the state for the draw that opens the next one.
bool VulkanRenderer::Impl::merge_into_group(FrameRegion& region, const IndexedDraw& draw, uint64_t offset,
                                            bool same_state, bool check_gpu_decode, const DrawState& state) {
    GroupRecorder recorder(*this, &state);
    return merge_indexed(region, group, draw, offset, triangle_list, same_state, check_gpu_decode,
                         recording, recorder);
}

// Draws the screen nine times: draw 0 without blending or stencil test and with a stored alpha of
// 0, then one blended draw for each of the eight stencil bits. A stencil of 5 is thus built up
// from the draws for 1 and 4.
void VulkanRenderer::Impl::resolve_stencil_alpha(const char* reason) {
    stencil_alpha_pending = false;
    if (!pass_open) {
        return;
    }
    if (auto found = targets.find(current_target_address); found != targets.end()) {
        found->second.known_alpha = -1;
    }
    static const bool trace = env("TRACE_STENCIL_COPY") != nullptr;
    if (trace) {
        platform::print_line(std::cout, "[render] stencil copied into the alpha of 0x", std::hex,
                             current_target_address, std::dec, " in frame ", frame_number, " (", reason, ")");
    }
    // The waiting draws come first: they may still change the stencil that is about to be copied,
    // and must not land on top of the result.
    flush_group();
    // Two triangles over the whole screen, in the bytes kept free at the end
    // of the frame's region.
    const float corners[6][2] = {{0, 0}, {480, 0}, {0, 272}, {0, 272}, {480, 0}, {480, 272}};
    DrawVertex quad[6];
    for (int i = 0; i < 6; ++i) {
        quad[i].position[0] = corners[i][0];
        quad[i].position[1] = corners[i][1];
    }
    // The cursor is not moved, so a second copy in the same frame writes the same corners over the
    // same bytes. The space past vertex_limit must hold six vertices.
    const VkDeviceSize offset = vertex_limit;
    std::memcpy(static_cast<uint8_t*>(vertex_buffer.mapping) + offset, quad, sizeof(quad));

    VkExtent2D extent = target_extent;
    if (auto found = targets.find(current_target_address); found != targets.end()) {
        extent = found->second.extent;
    }
    DrawState state;
    state.texture_set = white_texture_set;
    // The quads write no uniforms of their own and borrow the offsets of the state recorded last.
    if (recorded_state_valid) {
        state.uniform_offsets = recorded_state.uniform_offsets;
    }
    state.viewport = {0, 0, static_cast<float>(extent.width), static_cast<float>(extent.height), 0, 1};
    state.scissor = {{0, 0}, extent};
    state.push = Push{};
    state.push.texture_params[3] = 1;
    for (uint32_t draw = 0; draw < 9; ++draw) {
        // Draw 1 takes bit 1, draw 4 takes 1 << 3 = 8 and draw 8 takes 128. The same bit goes into
        // both bytes of stencil_values and into the stored alpha.
        const uint32_t bit = draw == 0 ? 0 : 1u << (draw - 1);
        PipelineKey key;
        key.write_mask = 8;
        key.untextured = true;
        if (draw != 0) {
            key.blend = true;
            key.source_factor = 16;
            key.destination_factor = 16;
            key.alpha_mode = 4;
            key.stencil = 1 | (2 << 1);
            key.stencil_values = bit | (bit << 8);
        }
        // The packed flags travel as a float in the push constants, which keeps whole numbers
        // exact only up to 2^24; flags added above that could be lost.
        const uint32_t enables = kEnableStoredAlpha | (bit << kStoredAlphaShift);
        // The corners are in guest pixels, so these stay 480 by 272 at any scale; state.viewport
        // above stretches the result over the target's real size.
        state.push.viewport[0] = 480;
        state.push.viewport[1] = 272;
        state.push.viewport[2] = 1;
        state.push.viewport[3] = static_cast<float>(enables);
        state.pipeline = find_pipeline(key);
        if (state.pipeline == VK_NULL_HANDLE) {
            return;
        }
        record_state(current_cmd, state);
        vkCmdBindVertexBuffers(current_cmd, 0, 1, &vertex_buffer.buffer, &offset);
        vkCmdDraw(current_cmd, 6, 1, 0, 0);
    }
}

}  // namespace kelvane::gpu
