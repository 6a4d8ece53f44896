// The plain records through which GE work leaves the display-list
// interpreter for a backend: one DrawCall per primitive batch, one
// BlockTransfer per block transfer, and the PresentedImage of each shown
// frame from the host's header beside the shell that shows it.
// Every field keeps a fixed width because the recorder writes them one by
// one; the start values are the GE's own after reset.
#pragma once

#include <cstdint>
#include <vector>

#include "host/presented_image.h"

namespace kelvane::gpu {

// Bits 16-18 of the primitive command.
enum class PrimitiveType : uint8_t {
    points = 0,
    lines = 1,
    linestrip = 2,
    triangles = 3,
    tristrip = 4,
    trifan = 5,
    sprites = 6,
};

// Bits 0-3 of the texture format command (0xC3).
enum class TextureFormat : uint8_t {
    rgb565 = 0,
    rgba5551 = 1,
    rgba4444 = 2,
    rgba8888 = 3,
    clut4 = 4,
    clut8 = 5,
    clut16 = 6,
    clut32 = 7,
    dxt1 = 8,
    dxt3 = 9,
    dxt5 = 10,
};

struct Vertex {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float w = 1.0f;
    float nx = 0.0f;
    float ny = 0.0f;
    float nz = 0.0f;
    float u = 0.0f;
    float v = 0.0f;
    uint32_t color = 0xFFFFFFFF;
};

// One mip level beyond level 0.
struct TextureLevel {
    uint32_t address = 0;
    uint32_t buffer_width = 0;
    uint16_t width = 0;
    uint16_t height = 0;
};

struct TextureState {
    bool enabled = false;
    uint32_t address = 0;
    uint32_t buffer_width = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    TextureFormat format = TextureFormat::rgb565;
    bool swizzled = false;
    uint32_t clut_address = 0;
    uint32_t clut_format = 0;
    uint32_t clut_shift = 0;
    uint32_t clut_mask = 0;
    uint32_t clut_start = 0;
    uint32_t clut_mode = 0xC5000000;
    uint32_t clut_loaded_bytes = 0;
    uint32_t clut_max_loaded_bytes = 0;
    uint32_t function = 0;
    bool alpha = false;
    uint32_t min_filter = 0;
    uint32_t mag_filter = 0;
    uint32_t clamp_u = 0;
    uint32_t clamp_v = 0;
    float scale_u = 1.0f;
    float scale_v = 1.0f;
    float offset_u = 0.0f;
    float offset_v = 0.0f;
    uint32_t levels = 1;
    TextureLevel level[7] = {};
    uint32_t level_mode = 0;
    int32_t level_bias = 0;
    float level_slope = 0.0f;
};

struct BlendState {
    bool enabled = false;
    uint32_t src = 0;
    uint32_t dst = 0;
    uint32_t equation = 0;
    uint32_t fixed_src = 0;
    uint32_t fixed_dst = 0;
};

struct DepthState {
    bool test = false;
    bool write = true;
    uint32_t function = 0;
    uint16_t min_z = 0;
    uint16_t max_z = 65535;
};

struct AlphaTestState {
    bool enabled = false;
    uint32_t function = 0;
    uint32_t reference = 0;
    uint32_t mask = 255;
};

struct ColorTestState {
    bool enabled = false;
    uint32_t function = 0;
    uint32_t reference = 0;
    uint32_t mask = 0xFFFFFF;
};

struct StencilState {
    bool enabled = false;
    uint32_t function = 0;
    uint32_t reference = 0;
    uint32_t mask = 255;
    uint32_t fail_op = 0;
    uint32_t depth_fail_op = 0;
    uint32_t pass_op = 0;
};

struct ViewportState {
    float scale_x = 0.0f;
    float scale_y = 0.0f;
    float scale_z = 0.0f;
    float center_x = 0.0f;
    float center_y = 0.0f;
    float center_z = 0.0f;
    uint32_t scissor_x1 = 0;
    uint32_t scissor_y1 = 0;
    uint32_t scissor_x2 = 479;  // inclusive corner
    uint32_t scissor_y2 = 271;
    float offset_x = 0.0f;
    float offset_y = 0.0f;
};

struct FogState {
    bool enabled = false;
    float end = 0.0f;
    float slope = 0.0f;
    uint32_t color = 0;
};

struct DitherState {
    bool enabled = false;
    uint32_t rows[4] = {};  // four 4-bit entries per row of the 4x4 matrix
};

struct LightState {
    bool enabled = false;
    uint32_t computation = 0;
    uint32_t type = 0;
    float position[3] = {};
    float direction[3] = {};
    float attenuation[3] = {1.0f, 0.0f, 0.0f};  // constant, linear, quadratic
    float spot_exponent = 0.0f;
    float spot_cutoff = 0.0f;
    uint32_t ambient = 0;
    uint32_t diffuse = 0;
    uint32_t specular = 0;
};

struct LightingState {
    uint32_t material_update = 0;  // bit 0 ambient, 1 diffuse, 2 specular follow the vertex colour
    uint32_t emissive = 0;
    uint32_t diffuse = 0;
    uint32_t specular = 0;
    float specular_power = 1.0f;
    uint32_t ambient = 0;  // ambient light colour
    uint32_t ambient_alpha = 255;
    uint32_t mode = 0;
    bool reverse_normals = false;
    LightState lights[4] = {};
};

// One drawn primitive batch with the register snapshot it is drawn with.
// Owned and reused by the interpreter; a backend reads it during submit only.
struct DrawCall {
    PrimitiveType prim = PrimitiveType::points;
    std::vector<Vertex> vertices;
    std::vector<uint16_t> indices;  // rebased so that the smallest used index is 0
    bool through = false;
    TextureState texture;
    uint32_t framebuffer_address = 0;
    uint32_t framebuffer_width = 512;
    uint32_t framebuffer_format = 0;
    uint32_t depth_address = 0;
    uint32_t depth_width = 512;
    BlendState blend;
    DepthState depth;
    AlphaTestState alpha_test;
    ViewportState viewport;
    bool cull_enabled = false;
    bool front_face = false;
    bool clear_mode = false;
    uint32_t clear_flags = 0;  // bit 0 colour, bit 1 alpha and stencil, bit 2 depth
    uint32_t vertex_type = 0;
    uint32_t vertex_address = 0;
    uint32_t index_address = 0;
    uint32_t vertex_count = 0;
    uint32_t material_ambient = 0xFFFFFFFF;
    bool lighting_enabled = false;
    bool vertex_colors = false;
    LightingState lighting;
    FogState fog;
    uint64_t light_generation = 1;
    uint64_t material_generation = 1;
    // Row r, column c at 4r + c.
    float world[16] = {};
    float view[16] = {};
    float projection[16] = {};
    float texture_matrix[16] = {};
    // Guest vertex bytes and bone matrices on the GPU-decode path, else null;
    // neither may be kept past the submit call.
    const uint8_t* raw_vertices = nullptr;
    uint32_t raw_vertex_count = 0;
    uint32_t raw_vertex_stride = 0;
    const float* bones = nullptr;
    StencilState stencil;
    uint32_t color_mask = 0;  // a set bit is not written
    uint32_t alpha_mask = 0;
    uint32_t texture_map_mode = 0;
    uint32_t texture_projection_mode = 0;
    uint32_t shade_light_u = 0;
    uint32_t shade_light_v = 0;
    ColorTestState color_test;
    DitherState dither;
    bool depth_clamp = false;
};

struct BlockTransfer {
    uint32_t src_address = 0;
    uint32_t src_stride = 0;  // pixels per row
    uint32_t src_x = 0;
    uint32_t src_y = 0;
    uint32_t dst_address = 0;
    uint32_t dst_stride = 0;
    uint32_t dst_x = 0;
    uint32_t dst_y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytes_per_pixel = 0;  // 2 or 4
};

}  // namespace kelvane::gpu
