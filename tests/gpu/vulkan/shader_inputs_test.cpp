/*
 * Checks how draw state becomes the bytes that shaders read: the environment and object uniform
 * blocks, the push constants and the packed texture flags. Most layout tests build an expected
 * float array by index and compare it with the real bytes, so moving a field in a block means
 * changing the indices here too. The caching tests watch frame.vertex_cursor: if it stands still,
 * the earlier block was reused, and if it moves, a new one was written. UniformCache carries that
 * state between calls and begin_frame makes it write again.
 */
#include "gpu/vulkan/shader_inputs.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "tests/gpu/vulkan/fake_frame.h"
#include "tests/gpu/vulkan/ge_draws.h"

namespace kelvane::gpu {
namespace {

using test_support::identity;

// The bytes of `count` floats of the frame's vertex space at `offset`.
template <size_t N>
std::array<float, N> floats_at(const test_support::FrameMemory& frame, uint32_t offset) {
    // Copying the bytes avoids reading the byte storage through a float pointer. The storage must
    // hold at least offset + 4 * N bytes.
    std::array<float, N> out{};
    std::memcpy(out.data(), frame.vertices.data() + offset, sizeof(float) * N);
    return out;
}

// A draw with mostly distinct values, so that a field written to the wrong place shows up in the
// comparison. It uses light 1 and leaves the others at their defaults, which also checks the
// stride between lights.
DrawCall lit_draw() {
    DrawCall call;
    call.prim = PrimitiveType::triangles;
    identity(call.world);
    identity(call.view);
    identity(call.projection);
    identity(call.texture_matrix);
    call.lighting_enabled = true;
    // Colours keep red in the lowest byte: 0x00FF3300 is red 0, green 0x33 = 51 and blue 255. With
    // the separate alpha of 51 this becomes (0, 0.2, 1, 0.2), as 51 / 255 = 0.2.
    call.lighting.ambient = 0x00FF3300;
    call.lighting.ambient_alpha = 51;
    call.fog = {true, 10.0f, 0.5f, 0x0000FF};
    LightState& light = call.lighting.lights[1];
    light.enabled = true;
    light.type = 2;
    light.computation = 1;
    light.position[0] = 1.0f;
    light.position[1] = 2.0f;
    light.position[2] = 3.0f;
    light.direction[2] = -1.0f;
    light.attenuation[1] = 0.25f;
    light.spot_exponent = 4.0f;
    light.spot_cutoff = 0.5f;
    light.ambient = 0x000000FF;
    light.diffuse = 0x0000FF00;
    light.specular = 0x00FF0000;
    call.viewport.scale_z = -32767.5f;
    call.viewport.center_z = 32767.5f;
    call.depth.min_z = 100;
    call.depth.max_z = 60000;
    // The caching tests compare with this number: the cache takes it over after a successful
    // write.
    call.light_generation = 7;
    return call;
}

TEST(EnvironmentBlock, ByteImageOfALitDraw) {
    test_support::FrameMemory frame(1 << 16, 1 << 10);
    UniformCache cache;
    const DrawCall call = lit_draw();
    ASSERT_TRUE(write_environment(cache, frame.region, call, true, true));

    // The block is 128 floats, or 512 bytes: ambient and fog in the first 12, then seven groups of
    // 16 with four floats per light, and the depth vector in the last four. Slots not set below
    // are expected to be zero.
    std::array<float, 128> want{};
    const float ambient[4] = {0.0f, 0.2f, 1.0f, 0.2f};
    std::memcpy(&want[0], ambient, sizeof(ambient));
    want[4] = 10.0f;
    want[5] = 0.5f;
    // The fog colour 0x0000FF is pure red in this byte order, so it sets the first float of its
    // group; the fourth is 1.
    want[8] = 1.0f;
    want[11] = 1.0f;
    // Unused lights are not all zeros: they keep a constant attenuation of 1 and a fourth
    // component of 1 in their three colours.
    for (int i = 0; i < 4; ++i) {
        want[44 + 4 * i] = 1.0f;  // attenuation: constant 1
        want[76 + 4 * i + 3] = 1.0f;
        want[92 + 4 * i + 3] = 1.0f;
        want[108 + 4 * i + 3] = 1.0f;
    }
    const float position[4] = {1.0f, 2.0f, 3.0f, 1.0f};
    // The groups start at 12, 28, 44, 60, 76, 92 and 108, and the added 4 selects light 1. Its
    // position therefore lies at floats 16 to 19, with 1 as the fourth component.
    std::memcpy(&want[12 + 4], position, sizeof(position));
    want[28 + 4 + 2] = -1.0f;
    want[28 + 4 + 3] = 2.0f;
    want[44 + 4 + 1] = 0.25f;
    want[44 + 4 + 3] = 1.0f;
    want[60 + 4] = 4.0f;
    want[60 + 4 + 1] = 0.5f;
    // The three light colours are pure red, green and blue, so a swapped group or channel would be
    // noticed: they land at floats 80, 97 and 114.
    want[76 + 4] = 1.0f;
    want[92 + 4 + 1] = 1.0f;
    want[108 + 4 + 2] = 1.0f;
    // Viewport depth scale and centre, then the smallest and largest depth, at floats 124 to 127.
    const float depth[4] = {-32767.5f, 32767.5f, 100.0f, 60000.0f};
    std::memcpy(&want[124], depth, sizeof(depth));

    EXPECT_EQ(floats_at<128>(frame, cache.environment_offset), want);
    EXPECT_EQ(cache.environment_generation, 7u);
}

TEST(EnvironmentBlock, WrittenOncePerGenerationAndFrame) {
    test_support::FrameMemory frame(1 << 16, 1 << 10);
    UniformCache cache;
    DrawCall call = lit_draw();
    ASSERT_TRUE(write_environment(cache, frame.region, call, true, false));
    const uint64_t after_first = frame.vertex_cursor;
    ASSERT_TRUE(write_environment(cache, frame.region, call, true, false));
    EXPECT_EQ(frame.vertex_cursor, after_first);
    // A new frame must write the block again even for an unchanged generation, because the offset
    // remembered from the last frame no longer counts.
    cache.begin_frame();
    ASSERT_TRUE(write_environment(cache, frame.region, call, true, false));
    EXPECT_GT(frame.vertex_cursor, after_first);
    const uint64_t after_second = frame.vertex_cursor;
    // Within a frame it is the generation that triggers a new write, so code that changes lights
    // has to raise it.
    call.light_generation = 8;
    ASSERT_TRUE(write_environment(cache, frame.region, call, true, false));
    EXPECT_GT(frame.vertex_cursor, after_second);
}

TEST(EnvironmentBlock, DepthClampFollowsTheDepthVector) {
    test_support::FrameMemory frame(1 << 16, 1 << 10);
    UniformCache cache;
    DrawCall call = lit_draw();
    call.lighting_enabled = false;
    ASSERT_TRUE(write_environment(cache, frame.region, call, false, true));
    const uint64_t cursor = frame.vertex_cursor;
    ASSERT_TRUE(write_environment(cache, frame.region, call, false, true));
    EXPECT_EQ(frame.vertex_cursor, cursor);
    // The light generation stays at 7 here. The changed depth vector alone makes the cached block
    // unusable, and a full block of 512 bytes is written.
    call.depth.min_z = 200;
    ASSERT_TRUE(write_environment(cache, frame.region, call, false, true));
    EXPECT_EQ(frame.vertex_cursor, cursor + 512);
    // Float 126 is the third of the depth vector, the smallest depth.
    EXPECT_EQ(floats_at<128>(frame, cache.environment_offset)[126], 200.0f);
    // Without clamping nothing is due for a draw that needs no block.
    call.depth.min_z = 300;
    ASSERT_TRUE(write_environment(cache, frame.region, call, false, false));
    EXPECT_EQ(frame.vertex_cursor, cursor + 512);
}

TEST(EnvironmentBlock, FailedWriteLeavesTheCache) {
    // 600 bytes hold one block of 512 but not a second, which would end at 1024 or later.
    test_support::FrameMemory frame(600, 16);
    UniformCache cache;
    DrawCall call = lit_draw();
    ASSERT_TRUE(write_environment(cache, frame.region, call, true, false));
    call.light_generation = 9;
    // The captured text is thrown away; capturing just keeps the failure's message out of the test
    // output.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(write_environment(cache, frame.region, call, true, false));
    testing::internal::GetCapturedStderr();
    // The cache still names generation 7 and the block at offset 0, which is intact. As 9 was not
    // recorded, a later call for that generation tries to write again and does not take the old
    // block for the new one.
    EXPECT_EQ(cache.environment_generation, 7u);
    EXPECT_EQ(cache.environment_offset, 0u);
}

TEST(DepthClamp, ActiveOnlyForTransformedClampedDraws) {
    DrawCall call;
    call.depth_clamp = true;
    // With clamping on, the second argument has to be true, the third false and the draw not in
    // through mode; the calls below break one condition at a time.
    EXPECT_TRUE(depth_clamp_active(call, true, false));
    EXPECT_FALSE(depth_clamp_active(call, false, false));
    EXPECT_FALSE(depth_clamp_active(call, true, true));
    call.through = true;
    EXPECT_FALSE(depth_clamp_active(call, true, false));
    call.through = false;
    call.depth_clamp = false;
    // Three calls without clamping are expected to print one line in total, so the message appears
    // once and not per draw.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(depth_clamp_active(call, true, false));
    EXPECT_FALSE(depth_clamp_active(call, true, false));
    EXPECT_FALSE(depth_clamp_active(call, true, true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[render] CLIPENABLE off on a transformed draw (drawn clipped at both depth planes) 0x0 is not "
              "emulated\n");
}

TEST(ObjectBlock, ByteImageOfALitMappedPlacedDraw) {
    DrawCall call = lit_draw();
    call.world[12] = 5.0f;
    call.vertex_colors = true;
    call.lighting.material_update = 3;
    call.lighting.emissive = 0x000000FF;
    call.lighting.specular_power = 8.0f;
    call.material_ambient = 0x80FF0000;
    call.lighting.diffuse = 0x0000FF00;
    call.lighting.mode = 1;
    call.lighting.specular = 0x00FF00FF;
    call.lighting.reverse_normals = true;
    call.texture_projection_mode = 2;
    call.shade_light_u = 1;
    call.shade_light_v = 3;
    call.texture_matrix[0] = 2.0f;
    call.view[2] = 0.0f;
    call.view[6] = 3.0f;
    call.view[10] = 4.0f;
    call.texture.width = 240;
    call.texture.height = 136;
    MaterialVectors materials;
    // The placed texture is 240 x 136 at (48, 68) in a 480 x 272 area, which leads to the
    // remapping values in the last row of the block.
    const Object object = object_block(call, true, 1, PlacedTexture{48, 68}, materials);

    // The 64 floats are the world matrix at 0, six rows of four at 16, the texture matrix at 40
    // and two more rows at 56, together 256 bytes.
    std::array<float, 64> want{};
    std::memcpy(&want[0], call.world, 64);
    // The fourth float of a row often carries something unrelated to the first three:
    // material_update 3 sits beside the flags and the specular power 8 beside the emissive colour.
    // The ambient row has its own alpha, 0x80 = 128 out of 255.
    const float rows[][4] = {
        {1.0f, 1.0f, 0.0f, 3.0f},                   // flags
        {1.0f, 0.0f, 0.0f, 8.0f},                   // emissive
        {0.0f, 0.0f, 1.0f, 128.0f / 255.0f},        // material ambient
        {0.0f, 1.0f, 0.0f, 1.0f},                   // material diffuse
        {1.0f, 0.0f, 1.0f, 1.0f},                   // material specular
        {1.0f, 2.0f, 1.0f, 3.0f},                   // texture map
    };
    std::memcpy(&want[16], rows, sizeof(rows));
    std::memcpy(&want[40], call.texture_matrix, 64);
    // The view's z components (0, 3, 4) have length 5 and are stored normalised as (0, 0.6, 0.8).
    // The remap is scale 240 / 480 and 136 / 272, both 0.5, then offset 48 / 480 = 0.1 and 68 /
    // 272 = 0.25.
    const float tail[][4] = {{0.0f, 0.6f, 0.8f, 1.0f}, {0.5f, 0.5f, 0.1f, 0.25f}};
    std::memcpy(&want[56], tail, sizeof(tail));
    std::array<float, 64> got{};
    std::memcpy(got.data(), &object, sizeof(object));
    for (size_t i = 0; i < 64; ++i) {
        // Compared float by float with a small tolerance, since normalising and dividing round;
        // the index in the message tells which field differs.
        EXPECT_FLOAT_EQ(got[i], want[i]) << "float " << i;
    }
}

TEST(ObjectBlock, UnlitUnmappedDrawKeepsZerosAndNeedsNoBlock) {
    DrawCall call = lit_draw();
    MaterialVectors materials;
    const Object object = object_block(call, false, 0, std::nullopt, materials);
    EXPECT_EQ(object.flags[0], 0.0f);
    EXPECT_EQ(object.emissive[3], 0.0f);
    // Without a placed texture the remap keeps a scale of 1, so coordinates pass through
    // unchanged.
    EXPECT_EQ(object.uv_remap[0], 1.0f);
    // An unlit draw does not touch the material cache, so the first lit draw still computes the
    // vectors.
    EXPECT_EQ(materials.generation_seen, 0u);
    EXPECT_FALSE(object_needed(false, 0, false));
    // A non-zero second argument is enough to need the block, even with no lighting.
    EXPECT_TRUE(object_needed(false, 2, false));
}

TEST(ObjectBlock, MaterialVectorsFollowTheGeneration) {
    DrawCall call = lit_draw();
    MaterialVectors materials;
    call.lighting.emissive = 0x000000FF;
    object_block(call, true, 0, std::nullopt, materials);
    call.lighting.emissive = 0;  // same generation: the cached vectors stay
    EXPECT_EQ(object_block(call, true, 0, std::nullopt, materials).emissive[0], 1.0f);
    // Raising the generation is what makes a material change visible; the emissive value set to 0
    // above takes effect only now.
    call.material_generation = 2;
    EXPECT_EQ(object_block(call, true, 0, std::nullopt, materials).emissive[0], 0.0f);
}

TEST(ObjectBlock, SameBytesWrittenOncePerFrame) {
    test_support::FrameMemory frame(1 << 16, 1 << 10);
    UniformCache cache;
    DrawCall call = lit_draw();
    Object object = object_block(call, true, 0, std::nullopt, cache.materials);
    ASSERT_TRUE(write_object(cache, frame.region, object));
    const uint64_t cursor = frame.vertex_cursor;
    ASSERT_TRUE(write_object(cache, frame.region, object));
    EXPECT_EQ(frame.vertex_cursor, cursor);
    // Unlike the environment, the object block has no generation passed to write_object: the bytes
    // are compared, so changing a single float leads to a new write.
    object.world[0] = 2.0f;
    ASSERT_TRUE(write_object(cache, frame.region, object));
    EXPECT_GT(frame.vertex_cursor, cursor);
    EXPECT_EQ(std::memcmp(frame.vertices.data() + cache.object_offset, &object, sizeof(object)), 0);
    const uint64_t second = frame.vertex_cursor;
    // The bytes are the same as in the last write, but a new frame needs its own copy.
    cache.begin_frame();
    ASSERT_TRUE(write_object(cache, frame.region, object));
    EXPECT_GT(frame.vertex_cursor, second);
}

TEST(PushConstants, ByteImage) {
    DrawCall call = lit_draw();
    call.world[12] = 1.0f;  // translate x by 1
    call.view[14] = -5.0f;  // then z by -5
    call.projection[0] = 2.0f;
    call.texture.function = 3;
    call.texture.scale_u = 0.5f;
    call.texture.scale_v = 0.25f;
    call.texture.offset_u = 0.125f;
    call.alpha_test = {true, 5, 0x20, 255};
    float clip[16];
    identity(clip);
    // A negative y scale in the clip matrix flips the picture vertically and shows up as -1 at
    // index 5 of the product.
    clip[5] = -1.0f;
    const Push push = push_constants(call, clip, {true, true, 0x40, 27});

    // 32 floats are 128 bytes, the push constant size that Vulkan guarantees on all devices; a
    // larger block would not be certain to fit.
    std::array<float, 32> want{};
    identity(&want[0]);
    want[0] = 2.0f;
    want[5] = -1.0f;
    want[12] = 2.0f;  // (1 translate) x projection scale 2
    want[14] = -5.0f;
    // After the matrix come the drawing area with the enable bits, the texture parameters (flags
    // 27, function 3, reference 0x20 = 32, comparison 5), the texture scale and offset, and the
    // row that gives depth before projection, z - 5.
    const float rest[][4] = {{480.0f, 272.0f, 0.0f, 519.0f},
                             {27.0f, 3.0f, 32.0f, 5.0f},
                             {0.5f, 0.25f, 0.125f, 0.0f},
                             {0.0f, 0.0f, 1.0f, -5.0f}};
    std::memcpy(&want[16], rest, sizeof(rest));
    std::array<float, 32> got{};
    std::memcpy(got.data(), &push, sizeof(push));
    EXPECT_EQ(got, want);
}

TEST(PushConstants, ThroughModeClearAndNoStoredAlpha) {
    DrawCall call;
    float clip[16];
    identity(clip);
    call.through = true;
    call.texture.width = 256;
    call.texture.height = 128;
    Push push = push_constants(call, clip, {});
    // Through-mode coordinates count texels, so they are divided by the texture's size: texel 128
    // of 256 becomes 0.5. The texture's own scale and offset play no part.
    EXPECT_EQ(push.uv_transform[0], 1.0f / 256.0f);
    EXPECT_EQ(push.uv_transform[1], 1.0f / 128.0f);
    EXPECT_EQ(push.uv_transform[2], 0.0f);
    EXPECT_EQ(push.viewport[2], 1.0f);
    EXPECT_EQ(push.viewport[3], 0.0f);
    EXPECT_EQ(push.texture_params[3], 1.0f);  // alpha test off: always
    call.clear_mode = true;
    // The flags value 5 passed in does not reach the block: clear mode zeroes the texture
    // parameters and leaves just the comparison 1, which lets all fragments pass.
    push = push_constants(call, clip, {false, false, 0, 5});
    EXPECT_EQ(push.viewport[3], 4.0f);
    const float clear_params[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    EXPECT_EQ(std::memcmp(push.texture_params, clear_params, sizeof(clear_params)), 0);
}

TEST(MultiplyMatrices, FirstAppliesFirst) {
    float translate[16], scale[16], out[16];
    identity(translate);
    identity(scale);
    translate[12] = 3.0f;
    scale[0] = 2.0f;
    // The translation sits at indices 12 to 14, so x = 0 goes to 3 and then to 3 * 2 = 6. In the
    // other order 0 * 2 + 3 = 3, which is why the argument order matters.
    multiply_matrices(translate, scale, out);
    EXPECT_EQ(out[12], 6.0f);  // translated, then scaled
    multiply_matrices(scale, translate, out);
    EXPECT_EQ(out[12], 3.0f);
    EXPECT_EQ(out[0], 2.0f);
}

TEST(TextureFlags, StartClampsAndGeneration) {
    DrawCall call;
    call.texture.enabled = true;
    call.texture.clamp_u = 1;
    TextureFlagInputs inputs;
    // 1 for an enabled texture plus 2 for clamping u gives 3.
    EXPECT_EQ(texture_flags(call, inputs), 3u);
    inputs.uv_mode = 1;
    // Mode 1 adds 8 and 16 to the 3 from before, and mode 2 adds only the 8.
    EXPECT_EQ(texture_flags(call, inputs), 27u);
    inputs.uv_mode = 2;
    EXPECT_EQ(texture_flags(call, inputs), 11u);
    inputs.uv_mode = 0;
    inputs.no_texture_clamp = true;
    call.texture.clamp_v = 1;
    // no_texture_clamp drops the clamp bits although both directions ask for clamping, leaving
    // just the enable bit.
    EXPECT_EQ(texture_flags(call, inputs), 1u);
    inputs.placed = true;
    inputs.levels = 4;
    // A placed texture gets no level bits even with four levels, so its flag is the only addition.
    EXPECT_EQ(texture_flags(call, inputs), 1u + kTexturePlaced);
    call.clear_mode = true;
    EXPECT_EQ(texture_flags(call, inputs), 0u);
    call.clear_mode = false;
    call.texture.enabled = false;
    EXPECT_EQ(texture_flags(call, inputs), 0u);
}

TEST(TextureFlags, LevelOfDetailBits) {
    DrawCall call;
    call.texture.enabled = true;
    TextureFlagInputs inputs;
    inputs.levels = 3;
    inputs.extent_width = 1920;
    // The level bias is stored from bit 8 in sixteenths of a level, with 2048 as zero. A target
    // 1920 wide is 4 times 480, so 16 * log2(4) = 32 is added, giving 2080.
    EXPECT_EQ(texture_flags(call, inputs), 1u + 32 + (2080u << 8));
    inputs.detail = true;
    // With detail on, the correction for the wider target is left out and the field returns to
    // 2048.
    EXPECT_EQ(texture_flags(call, inputs), 1u + 32 + (2048u << 8) + kTextureDetail);
    inputs.levels = 1;  // not mipmapped: neither level bits nor detail
    EXPECT_EQ(texture_flags(call, inputs), 1u);

    TextureState texture;
    texture.level_mode = 1;
    texture.level_bias = -16;
    // A width of 480 adds no correction, so the bias of -16 shows directly as 2048 - 16 = 2032.
    EXPECT_EQ(level_flags(texture, 480, false), 64u + (2032u << 8));
    texture.min_filter = 6;
    EXPECT_EQ(level_flags(texture, 480, false), 64u + 128 + (2032u << 8));
    texture.level_mode = 2;
    texture.level_slope = 2.0f;
    texture.level_bias = 0;
    texture.min_filter = 0;
    // A slope of 2 in mode 2 raises the field by 32 sixteenths, two whole levels.
    EXPECT_EQ(level_flags(texture, 480, false), 96u + ((16 + 16 + 2048u) << 8));
    texture.level_mode = 1;
    texture.level_bias = -5000;
    // The lowest bias makes the field exactly 0. Anything lower would go negative and disturb the
    // other bits, so the limit matters.
    EXPECT_EQ(level_flags(texture, 480, false), 64u);  // bias clamped to -2048
    texture.level_mode = 0;
    EXPECT_EQ(level_flags(texture, 720, false), 32u + ((9 + 2048u) << 8));  // 16 log2(1.5) = 9.36
}

TEST(TextureFlags, DetailChoice) {
    DrawCall call;
    EXPECT_TRUE(texture_detail_on(true, call, false));
    EXPECT_FALSE(texture_detail_on(false, call, false));
    EXPECT_FALSE(texture_detail_on(true, call, true));
    call.lighting_enabled = true;
    // Lighting outweighs the third argument, which by itself switched detail off two checks
    // earlier.
    EXPECT_TRUE(texture_detail_on(true, call, true));
    call.through = true;
    // Through mode turns detail off even though the draw is lit and the first argument asks for
    // it.
    EXPECT_FALSE(texture_detail_on(true, call, false));
}

}  // namespace
}  // namespace kelvane::gpu
