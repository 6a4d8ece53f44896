// The per-draw rules of draw translation that need no GPU: what of the
// lighting, fog, material colour and texture mapping a draw uses, the pass
// variant a full-screen clear may start and the attachment clears that may
// stand for it, the viewport's depth range, the scissor in target pixels and
// the blend constants.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "gpu/ge/draw_records.h"
#include "gpu/perf/alternates.h"
#include "gpu/vulkan/draw_state.h"
#include "gpu/vulkan/shader_interface.h"
#include "gpu/vulkan/vertex_paths.h"

namespace kelvane::gpu {

// The draw path's own switches, read once: VESK_NO_LIGHTING, VESK_NO_FOG,
// VESK_NO_MATERIAL_COLOR, VESK_NO_TEXMAP, VESK_NO_FB_TEXTURES,
// VESK_NO_CLEAR_LOAD, VESK_NO_ATTACHMENT_CLEAR, VESK_NO_ORTHOGRAPHIC_FIT,
// VESK_NO_SPRITE_CLAMP, VESK_NO_DRAW_MERGE, VESK_NO_TIGHT_MERGE and the
// traces and decode requests that only submit and gpu_decode look at.
struct DrawSwitches {
    bool no_lighting = false;
    bool no_fog = false;
    bool no_material_color = false;
    bool no_texmap = false;
    bool no_fb_textures = false;
    bool no_clear_load = false;
    bool no_attachment_clear = false;
    bool no_orthographic_fit = false;
    bool no_sprite_clamp = false;
    bool no_draw_merge = false;
    bool no_tight_merge = false;
    // VESK_GPU_DECODE exactly "1", or VESK_CHECK_GPU_DECODE set.
    bool gpu_decode_asked = false;
    bool trace_fb_textures = false;
    bool trace_lighting = false;
    bool trace_camera = false;  // VESK_TRACE_CAMERA or VESK_FIND_CAMERA
    bool trace_vertex_space = false;
    // VESK_TRACE_SPRITES set, and the frame it names when it is a number.
    bool trace_sprites = false;
    std::optional<uint64_t> sprite_frame;
};
const DrawSwitches& draw_switches();
// Reads the variables again, for a test that sets them after another test of
// the process has drawn.
void reread_draw_switches_for_tests();
// The switches from the values of their variables (null: unset), by name
// without the prefix.
DrawSwitches draw_switches_from(const char* (*lookup)(const char* name));

struct DrawDerived {
    bool lighting_active = false;
    bool fog_active = false;
    bool material_color = false;  // material_ambient replaces every vertex colour
    uint32_t uv_mode = 0;         // 0, or the texture map mode 1 or 2
    bool framebuffer_texture = false;  // a render target may be the texture
    uint32_t vertex_count = 0;
    uint32_t index_count = 0;
};
DrawDerived derive_draw(const DrawCall& call, const DrawSwitches& switches);

// Whether the draw may join its neighbours' group: VESK_NO_DRAW_MERGE unset
// and the performance layer's "merge" alternate not switched off.
bool merge_allowed(const DrawSwitches& switches);

// Whether the interpreter should hand raw guest vertices for GPU decoding:
// asked for, and no switch or trace that needs CPU-decoded vertices is set.
// The device's side (storage range) is the caller's.
bool gpu_decode_allowed(const DrawSwitches& draw, const VertexPathSwitches& paths);

// The attachments a full-screen clear lets its pass skip loading: bit 0
// colour with alpha, bit 1 depth; 0 for every other draw.
uint32_t clear_pass_flags(const DrawCall& call, bool clear_load_allowed);

// What a full-screen clear draw stores, when every bit of it is known here,
// so that attachment clears can store it instead of the draw's fragments.
// Colour covers all four channels at once (bytes as the target holds them);
// an attachment left out keeps what it holds.
struct AttachmentClear {
    bool colour = false;
    std::array<uint8_t, 4> rgba{};
    bool depth = false;
    float depth_value = 0.0f;
    bool stencil = false;
    uint32_t stencil_value = 0;
};
// The depth a through-mode vertex at GE depth `z` stores into a float depth
// attachment: the vertex program's z / 65535 clamped to [0, 1], the same
// over the whole sprite. The division is the correctly rounded one, which
// the software driver computes (the renderer's tests check every 16-bit z);
// a driver whose division is less exact may store a float one step away,
// the same 16-bit depth either way.
float through_depth(float z);
// The clear draw `call` with pipeline key `key` as attachment clears, or
// nothing when a bit of what it stores cannot be proved here: only a
// processor-decoded through-mode sprite over the whole screen and scissor
// qualifies, writing either all of red, green, blue and alpha or none of
// them, with a 16-bit depth of its vertex into a float depth attachment.
// `colour` is the colour its fragments carry (the material's or its second
// vertex's). A clear of red, green and blue alone qualifies too when the
// target's alpha is known, `known_alpha` (0 to 255; -1 when it is not): the
// attachment clear stores that same alpha again.
std::optional<AttachmentClear> attachment_clear(const DrawCall& call, const DrawKey& key, uint32_t colour,
                                                bool float_depth, int known_alpha = -1);

// Minimum and maximum depth of the draw's viewport.
std::array<float, 2> depth_range(const DrawCall& call, bool depth_clamp_active);

// The GE scissor in pixels of a `width` x `height` target: offset, extent.
struct PixelRect {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};
PixelRect draw_scissor(const ViewportState& viewport, uint32_t width, uint32_t height,
                       const std::optional<std::array<float, 2>>& fit);

// Red, green and blue of the fixed colour the key blends with; alpha from
// the stencil emulation.
std::array<float, 4> blend_constants(const DrawCall& call, const PipelineKey& key, float alpha);

// World x view x projection of the draw, and that times the viewport's map
// into the screen's clip space: where the draw's own transform puts a model
// position (row vectors, row r and column c at 4r + c).
void world_view_projection(const DrawCall& call, float out[16]);
void clip_matrix(const DrawCall& call, float out[16]);

}  // namespace kelvane::gpu
