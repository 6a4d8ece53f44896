// The records the shaders read, laid out byte for byte as the GLSL blocks
// declare them, and the key that fixes one graphics pipeline. The layouts are
// part of the shaders' binary interface: a change here without the same
// change in gpu/vulkan/shaders/ breaks every draw, hence the static_asserts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelvane::gpu {

// The 128-byte push block of both stages (std430).
struct Push {
    float transform[16] = {};
    float viewport[4] = {};        // size, through flag, enable bits
    float texture_params[4] = {};  // texture flags, function, alpha reference, alpha function
    float uv_transform[4] = {1.0f, 1.0f, 0.0f, 0.0f};
    float view_z[4] = {};
};

// Enable bits of Push::viewport[3].
inline constexpr uint32_t kEnableFog = 1u << 0;
inline constexpr uint32_t kEnableLighting = 1u << 1;
inline constexpr uint32_t kEnableStoredAlpha = 1u << 2;
inline constexpr uint32_t kStoredAlphaShift = 3;

// Texture flags of Push::texture_params[0].
inline constexpr uint32_t kTextureClampU = 1u << 1;
inline constexpr uint32_t kTextureClampV = 1u << 2;
inline constexpr uint32_t kTextureGenerated = 1u << 3;
inline constexpr uint32_t kTextureProjective = 1u << 4;
inline constexpr uint32_t kTextureLodShift = 5;
inline constexpr uint32_t kTextureInterpolateLevels = 1u << 7;
inline constexpr uint32_t kTextureBiasShift = 8;
inline constexpr uint32_t kTexturePlaced = 1u << 20;
inline constexpr uint32_t kTextureDetail = 1u << 21;

// Set 1, binding 0 (std140).
struct Environment {
    float ambient[4] = {};
    float fog[4] = {};
    float fog_color[4] = {};
    float light_position[4][4] = {};
    float light_direction[4][4] = {};
    float light_attenuation[4][4] = {};
    float light_spot[4][4] = {};
    float light_ambient[4][4] = {};
    float light_diffuse[4][4] = {};
    float light_specular[4][4] = {};
    float depth[4] = {};
};

// Set 1, binding 1 (std140).
struct Object {
    float world[16] = {};
    float flags[4] = {};
    float emissive[4] = {};
    float material_ambient[4] = {};
    float material_diffuse[4] = {};
    float material_specular[4] = {};
    float texture_map[4] = {};
    float texture_matrix[16] = {};
    float viewer[4] = {};
    float uv_remap[4] = {};
};

// Set 1, binding 2 (std140): how the raw vertex shaders read guest bytes.
struct Raw {
    uint32_t format[4] = {};  // stride, vertex type, packed offsets, position offset
    uint32_t extra[4] = {};   // default colour, first check element
    float bones[32][4] = {};
};

// One vertex decoded on the CPU, binding 0 of the CPU vertex shader.
struct DrawVertex {
    float position[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    float uv[2] = {};
    uint32_t color = 0xFFFFFFFF;
    float normal[3] = {};
};

static_assert(sizeof(Push) == 128);
static_assert(offsetof(Push, viewport) == 64 && offsetof(Push, texture_params) == 80);
static_assert(offsetof(Push, uv_transform) == 96 && offsetof(Push, view_z) == 112);
static_assert(sizeof(Environment) == 512);
static_assert(offsetof(Environment, fog) == 16 && offsetof(Environment, fog_color) == 32);
static_assert(offsetof(Environment, light_position) == 48 && offsetof(Environment, light_direction) == 112);
static_assert(offsetof(Environment, light_attenuation) == 176 && offsetof(Environment, light_spot) == 240);
static_assert(offsetof(Environment, light_ambient) == 304 && offsetof(Environment, light_diffuse) == 368);
static_assert(offsetof(Environment, light_specular) == 432 && offsetof(Environment, depth) == 496);
static_assert(sizeof(Object) == 256);
static_assert(offsetof(Object, flags) == 64 && offsetof(Object, emissive) == 80);
static_assert(offsetof(Object, material_ambient) == 96 && offsetof(Object, material_diffuse) == 112);
static_assert(offsetof(Object, material_specular) == 128 && offsetof(Object, texture_map) == 144);
static_assert(offsetof(Object, texture_matrix) == 160 && offsetof(Object, viewer) == 224);
static_assert(offsetof(Object, uv_remap) == 240);
static_assert(sizeof(Raw) == 544);
static_assert(offsetof(Raw, extra) == 16 && offsetof(Raw, bones) == 32);
static_assert(sizeof(DrawVertex) == 40);
static_assert(offsetof(DrawVertex, uv) == 16 && offsetof(DrawVertex, color) == 24);
static_assert(offsetof(DrawVertex, normal) == 28);

// Everything fixed per graphics pipeline, members in comparison order. Keys
// compare member by member, so their padding bytes never matter.
struct PipelineKey {
    bool blend = false;
    uint32_t source_factor = 0;
    uint32_t destination_factor = 0;
    uint32_t equation = 0;
    bool depth_test = false;
    bool depth_write = false;
    uint32_t depth_function = 0;
    bool cull = false;
    bool clockwise = false;
    uint32_t write_mask = 0xF;
    bool alpha_test = false;
    bool raw_vertices = false;
    uint32_t alpha_mode = 0;
    uint32_t stencil = 0;
    uint32_t stencil_values = 0;
    uint32_t color_test = 0;
    uint32_t color_reference = 0;
    uint32_t color_mask = 0xFFFFFF;
    bool depth_clamp = false;
    uint32_t sixteen = 0;
    bool dither = false;
    uint32_t dither_rows01 = 0;
    uint32_t dither_rows23 = 0;
    uint32_t fix_source = 0;
    uint32_t fix_destination = 0;
    float pixel_scale_x = 1.0f;
    float pixel_scale_y = 1.0f;
    // The draw never samples its texture (texturing off, or a clear), so
    // the fragment program is built without its texturing: a software
    // driver runs both sides of every branch.
    bool untextured = false;
};

static_assert(sizeof(PipelineKey) == 100);
static_assert(offsetof(PipelineKey, source_factor) == 4 && offsetof(PipelineKey, depth_test) == 16);
static_assert(offsetof(PipelineKey, depth_function) == 20 && offsetof(PipelineKey, cull) == 24);
static_assert(offsetof(PipelineKey, write_mask) == 28 && offsetof(PipelineKey, alpha_test) == 32);
static_assert(offsetof(PipelineKey, alpha_mode) == 36 && offsetof(PipelineKey, stencil) == 40);
static_assert(offsetof(PipelineKey, color_mask) == 56 && offsetof(PipelineKey, depth_clamp) == 60);
static_assert(offsetof(PipelineKey, sixteen) == 64 && offsetof(PipelineKey, dither) == 68);
static_assert(offsetof(PipelineKey, fix_destination) == 84 && offsetof(PipelineKey, pixel_scale_y) == 92);
static_assert(offsetof(PipelineKey, untextured) == 96);

// Field by field in declaration order; the floats by their bit patterns.
bool operator<(const PipelineKey& a, const PipelineKey& b);
bool operator==(const PipelineKey& a, const PipelineKey& b);

// The fragment shader's eighteen specialisation values, 4 bytes at 4 x id.
inline constexpr uint32_t kFragmentConstants = 18;
struct FragmentSpecialisation {
    uint32_t alpha_test;
    uint32_t color_test;
    uint32_t color_function;
    uint32_t color_reference;
    uint32_t color_mask;
    uint32_t sixteen;
    uint32_t dither;
    uint32_t dither_rows01;
    uint32_t dither_rows23;
    uint32_t shader_blend;
    uint32_t source_factor;
    uint32_t destination_factor;
    uint32_t equation;
    uint32_t fix_source;
    uint32_t fix_destination;
    float pixel_scale_x;
    float pixel_scale_y;
    uint32_t texturing;
};
static_assert(sizeof(FragmentSpecialisation) == 4 * kFragmentConstants);

FragmentSpecialisation fragment_specialisation(const PipelineKey& key);

// Whether the fragment shader blends, reading the pixel it covers, instead
// of the fixed-function blend: on the sixteen-bit path, and on a 32-bit
// target for two different fixed colours, which the one blend constant
// cannot hold at once (the key then carries both).
bool shader_blend(const PipelineKey& key);

}  // namespace kelvane::gpu
