// One GE draw becomes Vulkan work: vertices into the frame's space, the
// uniform blocks that changed, the pipeline of the draw's state, its texture
// and a pass into the render target of its frame buffer.
#include <cstring>
#include <iostream>
#include <optional>

#include "app/profile/env.h"
#include "core/guest_memory.h"
#include "gpu/perf/render_split.h"
#include "gpu/vulkan/draw_state.h"
#include "gpu/vulkan/draw_translation.h"
#include "gpu/vulkan/renderer_impl.h"
#include "gpu/vulkan/shader_inputs.h"
#include "gpu/vulkan/vertex_paths.h"

namespace kelvane::gpu {

namespace {

bool no_sprite_clamp() {
    static const bool on = env("NO_SPRITE_CLAMP") != nullptr;
    return on;
}

}  // namespace

void VulkanRenderer::submit(const DrawCall& call, const ambrel::GuestMemory& memory) {
    if (impl_ && impl_->available) {
        impl_->submit_draw(call, memory);
    }
}

VkExtent2D VulkanRenderer::Impl::drawn_extent(uint32_t address, uint32_t width) const {
    if (auto found = targets.find(address); found != targets.end()) {
        return found->second.extent;
    }
    return width < 480 ? VkExtent2D{480, 272} : target_extent;
}

void VulkanRenderer::Impl::submit_draw(const DrawCall& call, const ambrel::GuestMemory& memory) {
    const perf::SplitScope split(perf::Split::draw);
    if (!frame_open) {
        begin_frame();
        if (!frame_open) {
            return;
        }
    }
    // The interpreter hands raw guest vertices only when gpu_decode() asks
    // for them, which it does not yet.
    if (call.raw_vertices != nullptr || call.vertices.empty()) {
        return;
    }
    const DrawDerived derived = derive_draw(call, draw_switches());
    const std::optional<uint32_t> colour =
        derived.material_color ? std::optional<uint32_t>(call.material_ambient) : std::nullopt;

    expanded_vertices.clear();
    if (!expand_primitives(call, derived.index_count, colour, expanded_vertices) || expanded_vertices.empty()) {
        return;
    }
    if (call.through) {
        open_rectangles(expanded_vertices);
        if (!no_sprite_clamp() && sprite_clamp_applies(call, derived.index_count)) {
            clamp_sprite_rectangles(expanded_vertices, call.texture.width, call.texture.height);
        }
    }

    FrameRegion region = frame_region();
    const ShaderInputSwitches& input_switches = shader_input_switches();
    const bool clamp = depth_clamp_active(call, depth_clamp, input_switches.no_depth_clamp);
    const bool environment_needed = derived.lighting_active || derived.fog_active || derived.uv_mode == 2;
    if (!write_environment(uniforms, region, call, environment_needed, clamp)) {
        return;
    }
    if (object_needed(derived.lighting_active, derived.uv_mode, false)) {
        const Object object = object_block(call, derived.lighting_active, derived.uv_mode, std::nullopt,
                                           uniforms.materials);
        if (!write_object(uniforms, region, object)) {
            return;
        }
    }

    const uint64_t bytes = expanded_vertices.size() * sizeof(DrawVertex);
    const std::optional<uint64_t> offset = place_expanded(region, bytes);
    if (!offset) {
        return;
    }

    const VkExtent2D extent = drawn_extent(call.framebuffer_address, call.framebuffer_width);
    KeyInputs key_inputs;
    key_inputs.stencil_buffer = depth_has_stencil;
    key_inputs.dual_source = dual_source;
    key_inputs.depth_clamp = clamp;
    key_inputs.material_color = derived.material_color;
    key_inputs.extent_width = extent.width;
    key_inputs.extent_height = extent.height;
    const DrawKey key = pipeline_key_for(call, key_inputs, pipeline_state_switches());
    DrawState state;
    state.pipeline = find_pipeline(key.key);
    if (state.pipeline == VK_NULL_HANDLE) {
        return;
    }

    TextureFlagInputs flag_inputs;
    flag_inputs.no_texture_clamp = input_switches.no_texture_clamp;
    flag_inputs.uv_mode = derived.uv_mode;
    flag_inputs.extent_width = extent.width;
    if (!call.texture.enabled || call.clear_mode) {
        state.texture_set = white_texture.descriptor;
    } else {
        flag_inputs.levels = mip_levels(memory, call.texture);
        flag_inputs.detail = texture_detail_on(texture_detail, call, is_orthographic(call.projection));
        state.texture_set = texture_descriptor(memory, call, flag_inputs.levels, flag_inputs.detail);
        if (state.texture_set == VK_NULL_HANDLE) {
            return;
        }
        if (flag_inputs.detail && flag_inputs.levels >= 2 && !texture_detail_reported) {
            texture_detail_reported = true;
            std::cout << "[render] texture detail: on" << std::endl;
        }
    }
    const std::array<float, 16> clip = interpolation::viewport_into_clip(call);
    state.push = push_constants(call, clip.data(),
                                {derived.fog_active, derived.lighting_active, key.stencil_alpha,
                                 texture_flags(call, flag_inputs)});

    if (!pass_open || current_target_address != call.framebuffer_address) {
        end_pass();
        begin_pass(call.framebuffer_address, call.framebuffer_width,
                   clear_pass_flags(call, !draw_switches().no_clear_load));
        if (!pass_open) {
            return;
        }
    }
    if (stencil_alpha_pending && reads_destination_alpha(key.key)) {
        resolve_stencil_alpha("destination alpha read");
    }
    if (depth_has_stencil && !key.alpha_exact) {
        stencil_alpha_pending = true;
    }
    if (auto found = targets.find(call.framebuffer_address); found != targets.end()) {
        Target& target = found->second;
        target.buffer_width = call.framebuffer_width;
        target.format = call.framebuffer_format;
        target.drawn_frame = frame_number;
        target.draw_stamp = ++target_draw_stamps;
    }

    const VkExtent2D pass_extent = drawn_extent(call.framebuffer_address, call.framebuffer_width);
    const std::array<float, 2> range = depth_range(call, clamp);
    state.viewport = {0.0f, 0.0f, static_cast<float>(pass_extent.width), static_cast<float>(pass_extent.height),
                      range[0], range[1]};
    const PixelRect scissor = draw_scissor(call.viewport, pass_extent.width, pass_extent.height, std::nullopt);
    state.scissor = {{scissor.x, scissor.y}, {scissor.width, scissor.height}};
    state.blend_constants = blend_constants(call, key.key, key.blend_constant_alpha);
    state.uniform_offsets = {uniforms.environment_offset, uniforms.object_offset, 0};

    flush_group();
    if (key.key.sixteen != 0) {
        sixteen_barrier();
    }
    std::memcpy(static_cast<uint8_t*>(vertex_buffer.mapping) + *offset, expanded_vertices.data(), bytes);
    record_state(current_cmd, state);
    const VkDeviceSize vertex_offset = *offset;
    vkCmdBindVertexBuffers(current_cmd, 0, 1, &vertex_buffer.buffer, &vertex_offset);
    vkCmdDraw(current_cmd, static_cast<uint32_t>(expanded_vertices.size()), 1, 0, 0);
    vertex_cursor = *offset + bytes;
    draw_number += 1;
}

}  // namespace kelvane::gpu
