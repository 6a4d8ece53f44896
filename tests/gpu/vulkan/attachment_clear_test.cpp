// Full-screen clears stored by attachment clears against the same clears
// drawn: colour, depth and stencil read back bit for bit, both where the
// clear begins its target's pass and where it lands in an open one, and the
// float every 16-bit through-mode depth stores, drawn pixel by pixel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/guest_memory.h"
#include "gpu/vulkan/draw_state.h"
#include "gpu/vulkan/draw_translation.h"
#include "gpu/vulkan/renderer_impl.h"
#include "tests/gpu/vulkan/scene_fixture.h"

namespace {

using namespace kelvane::gpu;

// What a target holds after a scene: colour, depth and stencil as stored.
struct Stored {
    std::vector<uint8_t> colour;
    std::vector<uint8_t> depth;
    std::vector<uint8_t> stencil;
};

class AttachmentClears : public test_support::SceneTest {
protected:
    static constexpr uint32_t kPixels = 480 * 272;
    ambrel::GuestMemory memory_{0x2000000};

    void TearDown() override {
        if (renderer_ && impl().device != VK_NULL_HANDLE) {
            vkDeviceWaitIdle(impl().device);
            impl().destroy_mapped_buffer(depth_readback_);
            impl().destroy_mapped_buffer(stencil_readback_);
        }
        SceneTest::TearDown();
    }

    bool start_clears() {
        if (!start_scene()) {
            return false;
        }
        std::string error;
        const VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        const VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        if (!impl().create_mapped_buffer(kPixels * 4, usage, host, depth_readback_, error) ||
            !impl().create_mapped_buffer(kPixels, usage, host, stencil_readback_, error)) {
            ADD_FAILURE() << error;
            return false;
        }
        return true;
    }

    bool float_depth() {
        return impl().depth_format == VK_FORMAT_D32_SFLOAT || impl().depth_format == VK_FORMAT_D32_SFLOAT_S8_UINT;
    }

    void draw_path(bool drawn) {
        environment_.set("VESK_NO_ATTACHMENT_CLEAR", drawn ? std::optional<std::string>("1") : std::nullopt);
        kelvane::gpu::reread_draw_switches_for_tests();
    }

    // The target filled with colour 0x5A302010, depth 0.25 and stencil 0x33
    // by a pass of its own, then `calls` submitted into the pass left open
    // (`open`) or after it ended, so that the first call begins a new one.
    Stored run(const std::vector<DrawCall>& calls, bool open) {
        const bool ran = with_target([&](VkCommandBuffer cmd, Impl::Target* target) {
            impl().begin_pass(kAddress, kBufferWidth, 0);
            ASSERT_TRUE(impl().pass_open);
            std::array<VkClearAttachment, 2> fill{};
            fill[0].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
            fill[0].clearValue.color = {{0x10 / 255.0f, 0x20 / 255.0f, 0x30 / 255.0f, 0x5A / 255.0f}};
            fill[1].aspectMask = depth_aspect(impl().depth_has_stencil);
            fill[1].clearValue.depthStencil = {0.25f, 0x33};
            const VkClearRect all{{{0, 0}, target->extent}, 0, 1};
            vkCmdClearAttachments(cmd, 2, fill.data(), 1, &all);
            // The fill is the test's own, past the renderer's bookkeeping.
            target->known_alpha = kFillAlpha;
            if (!open) {
                impl().end_pass();
            }
            impl().frame_open = true;
            for (const DrawCall& call : calls) {
                renderer().submit(call, memory_);
            }
            impl().frame_open = false;
            impl().end_pass();
            image_barrier(cmd, target->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                          VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
            const VkImageAspectFlags depth_stencil = depth_aspect(impl().depth_has_stencil);
            image_barrier(cmd, target->depth_image, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                          VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, depth_stencil);
            VkBufferImageCopy copy{};
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageExtent = {480, 272, 1};
            vkCmdCopyImageToBuffer(cmd, target->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback_.buffer, 1,
                                   &copy);
            copy.imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
            vkCmdCopyImageToBuffer(cmd, target->depth_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                   depth_readback_.buffer, 1, &copy);
            if (impl().depth_has_stencil) {
                copy.imageSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
                vkCmdCopyImageToBuffer(cmd, target->depth_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                       stencil_readback_.buffer, 1, &copy);
            }
            image_barrier(cmd, target->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                          VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
            image_barrier(cmd, target->depth_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                          VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, depth_stencil);
        });
        EXPECT_TRUE(ran);
        Stored out;
        const auto* colour = static_cast<const uint8_t*>(readback_.mapping);
        const auto* depth = static_cast<const uint8_t*>(depth_readback_.mapping);
        const auto* stencil = static_cast<const uint8_t*>(stencil_readback_.mapping);
        out.colour.assign(colour, colour + kPixels * 4);
        out.depth.assign(depth, depth + kPixels * 4);
        if (impl().depth_has_stencil) {
            out.stencil.assign(stencil, stencil + kPixels);
        }
        return out;
    }

    float depth_at(const Stored& stored, uint32_t x, uint32_t y) const {
        float value = 0;
        std::memcpy(&value, stored.depth.data() + (size_t{y} * 480 + x) * 4, 4);
        return value;
    }

    DrawKey clear_key(const DrawCall& call) {
        KeyInputs inputs;
        inputs.stencil_buffer = impl().depth_has_stencil;
        return pipeline_key_for(call, inputs, pipeline_state_switches());
    }

    // `calls` drawn and then cleared where they may be: every byte of
    // colour, depth and stencil the same. What the clears stored.
    Stored expect_drawn_and_cleared_alike(const std::vector<DrawCall>& calls, bool open, const std::string& what) {
        draw_path(true);
        const Stored drawn = run(calls, open);
        draw_path(false);
        const Stored clear = run(calls, open);
        const std::string where = what + (open ? " (open pass)" : " (new pass)");
        EXPECT_TRUE(drawn.colour == clear.colour) << where << ": colour differs";
        EXPECT_TRUE(drawn.depth == clear.depth) << where << ": depth differs";
        EXPECT_TRUE(drawn.stencil == clear.stencil) << where << ": stencil differs";
        return clear;
    }

    Impl::MappedBuffer depth_readback_;
    Impl::MappedBuffer stencil_readback_;
    // What the renderer is told the fill's alpha is.
    static constexpr int kFillAlpha = 0x5A;
};

// Each case drawn and cleared, in a new pass and in the open one: every byte
// of colour, depth and stencil the same.
TEST_F(AttachmentClears, StoreWhatTheClearDrawStores) {
    if (!start_clears()) {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        return;
    }
    struct Case {
        uint32_t format;
        uint32_t flags;
        uint32_t colour;
        uint16_t z;
        const char* what;
    };
    const Case cases[] = {
        {3, 7, 0xFF302010, 0, "8888, everything, the demo's clear"},
        {3, 7, 0x7FC08040, 65535, "8888, everything, half alpha, far depth"},
        {3, 7, 0x00FFFFFF, 12345, "8888, everything, stencil 0"},
        {3, 3, 0x80123456, 40000, "8888, colour and stencil, depth kept"},
        {3, 4, 0x80123456, 1, "8888, depth alone"},
        {0, 7, 0xFFE07B39, 30000, "565, everything"},
        {0, 3, 0x40F7F3EF, 0, "565, colour and alpha"},
        {1, 7, 0x80F8F8F8, 65534, "5551, alpha from the stencil's top bit"},
        {1, 7, 0x7F070707, 2, "5551, below the top bit"},
        {2, 7, 0xA5EEDDCC, 32768, "4444, everything"},
        {2, 3, 0x5A0F1F2F, 777, "4444, colour and stencil"},
    };
    for (const Case& c : cases) {
        DrawCall call = test_support::clear_draw(kAddress, c.format, c.colour, c.z, kBufferWidth);
        call.clear_flags = c.flags;
        call.depth_clamp = true;
        const bool cleared = attachment_clear(call, clear_key(call), c.colour, float_depth()).has_value();
        EXPECT_TRUE(cleared) << c.what << ": not taken as attachment clears";
        for (const bool open : {true, false}) {
            expect_drawn_and_cleared_alike({call}, open, c.what);
        }
    }
}

// A clear that writes colour without alpha keeps the draw and so the alpha
// under it; a partial one keeps everything outside it.
TEST_F(AttachmentClears, PartialClearsKeepWhatTheyDoNotCover) {
    if (!start_clears()) {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        return;
    }
    draw_path(false);
    DrawCall colour_only = test_support::clear_draw(kAddress, 3, 0xFF405060, 0, kBufferWidth);
    colour_only.clear_flags = 1;
    DrawCall left = test_support::clear_draw(kAddress, 3, 0x11223344, 500, kBufferWidth);
    left.vertices[1].x = 100;
    const Stored stored = run({colour_only, left}, true);
    auto rgba = [&](uint32_t x, uint32_t y) {
        const uint8_t* p = stored.colour.data() + (size_t{y} * 480 + x) * 4;
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(rgba(300, 100), (std::array<int, 4>{0x60, 0x50, 0x40, 0x5A})) << "colour cleared, alpha kept";
    EXPECT_EQ(rgba(50, 100), (std::array<int, 4>{0x44, 0x33, 0x22, 0x11})) << "the left part cleared";
    EXPECT_EQ(depth_at(stored, 300, 100), 0.25f);
    EXPECT_EQ(depth_at(stored, 50, 100), through_depth(500));
    if (!stored.stencil.empty()) {
        EXPECT_EQ(stored.stencil[100 * 480 + 300], 0x33);
        EXPECT_EQ(stored.stencil[100 * 480 + 50], 0x11);
    }
}

// A clear's sprites quantised in their vertices store on every 16-bit format
// what a drawn sprite quantised by the fragment program stores, for every
// value of every channel; the alpha under a colour-only clear stays.
TEST_F(AttachmentClears, SixteenBitClearColoursQuantisedInTheirVertices) {
    if (!start_clears()) {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        return;
    }
    for (const uint32_t format : {0u, 1u, 2u}) {
        // One sprite a value, a row for clear mode and a row drawn.
        DrawCall cleared = test_support::clear_draw(kAddress, format, 0, 0, kBufferWidth);
        cleared.clear_flags = 1;
        DrawCall drawn = cleared;
        drawn.clear_mode = false;
        drawn.clear_flags = 0;
        cleared.vertices.clear();
        drawn.vertices.clear();
        for (uint32_t v = 0; v < 256; ++v) {
            const uint32_t colour = 0xC3000000u | v | ((255 - v) << 8) | (((v * 7) & 0xFF) << 16);
            const float x = static_cast<float>(v % 128) * 3;
            const float y = static_cast<float>(v / 128) * 4;
            for (DrawCall* call : {&cleared, &drawn}) {
                const float dy = call == &drawn ? 100.0f : 0.0f;
                call->vertices.push_back(test_support::at(x, y + dy, colour));
                call->vertices.push_back(test_support::at(x + 3, y + dy + 4, colour));
            }
        }
        const Stored stored = run({cleared, drawn}, true);
        for (uint32_t v = 0; v < 256; ++v) {
            const uint32_t x = (v % 128) * 3 + 1;
            const uint32_t y = (v / 128) * 4 + 1;
            const uint8_t* a = stored.colour.data() + (size_t{y} * 480 + x) * 4;
            const uint8_t* b = stored.colour.data() + (size_t{y + 100} * 480 + x) * 4;
            EXPECT_EQ(std::memcmp(a, b, 4), 0)
                << "format " << format << " value " << v << ": cleared " << int(a[0]) << "," << int(a[1]) << ","
                << int(a[2]) << "," << int(a[3]) << " drawn " << int(b[0]) << "," << int(b[1]) << "," << int(b[2])
                << "," << int(b[3]);
            EXPECT_EQ(a[3], 0x5A) << "format " << format << " value " << v << ": alpha kept";
        }
    }
}

// A clear of colour alone over a target whose alpha is known stores, drawn
// or cleared, the same bits on every format (a 565 target's alpha no draw
// writes); unknown, it stays a draw. A draw that writes alpha first makes
// the alpha unknown, so the clear after it keeps what that draw stored.
TEST_F(AttachmentClears, ColourAloneStoresTheKnownAlphaAgain) {
    if (!start_clears()) {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        return;
    }
    struct Case {
        uint32_t format;
        uint32_t flags;
        uint32_t colour;
    };
    const Case cases[] = {
        {0, 1, 0x0000FFFF}, {0, 1, 0xFFE07B39}, {0, 1, 0x80070307}, {0, 5, 0x00FFFFFF}, {0, 1, 0x00000000},
        {1, 1, 0x80F8F8F8}, {1, 5, 0x7F070707}, {2, 1, 0xA5EEDDCC}, {2, 1, 0x5A0F1F2F}, {3, 1, 0x80123456},
        {3, 5, 0xFF405060},
    };
    for (const Case& c : cases) {
        DrawCall call = test_support::clear_draw(kAddress, c.format, c.colour, 4321, kBufferWidth);
        call.clear_flags = c.flags;
        call.depth_clamp = true;
        const DrawKey key = clear_key(call);
        const std::string what = "format " + std::to_string(c.format) + " flags " + std::to_string(c.flags) +
                                 " colour " + std::to_string(c.colour);
        const auto cleared = attachment_clear(call, key, c.colour, float_depth(), kFillAlpha);
        ASSERT_TRUE(cleared.has_value()) << what << ": not taken as attachment clears";
        EXPECT_EQ(cleared->rgba[3], kFillAlpha) << what;
        EXPECT_FALSE(attachment_clear(call, key, c.colour, float_depth(), -1).has_value()) << what;
        for (const bool open : {true, false}) {
            const Stored clear = expect_drawn_and_cleared_alike({call}, open, what);
            EXPECT_EQ(clear.colour[3], kFillAlpha) << what;
        }
    }
    // Alpha written by a draw of part of the screen, then colour alone
    // cleared: the draw's alpha stays where it drew.
    DrawCall left = test_support::clear_draw(kAddress, 0, 0x11223344, 500, kBufferWidth);
    left.vertices[1].x = 100;
    DrawCall colour_only = test_support::clear_draw(kAddress, 0, 0xFF405060, 0, kBufferWidth);
    colour_only.clear_flags = 1;
    for (const bool open : {true, false}) {
        const Stored clear = expect_drawn_and_cleared_alike({left, colour_only}, open, "after a draw that wrote alpha");
        EXPECT_EQ(clear.colour[(100 * 480 + 50) * 4 + 3], 0x11);
        EXPECT_EQ(clear.colour[(100 * 480 + 300) * 4 + 3], kFillAlpha);
    }
}

// A new target is cleared when it is first used: its alpha is known, 0, so
// that a 565 target's first colour-alone clear stores 0 under its colour.
TEST_F(AttachmentClears, NewTargetsStartWithAlphaZero) {
    if (!start_clears()) {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        return;
    }
    constexpr uint32_t kFresh = kAddress + 0x100000;
    draw_path(false);
    DrawCall call = test_support::clear_draw(kFresh, 0, 0x0000FFFF, 0, kBufferWidth);
    call.clear_flags = 1;
    std::vector<uint8_t> colour;
    const bool ran = impl().run_commands([&](VkCommandBuffer cmd) {
        impl().current_cmd = cmd;
        impl().frame_open = true;
        renderer().submit(call, memory_);
        impl().frame_open = false;
        impl().end_pass();
        std::string error;
        Impl::Target* target = impl().target_for(kFresh, error, kBufferWidth);
        ASSERT_NE(target, nullptr) << error;
        EXPECT_EQ(target->known_alpha, 0);
        image_barrier(cmd, target->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {480, 272, 1};
        vkCmdCopyImageToBuffer(cmd, target->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback_.buffer, 1, &copy);
        image_barrier(cmd, target->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                      VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    });
    ASSERT_TRUE(ran);
    const auto* pixels = static_cast<const uint8_t*>(readback_.mapping);
    uint32_t differing = 0;
    for (uint32_t i = 0; i < kPixels; ++i) {
        const uint8_t* p = pixels + size_t{i} * 4;
        if ((p[0] != 0xFF || p[1] != 0xFF || p[2] != 0 || p[3] != 0) && ++differing <= 3) {
            ADD_FAILURE() << "pixel " << i << " holds " << int(p[0]) << "," << int(p[1]) << "," << int(p[2]) << ","
                          << int(p[3]);
        }
    }
    EXPECT_EQ(differing, 0u);
}

// Every 16-bit depth a through-mode vertex can carry, drawn as a pixel of
// its own, stores the float the attachment clear would.
TEST_F(AttachmentClears, EveryThroughDepthStoresTheHostsFloat) {
    if (!start_clears()) {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        return;
    }
    if (!float_depth()) {
        GTEST_SKIP() << "the depth format is not a float one; depth clears are drawn";
    }
    std::vector<DrawCall> calls;
    for (uint32_t row = 0; row < 256; row += 16) {
        DrawCall call = test_support::clear_draw(kAddress, 3, 0xFF000000, 0, kBufferWidth);
        call.clear_flags = 4;
        call.vertices.clear();
        for (uint32_t y = row; y < row + 16; ++y) {
            for (uint32_t x = 0; x < 256; ++x) {
                const float z = static_cast<float>(y * 256 + x);
                call.vertices.push_back(test_support::at(static_cast<float>(x), static_cast<float>(y), 0, z));
                call.vertices.push_back(test_support::at(static_cast<float>(x + 1), static_cast<float>(y + 1), 0, z));
            }
        }
        calls.push_back(call);
    }
    const Stored stored = run(calls, true);
    uint32_t differing = 0;
    for (uint32_t y = 0; y < 256; ++y) {
        for (uint32_t x = 0; x < 256; ++x) {
            const float z = static_cast<float>(y * 256 + x);
            const float expected = through_depth(z);
            const float got = depth_at(stored, x, y);
            if (std::memcmp(&expected, &got, 4) != 0 && ++differing <= 5) {
                ADD_FAILURE() << "z " << z << " stores " << got << ", the host works out " << expected;
            }
        }
    }
    EXPECT_EQ(differing, 0u);
}

}  // namespace
