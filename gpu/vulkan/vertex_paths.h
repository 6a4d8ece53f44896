// How a draw's vertices reach the GPU: triangle lists over the GE's
// vertices (raw and indexed paths), or primitives expanded on the CPU into
// DrawVertex triangle lists, with the through-mode texture clamp rectangles
// and the orthographic fit of 2D elements in the fill aspect.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "gpu/ge/draw_records.h"
#include "gpu/vulkan/shader_interface.h"

namespace kelvane::gpu {

// The three ways a draw's vertices reach the GPU: raw guest bytes decoded
// in the vertex shader, the decoded vertices under a triangle list, or
// vertices expanded on the CPU.
enum class VertexPath { raw, indexed, expanded };

// The switches of the path choice, read once.
struct VertexPathSwitches {
    bool no_direct = false;   // VESK_NO_DIRECT_VERTICES
    bool check_direct = false;  // VESK_CHECK_DIRECT_VERTICES
    bool no_compact = false;  // VESK_NO_COMPACT_VERTICES
    bool trace_ge = false;    // VESK_TRACE_GE
    bool trace_3d = false;    // VESK_TRACE_3D
};
const VertexPathSwitches& vertex_path_switches();
// Reads them again, for tests that set them after another test read them.
void reread_vertex_path_switches_for_tests();

// `sprite_trace_frame`: the current frame is the one VESK_TRACE_SPRITES names.
VertexPath choose_vertex_path(const DrawCall& call, const VertexPathSwitches& switches, bool sprite_trace_frame);
// Whether the indexed path compacts the vertices its list uses.
bool compacts(const VertexPathSwitches& switches, size_t vertex_count, size_t list_entries);

// A triangle list over entries of a triangle, strip or fan primitive; every
// index clamped to the last vertex. False for other primitives.
bool triangle_indices(PrimitiveType prim, size_t count, const std::vector<uint16_t>& indices, size_t vertex_count,
                      std::vector<uint16_t>& out);

// The record the CPU vertex shader reads; `color` replaces the vertex's own
// colour when the draw takes the material colour.
DrawVertex draw_vertex(const Vertex& vertex, std::optional<uint32_t> color = std::nullopt);

// Appends the draw's primitives to `out` as triangle lists. Sprites become
// two triangles each. Points and lines of through-mode draws become quads a
// guest pixel wide (the GE draws them one pixel wide; Vulkan's triangle-list
// pipelines cannot draw them otherwise); false for points and lines of
// transformed draws and for unknown primitives.
bool expand_primitives(const DrawCall& call, size_t index_count, std::optional<uint32_t> color,
                       std::vector<DrawVertex>& out);

// Points and lines of a transformed draw as triangles one target pixel wide:
// `clip_matrix` takes positions to clip space as the draw's transform does
// (row vectors, row r and column c at 4r + c), over a drawing area of
// `width` x `height` pixels. As in through mode a point fills the pixel
// whose corner it names and a line is a pixel thick across its minor axis;
// the added corners are moved in model space so that they land a pixel
// aside on the screen. False for other primitives.
bool expand_transformed_points_and_lines(const DrawCall& call, size_t index_count, std::optional<uint32_t> color,
                                         const float clip_matrix[16], float width, float height,
                                         std::vector<DrawVertex>& out);

// The open texture rectangle of through-mode vertices, carried in the
// normal's xy and z and in the position's w.
void open_rectangles(std::vector<DrawVertex>& vertices);
// Whether the half-pixel clamp of textured through-mode quads applies.
bool sprite_clamp_applies(const DrawCall& call, size_t index_count);
// Keeps bilinear filtering half a screen pixel inside the texels each quad
// (six vertices) covers, where the quad maps texels to screen corners.
void clamp_sprite_rectangles(std::vector<DrawVertex>& vertices, uint32_t texture_width, uint32_t texture_height);

// Compaction of the vertices a triangle list uses, in order of first use.
bool should_compact(size_t vertex_count, size_t list_entries);
void compact_vertices(std::vector<uint16_t>& triangle_list, const std::vector<Vertex>& vertices,
                      std::vector<uint16_t>& remap, std::vector<Vertex>& compacted);

// The orthographic fit: a projection without perspective (elements 3, 7 and
// 11 zero); the fit scale for a target extent (nothing when the target has
// the screen's proportions); a through-mode draw's vertices moved around the
// screen centre (false when the element is too wide to be fitted).
bool is_orthographic(const float projection[16]);
std::optional<std::array<float, 2>> fit_scale(uint32_t target_width, uint32_t target_height);
bool fit_through_vertices(std::vector<DrawVertex>& vertices, std::array<float, 2> scale);
// Widens [minimum, maximum] of clip x / w by one position under `matrix`
// (row r, column c at 4r + c, applied to row vectors); a w of 0 or NaN is
// skipped. True when the vertex counted.
bool extend_clip_bounds(const float matrix[16], float& minimum, float& maximum, const float position[3]);
// Whether a transformed element spanning clip x [minimum, maximum] is fitted.
bool fits_transformed(float minimum, float maximum, bool textured);

// Fills the raw vertex shaders' block for a draw on the GPU-decode path and
// returns how many of its bytes matter: 32, plus 64 per bone copied when the
// vertex type has weights and the draw carries bones.
uint32_t fill_raw_block(const DrawCall& call, std::optional<uint32_t> material_color, uint32_t check_offset,
                        Raw& raw);

}  // namespace kelvane::gpu
