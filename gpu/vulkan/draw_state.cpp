/*
 * Turns one draw's registers into a pipeline key plus the values that travel beside it, such as
 * the alpha the shader must write. `pipeline_key_for` sends clears to `clear_key`; other draws get
 * blending, depth and culling first, then the write mask, the tests and the stencil state. The
 * order counts: the write mask needs the stencil's alpha value, and the blend workaround needs the
 * write mask. `sixteen_bit_path` runs after these because it replaces blend factors chosen
 * earlier. Apart from the switches, read once, and the set of reports already printed, nothing is
 * kept between draws.
 */
#include "gpu/vulkan/draw_state.h"

#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include "config/env.h"

namespace kelvane::gpu {

namespace {

// These codes belong to different registers, so equal numbers do not clash: 1 is `kAlways` as a
// comparison function but `kZero` as a stencil operation.
constexpr uint32_t kFixed = 10;
constexpr uint32_t kFormat565 = 0;
constexpr uint32_t kFormat8888 = 3;
constexpr uint32_t kAlways = 1;
constexpr uint32_t kKeep = 0;
constexpr uint32_t kZero = 1;
constexpr uint32_t kReplace = 2;
constexpr uint32_t kMinimum = 3;
constexpr uint32_t kMaximum = 4;

// A key with every field zero, the start of both key forms.
PipelineKey zero_key() {
    // The fields set here are the ones cleared by hand; the rest rely on the defaults of
    // `PipelineKey`.
    PipelineKey key;
    key.write_mask = 0;
    key.color_mask = 0;
    key.pixel_scale_x = 0.0f;
    key.pixel_scale_y = 0.0f;
    return key;
}

// Replaces a fixed colour of white or black by a constant factor, so such draws need no colour of
// their own. Only the low 24 bits count; other fixed colours, and factors that are not fixed, pass
// through unchanged.
uint32_t fixed_factor(uint32_t factor, uint32_t fixed) {
    if (factor != kFixed) {
        return factor;
    }
    if ((fixed & 0xFFFFFF) == 0xFFFFFF) {
        return kFactorOne;
    }
    if ((fixed & 0xFFFFFF) == 0) {
        return kFactorZero;
    }
    return factor;
}

// A 565 target has no alpha bits, so there is no stored stencil for the test to work on.
bool stencil_buffer_test(const DrawCall& call, bool stencil_buffer) {
    return stencil_buffer && call.stencil.enabled && call.framebuffer_format != kFormat565;
}

// Whether blending uses a factor that `factor` accepts. Minimum and maximum ignore their factors,
// and without a colour channel to write the blended colour is not stored.
bool blend_reads(const DrawCall& call, uint32_t write_mask, bool (*factor)(uint32_t)) {
    const BlendState& b = call.blend;
    return b.enabled && b.equation != kMinimum && b.equation != kMaximum && (write_mask & kWriteColour) != 0 &&
           (factor(b.src) || factor(b.dst));
}

bool source_alpha_factor(uint32_t f) { return f == 2 || f == 3 || f == 6 || f == 7; }
bool destination_alpha_factor(uint32_t f) { return f == 4 || f == 5 || f == 8 || f == 9; }

// Leaves the key alone for 32-bit targets or with dithering switched off. Otherwise `sixteen`
// becomes the format plus one, 1 to 3, so that zero can mean the 32-bit path.
void sixteen_bit_path(const DrawCall& call, const KeyInputs& inputs, const PipelineStateSwitches& switches,
                      PipelineKey& key) {
    if (call.framebuffer_format >= kFormat8888 || switches.no_dither) {
        return;
    }
    key.sixteen = call.framebuffer_format + 1;
    // The raw GE codes return here, undoing `fixed_factor`: a white fixed source that had become
    // `kFactorOne` is `kFixed` again, with 0xFFFFFF in `fix_source`.
    if (key.blend) {
        key.source_factor = call.blend.src;
        key.destination_factor = call.blend.dst;
        key.fix_source = call.blend.src == kFixed ? call.blend.fixed_src & 0xFFFFFF : 0;
        key.fix_destination = call.blend.dst == kFixed ? call.blend.fixed_dst & 0xFFFFFF : 0;
    }
    key.dither = call.dither.enabled && !call.clear_mode;
    // Two 16-bit dither rows share each word, the lower-numbered row in the low half.
    key.dither_rows01 = (call.dither.rows[0] & 0xFFFF) | (call.dither.rows[1] & 0xFFFF) << 16;
    key.dither_rows23 = (call.dither.rows[2] & 0xFFFF) | (call.dither.rows[3] & 0xFFFF) << 16;
    // Target pixels per pixel of the 480 by 272 screen: a target 960 wide gives 2.0.
    key.pixel_scale_x = static_cast<float>(inputs.extent_width) / 480.0f;
    key.pixel_scale_y = static_cast<float>(inputs.extent_height) / 272.0f;
}

DrawKey clear_key(const DrawCall& call, const KeyInputs& inputs, const PipelineStateSwitches& switches) {
    DrawKey out;
    PipelineKey& key = out.key;
    key = zero_key();
    // Vulkan writes depth only while the depth test is enabled, so the test stays on with a
    // function that passes everywhere, and `depth_write` alone decides whether depth changes.
    key.depth_test = true;
    key.depth_write = (call.clear_flags & 4) != 0;
    key.depth_function = kAlways;
    key.write_mask = ((call.clear_flags & 1) != 0 ? kWriteColour : 0) | ((call.clear_flags & 2) != 0 ? kWriteAlpha : 0);
    // The pipeline must read the draw's vertices the way they arrive, and the
    // depth mapping must match the viewport the draw gets.
    key.raw_vertices = call.raw_vertices != nullptr;
    key.depth_clamp = inputs.depth_clamp;
    key.untextured = true;
    // The vertex list must not be empty, because the stencil value may come from its last vertex.
    // A draw without decoded vertices goes to the branch below, which only reports the clear.
    if ((call.clear_flags & 2) != 0 && call.framebuffer_format != kFormat565 && !call.vertices.empty()) {
        // The cleared stencil in the target's alpha precision, as the
        // stencil test's reference and a replace have it, so that a value
        // cleared and the same value tested or replaced are one value on a
        // 16-bit target, in the stencil buffer and in alpha alike.
        const uint32_t colour = inputs.material_color ? call.material_ambient : call.vertices.back().color;
        const uint32_t stencil = stencil_reference_alpha(colour >> 24, call.framebuffer_format);
        // On an 8888 target the reduced value equals the colour's own alpha byte, so no separate
        // shader alpha is needed.
        if (call.framebuffer_format != kFormat8888) {
            out.stencil_alpha = static_cast<int>(stencil);
        }
        if (inputs.stencil_buffer) {
            // In the packing of `pipeline_key_for`, 0x923 is 1 + 2 + 32 + 256 + 2048: enabled,
            // function always, and replace for all three operations. The values below it set both
            // the compare mask and the write mask to 0xFF.
            key.stencil = 0x923;
            key.stencil_values = stencil | 0xFFu << 8 | 0xFFu << 16;
        }
    } else if (inputs.stencil_buffer && (call.clear_flags & 2) != 0 && call.framebuffer_format != kFormat565) {
        report_not_emulated("stencil clear of a raw draw, vertex type", static_cast<int>(call.vertex_type));
    }
    if (call.prim == PrimitiveType::sprites && call.raw_vertices == nullptr && !switches.no_vertex_sixteen) {
        // Worked out on a copy, of which only the 16-bit form is kept; the real key stays on the
        // 32-bit path. For an 8888 target or with dithering off the form stays zero.
        PipelineKey sixteen = key;
        sixteen_bit_path(call, inputs, switches, sixteen);
        out.vertex_sixteen = sixteen.sixteen;
    } else {
        sixteen_bit_path(call, inputs, switches, key);
    }
    return out;
}

}  // namespace

// Each channel is cut to its stored bits, then widened by repeating the top ones. A value of 100
// becomes 99 with 5 bits, 101 with 6 (green of form 1) and 102 with 4.
uint32_t sixteen_bit_colour(uint32_t colour, uint32_t sixteen) {
    uint32_t out = colour & 0xFF000000u;
    for (uint32_t c = 0; c < 3; ++c) {
        const uint32_t v = (colour >> (8 * c)) & 0xFF;
        uint32_t stored = 0;
        if (sixteen == 1 || sixteen == 2) {
            const uint32_t bits = sixteen == 1 && c == 1 ? 6 : 5;
            const uint32_t top = v >> (8 - bits);
            stored = (top << (8 - bits)) | (top >> (2 * bits - 8));
        } else {
            stored = (v >> 4) * 17;
        }
        out |= stored << (8 * c);
    }
    return out;
}

const PipelineStateSwitches& pipeline_state_switches() {
    // Built on the first call, so later changes to the environment have no effect. The
    // initialisers are positional and must follow the field order of `PipelineStateSwitches`.
    static const PipelineStateSwitches switches{env("NO_STENCIL_ALPHA") != nullptr, env("NO_DITHER") != nullptr,
                                                env("NO_ALPHA_VARIANTS") != nullptr, env("NO_COLOR_TEST") != nullptr,
                                                env("NO_CULL") != nullptr,         env("NO_DEPTH") != nullptr,
                                                env("NO_VERTEX_SIXTEEN") != nullptr};
    return switches;
}

void report_not_emulated(const char* what, int value) {
    static std::set<std::pair<std::string, int>> reported;
    if (!reported.emplace(what, value).second) {
        return;
    }
    std::fprintf(stderr, "[render] %s 0x%x is not emulated\n", what, static_cast<unsigned>(value));
    std::fflush(stderr);
}

// Repeats what the target's alpha can hold: with 4 bits 0xA7 becomes 0xAA, with 1 bit 128 and
// above become 255 and the rest 0. Other formats keep the low 8 bits as they are.
uint32_t stencil_reference_alpha(uint32_t reference, uint32_t format) {
    reference &= 0xFF;
    switch (format) {
    case 2: return (reference & 0xF0) | (reference >> 4);
    case 1: return reference >= 128 ? 255 : 0;
    default: return reference;
    }
}

// Only zero and replace give a value known before the draw; keep and the remaining operations
// return -1. So does any alpha mask other than zero, since the shader's alpha would overwrite the
// protected bits as well.
int stencil_alpha_value(const DrawCall& call, bool stencil_buffer) {
    const StencilState& s = call.stencil;
    if (!s.enabled || call.framebuffer_format == kFormat565 || call.alpha_mask != 0) {
        return -1;
    }
    if (!stencil_buffer) {
        if (s.function != kAlways) {
            report_not_emulated("stencil test function", static_cast<int>(s.function));
        }
        if (s.depth_fail_op != kKeep && call.depth.test && !call.through) {
            report_not_emulated("stencil depth fail op", static_cast<int>(s.depth_fail_op));
        }
    }
    switch (s.pass_op) {
    case kKeep: return -1;
    case kZero: return 0;
    case kReplace: return static_cast<int>(stencil_reference_alpha(s.reference, call.framebuffer_format));
    default:
        if (!stencil_buffer) {
            report_not_emulated("stencil pass op", static_cast<int>(s.pass_op));
        }
        return -1;
    }
}

// True when the stencil buffer cannot change, or when the shader's alpha matches each change.
// Operations 3 to 5 depend on the stored value, which no single alpha can express. A fragment that
// fails the stencil or depth test writes no alpha, so an operation on failure also makes the two
// differ.
bool stencil_alpha_exact(const DrawCall& call, bool depth_test, uint32_t depth_function) {
    const StencilState& s = call.stencil;
    if (!s.enabled || call.framebuffer_format == kFormat565 || call.alpha_mask == 0xFF) {
        return true;
    }
    if (s.pass_op >= 3 && s.pass_op <= 5) {
        return false;
    }
    if (s.function != kAlways && s.fail_op != kKeep) {
        return false;
    }
    if (depth_test && depth_function != kAlways && s.depth_fail_op != kKeep) {
        return false;
    }
    // Past this point the alpha mask is partial and the shader writes no alpha, so only a stencil
    // that keeps its value in every case still matches.
    if (s.fail_op != kKeep || call.alpha_mask == 0) {
        return call.alpha_mask == 0;
    }
    return s.depth_fail_op == kKeep && s.pass_op == kKeep;
}

bool reads_destination_alpha(const PipelineKey& key) {
    // Only GE codes 4, 5, 8 and 9 read destination alpha; the key's own
    // one, zero and one-minus-fixed values never do.
    return key.blend && key.equation != kMinimum && key.equation != kMaximum && (key.write_mask & kWriteColour) != 0 &&
           (destination_alpha_factor(key.source_factor) || destination_alpha_factor(key.destination_factor));
}

DrawKey pipeline_key_for(const DrawCall& call, const KeyInputs& inputs, const PipelineStateSwitches& switches) {
    if (call.clear_mode) {
        return clear_key(call, inputs, switches);
    }
    DrawKey out;
    PipelineKey& key = out.key;
    key = zero_key();
    key.blend = call.blend.enabled;
    key.equation = call.blend.equation;
    key.source_factor = fixed_factor(call.blend.src, call.blend.fixed_src);
    key.destination_factor = fixed_factor(call.blend.dst, call.blend.fixed_dst);
    // Low 24 bits of 0xFFFFFF mean that each pair of channels adds up to 255: two bytes cannot
    // reach 511, so no carry can hide a mismatch. With 0x404040 and 0xBFBFBF the destination is
    // one minus the source, and one colour serves both factors.
    if (key.source_factor == kFixed && key.destination_factor == kFixed &&
        ((call.blend.fixed_src + call.blend.fixed_dst) & 0xFFFFFF) == 0xFFFFFF) {
        key.destination_factor = kFactorOneMinusFixedSource;
    }
    if (key.blend && key.source_factor == kFixed && key.destination_factor == kFixed && key.equation < kMinimum &&
        (call.blend.fixed_src & 0xFFFFFF) != (call.blend.fixed_dst & 0xFFFFFF)) {
        // Two unrelated fixed colours: the shader blends with both, as on
        // the sixteen-bit path (which sets these fields again).
        key.fix_source = call.blend.fixed_src & 0xFFFFFF;
        key.fix_destination = call.blend.fixed_dst & 0xFFFFFF;
    }
    key.depth_test = call.depth.test && !call.through;
    key.depth_write = call.depth.write;
    key.depth_function = call.depth.function;
    // Sprites are never culled, nor are draws in through mode, whatever the cull register says.
    key.cull = call.cull_enabled && !call.through && call.prim != PrimitiveType::sprites;
    key.clockwise = call.front_face;

    int g = -1;
    if (switches.no_stencil_alpha) {
        key.write_mask = kWriteColour | kWriteAlpha;
    } else {
        g = stencil_alpha_value(call, inputs.stencil_buffer);
        bool partial = false;
        for (uint32_t channel = 0; channel < 3; ++channel) {
            // A set mask bit protects a bit of the target, but the key can only switch whole
            // channels. A mask of 0x0000FF drops red and leaves green and blue; a channel masked
            // in part is written in full and reported.
            const uint32_t mask = (call.color_mask >> (8 * channel)) & 0xFF;
            if (mask != 0xFF) {
                key.write_mask |= 1u << channel;
            }
            partial = partial || (mask != 0 && mask != 0xFF);
        }
        if (partial) {
            report_not_emulated("partial colour write mask", static_cast<int>(call.color_mask));
        }
        // Alpha is written only when the stencil operations give a value for it; otherwise the
        // target's alpha stays as it is.
        if (g >= 0) {
            key.write_mask |= kWriteAlpha;
        }
    }

    key.alpha_test = switches.no_alpha_variants || inputs.alpha_test_always ||
                     (call.alpha_test.enabled && call.alpha_test.function != kAlways);
    if (call.color_test.enabled && call.color_test.function != kAlways && !switches.no_color_test) {
        // Bit 0 marks the test as on and the function sits above it, so function 2 gives 5 while
        // zero means no test.
        key.color_test = (call.color_test.function & 3) * 2 + 1;
        key.color_reference = call.color_test.reference & 0xFFFFFF;
        key.color_mask = call.color_test.mask & 0xFFFFFF;
    }
    key.raw_vertices = call.raw_vertices != nullptr;
    key.depth_clamp = inputs.depth_clamp;
    // The texture flags of the push block are zero for such a draw.
    key.untextured = !call.texture.enabled;

    if (!switches.no_stencil_alpha) {
        const bool stencil_test = stencil_buffer_test(call, inputs.stencil_buffer);
        if (stencil_test) {
            const StencilState& s = call.stencil;
            // Bit 0 is the enable, followed by three bits each for the function, the fail,
            // depth-fail and pass operations. The values word holds the reference, the compare
            // mask and the write mask, inverted because the GE's mask bits protect.
            key.stencil = 1 + 2 * (s.function & 7) + 16 * (s.fail_op & 7) + 128 * (s.depth_fail_op & 7) +
                          1024 * (s.pass_op & 7);
            key.stencil_values = stencil_reference_alpha(s.reference, call.framebuffer_format) |
                                 (s.mask & 0xFF) << 8 | (255 - (call.alpha_mask & 0xFF)) << 16;
        }
        const bool sixteen_path = call.framebuffer_format < kFormat8888 && !switches.no_dither;
        // Blending needs the fragment's own alpha here, so that output cannot also carry the
        // stencil value. With dual-source blending a value above zero stays in `g` for the shader;
        // otherwise `g` goes to the blend constant and is reset to -1. A value of 255 gives mode 2
        // and a constant of 1.0, zero gives mode 1.
        if (!sixteen_path && g >= 0 && blend_reads(call, key.write_mask, source_alpha_factor)) {
            if (g > 0 && inputs.dual_source) {
                key.alpha_mode = 3;
            } else {
                key.alpha_mode = g == 0 ? 1 : 2;
                out.blend_constant_alpha = static_cast<float>(g) / 255.0f;
                out.alpha_exact = g == 0;
                g = -1;
            }
        }
        if (stencil_test) {
            // Can only lower the flag: an alpha already marked inexact by the blend workaround
            // stays so.
            out.alpha_exact = out.alpha_exact && stencil_alpha_exact(call, key.depth_test, key.depth_function);
        }
    }
    out.stencil_alpha = g;

    // Has to follow the factor choices above, which it overwrites on a 16-bit target.
    sixteen_bit_path(call, inputs, switches, key);
    if (switches.no_cull) {
        key.cull = false;
    }
    if (switches.no_depth) {
        key.depth_test = false;
    }
    return out;
}

}  // namespace kelvane::gpu
