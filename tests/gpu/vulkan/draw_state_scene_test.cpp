// Keys made from GE state, drawn on the device and read back.
#include <gtest/gtest.h>

#include "gpu/vulkan/draw_state.h"
#include "gpu/vulkan/renderer_impl.h"
#include "gpu/vulkan/shader_inputs.h"
#include "tests/gpu/vulkan/scene_fixture.h"

namespace {

using namespace kelvane::gpu;
using test_support::quad;
using test_support::through_push;

class DrawStateScene : public test_support::SceneTest {
protected:
    // The capabilities come from the running renderer, so keys ask for what this device offers.
    // The result is a copy that a test may override.
    KeyInputs device_inputs() {
        KeyInputs inputs;
        inputs.stencil_buffer = impl().depth_has_stencil;
        inputs.dual_source = impl().dual_source;
        return inputs;
    }
    static DrawCall through_draw(uint32_t format) {
        DrawCall call;
        call.prim = PrimitiveType::sprites;
        call.through = true;
        call.framebuffer_format = format;
        // A sprite is a pair of corners. These vertices only feed the key; the pixels come from
        // the quads handed to draw.
        call.vertices.resize(2);
        return call;
    }
};

TEST_F(DrawStateScene, SixteenBitShaderBlendReadsThePreviousDraw) {
    START_SCENE_OR_SKIP();
    const PipelineKey plain = pipeline_key_for(through_draw(3), device_inputs(), {}).key;
    DrawCall keep = through_draw(1);
    keep.blend = {true, 10, 10, 0, 0x000000, 0xFFFFFF};  // the destination as it is
    const PipelineKey blended = pipeline_key_for(keep, device_inputs(), {}).key;
    ASSERT_EQ(blended.sixteen, 2u);
    // Zero and one are not folded into plain factors on this path: the shader blends with the GE's
    // own factor 10 and the fixed colours.
    ASSERT_EQ(blended.source_factor, 10u);
    const PipelineKey replaced = pipeline_key_for(through_draw(1), device_inputs(), {}).key;
    scene([&] {
        draw(quad(0, 0, 480, 272, 0xFFFFFFFF), plain, through_push());
        // The blended draw reads pixels the white quad wrote, so those writes must be visible
        // before it starts.
        impl().sixteen_barrier();
        draw(quad(0, 0, 240, 272, 0xFF000000), blended, through_push());
        impl().sixteen_barrier();
        draw(quad(240, 0, 480, 272, 0xFF000000), replaced, through_push());
    });
    // x = 10 lies under the blended black quad, which must leave the white; x = 400 lies under the
    // unblended one, which must turn it black.
    EXPECT_EQ(pixel(10, 10), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(pixel(400, 10), (std::array<int, 4>{0, 0, 0, 255}));
}

TEST_F(DrawStateScene, StencilReplaceWritesTheStoredAlpha) {
    START_SCENE_OR_SKIP();
    DrawCall call = through_draw(3);
    call.stencil = {true, 1, 0x40, 0xFF, 0, 0, 2};
    KeyInputs inputs = device_inputs();
    inputs.stencil_buffer = false;  // the shader writes the alpha itself
    const DrawKey key = pipeline_key_for(call, inputs, {});
    ASSERT_EQ(key.stencil_alpha, 0x40);
    float clip[16] = {};
    const Push push = push_constants(call, clip, {false, false, key.stencil_alpha, 0});
    // The quad's own alpha is 0xFF, so 0x40 read back has to come from viewport[3]. Nothing else
    // of the push is used, which is why a zero clip matrix will do.
    scene([&] { draw(quad(0, 0, 240, 272, 0xFF808080), key.key, through_push(uint32_t(push.viewport[3]))); }, 0);
    EXPECT_EQ(pixel(10, 10), (std::array<int, 4>{128, 128, 128, 0x40}));
    EXPECT_EQ(pixel(300, 10), (std::array<int, 4>{0, 0, 0, 0}));
}

}  // namespace
