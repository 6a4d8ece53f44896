// Tiny scenes drawn into a real render target on the software driver and
// read back: a texture of the test's own, uniform blocks and vertices written
// into the frame's region, and the target's pixels copied out afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gpu/vulkan/frame_space.h"
#include "gpu/vulkan/renderer_impl.h"
#include "gpu/vulkan/vertex_paths.h"
#include "tests/gpu/vulkan/ge_draws.h"
#include "tests/gpu/vulkan/renderer_fixture.h"

namespace test_support {

// A test calls start_scene once, then scene with a callback that records draws, then pixel to look
// at the result. draw and state_for write into the frame's region and record into the renderer's
// current command buffer, so draw belongs inside the callback of scene, where a pass is open. The
// uniform members are plain values that a test may change between draws.
class SceneTest : public RendererTest {
protected:
    using Impl = kelvane::gpu::VulkanRenderer::Impl;
    // Buffer width 256: a 480x272 target, one target pixel per guest pixel.
    static constexpr uint32_t kAddress = 0x04000000;
    static constexpr uint32_t kBufferWidth = 256;

    Impl& impl() { return *renderer().impl(); }

    // A draw into the scene's target in `format`, with vertex colours, depth
    // clamped and identity matrices.
    static kelvane::gpu::DrawCall scene_call(uint32_t format = 3) {
        kelvane::gpu::DrawCall call;
        call.framebuffer_address = kAddress;
        call.framebuffer_width = kBufferWidth;
        call.framebuffer_format = format;
        call.vertex_colors = true;
        call.depth_clamp = true;
        identity(call.world);
        identity(call.view);
        identity(call.projection);
        identity(call.texture_matrix);
        return call;
    }

    // The guard covers tests whose renderer never started. The device must be idle before anything
    // is destroyed; after that the view goes before its image and the image before its memory.
    // Handles still null after a partly failed start are accepted by the Vulkan destroy calls. The
    // base teardown comes last because all of this needs the device.
    void TearDown() override {
        if (renderer_ && impl().device != VK_NULL_HANDLE) {
            vkDeviceWaitIdle(impl().device);
            if (texture_set_ != VK_NULL_HANDLE) {
                vkFreeDescriptorSets(impl().device, impl().texture_descriptor_pool, 1, &texture_set_);
            }
            vkDestroyImageView(impl().device, texture_view_, nullptr);
            vkDestroyImage(impl().device, texture_image_, nullptr);
            vkFreeMemory(impl().device, texture_memory_, nullptr);
            impl().destroy_mapped_buffer(readback_);
        }
        RendererTest::TearDown();
    }

    // Starts the renderer with a texture of `width` x `height` RGBA8 texels
    // sampled through the renderer's sampler `sampler` (3: nearest, clamped
    // to the edge; 1: nearest, repeating; 5: nearest with mip levels), with
    // `levels` mip levels whose texels follow each other in `texels`.
    bool start_scene(uint32_t width = 1, uint32_t height = 1, std::vector<uint32_t> texels = {0xFFFFFFFF},
                     size_t sampler = 3, uint32_t levels = 1) {
        // Returns without a failure of its own, leaving it to START_SCENE_OR_SKIP to turn a skip
        // reason into a skipped test.
        if (!start()) {
            return false;
        }
        std::string error;
        // One host-visible buffer does two jobs: it stages the texels here and receives the
        // target's pixels in scene, hence both transfer usages. Its size is that of the target,
        // 480 * 272 * 4 = 522240 bytes.
        if (!impl().create_image(width, height, VK_FORMAT_R8G8B8A8_UNORM,
                                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, texture_image_,
                                 texture_memory_, texture_view_, VK_IMAGE_ASPECT_COLOR_BIT, error, levels) ||
            !impl().create_mapped_buffer(480 * 272 * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                         VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                         readback_, error)) {
            ADD_FAILURE() << error;
            return false;
        }
        // The texels of all levels together must fit the readback buffer, and must be at least as
        // many as the copies below read. A 4 x 2 texture with three levels needs 8 + 2 + 1 = 11
        // texels. The memory is host coherent, so no flush is needed before the copy.
        std::memcpy(readback_.mapping, texels.data(), texels.size() * 4);
        impl().run_commands([&](VkCommandBuffer cmd) {
            VkImageMemoryBarrier barrier{};
            barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
            barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
            barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
            // An undefined old layout lets the driver discard the contents, which costs nothing
            // here because the copies fill each level completely.
            barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
            barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.image = texture_image_;
            // Covers all mip levels, and the same barrier is used again after the copies, so no
            // level is left in a layout the sampler cannot read.
            barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, 1};
            vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                                 nullptr, 0, nullptr, 1, &barrier);
            VkDeviceSize offset = 0;
            for (uint32_t level = 0; level < levels; ++level) {
                // A side that reaches one texel stays there: 4 x 1 is followed by 2 x 1 and 1 x 1,
                // never by a height of zero.
                const uint32_t w = std::max(width >> level, 1u);
                const uint32_t h = std::max(height >> level, 1u);
                VkBufferImageCopy copy{};
                copy.bufferOffset = offset;
                copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
                copy.imageExtent = {w, h, 1};
                vkCmdCopyBufferToImage(cmd, readback_.buffer, texture_image_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                       1, &copy);
                // Levels lie tightly packed one after the other. For 4 x 2 texels the offsets are
                // 0, 32 and 40.
                offset += VkDeviceSize{w} * h * 4;
            }
            // The access masks are left as they were: a write before and a read or write after
            // also describes the step from the copies to sampling.
            barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
            barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
            vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                                 nullptr, 0, nullptr, 1, &barrier);
        });
        // The set comes from the renderer's own pool and layout, which makes it compatible with
        // pipelines built on that layout and means TearDown has to give it back before the pool
        // goes.
        VkDescriptorSetAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        allocate.descriptorPool = impl().texture_descriptor_pool;
        allocate.descriptorSetCount = 1;
        allocate.pSetLayouts = &impl().texture_set_layout;
        EXPECT_EQ(vkAllocateDescriptorSets(impl().device, &allocate, &texture_set_), VK_SUCCESS);
        const VkDescriptorImageInfo image{impl().samplers[sampler], texture_view_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkWriteDescriptorSet write{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = texture_set_;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        write.pImageInfo = &image;
        vkUpdateDescriptorSets(impl().device, 1, &write, 0, nullptr);
        // Whatever the renderer binds through white_texture_set now samples the scene's texture as
        // well, and not just the draws recorded by draw.
        impl().white_texture_set = texture_set_;
        return true;
    }

    // The uniform blocks of the next draws.
    kelvane::gpu::Environment environment;
    kelvane::gpu::Object object;
    kelvane::gpu::Raw raw;

    // A draw state over the whole target with the blocks written now.
    Impl::DrawState state_for(const kelvane::gpu::PipelineKey& key, const kelvane::gpu::Push& push) {
        // Takes fresh space for the three blocks on each call, so a member changed after one draw
        // does not alter the draws already recorded. The offsets are stored in the order
        // environment, object, raw.
        kelvane::gpu::FrameRegion region = impl().frame_region();
        Impl::DrawState state;
        state.pipeline = impl().find_pipeline(key);
        EXPECT_NE(state.pipeline, VK_NULL_HANDLE);
        state.texture_set = texture_set_;
        EXPECT_TRUE(kelvane::gpu::write_uniform(region, &environment, sizeof(environment), state.uniform_offsets[0]));
        EXPECT_TRUE(kelvane::gpu::write_uniform(region, &object, sizeof(object), state.uniform_offsets[1]));
        EXPECT_TRUE(kelvane::gpu::write_uniform(region, &raw, sizeof(raw), state.uniform_offsets[2]));
        // Viewport and scissor cover the target's full 480 x 272 pixels, so clipping seen in a
        // scene comes from the vertices or the shader unless a test edits the returned state.
        state.viewport = {0, 0, 480, 272, 0, 1};
        state.scissor = {{0, 0}, {480, 272}};
        state.push = push;
        return state;
    }

    // Records expanded vertices as one non-indexed draw.
    void draw(const std::vector<kelvane::gpu::DrawVertex>& vertices, const kelvane::gpu::PipelineKey& key,
              const kelvane::gpu::Push& push) {
        // The uniform blocks are written first, because they take their space from the same region
        // as the vertices placed next.
        const Impl::DrawState state = state_for(key, push);
        kelvane::gpu::FrameRegion region = impl().frame_region();
        // A vertex takes 40 bytes, so the six vertices of a quad need 240. A full region gives no
        // offset and ends the draw with a failure.
        const auto offset = kelvane::gpu::place_expanded(region, vertices.size() * 40);
        ASSERT_TRUE(offset.has_value());
        std::memcpy(static_cast<uint8_t*>(impl().vertex_buffer.mapping) + *offset, vertices.data(),
                    vertices.size() * 40);
        // Moves the cursor past these vertices by hand. Without it the next write would land on
        // them, and since the GPU reads the memory only after submission, this draw would show the
        // later data.
        impl().vertex_cursor = *offset + vertices.size() * 40;
        impl().flush_group();
        impl().record_state(impl().current_cmd, state);
        // The byte offset goes into the binding, so the draw itself starts at vertex 0.
        vkCmdBindVertexBuffers(impl().current_cmd, 0, 1, &impl().vertex_buffer.buffer, &*offset);
        vkCmdDraw(impl().current_cmd, static_cast<uint32_t>(vertices.size()), 1, 0, 0);
    }

    // Runs `record` in one command buffer with the target at kAddress made
    // and its layouts set up, the vertex and index regions rewound.
    bool with_target(const std::function<void(VkCommandBuffer, Impl::Target*)>& record) {
        // Each run starts again from the beginning of both regions and overwrites what an earlier
        // scene put there, so offsets from one run must not be used in the next.
        impl().vertex_cursor = impl().vertex_region_start;
        impl().index_cursor = impl().index_region_start;
        return impl().run_commands([&](VkCommandBuffer cmd) {
            // draw and the renderer's own recording functions find the command buffer through this
            // member, so it is set before anything is recorded.
            impl().current_cmd = cmd;
            std::string error;
            Impl::Target* target = impl().target_for(kAddress, error, kBufferWidth);
            // An assertion inside the lambda leaves only the lambda. The failure is recorded and
            // `record` is not called, but the return value still comes from run_commands.
            ASSERT_NE(target, nullptr) << error;
            impl().initialize_layouts(cmd, *target);
            record(cmd, target);
        });
    }

    // Runs `record` inside a pass into the target (cleared to `clear` first)
    // and reads the target back.
    void scene(const std::function<void()>& record, uint32_t clear = 0xFF000000, uint32_t clear_mode = 0) {
        const bool ran = with_target([&](VkCommandBuffer cmd, Impl::Target* target) {
            // The colour is cleared before the pass opens, because vkCmdClearColorImage is not
            // allowed inside a render pass and needs a transfer layout.
            kelvane::gpu::image_barrier(cmd, target->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            VkClearColorValue colour{};
            for (int i = 0; i < 4; ++i) {
                // The lowest byte is red and the highest alpha: the default 0xFF000000 gives (0,
                // 0, 0, 1), opaque black, and 0xFF0000FF opaque red.
                colour.float32[i] = float((clear >> (8 * i)) & 0xFF) / 255.0f;
            }
            const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vkCmdClearColorImage(cmd, target->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
            kelvane::gpu::image_barrier(cmd, target->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
            impl().begin_pass(kAddress, kBufferWidth, clear_mode);
            ASSERT_TRUE(impl().pass_open);
            // Depth is cleared inside the pass, since vkCmdClearAttachments works on the
            // attachments of an open one. Scenes therefore start from depth 0 and stencil 0,
            // whatever an earlier scene left.
            VkClearAttachment depth{};
            // Naming the stencil aspect is valid only for a format that has one, so it depends on
            // what the renderer chose.
            depth.aspectMask =
                VK_IMAGE_ASPECT_DEPTH_BIT | (impl().depth_has_stencil ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
            depth.clearValue.depthStencil = {0.0f, 0};
            const VkClearRect all{{{0, 0}, target->extent}, 0, 1};
            vkCmdClearAttachments(cmd, 1, &depth, 1, &all);
            record();
            // The pass must end before the barrier and the copy, as image copies are not permitted
            // inside a render pass.
            impl().end_pass();
            kelvane::gpu::image_barrier(cmd, target->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
            // With row length and offset left at zero the rows are packed tightly, 480 * 4 = 1920
            // bytes each, which is the layout pixel relies on.
            VkBufferImageCopy copy{};
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageExtent = {480, 272, 1};
            vkCmdCopyImageToBuffer(cmd, target->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback_.buffer, 1,
                                   &copy);
            // Puts the layout back to the one the first barrier of the next scene names as its
            // starting point.
            kelvane::gpu::image_barrier(cmd, target->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        });
        ASSERT_TRUE(ran);
    }

    // RGBA of target pixel (x, y) after the last scene.
    std::array<int, 4> pixel(uint32_t x, uint32_t y) const {
        // Pixel (2, 1) starts at byte (480 + 2) * 4 = 1928. x must be below 480 and y below 272.
        // Before the first scene the buffer still holds the texels staged by start_scene.
        const uint8_t* p = static_cast<const uint8_t*>(readback_.mapping) + (size_t{y} * 480 + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }

    // The fixture owns these handles; they are null until start_scene fills them and are released
    // in TearDown.
    VkImage texture_image_ = VK_NULL_HANDLE;
    VkDeviceMemory texture_memory_ = VK_NULL_HANDLE;
    VkImageView texture_view_ = VK_NULL_HANDLE;
    VkDescriptorSet texture_set_ = VK_NULL_HANDLE;
    Impl::MappedBuffer readback_;
};

// A through-mode push block for a 480x272 drawing area.
inline kelvane::gpu::Push through_push(uint32_t enables = 0) {
    // The third viewport value of 1 marks through mode, the same slot that push_constants sets for
    // a through draw. The enable bits travel as a float holding their integer value, so 4 becomes
    // 4.0.
    kelvane::gpu::Push push;
    push.viewport[0] = 480;
    push.viewport[1] = 272;
    push.viewport[2] = 1;
    push.viewport[3] = float(enables);
    return push;
}

// A quad of two triangles from (x0, y0) to (x1, y1), open texture rectangle.
inline std::vector<kelvane::gpu::DrawVertex> quad(float x0, float y0, float x1, float y1, uint32_t color,
                                                  float z = 0) {
    kelvane::gpu::DrawCall call = sprite_draw(0, 3, color, x0, y0, x1, y1, z);
    // Only the second corner is changed: its texture coordinates become (1, 1), so the texture
    // runs up to its far edge there. expand_primitives then turns the two corners into two
    // triangles of three vertices each.
    call.vertices[1].u = 1;
    call.vertices[1].v = 1;
    std::vector<kelvane::gpu::DrawVertex> out;
    kelvane::gpu::expand_primitives(call, 2, std::nullopt, out);
    kelvane::gpu::open_rectangles(out);
    return out;
}

}  // namespace test_support

// Starts the scene's renderer or skips the test with the reason.
#define START_SCENE_OR_SKIP(...)                                     \
    do {                                                             \
        if (!start_scene(__VA_ARGS__)) {                             \
            if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_; \
            return;                                                  \
        }                                                            \
    } while (false)
