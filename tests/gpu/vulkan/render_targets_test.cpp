/*
 * Checks the colour targets a renderer keeps for guest addresses and what ends up in them. The
 * first tests ask target_for directly about size, reuse and eviction, and look at the render
 * passes made for clears. The last two draw a scene and read pixels back: one copies stencil into
 * alpha, the other merges two indexed draws into one group.
 */
#include <gtest/gtest.h>

#include "gpu/vulkan/renderer_impl.h"
#include "tests/gpu/vulkan/scene_fixture.h"

namespace {

using test_support::quad;
using test_support::through_push;

class RenderTargets : public test_support::SceneTest {};

TEST_F(RenderTargets, ExtentFollowsTheBufferWidthAndAnAddressKeepsItsTarget) {
    START_RENDERER_OR_SKIP();
    struct Case {
        uint32_t address;
        uint32_t buffer_width;
        VkExtent2D extent;
    };
    // Read from the renderer and not written as a number, since it is the size the wide buffers
    // are expected to share.
    const VkExtent2D internal = impl().target_extent;
    // Each case has its own address because an address keeps its first target. Widths 1 and 256
    // get the plain 480x272, while 480, 512 and 0 get the internal size.
    const Case cases[] = {
        {0x04000000, 256, {480, 272}},
        {0x04100000, 1, {480, 272}},
        {0x04200000, 512, internal},
        {0x04300000, 0, internal},
        {0x04400000, 480, internal},
    };
    for (const Case& c : cases) {
        std::string error;
        auto* target = impl().target_for(c.address, error, c.buffer_width);
        ASSERT_NE(target, nullptr) << error;
        EXPECT_EQ(target->extent.width, c.extent.width) << c.buffer_width;
        EXPECT_EQ(target->extent.height, c.extent.height) << c.buffer_width;
        // The width passed in chooses the extent only; the target itself records 512 whatever was
        // asked for.
        EXPECT_EQ(target->buffer_width, 512u);
        EXPECT_EQ(target->format, 3u);
        EXPECT_NE(target->input_set, VK_NULL_HANDLE);
        EXPECT_EQ(impl().target_for(c.address, error, 64), target) << "asked again with another width";
    }
}

TEST_F(RenderTargets, AbsurdAddressesCannotAllocateWithoutBound) {
    START_RENDERER_OR_SKIP();
    std::string error;
    for (uint32_t i = 0; i < 200; ++i) {
        // Each of the 200 addresses must get a target although at most 32 may remain, so older
        // ones have to make way.
        EXPECT_NE(impl().target_for(0x08000000 + i * 0x1000, error, 64), nullptr) << error;
    }
    EXPECT_LE(impl().targets.size(), 32u);
    // Targets with a pass this frame are never evicted; when all are busy the
    // new address gets none.
    for (auto& [address, target] : impl().targets) {
        target.pass_frame = impl().frame_number + 1;
    }
    // This address lies beyond the loop's last one, 0x080C7000, so it cannot be answered by a
    // target that already exists.
    EXPECT_EQ(impl().target_for(0x09000000, error, 64), nullptr);
    EXPECT_FALSE(error.empty());
}

TEST_F(RenderTargets, PassVariantsFollowTheClearMode) {
    START_RENDERER_OR_SKIP();
    // Mode 0 clears nothing and has no variant of its own.
    EXPECT_EQ(impl().clear_render_passes[0], VK_NULL_HANDLE);
    for (int mode = 1; mode < 4; ++mode) {
        EXPECT_NE(impl().clear_render_passes[mode], VK_NULL_HANDLE) << mode;
    }
}

TEST_F(RenderTargets, WithoutClearLoadsEveryClearUsesTheBasePass) {
    // Must be set before the renderer starts, because start() rereads the switches and then
    // initialises.
    environment_.set("VESK_NO_CLEAR_LOAD", "1");
    START_RENDERER_OR_SKIP();
    for (VkRenderPass pass : impl().clear_render_passes) {
        EXPECT_EQ(pass, VK_NULL_HANDLE);
    }
    EXPECT_NE(impl().render_pass, VK_NULL_HANDLE);
}

TEST_F(RenderTargets, StencilCopyPutsTheStencilIntoAlpha) {
    START_SCENE_OR_SKIP();
    if (!impl().depth_has_stencil) {
        GTEST_SKIP() << "the depth format has no stencil";
    }
    kelvane::gpu::PipelineKey writes_stencil;
    writes_stencil.stencil = 1 | (1 << 1) | (2 << 10);  // always pass, replace
    // The low byte, 0x5A, is the value written to the stencil. The quad's own alpha is 255, so
    // finding 0x5A in the alpha can only come from the copy.
    writes_stencil.stencil_values = 0x5A | (0xFF << 16);
    scene([&] {
        draw(quad(0, 0, 240, 272, 0xFFFFFFFF), writes_stencil, through_push());
        impl().stencil_alpha_pending = true;
    });
    EXPECT_EQ(pixel(10, 10)[3], 0x5A);
    EXPECT_EQ(pixel(239, 271)[3], 0x5A);
    EXPECT_EQ(pixel(240, 10)[3], 0);
    EXPECT_EQ(pixel(400, 200)[3], 0);
    // Without the copy pending the pass ends with the drawn alpha.
    scene([&] { draw(quad(0, 0, 240, 272, 0xFFFFFFFF), writes_stencil, through_push()); });
    // The second scene does not ask for the copy, so this also shows that the earlier request did
    // not carry over.
    EXPECT_EQ(pixel(10, 10)[3], 255);
}

TEST_F(RenderTargets, MergedDrawsFlushAsOneIndexedDrawPixelExact) {
    START_SCENE_OR_SKIP();
    kelvane::gpu::PipelineKey key;
    const kelvane::gpu::Push push = through_push();
    uint32_t joined = 0;
    scene([&] {
        const Impl::DrawState state = state_for(key, push);
        kelvane::gpu::FrameRegion region = impl().frame_region();
        struct Commands final : kelvane::gpu::MergeCommands {
            Impl* impl;
            const Impl::DrawState* state;
            void draw_indexed(uint64_t, uint64_t, uint32_t, uint32_t) override {}
            void record_state() override {
                // The pending group was collected under the old state, so it has to be drawn
                // before the new one is recorded.
                impl->flush_group();
                impl->record_state(impl->current_cmd, *state);
            }
        } commands;
        commands.impl = &impl();
        commands.state = &state;
        const uint32_t colours[2] = {0xFF0000FF, 0xFF00FF00};
        for (int i = 0; i < 2; ++i) {
            const float x0 = 10.0f + 30.0f * i;
            std::vector<kelvane::gpu::DrawVertex> corners = quad(x0, 20, x0 + 20, 40, colours[i]);
            // Corners 0, 1, 2 and 5 are the four distinct ones of the quad's two triangles; the
            // index list below rebuilds both from them.
            std::vector<kelvane::gpu::DrawVertex> four = {corners[0], corners[1], corners[2], corners[5]};
            std::vector<uint16_t> list = {0, 1, 2, 0, 2, 3};
            kelvane::gpu::IndexedDraw indexed;
            indexed.vertex_count = 4;
            // Four vertices of 40 bytes, the same size that is copied below.
            indexed.vertex_bytes = 160;
            const auto placement =
                kelvane::gpu::place_indexed(region, impl().group, indexed, list.size(), true, false, true);
            ASSERT_TRUE(placement);
            std::memcpy(region.vertex_bytes + placement->offset, four.data(), 160);
            // Equal state is not enough: the recorded one must also still be in force in the
            // command buffer.
            const bool same = impl().recorded_state_valid && Impl::same_state(impl().recorded_state, state);
            joined += kelvane::gpu::merge_indexed(region, impl().group, indexed, placement->offset, list, same, false,
                                                  false, commands);
            // Moves the cursor past these vertices so that later placements do not overwrite them.
            impl().vertex_cursor = placement->next_cursor;
        }
        // Checked inside the scene, while the group is still pending: two draws of six indices
        // each.
        EXPECT_EQ(impl().group.draws, 2u);
        EXPECT_EQ(impl().group.index_count, 12u);
    });
    // The first draw opens the group and the second joins it.
    EXPECT_EQ(joined, 1u);
    // Both quads, each covering exactly its 20x20 guest pixels.
    const std::array<int, 4> red{255, 0, 0, 255};
    const std::array<int, 4> green{0, 255, 0, 255};
    const std::array<int, 4> black{0, 0, 0, 255};
    // Left and top edges belong to a quad, right and bottom ones do not: x runs from 10 to 29 and
    // from 40 to 59, and y from 20 to 39.
    EXPECT_EQ(pixel(10, 20), red);
    EXPECT_EQ(pixel(29, 39), red);
    EXPECT_EQ(pixel(30, 20), black);
    EXPECT_EQ(pixel(9, 20), black);
    EXPECT_EQ(pixel(40, 20), green);
    EXPECT_EQ(pixel(59, 39), green);
    EXPECT_EQ(pixel(60, 39), black);
    EXPECT_EQ(pixel(40, 40), black);
}

}  // namespace
