/*
 * Checks on the CPU alone how the GE state of a draw becomes a pipeline key, together with the
 * stencil alpha, blend constant and exactness flag returned beside it. Cases start from a plain
 * 8888 triangle, change a few fields, run the key builder or one of its helpers, and compare the
 * resulting numbers. The key inputs play the part of the device, so one draw can be led through a
 * real stencil buffer, dual-source blending or neither, while the switches turn single features
 * off. Tests that capture stderr also pin the wording of the reports and that a value is reported
 * once.
 */
#include "gpu/vulkan/draw_state.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::gpu {
namespace {

// Baseline for the tests: format 3 keeps a full alpha byte, and the vertex list is not empty,
// which the clear tests rely on when they write to vertices.back().
DrawCall draw_8888() {
    DrawCall call;
    call.prim = PrimitiveType::triangles;
    call.framebuffer_format = 3;
    call.vertices.resize(3);
    return call;
}

// Function 1 lets every fragment pass and pass op 2 stores the reference, so the resulting alpha
// is known before drawing. The format decides how many bits of the reference survive.
DrawCall replace_stencil(uint32_t reference, uint32_t format) {
    DrawCall call = draw_8888();
    call.framebuffer_format = format;
    call.stencil.enabled = true;
    call.stencil.function = 1;
    call.stencil.pass_op = 2;
    call.stencil.reference = reference;
    return call;
}

const PipelineStateSwitches kDefault{};

TEST(BlendFactors, FixedColoursBecomePlainFactors) {
    // A fixed colour of all ones becomes factor 16 and zero becomes 17, which leaves the blend
    // constant free. Otherwise one constant has to serve both sides: equal colours share it as
    // factor 10, and 0x80 + 0x7F = 0xFF makes the destination its complement, factor 18. A side
    // whose GE factor is not 10 ignores its fixed colour and passes through.
    struct Case {
        uint32_t src, fixed_src, dst, fixed_dst, want_src, want_dst;
    } cases[] = {
        {10, 0xFFFFFF, 10, 0x000000, 16, 17},
        {10, 0x808080, 10, 0x7F7F7F, 10, 18},
        {10, 0x123456, 10, 0x123456, 10, 10},
        {10, 0xFF000000, 3, 0xFFFFFF, 17, 3},  // only the low 24 bits count
        {2, 0xFFFFFF, 10, 0xFFFFFF, 2, 16},
    };
    for (const Case& c : cases) {
        DrawCall call = draw_8888();
        call.blend = {true, c.src, c.dst, 0, c.fixed_src, c.fixed_dst};
        const DrawKey key = pipeline_key_for(call, {}, kDefault);
        EXPECT_TRUE(key.key.blend);
        EXPECT_EQ(key.key.source_factor, c.want_src) << std::hex << c.fixed_src;
        EXPECT_EQ(key.key.destination_factor, c.want_dst) << std::hex << c.fixed_dst;
    }
}

// Two fixed colours that no one blend constant holds: the key carries both
// and the shader blends; the colours one constant or plain factors serve
// keep fixed-function blending.
TEST(BlendFactors, UnrelatedFixedColoursOnA32BitTargetBlendInTheShader) {
    // 0x404040 and 0x202020 are neither equal nor do they add up to 0xFFFFFF, so no single
    // constant holds both. With 0xFFFFFF as source the constant is left to the destination. The
    // last row repeats the first pair under equation 3, which stays out of the shader.
    struct Case {
        uint32_t fixed_src, fixed_dst, equation;
        bool in_shader;
    } cases[] = {
        {0x404040, 0x202020, 0, true},  {0x20C0FF, 0x102030, 1, true},  {0x123456, 0x123456, 0, false},
        {0x808080, 0x7F7F7F, 0, false}, {0xFFFFFF, 0x202020, 0, false}, {0x404040, 0x202020, 3, false},
    };
    for (const Case& c : cases) {
        DrawCall call = draw_8888();
        call.blend = {true, 10, 10, c.equation, c.fixed_src, c.fixed_dst};
        const PipelineKey key = pipeline_key_for(call, {}, kDefault).key;
        EXPECT_EQ(shader_blend(key), c.in_shader) << std::hex << c.fixed_src << " " << c.fixed_dst;
        if (c.in_shader) {
            EXPECT_EQ(key.fix_source, c.fixed_src);
            EXPECT_EQ(key.fix_destination, c.fixed_dst);
            // Blending in the shader does not imply the 16-bit path, so code that needs to know
            // must ask shader_blend and not look at sixteen alone.
            EXPECT_EQ(key.sixteen, 0u);
        }
    }
}

TEST(StencilAlphaValue, ReferenceInTheFrameBufferPrecision) {
    // Four bits of alpha keep the high nibble and repeat it: 0x9A gives 9, stored as 0x99. One bit
    // keeps the top bit: 0x9A gives 255, 0x7F gives 0. Format 0 has no alpha, and -1 says there is
    // no value to store.
    EXPECT_EQ(stencil_alpha_value(replace_stencil(0x9A, 2), false), 0x99);
    EXPECT_EQ(stencil_alpha_value(replace_stencil(0x9A, 1), false), 255);
    EXPECT_EQ(stencil_alpha_value(replace_stencil(0x7F, 1), false), 0);
    EXPECT_EQ(stencil_alpha_value(replace_stencil(0x9A, 3), false), 0x9A);
    EXPECT_EQ(stencil_alpha_value(replace_stencil(0x9A, 0), false), -1);
    DrawCall masked = replace_stencil(0x9A, 3);
    // One protected bit is enough to give up, since a single replacement value cannot leave part
    // of the old byte in place.
    masked.alpha_mask = 0x01;
    EXPECT_EQ(stencil_alpha_value(masked, false), -1);
    DrawCall zero = replace_stencil(0x9A, 3);
    // Pass op 1 stores zero whatever the reference is. That 0 is a real value to write, unlike the
    // -1 that op 0 gives for keeping the old alpha.
    zero.stencil.pass_op = 1;
    EXPECT_EQ(stencil_alpha_value(zero, false), 0);
    zero.stencil.pass_op = 0;
    EXPECT_EQ(stencil_alpha_value(zero, false), -1);
}

TEST(StencilAlphaValue, UnsupportedOperationsReportedOncePerValue) {
    DrawCall call = replace_stencil(0x40, 3);
    call.stencil.function = 2;
    // What has been reported is remembered between calls, so these values must not be triggered
    // without a stencil buffer by an earlier test in the same process, or the captured text would
    // lack them.
    testing::internal::CaptureStderr();
    stencil_alpha_value(call, false);
    stencil_alpha_value(call, false);
    stencil_alpha_value(call, true);  // a stencil buffer reproduces it
    // Function 2 is still set, but it was reported above; only the new pass op adds a line.
    call.stencil.pass_op = 4;
    EXPECT_EQ(stencil_alpha_value(call, false), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[render] stencil test function 0x2 is not emulated\n"
              "[render] stencil pass op 0x4 is not emulated\n");
}

TEST(StencilEmulation, ReplacedAlphaUnderSourceAlphaBlending) {
    // Source-alpha blending needs the fragment's alpha as a factor while 0x40 has to land in the
    // target. Without dual source the blend constant carries it, 64 / 255, and the shader stores
    // nothing. Without blending the shader writes 0x40 itself. With dual source the shader
    // supplies both, and the constant stays at 1.
    struct Case {
        bool blend;
        bool dual_source;
        uint32_t want_mode;
        int want_stored;
        float want_constant;
    } cases[] = {
        {true, false, 2, -1, 64.0f / 255.0f},
        {false, false, 0, 0x40, 1.0f},
        {true, true, 3, 0x40, 1.0f},
    };
    for (const Case& c : cases) {
        DrawCall call = replace_stencil(0x40, 3);
        call.blend = {c.blend, 2, 3, 0, 0, 0};
        KeyInputs inputs;
        inputs.dual_source = c.dual_source;
        const DrawKey key = pipeline_key_for(call, inputs, kDefault);
        EXPECT_EQ(key.key.alpha_mode, c.want_mode);
        EXPECT_EQ(key.stencil_alpha, c.want_stored);
        EXPECT_FLOAT_EQ(key.blend_constant_alpha, c.want_constant);
        EXPECT_EQ(key.key.write_mask, 0xFu);
        EXPECT_EQ(key.key.stencil, 0u);  // no stencil buffer
    }
}

TEST(StencilEmulation, ZeroUnderBlendingStoresThroughTheBlendState) {
    DrawCall call = replace_stencil(0x40, 3);
    call.stencil.pass_op = 1;
    call.blend = {true, 6, 3, 0, 0, 0};
    KeyInputs inputs;
    // Dual source is on offer but not taken: zero gets mode 1, where the replace case above gets
    // mode 3, and the shader has no alpha to store.
    inputs.dual_source = true;
    const DrawKey key = pipeline_key_for(call, inputs, kDefault);
    EXPECT_EQ(key.key.alpha_mode, 1u);
    EXPECT_EQ(key.stencil_alpha, -1);
    EXPECT_FLOAT_EQ(key.blend_constant_alpha, 0.0f);
    EXPECT_TRUE(key.alpha_exact);
}

TEST(StencilEmulation, RealStencilBufferFields) {
    DrawCall call = replace_stencil(0x9A, 2);
    call.stencil.function = 3;
    call.stencil.fail_op = 1;
    call.stencil.depth_fail_op = 4;
    // Bits above the low byte are dropped from the mask: 0x1F0 arrives in the key as 0xF0.
    call.stencil.mask = 0x1F0;
    call.alpha_mask = 0x0F;
    KeyInputs inputs;
    inputs.stencil_buffer = true;
    PipelineStateSwitches no_dither;
    no_dither.no_dither = true;
    const DrawKey key = pipeline_key_for(call, inputs, no_dither);
    // The fields are packed as enable, function from bit 1, fail op from bit 4, depth-fail op from
    // bit 7 and pass op from bit 10. The reference below is 0x9A in four-bit precision, hence
    // 0x99.
    EXPECT_EQ(key.key.stencil, 1u + 2 * 3 + 16 * 1 + 128 * 4 + 1024 * 2);
    EXPECT_EQ(key.key.stencil_values, 0x99u | 0xF0u << 8 | 0xF0u << 16);
    EXPECT_EQ(key.stencil_alpha, -1);  // part of alpha is masked
    EXPECT_FALSE(key.alpha_exact);     // the failing test writes zero
}

// The result is true when the alpha left behind is certain without a stencil buffer: either each
// fragment meets the same known outcome, or the stencil cannot change alpha at all. An increment
// fails this because it depends on the old value, and a test that may fail matters once its fail
// op writes.
TEST(StencilAlphaExact, Table) {
    struct Case {
        uint32_t function, fail, depth_fail, pass, alpha_mask;
        bool depth_test;
        uint32_t depth_function;
        bool want;
    } cases[] = {
        {1, 0, 0, 2, 0, false, 1, true},      // replace, all alpha bits written
        {1, 0, 0, 4, 0, false, 1, false},     // increment
        {2, 1, 0, 2, 0, false, 1, false},     // may fail and write
        {1, 0, 1, 2, 0, true, 2, false},      // depth may fail and write
        {1, 0, 1, 2, 0, true, 1, true},       // depth never fails
        {1, 0, 0, 2, 0x0F, false, 1, false},  // part of alpha masked
        {1, 0, 0, 0, 0x0F, false, 1, true},   // nothing stored
        {1, 0, 0, 2, 0xFF, false, 1, true},   // alpha untouched
    };
    for (const Case& c : cases) {
        DrawCall call = draw_8888();
        call.stencil = {true, c.function, 0, 255, c.fail, c.depth_fail, c.pass};
        call.alpha_mask = c.alpha_mask;
        EXPECT_EQ(stencil_alpha_exact(call, c.depth_test, c.depth_function), c.want)
            << c.function << c.fail << c.depth_fail << c.pass << " mask " << c.alpha_mask;
    }
}

TEST(WriteMask, ColourMaskBytes) {
    DrawCall call = draw_8888();
    // Set bits protect: the middle byte is green, so red and blue stay writable. Alpha is absent
    // because no stencil operation writes it.
    call.color_mask = 0x00FF00;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pipeline_key_for(call, {}, kDefault).key.write_mask, kWriteRed | kWriteBlue);
    // A byte that is only partly protected cannot be expressed per channel, so the channel stays
    // fully writable and the mask is reported, once for the two calls.
    call.color_mask = 0x000080;
    EXPECT_EQ(pipeline_key_for(call, {}, kDefault).key.write_mask, kWriteColour);
    EXPECT_EQ(pipeline_key_for(call, {}, kDefault).key.write_mask, kWriteColour);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[render] partial colour write mask 0x80 is not emulated\n");
    PipelineStateSwitches no_stencil;
    // With this switch the masks no longer count: all three colour bytes are protected, yet the
    // key writes all four channels.
    no_stencil.no_stencil_alpha = true;
    call.color_mask = 0xFFFFFF;
    EXPECT_EQ(pipeline_key_for(call, {}, no_stencil).key.write_mask, 0xFu);
}

// A stencil value cleared and the same value tested or replaced must reach
// the stencil buffer as one value, whatever the target's alpha precision.
TEST(ClearKey, StencilClearStoresTheValueTheTestAndReplaceCompareWith) {
    struct Case {
        uint32_t format, value, stored;
    } cases[] = {
        {2, 0x9A, 0x99}, {2, 0x01, 0x00}, {2, 0xF0, 0xFF}, {1, 0x80, 0xFF},
        {1, 0x7F, 0x00}, {3, 0x9A, 0x9A}, {3, 0x01, 0x01},
    };
    // With a real stencil buffer the reference sits in the low byte of stencil_values, which is
    // where the three paths below are compared.
    KeyInputs inputs;
    inputs.stencil_buffer = true;
    for (const Case& c : cases) {
        DrawCall clear = draw_8888();
        clear.framebuffer_format = c.format;
        clear.clear_mode = true;
        clear.clear_flags = 7;
        // The clear value is the top byte of the last vertex's colour. For format 2, 0xF0 keeps
        // nibble 0xF and is stored as 0xFF, while 0x01 loses its only set bit and becomes 0.
        clear.vertices.back().color = c.value << 24 | 0x102030;
        const DrawKey cleared = pipeline_key_for(clear, inputs, kDefault);
        EXPECT_EQ(cleared.key.stencil_values & 0xFF, c.stored) << c.format << " " << c.value;
        // A 16-bit target's alpha gets the same value; 8888 keeps the byte.
        EXPECT_EQ(cleared.stencil_alpha, c.format == 3 ? -1 : int(c.stored)) << c.format << " " << c.value;

        // Function 2 with pass op 0 only compares, so this checks the tested reference by itself;
        // the draw after it checks the replaced one.
        DrawCall equal = replace_stencil(c.value, c.format);
        equal.stencil.function = 2;
        equal.stencil.pass_op = 0;
        EXPECT_EQ(pipeline_key_for(equal, inputs, kDefault).key.stencil_values & 0xFF, c.stored)
            << c.format << " " << c.value;
        const DrawKey replaced = pipeline_key_for(replace_stencil(c.value, c.format), inputs, kDefault);
        EXPECT_EQ(replaced.key.stencil_values & 0xFF, c.stored) << c.format << " " << c.value;
    }
}

TEST(ClearKey, StencilClearOnEightBitTarget) {
    DrawCall call = draw_8888();
    call.clear_mode = true;
    // Bit 1 of the flags clears alpha and stencil and bit 2 clears depth; bit 0, colour, is left
    // out, so alpha is the sole channel written.
    call.clear_flags = 6;
    call.vertices.back().color = 0x5A000000;
    // Blending and culling are switched on to show that clear mode overrides them.
    call.blend.enabled = true;
    call.cull_enabled = true;
    KeyInputs inputs;
    inputs.stencil_buffer = true;
    const DrawKey key = pipeline_key_for(call, inputs, kDefault);
    EXPECT_EQ(key.key.write_mask, kWriteAlpha);
    EXPECT_TRUE(key.key.depth_write);
    EXPECT_TRUE(key.key.depth_test);
    EXPECT_EQ(key.key.depth_function, 1u);
    EXPECT_FALSE(key.key.blend);
    EXPECT_FALSE(key.key.cull);
    // 0x923 is 1 + 2 * 1 + 16 * 2 + 128 * 2 + 1024 * 2: function 1, with replace on stencil fail,
    // depth fail and pass, so the value is stored whatever the outcome.
    EXPECT_EQ(key.key.stencil, 0x923u);
    EXPECT_EQ(key.key.stencil_values, 0x5Au | 0xFFu << 8 | 0xFFu << 16);
    EXPECT_EQ(key.stencil_alpha, -1);
    EXPECT_TRUE(key.alpha_exact);

    // With a material colour the clear value comes from the top byte of the ambient colour, 0x33,
    // and no longer from the vertex's 0x5A.
    inputs.material_color = true;
    call.material_ambient = 0x33FFFFFF;
    EXPECT_EQ(pipeline_key_for(call, inputs, kDefault).key.stencil_values & 0xFF, 0x33u);
    // Format 0 has no alpha to hold a stencil value, so the stencil state is dropped even though a
    // buffer exists.
    call.framebuffer_format = 0;
    call.clear_flags = 7;
    const DrawKey sixteen = pipeline_key_for(call, inputs, kDefault);
    EXPECT_EQ(sixteen.key.stencil, 0u);
    EXPECT_EQ(sixteen.key.write_mask, 0xFu);
    EXPECT_EQ(sixteen.key.sixteen, 1u);
}

TEST(ClearKey, RawStencilClearReported) {
    DrawCall call = draw_8888();
    call.clear_mode = true;
    call.clear_flags = 2;
    // Without decoded vertices there is no last colour to take the clear value from. The stencil
    // part is reported and left out, but the draw still gets its raw-vertex key.
    call.vertices.clear();
    const uint8_t bytes[16] = {};
    call.raw_vertices = bytes;
    call.vertex_type = 0x11C;
    KeyInputs inputs;
    inputs.stencil_buffer = true;
    testing::internal::CaptureStderr();
    const DrawKey key = pipeline_key_for(call, inputs, kDefault);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[render] stencil clear of a raw draw, vertex type 0x11c is not emulated\n");
    EXPECT_EQ(key.key.stencil, 0u);
    EXPECT_TRUE(key.key.raw_vertices);
}

TEST(SixteenBitPath, FiveFiveFiveOne) {
    DrawCall call = draw_8888();
    call.framebuffer_format = 1;
    // These colours would fold to factors 16 and 17 on the fixed-function path, as the no_dither
    // half below shows.
    call.blend = {true, 10, 10, 0, 0xFFFFFF, 0x000000};
    call.dither.enabled = true;
    call.dither.rows[0] = 0x1234;
    call.dither.rows[1] = 0x5678;
    call.dither.rows[2] = 0x9ABC;
    call.dither.rows[3] = 0xDEF0;
    KeyInputs inputs;
    // The pixel scale is the extent over the GE's 480 by 272 screen: 960 / 480 and 544 / 272 both
    // give 2.
    inputs.extent_width = 960;
    inputs.extent_height = 544;
    const PipelineKey key = pipeline_key_for(call, inputs, kDefault).key;
    EXPECT_EQ(key.sixteen, 2u);
    EXPECT_EQ(key.source_factor, 10u);  // blended in the shader with the GE's own factors
    EXPECT_EQ(key.destination_factor, 10u);
    EXPECT_EQ(key.fix_source, 0xFFFFFFu);
    EXPECT_EQ(key.fix_destination, 0u);
    EXPECT_TRUE(key.dither);
    // Each word holds two rows, with the lower-numbered row in the low half.
    EXPECT_EQ(key.dither_rows01, 0x56781234u);
    EXPECT_EQ(key.dither_rows23, 0xDEF09ABCu);
    EXPECT_FLOAT_EQ(key.pixel_scale_x, 2.0f);
    EXPECT_FLOAT_EQ(key.pixel_scale_y, 2.0f);

    PipelineStateSwitches no_dither;
    no_dither.no_dither = true;
    const PipelineKey plain = pipeline_key_for(call, inputs, no_dither).key;
    EXPECT_EQ(plain.sixteen, 0u);
    EXPECT_EQ(plain.source_factor, 16u);
    EXPECT_EQ(plain.destination_factor, 17u);
    EXPECT_FALSE(plain.dither);
    EXPECT_EQ(plain.pixel_scale_x, 0.0f);
}

TEST(TestVariants, AlphaAndColourTests) {
    struct Case {
        // Function 1 always passes, so an enabled test with it needs no variant. The last row
        // shows the switch forcing the variant even with the test disabled.
        bool alpha_enabled;
        uint32_t alpha_function;
        bool always_switch;
        bool want_alpha;
    } alpha_cases[] = {
        {false, 4, false, false}, {true, 1, false, false}, {true, 4, false, true}, {false, 0, true, true}};
    for (const Case& c : alpha_cases) {
        DrawCall call = draw_8888();
        call.alpha_test.enabled = c.alpha_enabled;
        call.alpha_test.function = c.alpha_function;
        PipelineStateSwitches switches;
        switches.no_alpha_variants = c.always_switch;
        EXPECT_EQ(pipeline_key_for(call, {}, switches).key.alpha_test, c.want_alpha);
    }
    DrawCall call = draw_8888();
    call.color_test = {true, 3, 0xAB123456, 0xFFF0F0F0};
    const PipelineKey key = pipeline_key_for(call, {}, kDefault).key;
    // Enable in bit 0 and the function above it: 1 + 2 * 3 = 7. Reference and mask lose their top
    // byte, since only colour is compared.
    EXPECT_EQ(key.color_test, 7u);
    EXPECT_EQ(key.color_reference, 0x123456u);
    EXPECT_EQ(key.color_mask, 0xF0F0F0u);
    call.color_test.function = 1;
    EXPECT_EQ(pipeline_key_for(call, {}, kDefault).key.color_test, 0u);
}

TEST(DepthAndCull, ThroughModeAndSprites) {
    DrawCall call = draw_8888();
    call.depth = {true, false, 4, 0, 65535};
    call.cull_enabled = true;
    call.front_face = true;
    PipelineKey key = pipeline_key_for(call, {}, kDefault).key;
    EXPECT_TRUE(key.depth_test);
    EXPECT_FALSE(key.depth_write);
    EXPECT_EQ(key.depth_function, 4u);
    EXPECT_TRUE(key.cull);
    EXPECT_TRUE(key.clockwise);
    // A sprite has no winding to cull by, so the cull flag is dropped for it.
    call.prim = PrimitiveType::sprites;
    EXPECT_FALSE(pipeline_key_for(call, {}, kDefault).key.cull);
    call.through = true;
    // Back to triangles, so that through mode alone explains the missing depth test and culling.
    call.prim = PrimitiveType::triangles;
    key = pipeline_key_for(call, {}, kDefault).key;
    EXPECT_FALSE(key.depth_test);
    EXPECT_FALSE(key.cull);
}

TEST(DestinationAlphaRead, FactorsThatReadAlpha) {
    PipelineKey key;
    key.blend = true;
    key.source_factor = 2;
    // Factor 5 reads the destination's alpha. Each step below undoes the previous change, so one
    // field at a time decides the answer: equation 4 ignores the factors, an alpha-only mask
    // writes no colour to blend, and factor 18 uses the blend constant.
    key.destination_factor = 5;
    key.write_mask = 0xF;
    EXPECT_TRUE(reads_destination_alpha(key));
    key.equation = 4;
    EXPECT_FALSE(reads_destination_alpha(key));
    key.equation = 0;
    key.write_mask = kWriteAlpha;
    EXPECT_FALSE(reads_destination_alpha(key));
    key.write_mask = 0xF;
    key.destination_factor = 18;
    EXPECT_FALSE(reads_destination_alpha(key));
}

}  // namespace
}  // namespace kelvane::gpu
