/*
 * Turns a draw call into the uniform blocks, push constants and packed flag words handed to the
 * shaders. Lighting, fog and depth mapping go into an Environment, and matrices, material and
 * texture mapping into an Object. write_environment() and write_object() compare these with the
 * UniformCache and take new space in the frame region only when something relevant changed. The
 * cache is updated only after a successful write, so a failure leaves it describing the previous
 * block. Many vectors carry an unrelated scalar in their fourth component.
 */
#include "gpu/vulkan/shader_inputs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "config/env.h"
#include "gpu/ge/texture_decoder.h"
#include "gpu/vulkan/draw_state.h"

namespace kelvane::gpu {

namespace {

// Red is the low byte, and the top byte is ignored because the caller supplies w. For 0x0000FF80
// the result is about 0.502, 1, 0.
void set_rgb(float out[4], uint32_t colour, float w) {
    out[0] = static_cast<float>(colour & 0xFF) / 255.0f;
    out[1] = static_cast<float>((colour >> 8) & 0xFF) / 255.0f;
    out[2] = static_cast<float>((colour >> 16) & 0xFF) / 255.0f;
    out[3] = w;
}

void set_vector(float out[4], const float xyz[3], float w) {
    out[0] = xyz[0];
    out[1] = xyz[1];
    out[2] = xyz[2];
    out[3] = w;
}

void set4(float out[4], float x, float y, float z, float w) {
    out[0] = x;
    out[1] = y;
    out[2] = z;
    out[3] = w;
}

}  // namespace

// Read once, on the first call, so later changes to the environment have no effect. A variable
// counts by being present, whatever its value.
const ShaderInputSwitches& shader_input_switches() {
    static const ShaderInputSwitches switches{env("NO_DEPTH_CLAMP") != nullptr, env("NO_TEXTURE_CLAMP") != nullptr};
    return switches;
}

// Multiplies row-major matrices in row-vector order, so `a` is applied first. The local product
// lets `out` be the same array as `a` or `b`.
void multiply_matrices(const float a[16], const float b[16], float out[16]) {
    float product[16];
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) {
                sum += a[4 * r + k] * b[4 * k + c];
            }
            product[4 * r + c] = sum;
        }
    }
    std::memcpy(out, product, sizeof(product));
}

// True only when the draw asks for clamping and the device offers it. Through-mode draws, and the
// switch that turns clamping off, return before the report is made.
bool depth_clamp_active(const DrawCall& call, bool device_depth_clamp, bool no_depth_clamp) {
    if (call.through || no_depth_clamp) {
        return false;
    }
    if (!call.depth_clamp) {
        report_not_emulated("CLIPENABLE off on a transformed draw (drawn clipped at both depth planes)", 0);
        return false;
    }
    return device_depth_clamp;
}

// Without clamping the last mapping is returned unchanged, so a block rewritten for its lights
// keeps the depth values already in use.
std::array<float, 4> depth_vector(const DrawCall& call, bool clamp_active, const std::array<float, 4>& last) {
    if (!clamp_active) {
        return last;
    }
    return {call.viewport.scale_z, call.viewport.center_z, static_cast<float>(call.depth.min_z),
            static_cast<float>(call.depth.max_z)};
}

Environment environment_block(const DrawCall& call, const std::array<float, 4>& depth) {
    Environment e;
    const LightingState& lighting = call.lighting;
    set_rgb(e.ambient, lighting.ambient, static_cast<float>(lighting.ambient_alpha) / 255.0f);
    set4(e.fog, call.fog.end, call.fog.slope, 0.0f, 0.0f);
    set_rgb(e.fog_color, call.fog.color, 1.0f);
    for (int i = 0; i < 4; ++i) {
        const LightState& light = lighting.lights[i];
        // Here w is the enabled flag, not a homogeneous coordinate. The next two vectors carry the
        // light's type and computation in the same way.
        set_vector(e.light_position[i], light.position, light.enabled ? 1.0f : 0.0f);
        set_vector(e.light_direction[i], light.direction, static_cast<float>(light.type));
        set_vector(e.light_attenuation[i], light.attenuation, static_cast<float>(light.computation));
        set4(e.light_spot[i], light.spot_exponent, light.spot_cutoff, 0.0f, 0.0f);
        set_rgb(e.light_ambient[i], light.ambient, 1.0f);
        set_rgb(e.light_diffuse[i], light.diffuse, 1.0f);
        set_rgb(e.light_specular[i], light.specular, 1.0f);
    }
    std::copy(depth.begin(), depth.end(), e.depth);
    return e;
}

// Converts the packed colours only when the material generation has moved. Ambient takes alpha
// from its own top byte, so 0x80FFFFFF gives about 0.502, while the other three use w for specular
// power, lighting mode and reversed normals.
void update_material_vectors(const DrawCall& call, MaterialVectors& vectors) {
    if (vectors.generation_seen == call.material_generation) {
        return;
    }
    const LightingState& lighting = call.lighting;
    set_rgb(vectors.emissive, lighting.emissive, lighting.specular_power);
    set_rgb(vectors.ambient, call.material_ambient, static_cast<float>(call.material_ambient >> 24) / 255.0f);
    set_rgb(vectors.diffuse, lighting.diffuse, static_cast<float>(lighting.mode));
    set_rgb(vectors.specular, lighting.specular, lighting.reverse_normals ? 1.0f : 0.0f);
    vectors.generation_seen = call.material_generation;
}

// Mirrors the branches of object_block() that add anything beyond the world matrix and the
// identity remap.
bool object_needed(bool lighting_active, uint32_t uv_mode, bool placed) {
    return placed || lighting_active || uv_mode != 0;
}

Object object_block(const DrawCall& call, bool lighting_active, uint32_t uv_mode,
                    const std::optional<PlacedTexture>& placed, MaterialVectors& materials) {
    Object o;
    set4(o.uv_remap, 1.0f, 1.0f, 0.0f, 0.0f);
    std::memcpy(o.world, call.world, sizeof(o.world));
    if (lighting_active) {
        update_material_vectors(call, materials);
        std::memcpy(o.emissive, materials.emissive, sizeof(o.emissive));
        std::memcpy(o.material_ambient, materials.ambient, sizeof(o.material_ambient));
        std::memcpy(o.material_diffuse, materials.diffuse, sizeof(o.material_diffuse));
        std::memcpy(o.material_specular, materials.specular, sizeof(o.material_specular));
        set4(o.flags, 1.0f, call.vertex_colors ? 1.0f : 0.0f, 0.0f, static_cast<float>(call.lighting.material_update));
    }
    if (uv_mode != 0) {
        set4(o.texture_map, static_cast<float>(uv_mode), static_cast<float>(call.texture_projection_mode),
             static_cast<float>(call.shade_light_u), static_cast<float>(call.shade_light_v));
        std::memcpy(o.texture_matrix, call.texture_matrix, sizeof(o.texture_matrix));
        // The third column of the view matrix is the view-space z axis in world space. It is
        // normalised unless its length is zero, which would divide by zero.
        float viewer[3] = {call.view[2], call.view[6], call.view[10]};
        const float length = std::sqrt(viewer[0] * viewer[0] + viewer[1] * viewer[1] + viewer[2] * viewer[2]);
        if (length > 0.0f) {
            for (float& v : viewer) {
                v /= length;
            }
        }
        set_vector(o.viewer, viewer, call.lighting.reverse_normals ? 1.0f : 0.0f);
    }
    if (placed) {
        // Scale and offset that place the texture inside a 480 x 272 picture. A 256 x 128 texture
        // at (240, 68) gives about 0.533, 0.471, 0.5, 0.25.
        set4(o.uv_remap, static_cast<float>(call.texture.width) / 480.0f, static_cast<float>(call.texture.height) / 272.0f,
             static_cast<float>(placed->x) / 480.0f, static_cast<float>(placed->y) / 272.0f);
    }
    return o;
}

bool write_environment(UniformCache& cache, FrameRegion& region, const DrawCall& call, bool needed, bool clamp_active) {
    const std::array<float, 4> depth = depth_vector(call, clamp_active, cache.depth_mapping);
    // A block is due when the lights are needed and their generation changed, or when clamping is
    // on and no block exists yet (generation 0) or the mapping differs. Either cause rewrites the
    // whole block, lights and depth together.
    const bool due = (needed && cache.environment_generation != call.light_generation) ||
                     (clamp_active && (cache.environment_generation == 0 || depth != cache.depth_mapping));
    if (!due) {
        return true;
    }
    const Environment block = environment_block(call, depth);
    uint32_t offset = 0;
    if (!write_uniform(region, &block, sizeof(block), offset)) {
        return false;
    }
    cache.environment_generation = call.light_generation;
    cache.environment_offset = offset;
    cache.depth_mapping = depth;
    return true;
}

// Compares the object byte for byte with the last one written, so consecutive draws with equal
// contents share one offset.
bool write_object(UniformCache& cache, FrameRegion& region, const Object& object) {
    if (cache.object_valid && std::memcmp(&cache.object, &object, sizeof(Object)) == 0) {
        return true;
    }
    uint32_t offset = 0;
    if (!write_uniform(region, &object, sizeof(object), offset)) {
        return false;
    }
    cache.object = object;
    cache.object_offset = offset;
    cache.object_valid = true;
    return true;
}

Push push_constants(const DrawCall& call, const float clip[16], const PushInputs& inputs) {
    Push p;
    float model_view[16];
    // World times view is kept apart because its third column is pushed as view_z at the end.
    multiply_matrices(call.world, call.view, model_view);
    float projected[16];
    multiply_matrices(model_view, call.projection, projected);
    multiply_matrices(projected, clip, p.transform);

    uint32_t enables = (inputs.fog_active ? kEnableFog : 0) | (inputs.lighting_active ? kEnableLighting : 0);
    // A negative value means no stored alpha. Zero is a real value, hence the separate enable flag
    // next to the shifted number. The word is sent as a float, which is exact for integers up to
    // 2^24.
    if (inputs.stencil_alpha >= 0) {
        enables += kEnableStoredAlpha + (static_cast<uint32_t>(inputs.stencil_alpha) << kStoredAlphaShift);
    }
    set4(p.viewport, 480.0f, 272.0f, call.through ? 1.0f : 0.0f, static_cast<float>(enables));

    if (call.clear_mode) {
        // Reference 0 with function 1 is the same pair a disabled alpha test gets below.
        set4(p.texture_params, 0.0f, 0.0f, 0.0f, 1.0f);
    } else {
        const bool alpha = call.alpha_test.enabled;
        set4(p.texture_params, static_cast<float>(inputs.texture_flags), static_cast<float>(call.texture.function),
             alpha ? static_cast<float>(call.alpha_test.reference) : 0.0f,
             alpha ? static_cast<float>(call.alpha_test.function) : 1.0f);
    }

    const TextureState& t = call.texture;
    // Through-mode coordinates are in texels, so they are divided by the texture size: u = 128 on
    // a width of 256 becomes 0.5. A zero size falls back to the ordinary scale and offset,
    // avoiding the division.
    if (call.through && t.width != 0 && t.height != 0) {
        set4(p.uv_transform, 1.0f / t.width, 1.0f / t.height, 0.0f, 0.0f);
    } else {
        set4(p.uv_transform, t.scale_u, t.scale_v, t.offset_u, t.offset_v);
    }
    set4(p.view_z, model_view[2], model_view[6], model_view[10], model_view[14]);
    return p;
}

// Packs the level rule into bits 5 and 6, one min_filter bit into bit 7 and the bias from bit 8
// up. The bias counts sixteenths of a level: a width of 960 gives log2(2) * 16 = 16, stored as (16
// + 2048) << 8 = 528384. With `detail` the scale is subtracted again, leaving 0 in that case.
uint32_t level_flags(const TextureState& texture, uint32_t extent_width, bool detail) {
    int32_t scale = 0;
    if (extent_width > 480) {
        scale = static_cast<int32_t>(std::lround(std::log2(static_cast<double>(extent_width) / 480.0) * 16.0));
    }
    int32_t rule = 32;
    int32_t bias = scale;
    if (texture.level_mode == 1) {
        rule = 64;
        bias = texture.level_bias;
    } else if (texture.level_mode == 2) {
        rule = 96;
        bias = ge_log16(texture.level_slope) + texture.level_bias + 16;
    }
    if (detail) {
        bias -= scale;
    }
    // Keeps bias + 2048 within 0 to 4095, so the unsigned cast never sees a negative number and
    // the field stays 12 bits wide.
    bias = std::clamp(bias, -2048, 2047);
    return static_cast<uint32_t>(rule) + ((texture.min_filter & 2) << 6) + (static_cast<uint32_t>(bias + 2048) << 8);
}

uint32_t texture_flags(const DrawCall& call, const TextureFlagInputs& inputs) {
    if (call.clear_mode) {
        return 0;
    }
    const TextureState& t = call.texture;
    uint32_t flags = 0;
    if (t.enabled) {
        flags = inputs.no_texture_clamp
                    ? 1
                    : 1 + (t.clamp_u != 0 ? kTextureClampU : 0) + (t.clamp_v != 0 ? kTextureClampV : 0);
    }
    // Added before the enabled test, so a draw without a texture still reports how its coordinates
    // are generated.
    flags += inputs.uv_mode == 2 ? kTextureGenerated : inputs.uv_mode == 1 ? kTextureGenerated + kTextureProjective : 0;
    if (!t.enabled) {
        return flags;
    }
    // A placed texture returns before any level selection is added.
    if (inputs.placed) {
        return flags + kTexturePlaced;
    }
    if (inputs.levels >= 2) {
        flags += level_flags(t, inputs.extent_width, inputs.detail);
        if (inputs.detail) {
            flags += kTextureDetail;
        }
    }
    return flags;
}

// Through-mode draws never qualify. Orthographic draws qualify only when lit, other projections
// whenever the option is on.
bool texture_detail_on(bool option, const DrawCall& call, bool orthographic) {
    if (!option || call.through) {
        return false;
    }
    return orthographic ? call.lighting_enabled : true;
}

}  // namespace kelvane::gpu
