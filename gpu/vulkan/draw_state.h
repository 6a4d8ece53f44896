// How a draw's GE blend, depth, cull, mask, stencil, alpha-test, colour-test
// and dither registers become the pipeline key. The GE has no stencil
// buffer of its own: its stencil operations write the frame buffer's alpha,
// which the key reproduces either with a real stencil buffer or by having
// the fragment shader write the alpha the stencil operations would store.
// Pure rules, so that they run without a GPU.
#pragma once

#include <cstdint>

#include "gpu/ge/draw_records.h"
#include "gpu/vulkan/shader_interface.h"

namespace kelvane::gpu {

// The switches of the key, read once (VESK_NO_STENCIL_ALPHA, VESK_NO_DITHER,
// VESK_NO_ALPHA_VARIANTS, VESK_NO_COLOR_TEST, VESK_NO_CULL, VESK_NO_DEPTH,
// VESK_NO_VERTEX_SIXTEEN).
struct PipelineStateSwitches {
    bool no_stencil_alpha = false;
    bool no_dither = false;
    bool no_alpha_variants = false;
    bool no_color_test = false;
    bool no_cull = false;
    bool no_depth = false;
    bool no_vertex_sixteen = false;  // clears' 16-bit colours quantised per pixel
};
const PipelineStateSwitches& pipeline_state_switches();

// What the key needs beyond the draw.
struct KeyInputs {
    bool stencil_buffer = false;     // the depth format has stencil
    bool dual_source = false;        // the device blends with two sources
    bool depth_clamp = false;        // depth clamp active for this draw
    bool alpha_test_always = false;  // the performance layer keeps the alpha test in every pipeline
    bool material_color = false;     // the material colour replaces the vertex colours
    uint32_t extent_width = 480;     // of the target the draw lands in
    uint32_t extent_height = 272;
};

// The key and what the stencil emulation decided for the draw.
struct DrawKey {
    PipelineKey key;
    int stencil_alpha = -1;  // the alpha the shader writes, or -1
    float blend_constant_alpha = 1.0f;
    bool alpha_exact = true;  // alpha holds what the stencil buffer holds
    // A clear's sprites are flat and undithered, so their 16-bit colours
    // are quantised in their vertices (to this PipelineKey::sixteen form)
    // and the pipeline is the 32-bit one: the software driver would
    // otherwise quantise every pixel of a full-screen clear.
    uint32_t vertex_sixteen = 0;
};

// Vulkan colour-component bits of PipelineKey::write_mask.
inline constexpr uint32_t kWriteRed = 1u;
inline constexpr uint32_t kWriteGreen = 2u;
inline constexpr uint32_t kWriteBlue = 4u;
inline constexpr uint32_t kWriteAlpha = 8u;
inline constexpr uint32_t kWriteColour = kWriteRed | kWriteGreen | kWriteBlue;

// Key factor values beyond the GE's own codes.
inline constexpr uint32_t kFactorOne = 16;
inline constexpr uint32_t kFactorZero = 17;
inline constexpr uint32_t kFactorOneMinusFixedSource = 18;

DrawKey pipeline_key_for(const DrawCall& call, const KeyInputs& inputs, const PipelineStateSwitches& switches);

// Red, green and blue of packed colour `colour` as a 16-bit target of key
// form `sixteen` (PipelineKey::sixteen, 1 to 3) stores them, read back as 8
// bits each; alpha as it is.
uint32_t sixteen_bit_colour(uint32_t colour, uint32_t sixteen);

// A stencil reference in the alpha precision of frame-buffer format `format`.
uint32_t stencil_reference_alpha(uint32_t reference, uint32_t format);
// The alpha the draw's stencil operations store, or -1; reports what cannot
// be reproduced when there is no stencil buffer.
int stencil_alpha_value(const DrawCall& call, bool stencil_buffer);
// Whether alpha keeps exactly what the stencil buffer receives.
bool stencil_alpha_exact(const DrawCall& call, bool depth_test, uint32_t depth_function);
// Whether blending under `key` reads destination alpha, so that pending
// stencil values must be copied into alpha first.
bool reads_destination_alpha(const PipelineKey& key);

// "[render] <what> 0x<value> is not emulated" on the error stream, once per
// pair for the life of the process.
void report_not_emulated(const char* what, int value);

}  // namespace kelvane::gpu
