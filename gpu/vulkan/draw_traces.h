// The draw path's traces and the per-frame figures it gathers for the 3D and
// camera reports: plain text and plain records, so that the lines can be
// checked without a GPU.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <vector>

#include "gpu/ge/draw_records.h"
#include "gpu/vulkan/shader_interface.h"

namespace kelvane::gpu {

// VESK_TRACE_GE: "[ge] prim=..." for one draw, from its first two expanded
// vertices.
void trace_ge_line(std::ostream& out, const DrawCall& call, const std::vector<DrawVertex>& expanded);

// VESK_TRACE_SPRITES for the named frame: the bounds of a draw that is not
// of sprites, or one line per through-mode sprite; nothing for transformed
// sprites.
void trace_sprite_lines(std::ostream& out, const DrawCall& call, size_t index_count);

// VESK_TRACE_3D: the first clear-mode draws and the first transformed draws
// of the run, `n` counting each kind from 0.
void trace_3d_clear(std::ostream& out, const DrawCall& call, const std::vector<DrawVertex>& expanded, uint32_t n);
void trace_3d_draw(std::ostream& out, const DrawCall& call, const std::vector<DrawVertex>& expanded, uint32_t n);
inline constexpr uint32_t kTracedClears = 4;
inline constexpr uint32_t kTracedTransformedDraws = 12;

// What the 3D report of a frame reads; the presenting side prints it and
// starts it afresh.
struct Frame3dStats {
    uint64_t through = 0;
    uint64_t transformed = 0;
    // Under VESK_TRACE_3D only: transformed draws per frame-buffer address and
    // where their vertices land in normalised device coordinates.
    std::map<uint32_t, uint64_t> transformed_by_target;
    uint64_t verts = 0;
    uint64_t behind = 0;  // clip w at most 0
    uint64_t on_screen = 0;
    std::array<float, 3> minimum{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::infinity()};
    std::array<float, 3> maximum{-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity()};
};
// Counts the draw; with `detailed` also measures a transformed draw's
// expanded vertices.
void gather_3d(Frame3dStats& stats, const DrawCall& call, const std::vector<DrawVertex>& expanded, bool detailed);

// One view matrix of the frame and the vertices drawn under it.
struct CameraEntry {
    std::array<float, 16> view{};
    uint64_t vertices = 0;
};
void add_to_camera_list(std::vector<CameraEntry>& list, const DrawCall& call, uint64_t vertices);

}  // namespace kelvane::gpu
