// What the draw path keeps of each draw of an interpolated frame so that the
// in-between pictures can draw it again with moved matrices: the summary by
// which a draw is matched with its counterpart in the next frame.
#pragma once

#include <array>
#include <cstdint>

#include "gpu/ge/draw_records.h"

namespace kelvane::gpu::interpolation {

// A plain record of one draw: what identifies it between frames and the
// transform it was drawn with, fit scale included.
struct DrawSummary {
    PrimitiveType prim = PrimitiveType::points;
    bool through = false;
    bool clear_mode = false;
    uint32_t vertex_type = 0;
    uint32_t vertex_address = 0;
    uint32_t vertex_count = 0;  // raw or decoded vertices
    uint32_t framebuffer_address = 0;
    uint32_t texture_address = 0;  // 0 for untextured draws
    std::array<float, 16> world{};
    std::array<float, 16> view{};
    std::array<float, 16> projection{};
    ViewportState viewport;
    std::array<float, 2> fit{1.0f, 1.0f};
};

DrawSummary summarize(const DrawCall& call, float sx, float sy);

}  // namespace kelvane::gpu::interpolation
