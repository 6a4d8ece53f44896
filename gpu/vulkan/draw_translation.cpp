/*
 * Works out, from a recorded draw call and the environment's switches, the plain values the
 * renderer needs before it issues the draw: shader features, clear values, depth bounds, scissor,
 * blend constants and matrices. The switches are read from the environment on first use into one
 * shared record, which callers see by const reference and pass back into the rules as an argument.
 * Apart from that record the rules keep no state, so their results depend on their arguments and,
 * for the merge and decode questions, on the performance layer. Both clear rules start from the
 * same full-screen test, and the clip matrix builds on the world, view and projection product.
 */
#include "gpu/vulkan/draw_translation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "config/env.h"
#include "gpu/interpolation/draw_summary.h"
#include "gpu/vulkan/shader_inputs.h"

namespace kelvane::gpu {

// A switch tested through `set` counts as on for any non-null value, so "0" turns it on too. The
// text itself matters only for GPU_DECODE and TRACE_SPRITES.
DrawSwitches draw_switches_from(const char* (*lookup)(const char* name)) {
    auto set = [&](const char* name) { return lookup(name) != nullptr; };
    DrawSwitches s;
    s.no_lighting = set("NO_LIGHTING");
    s.no_fog = set("NO_FOG");
    s.no_material_color = set("NO_MATERIAL_COLOR");
    s.no_texmap = set("NO_TEXMAP");
    s.no_fb_textures = set("NO_FB_TEXTURES");
    s.no_clear_load = set("NO_CLEAR_LOAD");
    s.no_attachment_clear = set("NO_ATTACHMENT_CLEAR");
    s.no_orthographic_fit = set("NO_ORTHOGRAPHIC_FIT");
    s.no_sprite_clamp = set("NO_SPRITE_CLAMP");
    s.no_draw_merge = set("NO_DRAW_MERGE");
    s.no_tight_merge = set("NO_TIGHT_MERGE");
    const char* decode = lookup("GPU_DECODE");
    s.gpu_decode_asked = (decode != nullptr && std::strcmp(decode, "1") == 0) || set("CHECK_GPU_DECODE");
    s.trace_fb_textures = set("TRACE_FB_TEXTURES");
    s.trace_lighting = set("TRACE_LIGHTING");
    s.trace_camera = set("TRACE_CAMERA") || set("FIND_CAMERA");
    s.trace_vertex_space = set("TRACE_VERTEX_SPACE");
    if (const char* sprites = lookup("TRACE_SPRITES")) {
        s.trace_sprites = true;
        uint64_t frame = 0;
        const char* end = sprites + std::strlen(sprites);
        const auto [rest, error] = std::from_chars(sprites, end, frame);
        // The whole text has to be a number: "12" names frame 12, while "12a" or a number too
        // large for 64 bits leaves sprite_frame empty with trace_sprites still on.
        if (error == std::errc() && rest == end && rest != sprites) {
            s.sprite_frame = frame;
        }
    }
    return s;
}

namespace {

// Hands out a mutable reference so that the reread for tests can overwrite the same record
// draw_switches() returns. The first call reads the environment; later changes to it go unseen
// until a reread.
DrawSwitches& draw_switches_read() {
    static DrawSwitches switches = draw_switches_from([](const char* name) { return env(name); });
    return switches;
}

}  // namespace

const DrawSwitches& draw_switches() {
    return draw_switches_read();
}

void reread_draw_switches_for_tests() {
    // Assigns in place, so references taken earlier show the new values. Nothing guards the
    // assignment, so no other thread may be reading the switches meanwhile.
    draw_switches_read() = draw_switches_from([](const char* name) { return env(name); });
}

DrawDerived derive_draw(const DrawCall& call, const DrawSwitches& switches) {
    DrawDerived d;
    const bool shaded = !call.through && !call.clear_mode;
    d.lighting_active = call.lighting_enabled && shaded && !switches.no_lighting;
    // Fog also goes off with no_lighting, although lighting does not need to be enabled for fog to
    // be active.
    d.fog_active = call.fog.enabled && shaded && !switches.no_fog && !switches.no_lighting;
    // Tests the draw's own lighting flag, not lighting_active: a lit draw whose lighting is merely
    // switched off does not turn to the material colour.
    d.material_color = !switches.no_material_color && !call.vertex_colors && !call.lighting_enabled;
    if ((call.texture_map_mode == 1 || call.texture_map_mode == 2) && call.texture.enabled && shaded &&
        call.prim != PrimitiveType::sprites && !switches.no_texmap) {
        d.uv_mode = call.texture_map_mode;
    }
    d.framebuffer_texture = call.texture.enabled && !call.clear_mode && !switches.no_fb_textures;
    // Raw vertices take precedence over the decoded list. A draw without indices counts its
    // vertices as indices, so 6 vertices and no indices give an index_count of 6.
    d.vertex_count = call.raw_vertices != nullptr ? call.raw_vertex_count : static_cast<uint32_t>(call.vertices.size());
    d.index_count = call.indices.empty() ? d.vertex_count : static_cast<uint32_t>(call.indices.size());
    return d;
}

bool merge_allowed(const DrawSwitches& switches) {
    return !switches.no_draw_merge && !perf::alternate_off(perf::NewPath::merge);
}

bool gpu_decode_allowed(const DrawSwitches& draw, const VertexPathSwitches& paths) {
    return draw.gpu_decode_asked && !paths.no_direct && !paths.check_direct && !paths.trace_ge && !paths.trace_3d &&
           !draw.trace_sprites && !draw.trace_lighting && !draw.trace_fb_textures &&
           !perf::alternate_off(perf::NewPath::direct) && !perf::alternate_off(perf::NewPath::gpudecode);
}

namespace {

// A through-mode sprite of two processor-decoded vertices over the whole
// screen, with the scissor open over all of it.
bool covers_screen(const DrawCall& call) {
    if (!call.through || call.prim != PrimitiveType::sprites || call.vertices.size() != 2 || !call.indices.empty()) {
        return false;
    }
    const ViewportState& v = call.viewport;
    // The scissor's second corner is inclusive, hence 479 and 271 for a screen of 480 x 272,
    // whereas the vertex bounds below are edges and must reach 480 and 272. Minimum and maximum
    // let the two corners come in either order.
    if (v.scissor_x1 != 0 || v.scissor_y1 != 0 || v.scissor_x2 < 479 || v.scissor_y2 < 271) {
        return false;
    }
    const Vertex& a = call.vertices[0];
    const Vertex& b = call.vertices[1];
    return std::min(a.x, b.x) <= 0.0f && std::min(a.y, b.y) <= 0.0f && std::max(a.x, b.x) >= 480.0f &&
           std::max(a.y, b.y) >= 272.0f;
}

}  // namespace

uint32_t clear_pass_flags(const DrawCall& call, bool clear_load_allowed) {
    if (!call.clear_mode || !clear_load_allowed || !covers_screen(call)) {
        return 0;
    }
    // Colour needs both low flag bits, since the colour attachment holds alpha too: clear_flags 7
    // gives 3, 5 gives 2 and 1 gives 0.
    return ((call.clear_flags & 3) == 3 ? 1u : 0u) | ((call.clear_flags & 4) != 0 ? 2u : 0u);
}

float through_depth(float z) {
    return std::clamp(z / 65535.0f, 0.0f, 1.0f);
}

std::optional<AttachmentClear> attachment_clear(const DrawCall& call, const DrawKey& key, uint32_t colour,
                                                bool float_depth, int known_alpha) {
    const PipelineKey& k = key.key;
    // One clear value must hold for all pixels, so state that could make the result vary with the
    // fragment or the old contents disqualifies the draw. Raw vertices are refused because the
    // position and depth are read from call.vertices.
    if (!call.clear_mode || call.raw_vertices != nullptr || !covers_screen(call) || k.blend || k.dither ||
        k.alpha_test || k.color_test != 0 || !k.depth_test || k.depth_function != 1) {
        return std::nullopt;
    }
    constexpr uint32_t kAllChannels = 15;
    const bool colour_alone = k.write_mask == kWriteColour && known_alpha >= 0 && known_alpha <= 255;
    if (k.write_mask != 0 && k.write_mask != kAllChannels && !colour_alone) {
        return std::nullopt;
    }
    // The clear key's one stencil form: always, replace, every bit written.
    constexpr uint32_t kReplaceAlways = 0x923;
    // Bits 8 to 23 of stencil_values must all be set and the low byte becomes the clear value:
    // 0xFFFF2A passes and stores 0x2A.
    if (k.stencil != 0 && (k.stencil != kReplaceAlways || (k.stencil_values >> 8) != 0xFFFF)) {
        return std::nullopt;
    }
    AttachmentClear clear;
    if (k.depth_write) {
        // The second vertex supplies the depth. The range test is written as a negated conjunction
        // so that a NaN is refused as well, and a fraction such as 100.5 fails the floor test.
        const float z = call.vertices[1].z;
        // A 16-bit depth, whose stored float every one of the 65536 values
        // has been checked for.
        if (!float_depth || !(z >= 0.0f && z <= 65535.0f) || z != std::floor(z)) {
            return std::nullopt;
        }
        clear.depth = true;
        clear.depth_value = through_depth(z);
    }
    if (k.stencil != 0) {
        clear.stencil = true;
        clear.stencil_value = k.stencil_values & 0xFF;
    }
    if (k.write_mask == kAllChannels || colour_alone) {
        clear.colour = true;
        // The key's own 16-bit format wins over the vertex one; when both are 0 the colour is
        // stored unreduced.
        const uint32_t sixteen = k.sixteen != 0 ? k.sixteen : key.vertex_sixteen;
        const uint32_t stored = sixteen != 0 ? sixteen_bit_colour(colour, sixteen) : colour;
        for (int c = 0; c < 3; ++c) {
            clear.rgba[c] = static_cast<uint8_t>(stored >> (8 * c));
        }
        if (colour_alone) {
            clear.rgba[3] = static_cast<uint8_t>(known_alpha);
        } else {
            // Alpha comes from the stencil emulation when it supplies one, otherwise from the top
            // byte of the unreduced `colour`, not from `stored`.
            clear.rgba[3] = static_cast<uint8_t>(key.stencil_alpha >= 0 ? key.stencil_alpha : colour >> 24);
        }
    }
    if (!clear.colour && !clear.depth && !clear.stencil) {
        return std::nullopt;
    }
    return clear;
}

std::array<float, 2> depth_range(const DrawCall& call, bool depth_clamp_active) {
    const ViewportState& v = call.viewport;
    // Through-mode draws, active depth clamping and a viewport with a zero scale take the full
    // range.
    if (call.through || depth_clamp_active || v.scale_x == 0.0f || v.scale_y == 0.0f || v.scale_z == 0.0f) {
        return {0.0f, 1.0f};
    }
    const float minimum = (v.center_z - v.scale_z) / 65535.0f;
    const float maximum = (v.center_z + v.scale_z) / 65535.0f;
    // The viewport words are the game's: a NaN passes the clamp untouched,
    // and Vulkan takes no depth bound outside [0, 1].
    if (std::isnan(minimum) || std::isnan(maximum)) {
        return {0.0f, 1.0f};
    }
    // The bounds may come out reversed, which Vulkan permits: centre 32767.5 with scale -32767.5
    // gives {1, 0}. Sorting them would flip the depth direction.
    return {std::clamp(minimum, 0.0f, 1.0f), std::clamp(maximum, 0.0f, 1.0f)};
}

PixelRect draw_scissor(const ViewportState& viewport, uint32_t width, uint32_t height,
                       const std::optional<std::array<float, 2>>& fit) {
    const uint32_t x1 = std::min(viewport.scissor_x1, 479u);
    const uint32_t y1 = std::min(viewport.scissor_y1, 271u);
    const uint32_t x2 = std::min(std::max(viewport.scissor_x2, x1), 479u);
    const uint32_t y2 = std::min(std::max(viewport.scissor_y2, y1), 271u);
    // Adding 1 turns the inclusive corner into an exclusive edge, so 0 to 479 becomes 0 to 480.
    // The fit then scales about the screen's centre (240, 136): a factor of 0.75 moves x = 0 to
    // 60.
    float xs[2] = {static_cast<float>(x1), static_cast<float>(x2 + 1)};
    float ys[2] = {static_cast<float>(y1), static_cast<float>(y2 + 1)};
    if (fit) {
        for (float& x : xs) {
            x = (x - 240.0f) * (*fit)[0] + 240.0f;
        }
        for (float& y : ys) {
            y = (y - 136.0f) * (*fit)[1] + 136.0f;
        }
    }
    auto scale = [](float v, uint32_t extent, float screen) {
        // Edges are rounded, not sizes, so a scissor ending at 239 and one starting at 240 meet on
        // the same target pixel. The clamp keeps the rectangle inside the target.
        const long scaled = std::lround(static_cast<double>(v) * extent / screen);
        return static_cast<int32_t>(std::clamp<long>(scaled, 0, extent));
    };
    PixelRect r;
    r.x = scale(xs[0], width, 480.0f);
    r.y = scale(ys[0], height, 272.0f);
    // Limiting the far edge to at least the near one keeps the difference from going negative
    // before it becomes unsigned; an inverted range yields an empty rectangle.
    r.width = static_cast<uint32_t>(std::max(scale(xs[1], width, 480.0f), r.x) - r.x);
    r.height = static_cast<uint32_t>(std::max(scale(ys[1], height, 272.0f), r.y) - r.y);
    return r;
}

std::array<float, 4> blend_constants(const DrawCall& call, const PipelineKey& key, float alpha) {
    // Vulkan has one set of blend constants per draw, so one of the two fixed colours is chosen:
    // the source's when the source factor is 10, else the destination's. Red sits in the low byte.
    const uint32_t fixed = key.source_factor == 10 ? call.blend.fixed_src : call.blend.fixed_dst;
    return {static_cast<float>(fixed & 0xFF) / 255.0f, static_cast<float>((fixed >> 8) & 0xFF) / 255.0f,
            static_cast<float>((fixed >> 16) & 0xFF) / 255.0f, alpha};
}

void world_view_projection(const DrawCall& call, float out[16]) {
    float model_view[16];
    multiply_matrices(call.world, call.view, model_view);
    multiply_matrices(model_view, call.projection, out);
}

void clip_matrix(const DrawCall& call, float out[16]) {
    float projected[16];
    world_view_projection(call, projected);
    multiply_matrices(projected, interpolation::viewport_into_clip(call).data(), out);
}

}  // namespace kelvane::gpu
