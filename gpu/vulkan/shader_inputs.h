// What the shaders read of one draw besides its vertices: the Environment
// and Object uniform blocks, written into the frame's space only when their
// content changes, the push constants, and the texture flags with their
// level-of-detail bits. Pure rules over plain records, so that the blocks
// can be checked byte for byte without a GPU.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "gpu/ge/draw_records.h"
#include "gpu/vulkan/frame_space.h"
#include "gpu/vulkan/shader_interface.h"

namespace kelvane::gpu {

// VESK_NO_DEPTH_CLAMP and VESK_NO_TEXTURE_CLAMP, read once.
struct ShaderInputSwitches {
    bool no_depth_clamp = false;
    bool no_texture_clamp = false;
};
const ShaderInputSwitches& shader_input_switches();

// The product A x B of two row-r-column-c-at-4r+c matrices: a position p
// maps to (p x A) x B.
void multiply_matrices(const float a[16], const float b[16], float out[16]);

// Whether the vertex shader clamps the draw's depth itself; reports a
// transformed draw whose clamp flag is off.
bool depth_clamp_active(const DrawCall& call, bool device_depth_clamp, bool no_depth_clamp);
// The Environment's depth vector: the draw's own when clamping, else the
// last one written.
std::array<float, 4> depth_vector(const DrawCall& call, bool clamp_active, const std::array<float, 4>& last);

// The block's contents for the draw.
Environment environment_block(const DrawCall& call, const std::array<float, 4>& depth);

// The material vectors of the Object, converted only when the draw's
// material generation changes.
struct MaterialVectors {
    uint64_t generation_seen = 0;
    float emissive[4] = {};
    float ambient[4] = {};
    float diffuse[4] = {};
    float specular[4] = {};
};
void update_material_vectors(const DrawCall& call, MaterialVectors& vectors);

// The texel offset of a render target sampled as the draw's texture.
struct PlacedTexture {
    uint32_t x = 0;
    uint32_t y = 0;
};
bool object_needed(bool lighting_active, uint32_t uv_mode, bool placed);
Object object_block(const DrawCall& call, bool lighting_active, uint32_t uv_mode,
                    const std::optional<PlacedTexture>& placed, MaterialVectors& materials);

// What the frame's uniform blocks last held; the offsets go to the draw's
// dynamic offsets whether or not the draw wrote them.
struct UniformCache {
    uint64_t environment_generation = 0;
    uint32_t environment_offset = 0;
    std::array<float, 4> depth_mapping{};
    Object object;
    uint32_t object_offset = 0;
    bool object_valid = false;
    MaterialVectors materials;
    // The last Raw block of the GPU-decode path and how many of its bytes
    // were written (draw_raw.h).
    Raw raw;
    uint32_t raw_length = 0;
    uint32_t raw_offset = 0;
    bool raw_valid = false;

    // A new frame's space holds none of the blocks.
    void begin_frame() {
        environment_generation = 0;
        object_valid = false;
        raw_valid = false;
    }
};

// Writes the Environment when it is due; false when it did not fit (the
// draw is dropped and the cache left as it was).
bool write_environment(UniformCache& cache, FrameRegion& region, const DrawCall& call, bool needed, bool clamp_active);
// Writes the Object unless the frame already holds the same bytes.
bool write_object(UniformCache& cache, FrameRegion& region, const Object& object);

// The push constants of a draw: `clip` is the matrix from projection space
// into the target's clip space; `texture_flags` from texture_flags below.
struct PushInputs {
    bool fog_active = false;
    bool lighting_active = false;
    int stencil_alpha = -1;
    uint32_t texture_flags = 0;
};
Push push_constants(const DrawCall& call, const float clip[16], const PushInputs& inputs);

// The texture flags of a draw (see kTexture* in shader_interface.h).
struct TextureFlagInputs {
    bool no_texture_clamp = false;
    uint32_t uv_mode = 0;
    bool placed = false;      // a render target is bound as the texture
    uint32_t levels = 1;      // levels bound, for a normal texture
    bool detail = false;      // finer levels asked for
    uint32_t extent_width = 480;
};
uint32_t texture_flags(const DrawCall& call, const TextureFlagInputs& inputs);
// The level rule, bias and interpolation bits of a mipmapped texture.
uint32_t level_flags(const TextureState& texture, uint32_t extent_width, bool detail);
// Whether a textured draw samples finer levels: the option is on and the
// draw is lit when orthographic, else transformed.
bool texture_detail_on(bool option, const DrawCall& call, bool orthographic);

}  // namespace kelvane::gpu
