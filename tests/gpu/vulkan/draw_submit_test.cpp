// Draws handed to submit as the interpreter makes them, read back from the
// render target.
#include <gtest/gtest.h>

#include "core/guest_memory.h"
#include "gpu/vulkan/renderer_impl.h"
#include "tests/gpu/vulkan/scene_fixture.h"

namespace {

using namespace kelvane::gpu;
using test_support::at;

class DrawSubmit : public test_support::SceneTest {
protected:
    ambrel::GuestMemory memory_{0x2000000};

    DrawCall base() const {
        DrawCall call = scene_call();
        call.prim = PrimitiveType::triangles;
        return call;
    }
    // A transformed draw under the GE viewport centred on the screen, y up:
    // the model's [-1, 1] square covers the screen.
    DrawCall on_screen(PrimitiveType prim) const {
        DrawCall call = base();
        call.viewport.scale_x = 240.0f;
        call.viewport.scale_y = -136.0f;
        call.viewport.center_x = 240.0f;
        call.viewport.center_y = 136.0f;
        call.prim = prim;
        return call;
    }
    // A through-mode sprite at (x, y) showing a w x h texture texel for
    // pixel, in white.
    DrawCall textured_sprite(float x, float y, uint32_t address, TextureFormat format, uint16_t w, uint16_t h,
                             uint32_t buffer_width) const {
        DrawCall call = base();
        call.through = true;
        call.prim = PrimitiveType::sprites;
        test_support::use_texture(call.texture, address, format, w, h, buffer_width);
        Vertex b = at(x + w, y + h, 0xFFFFFFFF);
        b.u = w;
        b.v = h;
        call.vertices = {at(x, y, 0xFFFFFFFF), b};
        return call;
    }
    // Target pixels and the colours the last scene should have left there.
    struct Probe {
        uint32_t x, y;
        std::array<int, 4> colour;
    };
    static constexpr std::array<int, 4> kBlack{0, 0, 0, 255}, kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255},
        kBlue{0, 0, 255, 255};
    void expect_pixels(std::initializer_list<Probe> probes) const {
        for (const Probe& probe : probes) {
            EXPECT_EQ(pixel(probe.x, probe.y), probe.colour) << probe.x << "," << probe.y;
        }
    }
    // Submits inside the scene's open pass, as within a frame.
    void submit(const DrawCall& call) {
        impl().frame_open = true;
        renderer().submit(call, memory_);
        impl().frame_open = false;
    }
};

TEST_F(DrawSubmit, FlatTrianglesThroughAndTransformed) {
    START_SCENE_OR_SKIP();
    DrawCall through = base();
    through.through = true;
    through.vertices = {at(0, 0, 0xFF0000FF), at(200, 0, 0xFF0000FF), at(0, 200, 0xFF0000FF)};

    // The GE viewport centred on the screen, y up: the model's origin lands
    // on pixel (240, 136).
    DrawCall transformed = base();
    transformed.viewport.scale_x = 240.0f;
    transformed.viewport.scale_y = -136.0f;
    transformed.viewport.center_x = 240.0f;
    transformed.viewport.center_y = 136.0f;
    transformed.vertices = {at(0.2f, -0.5f, 0xFF00FF00), at(0.8f, -0.5f, 0xFF00FF00), at(0.5f, 0.5f, 0xFF00FF00)};

    DrawCall empty = base();
    empty.vertices.clear();

    const uint64_t before = renderer().draws_submitted();
    scene([&] {
        submit(through);
        submit(empty);
        submit(transformed);
    });
    EXPECT_EQ(renderer().draws_submitted(), before + 2);
    EXPECT_EQ(pixel(10, 10), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(150, 150), (std::array<int, 4>{0, 0, 0, 255}));  // beyond the diagonal
    // Centre of the second triangle: x 0.5 -> 360, y 0 -> 136.
    EXPECT_EQ(pixel(360, 136), (std::array<int, 4>{0, 255, 0, 255}));
    EXPECT_EQ(pixel(240, 136), (std::array<int, 4>{0, 0, 0, 255}));
    EXPECT_EQ(pixel(400, 10), (std::array<int, 4>{0, 0, 0, 255}));
}

// Draws of the game's own frames: each frame opens its pass on its first
// draw and presents it, and the next frame starts with nothing open.
TEST_F(DrawSubmit, FramesOpenTheirPassOnTheFirstDrawAndCloseItForThePresent) {
    START_SCENE_OR_SKIP();
    DrawCall call = base();
    call.through = true;
    call.prim = PrimitiveType::sprites;
    call.vertices = {at(10, 10, 0xFF2040E0), at(74, 74, 0xFF2040E0)};
    const uint64_t before = renderer().draws_submitted();
    for (int frame = 0; frame < 3; ++frame) {
        renderer().submit(call, memory_);
        renderer().submit(call, memory_);
        EXPECT_TRUE(impl().pass_open);
        EXPECT_TRUE(renderer().present(kAddress, std::nullopt));
        EXPECT_FALSE(impl().pass_open);
    }
    EXPECT_EQ(renderer().draws_submitted(), before + 6);
}

// Transformed quads over guest pixels [x0, x1) x [y0, y1) under a viewport
// that maps the model's [-1, 1] square onto the screen.
TEST_F(DrawSubmit, AdjacentIndexedQuadsMergeIntoOneDraw) {
    START_SCENE_OR_SKIP();
    auto quad = [&](float x0, float y0, float x1, float y1, uint32_t colour, PrimitiveType prim) {
        DrawCall call = on_screen(prim);
        auto model = [](float px, float py) { return std::array<float, 2>{(px - 240) / 240, (136 - py) / 136}; };
        const std::array<float, 2> a = model(x0, y0), b = model(x1, y0), c = model(x0, y1), d = model(x1, y1);
        call.vertices = {at(a[0], a[1], colour), at(b[0], b[1], colour), at(c[0], c[1], colour),
                         at(d[0], d[1], colour)};
        if (prim == PrimitiveType::triangles) {
            call.indices = {0, 1, 2, 2, 1, 3};
        }
        return call;
    };
    const DrawCall left = quad(40, 40, 80, 80, 0xFF0000FF, PrimitiveType::triangles);
    const DrawCall right = quad(80, 40, 120, 80, 0xFF00FF00, PrimitiveType::tristrip);
    DrawCall scissored = quad(200, 40, 240, 80, 0xFFFF0000, PrimitiveType::triangles);
    scissored.viewport.scissor_x1 = 200;
    scissored.viewport.scissor_y1 = 40;
    scissored.viewport.scissor_x2 = 219;
    scissored.viewport.scissor_y2 = 271;

    const uint64_t before = renderer().draws_submitted();
    uint32_t merged = 0;
    uint32_t after_state_change = 0;
    scene([&] {
        submit(left);
        submit(right);
        merged = impl().group.open ? impl().group.draws : 0;
        submit(scissored);
        after_state_change = impl().group.open ? impl().group.draws : 0;
    });
    EXPECT_EQ(renderer().draws_submitted(), before + 3);
    EXPECT_EQ(merged, 2u);
    EXPECT_EQ(after_state_change, 1u);
    const std::array<int, 4> black{0, 0, 0, 255}, red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255};
    const struct {
        uint32_t x, y;
        std::array<int, 4> colour;
    } probes[] = {{39, 60, black}, {40, 40, red},     {79, 79, red},     {80, 40, green},  {119, 79, green},
                  {120, 60, black}, {100, 80, black}, {219, 60, blue},   {220, 60, black}};
    for (const auto& probe : probes) {
        EXPECT_EQ(pixel(probe.x, probe.y), probe.colour) << probe.x << "," << probe.y;
    }
}

// A CLUT4 texture, 16 x 8, drawn texel for pixel by a through-mode sprite
// with nearest filtering and the vertex colour white, so every pixel is the
// palette entry its nibble names.
TEST_F(DrawSubmit, AClut4SpriteDrawsThePaletteEntriesOfItsTexels) {
    START_SCENE_OR_SKIP();
    constexpr uint32_t kTexels = 0x04100000;
    constexpr uint32_t kClut = 0x04108000;
    auto entry = [](uint32_t i) { return 0xFF000000u | (i * 17) | ((255 - i * 16) << 8) | ((i * 5) << 16); };
    for (uint32_t i = 0; i < 16; ++i) {
        memory_.store32(kClut + i * 4, entry(i));
    }
    for (uint32_t i = 0; i < 16 * 8 / 2; ++i) {
        memory_.store8(kTexels + i, static_cast<uint8_t>((i * 7 + 3) & 0xFF));
    }
    DrawCall call = textured_sprite(100, 50, kTexels, TextureFormat::clut4, 16, 8, 16);
    call.texture.clut_address = kClut;
    call.texture.clut_format = 3;  // 8888 entries
    call.texture.clut_mask = 0xFF;
    // Made ahead of the scene, so that the draw finds it in the cache.
    impl().texture_for(memory_, call, 1);

    scene([&] { submit(call); });
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            const uint8_t byte = memory_.load8(kTexels + (y * 16 + x) / 2);
            const uint32_t texel = entry(x % 2 == 0 ? byte & 0xF : byte >> 4);
            const std::array<int, 4> expected{int(texel & 0xFF), int((texel >> 8) & 0xFF), int((texel >> 16) & 0xFF),
                                              int(texel >> 24)};
            EXPECT_EQ(pixel(100 + x, 50 + y), expected) << "texel " << x << "," << y;
        }
    }
    EXPECT_EQ(pixel(99, 50), (std::array<int, 4>{0, 0, 0, 255}));
    EXPECT_EQ(pixel(116, 57), (std::array<int, 4>{0, 0, 0, 255}));
    EXPECT_EQ(pixel(100, 58), (std::array<int, 4>{0, 0, 0, 255}));
}

// With synchronous uploads a full cache evicts at once; a texture an earlier
// draw of the same recording samples is kept until the frame's slot comes
// round again (the validation layer tells of a freed set in the recording).
TEST_F(DrawSubmit, ATextureEvictedWhileTheFrameIsRecordedOutlivesTheRecording) {
    START_SCENE_OR_SKIP();
    const TextureCacheSwitches saved = texture_cache_switches();
    texture_cache_switches().sync_uploads = true;
    texture_cache_switches().limit = 1;
    constexpr uint32_t kRedTexels = 0x04100000, kGreenTexels = 0x04101000;
    for (uint32_t i = 0; i < 16; ++i) {
        memory_.store32(kRedTexels + 4 * i, 0xFF0000FF);
        memory_.store32(kGreenTexels + 4 * i, 0xFF00FF00);
    }
    scene([&] {
        submit(textured_sprite(10, 10, kRedTexels, TextureFormat::rgba8888, 4, 4, 4));
        submit(textured_sprite(20, 10, kGreenTexels, TextureFormat::rgba8888, 4, 4, 4));
    });
    texture_cache_switches() = saved;
    EXPECT_EQ(impl().texture_cache.size(), 1u);
    expect_pixels({{11, 11, kRed}, {21, 11, kGreen}});
}

// Buffer A, drawn first, is then the texture of a sprite drawn into the
// displayed buffer: the sprite shows what was drawn into A, sampled from A's
// render target rather than from guest memory (which holds nothing).
TEST_F(DrawSubmit, ARenderTargetDrawnEarlierIsSampledAsATexture) {
    START_SCENE_OR_SKIP();
    constexpr uint32_t kBufferA = 0x04088000;
    auto into_a = [&](float x0, float x1, uint32_t colour) {
        DrawCall call = base();
        call.framebuffer_address = kBufferA;
        call.through = true;
        call.prim = PrimitiveType::sprites;
        call.vertices = {at(x0, 0, colour), at(x1, 32, colour)};
        return call;
    };
    const DrawCall sprite = textured_sprite(100, 50, kBufferA, TextureFormat::rgba8888, 64, 32, kBufferWidth);

    scene([&] {
        submit(into_a(0, 32, 0xFF0000FF));
        submit(into_a(32, 64, 0xFF00FF00));
        submit(sprite);
    });
    expect_pixels({{101, 51, kRed}, {130, 80, kRed}, {134, 51, kGreen}, {162, 80, kGreen}, {99, 60, kBlack},
                   {164, 60, kBlack}});
    const Impl::Target& target_a = impl().targets.at(kBufferA);
    EXPECT_FALSE(target_a.guest_words.empty());

    // Once the game writes into A's memory with the processor, A's picture
    // is no longer what the texture holds.
    EXPECT_EQ(impl().find_framebuffer_texture(memory_, sprite.texture).target, &target_a);
    memory_.store32(kBufferA + 31 * kBufferWidth * 4, 0xFFFFFFFF);
    EXPECT_EQ(impl().find_framebuffer_texture(memory_, sprite.texture).target, nullptr);
}

// A target drawn in an earlier frame and only sampled in this one is still
// read by the copy this frame's recording holds: the targets the frame goes
// on to make never evict it (the validation layer tells of a destroyed image
// in a submitted command buffer).
TEST_F(DrawSubmit, ARenderTargetSampledThisFrameIsNotEvictedForNewOnes) {
    START_SCENE_OR_SKIP();
    constexpr uint32_t kBufferA = 0x04088000;
    auto sprite_into = [&](uint32_t address, uint32_t colour) {
        DrawCall call = base();
        call.framebuffer_address = address;
        call.through = true;
        call.prim = PrimitiveType::sprites;
        call.vertices = {at(0, 0, colour), at(64, 32, colour)};
        return call;
    };
    scene([&] { submit(sprite_into(kBufferA, 0xFF0000FF)); });
    impl().frame_number += 1;
    const DrawCall sprite = textured_sprite(100, 50, kBufferA, TextureFormat::rgba8888, 64, 32, kBufferWidth);
    scene([&] {
        submit(sprite);
        for (uint32_t i = 0; i < 31; ++i) {
            submit(sprite_into(0x04200000 + i * 0x10000, 0xFF00FF00));
        }
    });
    EXPECT_EQ(impl().targets.count(kBufferA), 1u);
    expect_pixels({{101, 51, kRed}, {162, 80, kRed}, {99, 60, kBlack}});
}

// A game that keeps drawing into new buffers and sampling them: an evicted
// target takes its sampled copy with it, so the copies stay as few as the
// targets.
TEST_F(DrawSubmit, AnEvictedTargetTakesItsSampledCopyWithIt) {
    START_SCENE_OR_SKIP();
    auto buffer = [](uint32_t i) { return 0x04200000 + i * 0x10000; };
    DrawCall into = base();
    into.through = true;
    into.prim = PrimitiveType::sprites;
    into.vertices = {at(0, 0, 0xFF0000FF), at(64, 32, 0xFF0000FF)};
    for (uint32_t i = 0; i < 40; ++i) {
        scene([&] {
            into.framebuffer_address = buffer(i);
            submit(into);
            if (i > 0) {
                submit(textured_sprite(100, 50, buffer(i - 1), TextureFormat::rgba8888, 64, 32, kBufferWidth));
            }
        });
        impl().frame_number += 1;
        expect_pixels({{101, 51, i > 0 ? kRed : kBlack}});
    }
    EXPECT_LE(impl().targets.size(), 32u);
    EXPECT_LE(impl().framebuffer_copies.size(), impl().targets.size());
}

// A frame the processor drew, uploaded into a target of its own, then drawn
// over by the GE: the draw lands on the uploaded picture.
TEST_F(DrawSubmit, DrawsLandOnAnUploadedFrame) {
    START_SCENE_OR_SKIP();
    constexpr uint32_t kUploaded = 0x04110000;
    renderer().set_internal_scale(1);
    std::vector<uint32_t> picture(480 * 272, 0xFFFF0000);
    renderer().upload_frame(kUploaded, reinterpret_cast<const uint8_t*>(picture.data()), 480, 272, 480);
    ASSERT_EQ(impl().targets.count(kUploaded), 1u);
    DrawCall call = base();
    call.framebuffer_address = kUploaded;
    call.framebuffer_width = 512;
    call.through = true;
    call.prim = PrimitiveType::sprites;
    call.vertices = {at(10, 10, 0xFF0000FF), at(20, 20, 0xFF0000FF)};
    const uint64_t before = renderer().draws_submitted();
    renderer().submit(call, memory_);
    EXPECT_EQ(renderer().draws_submitted(), before + 1);
    ASSERT_TRUE(renderer().present(kUploaded, std::nullopt));
    vkDeviceWaitIdle(impl().device);
    const Impl::Target& target = impl().targets.at(kUploaded);
    ASSERT_NE(target.framebuffer, VK_NULL_HANDLE);
    ASSERT_EQ(target.extent.width, 480u);
    ASSERT_TRUE(impl().run_commands([&](VkCommandBuffer cmd) {
        image_barrier(cmd, target.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {480, 272, 1};
        vkCmdCopyImageToBuffer(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback_.buffer, 1, &copy);
        image_barrier(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    }));
    expect_pixels({{15, 15, kRed}, {25, 15, kBlue}, {400, 200, kBlue}});
}

// Points and lines of a transformed draw, under the viewport that maps the
// model's [-1, 1] square onto the screen.
TEST_F(DrawSubmit, TransformedPointsAndLinesAreDrawnAPixelWide) {
    START_SCENE_OR_SKIP();
    auto draw = [&](PrimitiveType prim, std::vector<Vertex> vertices) {
        DrawCall call = on_screen(prim);
        call.vertices = std::move(vertices);
        return call;
    };
    const DrawCall point = draw(PrimitiveType::points, {at(0, 0, 0xFF00FF00)});
    const DrawCall line = draw(PrimitiveType::lines, {at(-0.5f, 0.5f, 0xFF0000FF), at(0.5f, 0.5f, 0xFF0000FF)});
    const uint64_t before = renderer().draws_submitted();
    scene([&] {
        submit(point);
        submit(line);
    });
    EXPECT_EQ(renderer().draws_submitted(), before + 2);
    expect_pixels({{240, 136, kGreen}, {241, 136, kBlack}, {240, 137, kBlack}, {200, 68, kRed}, {200, 66, kBlack},
                   {200, 70, kBlack}});
}

// In the fill aspect of a 1920 x 816 target, 2D elements drawn into the
// displayed buffer keep their proportions: x shrinks to 0.75 around the
// screen's centre, for a through-mode sprite by its vertices and for an
// orthographic transformed quad by its transform.
TEST_F(DrawSubmit, TwoDElementsOfTheDisplayedBufferAreFittedInTheFillAspect) {
    START_SCENE_OR_SKIP();
    DrawCall sprite = base();
    sprite.through = true;
    sprite.prim = PrimitiveType::sprites;
    sprite.vertices = {at(0, 10, 0xFF0000FF), at(100, 20, 0xFF0000FF)};
    DrawCall quad = on_screen(PrimitiveType::tristrip);
    // Pixels 120 to 240 across and 136 to 204 down without the fit.
    quad.vertices = {at(-0.5f, 0, 0xFF00FF00), at(0, 0, 0xFF00FF00), at(-0.5f, -0.5f, 0xFF00FF00),
                     at(0, -0.5f, 0xFF00FF00)};
    impl().aspect = kelvane::settings::Aspect::fill;
    impl().target_extent = {1920, 816};
    impl().displayed_address = kAddress;
    scene([&] {
        submit(sprite);
        submit(quad);
    });
    impl().aspect = kelvane::settings::Aspect::original;
    expect_pixels({{59, 15, kBlack}, {61, 15, kRed}, {134, 15, kRed}, {136, 15, kBlack}, {149, 170, kBlack},
                   {151, 170, kGreen}, {238, 170, kGreen}, {241, 170, kBlack}, {200, 140, kGreen}});
}

// Under frame-interpolation recording, merged draws leave one replay group
// with a summary per draw and, for skinned vertex types, their vertices.
TEST_F(DrawSubmit, MergedDrawsOfAnInterpolatedFrameLeaveOneReplayGroup) {
    START_SCENE_OR_SKIP();
    auto quad = [&](float x) {
        DrawCall call = base();
        call.vertex_type = 1 << 9;  // weights
        call.vertices = {at(x, 0, 0xFF0000FF), at(x + 0.1f, 0, 0xFF0000FF), at(x, 0.1f, 0xFF0000FF),
                         at(x + 0.1f, 0.1f, 0xFF0000FF)};
        call.indices = {0, 1, 2, 2, 1, 3};
        return call;
    };
    impl().recording = true;
    impl().current.clear();
    impl().current.recorded = true;
    scene([&] {
        submit(quad(-0.5f));
        submit(quad(0.0f));
        submit(quad(0.5f));
    });
    impl().recording = false;
    ASSERT_EQ(impl().current.draws.size(), 1u);
    const Impl::ReplayDraw& draw = impl().current.draws[0];
    EXPECT_EQ(draw.summary_count, 3u);
    EXPECT_EQ(draw.element_count, 18u);
    EXPECT_EQ(draw.cpu_vertex_count, 12u);
    EXPECT_EQ(draw.index_buffer, impl().index_buffer.buffer);
    EXPECT_EQ(draw.first_cpu_vertex, 0u);
    EXPECT_EQ(draw.uniform_block, Impl::kNoIndex);
    EXPECT_EQ(impl().current.summaries.size(), 3u);
    EXPECT_EQ(impl().current.summary_draws, (std::vector<uint32_t>{0, 0, 0}));
    ASSERT_EQ(impl().current.cpu_vertices.size(), 12u);
    EXPECT_EQ(impl().current.cpu_vertices[4].position[0], 0.0f);
    EXPECT_EQ(impl().current.cpu_vertices[11].position[1], 0.1f);
}

// While in-between presenting is active every draw counts towards the next
// poll for a due picture, even one with nothing to draw; the count runs on
// across frames.
TEST_F(DrawSubmit, DrawsCountTowardsThePresentPollWhileInBetweenPresentsRun) {
    START_RENDERER_OR_SKIP();
    DrawCall empty;
    Impl& r = *renderer().impl();
    r.frame_open = true;
    for (int i = 0; i < 5; ++i) {
        renderer().submit(empty, memory_);
    }
    EXPECT_EQ(r.present_poll_count, 0u);
    r.interpolating = true;
    for (int i = 0; i < 17; ++i) {
        renderer().submit(empty, memory_);
    }
    r.interpolating = false;
    r.frame_open = false;
    EXPECT_EQ(r.present_poll_count, 17u);
    EXPECT_EQ(renderer().draws_submitted(), 0u);
}

}  // namespace
