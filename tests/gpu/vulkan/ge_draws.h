// GE draws as the interpreter hands them to a backend, for the renderer's
// tests and benchmarks: through-mode sprites of one colour and the GE's
// clear of the whole screen.
#pragma once

#include <cstdint>

#include "gpu/ge/draw_records.h"

namespace test_support {

// A sprite from (x0, y0) to (x1, y1) in one vertex colour, drawn without
// tests into `address` (512 pixels a row unless `width` says otherwise).
inline kelvane::gpu::DrawCall sprite_draw(uint32_t address, uint32_t format, uint32_t colour, float x0, float y0,
                                          float x1, float y1, uint16_t z = 0, uint32_t width = 512) {
    kelvane::gpu::DrawCall call;
    call.prim = kelvane::gpu::PrimitiveType::sprites;
    call.through = true;
    call.vertex_colors = true;
    call.framebuffer_address = address;
    call.framebuffer_width = width;
    call.framebuffer_format = format;
    kelvane::gpu::Vertex a;
    a.x = x0;
    a.y = y0;
    a.z = z;
    a.color = colour;
    kelvane::gpu::Vertex b = a;
    b.x = x1;
    b.y = y1;
    call.vertices = {a, b};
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

}  // namespace test_support
