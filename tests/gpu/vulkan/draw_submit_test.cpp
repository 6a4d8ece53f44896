// Draws handed to submit as the interpreter makes them, read back from the
// render target.
#include <gtest/gtest.h>

#include "core/guest_memory.h"
#include "gpu/vulkan/renderer_impl.h"
#include "tests/gpu/vulkan/scene_fixture.h"

namespace {

using namespace kelvane::gpu;

class DrawSubmit : public test_support::SceneTest {
protected:
    ambrel::GuestMemory memory_{0x2000000};

    static Vertex at(float x, float y, uint32_t colour) {
        Vertex v;
        v.x = x;
        v.y = y;
        v.color = colour;
        return v;
    }
    static void identity(float m[16]) {
        for (int i = 0; i < 16; ++i) {
            m[i] = i % 5 == 0 ? 1.0f : 0.0f;
        }
    }
    DrawCall base() const {
        DrawCall call;
        call.prim = PrimitiveType::triangles;
        call.framebuffer_address = kAddress;
        call.framebuffer_width = kBufferWidth;
        call.framebuffer_format = 3;
        call.vertex_colors = true;
        call.depth_clamp = true;
        identity(call.world);
        identity(call.view);
        identity(call.projection);
        return call;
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

}  // namespace
