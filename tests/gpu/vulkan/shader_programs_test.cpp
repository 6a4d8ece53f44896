// The shader programs drawn into a 480x272 target and read back. Where the
// expected value is a float written to an 8-bit UNORM target the tolerance
// is one step: the conversion rounds to nearest, and the software driver's
// interpolation may land a hair either side of a .5 step.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/gpu/vulkan/scene_fixture.h"

namespace {

using kelvane::gpu::DrawVertex;
using kelvane::gpu::PipelineKey;
using kelvane::gpu::Push;
using test_support::quad;
using test_support::through_push;

class ShaderPrograms : public test_support::SceneTest {
protected:
    void expect_rgba(std::array<int, 4> got, std::array<double, 4> want, int tolerance, const char* what) {
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(got[i], want[i], tolerance) << what << " channel " << i;
        }
    }
};

// A transformed quad over the whole target: identity transform, positions
// in clip space, normal (0, 0, 1).
std::vector<DrawVertex> transformed_quad(uint32_t color) {
    std::vector<DrawVertex> out = quad(-1, -1, 1, 1, color);
    for (DrawVertex& v : out) {
        v.position[3] = 1;
        v.normal[0] = 0;
        v.normal[1] = 0;
        v.normal[2] = 1;
    }
    return out;
}

Push transformed_push(uint32_t enables = 0) {
    Push push;
    for (int i = 0; i < 4; ++i) {
        push.transform[5 * i] = 1;
    }
    push.viewport[0] = 480;
    push.viewport[1] = 272;
    push.viewport[3] = float(enables);
    return push;
}

void identity(float (&m)[16]) {
    for (int i = 0; i < 16; ++i) {
        m[i] = i % 5 == 0 ? 1.0f : 0.0f;
    }
}

TEST_F(ShaderPrograms, ThroughModeMapsGuestPixelsAndDepth) {
    START_SCENE_OR_SKIP();
    scene([&] { draw(quad(100, 50, 110, 60, 0xFF00FF00), PipelineKey{}, through_push()); });
    EXPECT_EQ(pixel(100, 50), (std::array<int, 4>{0, 255, 0, 255}));
    EXPECT_EQ(pixel(109, 59), (std::array<int, 4>{0, 255, 0, 255}));
    EXPECT_EQ(pixel(110, 59), (std::array<int, 4>{0, 0, 0, 255}));
    EXPECT_EQ(pixel(109, 60), (std::array<int, 4>{0, 0, 0, 255}));
    // z 65535 and beyond is depth 1: with a greater-or-equal test against a
    // cleared depth of 0, both draw; a later draw at 0 with "greater" does not.
    PipelineKey depth;
    depth.depth_test = true;
    depth.depth_write = true;
    depth.depth_function = 7;
    PipelineKey greater = depth;
    greater.depth_function = 6;
    scene([&] {
        draw(quad(0, 0, 480, 272, 0xFF0000FF, 70000), depth, through_push());
        draw(quad(0, 0, 240, 272, 0xFFFF0000, 0), greater, through_push());
    });
    EXPECT_EQ(pixel(10, 10), (std::array<int, 4>{255, 0, 0, 255}));
}

TEST_F(ShaderPrograms, PointsAndLinesAppear) {
    START_SCENE_OR_SKIP();
    kelvane::gpu::DrawCall call;
    call.through = true;
    kelvane::gpu::Vertex a;
    a.x = 5;
    a.y = 5;
    a.color = 0xFFFFFFFF;
    kelvane::gpu::Vertex b = a;
    b.x = 50;
    b.y = 5;
    kelvane::gpu::Vertex c = b;
    c.y = 40;
    std::vector<DrawVertex> points, lines;
    call.prim = kelvane::gpu::PrimitiveType::points;
    call.vertices = {a};
    ASSERT_TRUE(kelvane::gpu::expand_primitives(call, 1, std::nullopt, points));
    call.prim = kelvane::gpu::PrimitiveType::linestrip;
    call.vertices = {a, b, c};
    for (auto& v : call.vertices) {
        v.y += 100;
    }
    ASSERT_TRUE(kelvane::gpu::expand_primitives(call, 3, std::nullopt, lines));
    kelvane::gpu::open_rectangles(points);
    kelvane::gpu::open_rectangles(lines);
    scene([&] {
        draw(points, PipelineKey{}, through_push());
        draw(lines, PipelineKey{}, through_push());
    });
    EXPECT_EQ(pixel(5, 5)[0], 255);
    EXPECT_EQ(pixel(6, 6)[0], 0);
    EXPECT_EQ(pixel(4, 5)[0], 0);
    EXPECT_EQ(pixel(5, 105)[0], 255);   // the horizontal line's start
    EXPECT_EQ(pixel(30, 105)[0], 255);
    EXPECT_EQ(pixel(30, 106)[0], 0);
    EXPECT_EQ(pixel(50, 120)[0], 255);  // the vertical one
    EXPECT_EQ(pixel(51, 120)[0], 0);
}

TEST_F(ShaderPrograms, TransformedPointsAndLinesAppear) {
    START_SCENE_OR_SKIP();
    // x is halved by the transform: positions at x 0.5 land at NDC 0.25.
    float m[16] = {};
    m[0] = 0.5f;
    m[5] = 1;
    m[10] = 1;
    m[15] = 1;
    kelvane::gpu::DrawCall call;
    kelvane::gpu::Vertex a;
    a.x = 0.5f;  // NDC 0.25: pixel 300
    a.y = 0.0f;  // pixel 136
    kelvane::gpu::Vertex b = a;
    b.x = -1.0f;  // NDC -0.5: pixel 120
    std::vector<DrawVertex> points, lines;
    call.prim = kelvane::gpu::PrimitiveType::points;
    call.vertices = {a};
    ASSERT_TRUE(kelvane::gpu::expand_transformed_points_and_lines(call, 1, std::nullopt, m, 480, 272, points));
    call.prim = kelvane::gpu::PrimitiveType::lines;
    a.y = b.y = -0.5f;  // pixel 68
    call.vertices = {a, b};
    ASSERT_TRUE(kelvane::gpu::expand_transformed_points_and_lines(call, 2, std::nullopt, m, 480, 272, lines));
    Push push = transformed_push();
    std::memcpy(push.transform, m, sizeof(m));  // row vectors: the same words as GLSL's column-major matrix
    scene([&] {
        draw(points, PipelineKey{}, push);
        draw(lines, PipelineKey{}, push);
    });
    EXPECT_EQ(pixel(300, 136)[0], 255);
    EXPECT_EQ(pixel(301, 136)[0], 0);
    EXPECT_EQ(pixel(299, 136)[0], 0);
    EXPECT_EQ(pixel(300, 137)[0], 0);
    EXPECT_EQ(pixel(200, 68)[0], 255);
    EXPECT_EQ(pixel(120, 68)[0], 255);
    EXPECT_EQ(pixel(200, 69)[0], 0);
    EXPECT_EQ(pixel(200, 67)[0], 0);
}

TEST_F(ShaderPrograms, DirectionalAndSpotLights) {
    START_SCENE_OR_SKIP();
    identity(object.world);
    object.material_ambient[3] = 1;
    for (int i = 0; i < 3; ++i) {
        object.material_diffuse[i] = 1;
    }
    environment.ambient[3] = 1;
    // Light 0: directional along +z, diffuse (1, 0.5, 0.25).
    environment.light_position[0][2] = 1;
    environment.light_position[0][3] = 1;
    environment.light_diffuse[0][0] = 1;
    environment.light_diffuse[0][1] = 0.5f;
    environment.light_diffuse[0][2] = 0.25f;
    // Light 1: a spot light whose cone points away: contributes nothing,
    // ambient included.
    environment.light_position[1][2] = 5;
    environment.light_position[1][3] = 1;
    environment.light_direction[1][2] = 1;  // axis +z, the light is at +z
    environment.light_direction[1][3] = 2;
    environment.light_attenuation[1][0] = 1;
    environment.light_spot[1][0] = 1;
    environment.light_spot[1][1] = 0.5f;
    environment.light_ambient[1][1] = 1;  // would saturate green and blue if it counted
    environment.light_diffuse[1][2] = 1;
    scene([&] { draw(transformed_quad(0xFF000000), PipelineKey{}, transformed_push(kelvane::gpu::kEnableLighting)); });
    expect_rgba(pixel(240, 136), {255, 127.5, 63.75, 255}, 1, "lit");
}

TEST_F(ShaderPrograms, FogMixesTowardsTheFogColour) {
    START_SCENE_OR_SKIP();
    environment.fog[0] = 0.25f;  // offset; view_z is zero, so fog = 0.25
    environment.fog[1] = 1;
    environment.fog_color[2] = 1;
    scene([&] { draw(transformed_quad(0xFF0000FF), PipelineKey{}, transformed_push(kelvane::gpu::kEnableFog)); });
    expect_rgba(pixel(240, 136), {63.75, 0, 191.25, 255}, 1, "fogged");
}

TEST_F(ShaderPrograms, TextureFunctions) {
    // Texel (64, 128, 255, 128), vertex colour (255, 128, 0, 255).
    START_SCENE_OR_SKIP(1, 1, {0x80FF8040});
    const double t[4] = {64 / 255.0, 128 / 255.0, 1.0, 128 / 255.0};
    const double c[4] = {1.0, 128 / 255.0, 0.0, 1.0};
    struct Case {
        int function;
        std::array<double, 4> rgba;
    };
    auto mix = [](double a, double b, double w) { return a + (b - a) * w; };
    const Case cases[] = {
        {0, {c[0] * t[0], c[1] * t[1], c[2] * t[2], c[3] * t[3]}},
        {1, {mix(c[0], t[0], t[3]), mix(c[1], t[1], t[3]), mix(c[2], t[2], t[3]), c[3]}},
        {2, {mix(c[0], t[0], t[0]), mix(c[1], t[1], t[1]), mix(c[2], t[2], t[2]), c[3] * t[3]}},
        {3, {t[0], t[1], t[2], t[3]}},
        {7, {t[0], t[1], t[2], t[3]}},
    };
    for (const Case& k : cases) {
        Push push = through_push();
        push.texture_params[0] = 1;  // textured, no further flags
        push.texture_params[1] = float(k.function);
        scene([&] { draw(quad(0, 0, 480, 272, 0xFF0080FF), PipelineKey{}, push); });
        std::array<double, 4> want;
        for (int i = 0; i < 4; ++i) {
            want[i] = k.rgba[i] * 255.0;
        }
        expect_rgba(pixel(200, 100), want, 1, ("function " + std::to_string(k.function)).c_str());
    }
}

TEST_F(ShaderPrograms, ClampedCoordinatesStopTheSamplerRepeating) {
    // Red and green texels on a repeating sampler; the quad spans two widths.
    START_SCENE_OR_SKIP(2, 1, {0xFF0000FF, 0xFF00FF00}, 1);
    std::vector<DrawVertex> vertices = quad(0, 0, 480, 272, 0xFFFFFFFF);
    for (DrawVertex& v : vertices) {
        v.uv[0] = v.position[0] > 0 ? 4.0f : 0.0f;  // in texels
    }
    struct Case {
        uint32_t flags;
        std::array<int, 4> at_300;
    };
    const Case cases[] = {
        {1, {255, 0, 0, 255}},                                    // repeats: u 1.25 samples texel 0
        {1 | kelvane::gpu::kTextureClampU, {0, 255, 0, 255}},     // held at the last texel
    };
    for (const Case& c : cases) {
        Push push = through_push();
        push.texture_params[0] = float(c.flags);
        push.texture_params[1] = 3;  // replace
        push.uv_transform[0] = 0.5f;  // texels to coordinates of a 2-texel texture
        push.uv_transform[1] = 1.0f;
        scene([&] { draw(vertices, PipelineKey{}, push); });
        EXPECT_EQ(pixel(300, 100), c.at_300) << "flags " << c.flags;
        EXPECT_EQ(pixel(20, 100), (std::array<int, 4>{255, 0, 0, 255})) << "flags " << c.flags;
    }
}

TEST_F(ShaderPrograms, ConstantLevelRuleAndBiasPickTheMipLevel) {
    // Level 0 (2x2) red, level 1 (1x1) green.
    START_SCENE_OR_SKIP(2, 2, {0xFF0000FF, 0xFF0000FF, 0xFF0000FF, 0xFF0000FF, 0xFF00FF00}, 5, 2);
    struct Case {
        int bias_sixteenths;
        bool interpolate;
        std::array<double, 4> rgba;
    };
    const Case cases[] = {
        {0, false, {255, 0, 0, 255}},
        {16, false, {0, 255, 0, 255}},
        {7, false, {255, 0, 0, 255}},     // snaps to the nearest level
        {8, false, {0, 255, 0, 255}},
        {40, false, {0, 255, 0, 255}},    // clamped to the last level
        {8, true, {127.5, 127.5, 0, 255}},  // half way between the levels
    };
    for (const Case& c : cases) {
        const uint32_t flags = 1 | (2u << kelvane::gpu::kTextureLodShift) |
                               (c.interpolate ? kelvane::gpu::kTextureInterpolateLevels : 0) |
                               (uint32_t(2048 + c.bias_sixteenths) << kelvane::gpu::kTextureBiasShift);
        Push push = through_push();
        push.texture_params[0] = float(flags);
        push.texture_params[1] = 3;
        push.uv_transform[0] = 0.5f;
        push.uv_transform[1] = 0.5f;
        scene([&] { draw(quad(0, 0, 480, 272, 0xFFFFFFFF), PipelineKey{}, push); });
        expect_rgba(pixel(100, 100), c.rgba, 1, ("bias " + std::to_string(c.bias_sixteenths)).c_str());
    }
}

TEST_F(ShaderPrograms, TextureMatrixProjectionGeneratesCoordinates) {
    // Red then green; the matrix maps position x -1..1 to s 1..0, the
    // reverse of the quad's own coordinates.
    START_SCENE_OR_SKIP(2, 1, {0xFF0000FF, 0xFF00FF00});
    object.texture_map[0] = 1;  // texture-matrix projection
    object.texture_map[1] = 0;  // of the position
    object.texture_matrix[0] = -0.5f;
    object.texture_matrix[12] = 0.5f;
    object.texture_matrix[13] = 0.5f;
    object.texture_matrix[14] = 1.0f;
    for (bool generated : {false, true}) {
        Push push = transformed_push();
        push.texture_params[0] = float(1 | (generated ? kelvane::gpu::kTextureGenerated : 0));
        push.texture_params[1] = 3;
        scene([&] { draw(transformed_quad(0xFFFFFFFF), PipelineKey{}, push); });
        const std::array<int, 4> red{255, 0, 0, 255};
        const std::array<int, 4> green{0, 255, 0, 255};
        EXPECT_EQ(pixel(60, 136), generated ? green : red) << generated;
        EXPECT_EQ(pixel(420, 136), generated ? red : green) << generated;
    }
}

TEST_F(ShaderPrograms, ColourAndAlphaTests) {
    START_SCENE_OR_SKIP();
    struct Case {
        const char* name;
        uint32_t color_test;
        uint32_t reference;
        int alpha_function;
        uint32_t vertex;
        bool drawn;
    };
    const Case cases[] = {
        {"colour never", 1 | (0 << 1), 0, 1, 0xFFFFFFFF, false},
        {"colour always", 1 | (1 << 1), 0, 1, 0xFFFFFFFF, true},
        {"colour equal", 1 | (2 << 1), 0x0000FF, 1, 0xFF0000FF, true},
        {"colour not equal", 1 | (3 << 1), 0x0000FF, 1, 0xFF0000FF, false},
        {"alpha greater passes", 0, 0, 6, 0x99FFFFFF, true},  // 153 > 128
        {"alpha greater fails", 0, 0, 6, 0x66FFFFFF, false},
        {"alpha never", 0, 0, 0, 0xFFFFFFFF, false},
        {"alpha function 9 passes", 0, 0, 9, 0x00FFFFFF, true},
    };
    for (const Case& c : cases) {
        PipelineKey key;
        key.alpha_test = true;
        key.color_test = c.color_test;
        key.color_reference = c.reference;
        Push push = through_push();
        push.texture_params[2] = 128;
        push.texture_params[3] = float(c.alpha_function);
        scene([&] { draw(quad(0, 0, 480, 272, c.vertex), key, push); }, 0xFF000000);
        EXPECT_EQ(pixel(10, 10)[0] != 0, c.drawn) << c.name;
    }
}

TEST_F(ShaderPrograms, FixedFunctionAndShaderBlending) {
    START_SCENE_OR_SKIP();
    PipelineKey over;
    over.blend = true;
    over.source_factor = 2;
    over.destination_factor = 3;
    scene([&] { draw(quad(0, 0, 480, 272, 0x800000FF), over, through_push()); }, 0xFFFF0000);
    expect_rgba(pixel(5, 5), {128, 0, 127, 128}, 1, "source over");

    // A 5551 target blends in the shader, where factor 6 really doubles:
    // 64 x (2 x 0.5) = 64, kept to its top five bits and refilled: 66.
    PipelineKey doubled;
    doubled.blend = true;
    doubled.sixteen = 2;
    doubled.source_factor = 6;
    doubled.destination_factor = 17;
    scene([&] { draw(quad(0, 0, 480, 272, 0x80404040), doubled, through_push()); }, 0xFFFFFFFF);
    EXPECT_EQ(pixel(5, 5)[0], 66);
    // Reverse subtract reads the target: white x (1 - 0) - colour x 1.
    PipelineKey subtract = doubled;
    subtract.source_factor = 16;
    subtract.destination_factor = 3;
    subtract.equation = 2;
    scene([&] { draw(quad(0, 0, 480, 272, 0x00404040), subtract, through_push()); }, 0xFFFFFFFF);
    // 255 - 64 = 191, top five bits 23 refilled: 189.
    EXPECT_EQ(pixel(5, 5)[0], 189);
}

TEST_F(ShaderPrograms, SixteenBitQuantisationAndDither) {
    START_SCENE_OR_SKIP();
    PipelineKey key;
    key.sixteen = 1;
    scene([&] {
        draw(quad(0, 0, 10, 10, 0xFFFFFFFF), key, through_push());
        draw(quad(10, 0, 20, 10, 0xFF080408), key, through_push());
        draw(quad(20, 0, 30, 10, 0xFF070307), key, through_push());
    });
    EXPECT_EQ(pixel(5, 5), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(pixel(15, 5), (std::array<int, 4>{8, 4, 8, 255}));
    EXPECT_EQ(pixel(25, 5), (std::array<int, 4>{0, 0, 0, 255}));

    // Row 0 of the matrix: +7 at column 0, -8 at column 1.
    key.dither = true;
    key.dither_rows01 = 0x0087;
    scene([&] { draw(quad(0, 0, 8, 8, 0xFF010101), key, through_push()); });
    EXPECT_EQ(pixel(0, 0)[0], 8);   // 1 + 7
    EXPECT_EQ(pixel(1, 0)[0], 0);   // 1 - 8, clamped
    EXPECT_EQ(pixel(4, 0)[0], 8);   // the matrix repeats every four pixels
    EXPECT_EQ(pixel(0, 1)[0], 0);   // row 1 is all zero: 1 stays below one 5-bit step
}

TEST_F(ShaderPrograms, StoredAlphaOverridesTheColoursAlpha) {
    START_SCENE_OR_SKIP();
    const uint32_t enables = kelvane::gpu::kEnableStoredAlpha | (77u << kelvane::gpu::kStoredAlphaShift);
    scene([&] { draw(quad(0, 0, 480, 272, 0xFFFFFFFF), PipelineKey{}, through_push(enables)); });
    EXPECT_EQ(pixel(3, 3)[3], 77);
}

TEST_F(ShaderPrograms, RawVerticesDecodeOnTheGpu) {
    START_SCENE_OR_SKIP();
    // Colour 4444 (type 6) at byte 0, float position (type 3) at byte 4.
    const uint32_t vertex_type = (6u << 2) | (3u << 7);
    struct RawVertex {
        uint16_t color;
        uint16_t pad;
        float position[3];
    };
    const RawVertex corners[6] = {{0xF0F0, 0, {-1, -1, 0}}, {0xF0F0, 0, {1, -1, 0}}, {0xF0F0, 0, {1, 1, 0}},
                                  {0xF0F0, 0, {-1, -1, 0}}, {0xF0F0, 0, {1, 1, 0}},  {0xF0F0, 0, {-1, 1, 0}}};
    raw.format[0] = sizeof(RawVertex);
    raw.format[1] = vertex_type;
    raw.format[2] = 255u | (255u << 8) | (0u << 16) | (255u << 24);
    raw.format[3] = 4;
    raw.extra[0] = 0xFFFF00FF;
    PipelineKey key;
    key.raw_vertices = true;
    scene([&] {
        const Impl::DrawState state = state_for(key, transformed_push());
        const uint64_t offset = (impl().vertex_cursor + 15) & ~uint64_t{15};
        std::memcpy(static_cast<uint8_t*>(impl().vertex_buffer.mapping) + offset, corners, sizeof(corners));
        impl().vertex_cursor = offset + sizeof(corners);
        impl().record_state(impl().current_cmd, state);
        vkCmdDraw(impl().current_cmd, 6, 1, 0, static_cast<uint32_t>(offset));
    });
    // 0xF0F0 in 4444 is red 0, green 255, blue 0, alpha 255.
    EXPECT_EQ(pixel(240, 136), (std::array<int, 4>{0, 255, 0, 255}));
}

}  // namespace
