// GE draws as the interpreter hands them to a backend, for the renderer's
// tests and benchmarks: vertices, identity matrices, a plain texture,
// through-mode sprites of one colour and the GE's clear of the whole screen.
#pragma once

#include <cstdint>

#include "gpu/ge/draw_records.h"
#include "gpu/ge/ge_state.h"

namespace test_support {

// A vertex at (x, y, z) in `colour`, the rest zero.
inline kelvane::gpu::Vertex at(float x, float y, uint32_t colour, float z = 0) {
    kelvane::gpu::Vertex v;
    v.x = x;
    v.y = y;
    v.z = z;
    v.color = colour;
    return v;
}

inline void identity(float m[16]) {
    for (int i = 0; i < 16; ++i) {
        m[i] = i % 5 == 0 ? 1.0f : 0.0f;
    }
}

// Texturing on from `width` x `height` texels of `format` at `address`, the
// buffer `buffer_width` texels wide (as wide as the texture when 0), the
// texture's alpha used; the rest as the GE starts.
inline void use_texture(kelvane::gpu::TextureState& texture, uint32_t address, kelvane::gpu::TextureFormat format,
                        uint16_t width, uint16_t height, uint32_t buffer_width = 0) {
    texture.enabled = true;
    texture.address = address;
    texture.format = format;
    texture.width = width;
    texture.height = height;
    texture.buffer_width = buffer_width != 0 ? buffer_width : width;
    texture.alpha = true;
}

// A sprite from (x0, y0) to (x1, y1) in one vertex colour, drawn without
// tests into `address` (512 pixels a row unless `width` says otherwise).
inline kelvane::gpu::DrawCall sprite_draw(uint32_t address, uint32_t format, uint32_t colour, float x0, float y0,
                                          float x1, float y1, float z = 0, uint32_t width = 512) {
    kelvane::gpu::DrawCall call;
    call.prim = kelvane::gpu::PrimitiveType::sprites;
    call.through = true;
    call.vertex_colors = true;
    call.framebuffer_address = address;
    call.framebuffer_width = width;
    call.framebuffer_format = format;
    call.vertices = {at(x0, y0, colour, z), at(x1, y1, colour, z)};
    return call;
}

// The GE's clear of the whole screen: colour, alpha and stencil, and depth
// from the vertex's z.
inline kelvane::gpu::DrawCall clear_draw(uint32_t address, uint32_t format, uint32_t colour, uint16_t z = 0,
                                         uint32_t width = 512) {
    kelvane::gpu::DrawCall call = sprite_draw(address, format, colour, 0, 0, 480, 272, z, width);
    call.clear_mode = true;
    call.clear_flags = 7;
    return call;
}

// The interpreter's state for draws into `address` (`width` pixels a row,
// 8888), depth clamped, identity matrices, the viewport putting the model's
// [-1, 1] square over the screen, y up.
inline void screen_state(kelvane::gpu::GeState& ge, uint32_t address, uint32_t width) {
    ge.framebuffer_address = address;
    ge.framebuffer_width = width;
    ge.framebuffer_format = 3;
    ge.depth_clamp = true;
    ge.viewport.scale_x = 240.0f;
    ge.viewport.scale_y = -136.0f;
    ge.viewport.center_x = 240.0f;
    ge.viewport.center_y = 136.0f;
    for (int i = 0; i < 16; i += 5) {
        ge.world[i] = ge.view[i] = ge.projection[i] = 1.0f;
    }
}

}  // namespace test_support
