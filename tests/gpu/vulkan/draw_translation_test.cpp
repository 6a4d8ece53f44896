/*
 * Checks the functions that turn a DrawCall into Vulkan state: clears, depth range, scissor, blend
 * constants and the values derived per draw. They are called directly on plain structs, with no
 * renderer started. The clear tests start from one full-screen clear that is accepted, then alter
 * a single property on a copy, so a changed result can be traced to that property. Where a
 * pipeline key is needed, it is made from the call after the alteration, so that key and call
 * agree.
 */
#include "gpu/vulkan/draw_translation.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelvane::gpu {
namespace {

// A two-corner sprite from the default first vertex to (480, 272), with the scissor left at its
// default, which covers the whole screen. In the flags, 1 is colour, 2 alpha and 4 depth, so 7
// clears everything.
DrawCall full_screen_clear(uint32_t flags) {
    DrawCall call;
    call.clear_mode = true;
    call.through = true;
    call.prim = PrimitiveType::sprites;
    call.clear_flags = flags;
    call.vertices.resize(2);
    call.vertices[1].x = 480.0f;
    call.vertices[1].y = 272.0f;
    return call;
}

TEST(ClearPass, OnlyFullScreenClearsSkipLoading) {
    // In the result, bit 1 stands for colour and bit 2 for depth. Clearing colour without alpha
    // gives 0, because the old alpha must survive and so the old contents still have to be loaded.
    EXPECT_EQ(clear_pass_flags(full_screen_clear(7), true), 3u);
    EXPECT_EQ(clear_pass_flags(full_screen_clear(1), true), 0u);
    EXPECT_EQ(clear_pass_flags(full_screen_clear(4), true), 2u);
    EXPECT_EQ(clear_pass_flags(full_screen_clear(7), false), 0u);
    DrawCall small = full_screen_clear(7);
    // One column short: the pixels at x 479 keep their old contents, so skipping the load would
    // lose them.
    small.vertices[1].x = 479.0f;
    EXPECT_EQ(clear_pass_flags(small, true), 0u);
    DrawCall scissored = full_screen_clear(7);
    scissored.viewport.scissor_y1 = 1;
    EXPECT_EQ(clear_pass_flags(scissored, true), 0u);
    DrawCall indexed = full_screen_clear(7);
    // The indices name the same two corners in the same order, yet an indexed clear is still
    // turned down.
    indexed.indices = {0, 1};
    EXPECT_EQ(clear_pass_flags(indexed, true), 0u);
    DrawCall drawn = full_screen_clear(7);
    drawn.clear_mode = false;
    EXPECT_EQ(clear_pass_flags(drawn, true), 0u);
}

// The clear draw's key as the renderer makes it, on a device with a
// stencil buffer.
DrawKey clear_key_of(const DrawCall& call) {
    KeyInputs inputs;
    inputs.stencil_buffer = true;
    return pipeline_key_for(call, inputs, PipelineStateSwitches{});
}

TEST(AttachmentClearRule, OnlyClearsWhoseEveryStoredBitIsKnown) {
    DrawCall full = full_screen_clear(7);
    full.framebuffer_format = 3;
    full.vertices[1].z = 40000.0f;
    // Colour and depth are set on the sprite's second vertex; the first keeps its defaults. Red is
    // the lowest byte, and the top byte, 0x80, serves as both alpha and stencil value.
    full.vertices[1].color = 0x80302010u;
    const auto cleared = attachment_clear(full, clear_key_of(full), 0x80302010u, true);
    ASSERT_TRUE(cleared.has_value());
    EXPECT_TRUE(cleared->colour && cleared->depth && cleared->stencil);
    EXPECT_EQ(cleared->rgba, (std::array<uint8_t, 4>{0x10, 0x20, 0x30, 0x80}));
    EXPECT_EQ(cleared->depth_value, 40000.0f / 65535.0f);
    EXPECT_EQ(cleared->stencil_value, 0x80u);

    struct Refused {
        const char* what;
        void (*change)(DrawCall&);
        bool float_depth;
    };
    // Depth is stored in whole steps from 0 to 65535, so 0.5 falls between two steps and 65536 is
    // one past the last. The final row leaves the call as it is and differs in the depth buffer
    // alone.
    const Refused refused[] = {
        {"colour without alpha", [](DrawCall& c) { c.clear_flags = 1; }, true},
        {"alpha without colour", [](DrawCall& c) { c.clear_flags = 2; }, true},
        {"short of the right edge", [](DrawCall& c) { c.vertices[1].x = 479.0f; }, true},
        {"scissored", [](DrawCall& c) { c.viewport.scissor_x1 = 8; }, true},
        {"not through mode", [](DrawCall& c) { c.through = false; }, true},
        {"not a clear", [](DrawCall& c) { c.clear_mode = false; }, true},
        {"raw vertices", [](DrawCall& c) { c.raw_vertices = reinterpret_cast<const uint8_t*>(&c); }, true},
        {"depth between steps", [](DrawCall& c) { c.vertices[1].z = 0.5f; }, true},
        {"depth beyond 16 bits", [](DrawCall& c) { c.vertices[1].z = 65536.0f; }, true},
        {"a fixed-point depth buffer", [](DrawCall&) {}, false},
    };
    for (const Refused& r : refused) {
        DrawCall call = full;
        r.change(call);
        EXPECT_FALSE(attachment_clear(call, clear_key_of(call), 0x80302010u, r.float_depth).has_value()) << r.what;
    }
    // Without depth, a fixed-point depth buffer does not matter.
    DrawCall colour = full;
    colour.clear_flags = 3;
    const auto no_depth = attachment_clear(colour, clear_key_of(colour), 0x80302010u, false);
    ASSERT_TRUE(no_depth.has_value());
    EXPECT_FALSE(no_depth->depth);
}

TEST(AttachmentClearRule, SixteenBitColoursAsTheTargetStoresThem) {
    struct Case {
        uint32_t format;
        uint32_t colour;
        std::array<uint8_t, 4> stored;
    };
    // Red is the low byte. In 565, 0xEF keeps its top five bits, 11101, and refills the low three
    // from their top, 111, giving 0xEF again; green 0xF3 does the same with six bits. In 5551,
    // 0xF8 widens to 0xFF and 0x07 drops to 0. In 4444, alpha 0xA5 keeps 0xA and repeats it as
    // 0xAA.
    const Case cases[] = {
        // 565: five, six and five bits refilled from their tops; alpha as given.
        {0, 0x40F7F3EFu, {0xEF, 0xF3, 0xF7, 0x40}},
        // 5551: alpha is the stencil's top bit.
        {1, 0x80F8F8F8u, {0xFF, 0xFF, 0xFF, 0xFF}},
        {1, 0x7F070707u, {0x00, 0x00, 0x00, 0x00}},
        // 4444: four bits each, the stencil's top four twice.
        {2, 0xA5EEDDCCu, {0xCC, 0xDD, 0xEE, 0xAA}},
    };
    for (const Case& c : cases) {
        DrawCall call = full_screen_clear(3);
        call.framebuffer_format = c.format;
        call.vertices[1].color = c.colour;
        const auto cleared = attachment_clear(call, clear_key_of(call), c.colour, true);
        ASSERT_TRUE(cleared.has_value()) << c.format;
        EXPECT_EQ(cleared->rgba, c.stored) << "format " << c.format;
    }
}

TEST(DepthRange, FromTheViewportUnlessClampedOrThrough) {
    DrawCall call;
    call.viewport.scale_x = 240.0f;
    call.viewport.scale_y = -136.0f;
    call.viewport.scale_z = -32767.5f;
    call.viewport.center_z = 32767.5f;
    // The bounds are centre minus scale and centre plus scale, over 65535. A negative scale gives
    // 65535 and 0, so the range runs backwards, and that order is kept.
    EXPECT_EQ(depth_range(call, false), (std::array<float, 2>{1.0f, 0.0f}));
    EXPECT_EQ(depth_range(call, true), (std::array<float, 2>{0.0f, 1.0f}));
    call.viewport.scale_z = 10000.0f;
    call.viewport.center_z = 60000.0f;
    const auto range = depth_range(call, false);
    // 60000 - 10000 is 50000, while 60000 + 10000 is 70000, past the end, and is held at 1.
    EXPECT_FLOAT_EQ(range[0], 50000.0f / 65535.0f);
    EXPECT_EQ(range[1], 1.0f);
    call.viewport.scale_x = 0.0f;
    EXPECT_EQ(depth_range(call, false), (std::array<float, 2>{0.0f, 1.0f}));
}

// Viewport words that decode to NaN or infinities still give a range Vulkan
// accepts.
TEST(DepthRange, NeverLeavesZeroToOne) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Infinities matter in pairs too: infinity minus infinity is NaN, which a plain clamp would
    // let through.
    const std::array<float, 2> cases[] = {{nan, 32767.5f}, {1000.0f, nan}, {inf, inf}, {-inf, inf}, {inf, 0.0f}};
    for (const auto& [scale_z, center_z] : cases) {
        DrawCall call;
        // The x scale must not be zero, or the full range is returned whatever the z words hold.
        call.viewport.scale_x = 240.0f;
        call.viewport.scale_y = -136.0f;
        call.viewport.scale_z = scale_z;
        call.viewport.center_z = center_z;
        for (const float bound : depth_range(call, false)) {
            // A NaN bound fails both comparisons, so this catches it as well.
            EXPECT_TRUE(bound >= 0.0f && bound <= 1.0f) << scale_z << " " << center_z << ": " << bound;
        }
    }
}

TEST(Scissor, ScaledToTheTarget) {
    ViewportState v;
    PixelRect r = draw_scissor(v, 1920, 1088, std::nullopt);
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.y, 0);
    EXPECT_EQ(r.width, 1920u);
    EXPECT_EQ(r.height, 1088u);
    v.scissor_x1 = 100;
    v.scissor_x2 = 50;  // below the near corner: one guest pixel
    r = draw_scissor(v, 1920, 1088, std::nullopt);
    // The target is four times the guest's 480 x 272, so x 100 becomes 400 and one guest pixel
    // becomes four.
    EXPECT_EQ(r.x, 400);
    EXPECT_EQ(r.width, 4u);
    v.scissor_x1 = 0;
    v.scissor_x2 = 479;
    // The far corner is inclusive, so 0 to 479 is 480 pixels wide. Halved around the centre at
    // 240, it spans 120 to 360.
    r = draw_scissor(v, 480, 272, std::array<float, 2>{0.5f, 1.0f});
    EXPECT_EQ(r.x, 120);
    EXPECT_EQ(r.width, 240u);
    v.scissor_x1 = 5000;  // beyond the screen
    r = draw_scissor(v, 480, 272, std::nullopt);
    EXPECT_EQ(r.x, 479);
    EXPECT_EQ(r.width, 1u);
}

TEST(BlendConstants, FixedColourOfTheKeyedSide) {
    DrawCall call;
    call.blend = {true, 10, 10, 0, 0x804020, 0x7FBFDF};
    PipelineKey key;
    key.source_factor = 10;
    auto c = blend_constants(call, key, 0.25f);
    EXPECT_FLOAT_EQ(c[0], 0x20 / 255.0f);
    EXPECT_FLOAT_EQ(c[1], 0x40 / 255.0f);
    EXPECT_FLOAT_EQ(c[2], 0x80 / 255.0f);
    EXPECT_EQ(c[3], 0.25f);
    // The key decides which fixed colour is used, not the call's own factors, which still say 10:
    // with 16 the second colour, 0x7FBFDF, is taken.
    key.source_factor = 16;
    c = blend_constants(call, key, 1.0f);
    EXPECT_FLOAT_EQ(c[0], 0xDF / 255.0f);
}

TEST(DrawDerivedValues, LightingFogMaterialAndMapping) {
    DrawCall call;
    call.prim = PrimitiveType::triangles;
    call.lighting_enabled = true;
    call.fog.enabled = true;
    call.texture.enabled = true;
    call.texture_map_mode = 1;
    call.vertices.resize(5);
    DrawDerived d = derive_draw(call, {});
    EXPECT_TRUE(d.lighting_active);
    EXPECT_TRUE(d.fog_active);
    EXPECT_FALSE(d.material_color);
    EXPECT_EQ(d.uv_mode, 1u);
    EXPECT_TRUE(d.framebuffer_texture);
    EXPECT_EQ(d.vertex_count, 5u);
    EXPECT_EQ(d.index_count, 5u);
    DrawSwitches no_lighting;
    no_lighting.no_lighting = true;
    d = derive_draw(call, no_lighting);
    EXPECT_FALSE(d.lighting_active);
    // Fog goes off along with lighting under this switch, though the call still enables it.
    EXPECT_FALSE(d.fog_active);
    call.through = true;
    call.lighting_enabled = false;
    // Five vertices remain, but the count now follows the four indices; without indices it equals
    // the vertex count.
    call.indices = {0, 1, 2, 3};
    d = derive_draw(call, {});
    EXPECT_FALSE(d.fog_active);
    EXPECT_TRUE(d.material_color);
    EXPECT_EQ(d.uv_mode, 0u);
    EXPECT_EQ(d.index_count, 4u);
}

}  // namespace
}  // namespace kelvane::gpu
