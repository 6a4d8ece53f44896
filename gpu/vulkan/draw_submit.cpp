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

bool no_draw_merge() {
    static const bool on = env("NO_DRAW_MERGE") != nullptr;
    return on;
}

bool no_tight_merge() {
    static const bool on = env("NO_TIGHT_MERGE") != nullptr;
    return on;
}

// A merge group's commands: its indexed draw over the frame's vertex and
// index buffers, and the state of the draw that opens the next group.
struct SubmitCommands final : MergeCommands {
    VulkanRenderer::Impl& impl;
    const VulkanRenderer::Impl::DrawState& state;
    SubmitCommands(VulkanRenderer::Impl& owner, const VulkanRenderer::Impl::DrawState& next)
        : impl(owner), state(next) {}
    void draw_indexed(uint64_t vertex_base, uint64_t index_start, uint32_t index_count,
                      uint32_t first_instance) override {
        const VkDeviceSize offset = vertex_base;
        vkCmdBindVertexBuffers(impl.current_cmd, 0, 1, &impl.vertex_buffer.buffer, &offset);
        vkCmdBindIndexBuffer(impl.current_cmd, impl.index_buffer.buffer, index_start, VK_INDEX_TYPE_UINT16);
        vkCmdDrawIndexed(impl.current_cmd, index_count, 1, 0, 0, first_instance);
    }
    void record_state() override { impl.record_state(impl.current_cmd, state); }
};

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
    if (call.raw_vertices != nullptr) {
        submit_raw(call, memory);
        return;
    }
    if (call.vertices.empty()) {
        return;
    }
    const DrawDerived derived = derive_draw(call, draw_switches());
    const std::optional<uint32_t> colour =
        derived.material_color ? std::optional<uint32_t>(call.material_ambient) : std::nullopt;

    expanded_vertices.clear();
    const VertexPathSwitches& path_switches = vertex_path_switches();
    const VertexPath path = choose_vertex_path(call, path_switches, false);
    const std::vector<Vertex>* source = nullptr;
    if (path == VertexPath::indexed) {
        if (!triangle_indices(call.prim, derived.index_count, call.indices, call.vertices.size(), triangle_list) ||
            triangle_list.empty()) {
            return;
        }
        source = &call.vertices;
        if (compacts(path_switches, call.vertices.size(), triangle_list.size())) {
            compact_vertices(triangle_list, call.vertices, vertex_remap, compacted_vertices);
            source = &compacted_vertices;
        }
    } else {
        if (!expand_primitives(call, derived.index_count, colour, expanded_vertices) || expanded_vertices.empty()) {
            return;
        }
        if (call.through) {
            open_rectangles(expanded_vertices);
            if (!no_sprite_clamp() && sprite_clamp_applies(call, derived.index_count)) {
                clamp_sprite_rectangles(expanded_vertices, call.texture.width, call.texture.height);
            }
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

    const bool merging = !no_draw_merge();
    IndexedDraw indexed;
    std::optional<Placement> placement;
    if (source != nullptr) {
        indexed.vertex_bytes = source->size() * sizeof(DrawVertex);
        indexed.vertex_count = static_cast<uint32_t>(source->size());
        placement = place_indexed(region, group, indexed, triangle_list.size(), merging, false, !no_tight_merge());
    } else {
        const uint64_t bytes = expanded_vertices.size() * sizeof(DrawVertex);
        if (const std::optional<uint64_t> at = place_expanded(region, bytes)) {
            placement = Placement{*at, 0, *at + bytes};
        }
    }
    if (!placement) {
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
        // The fingerprint of the guest buffer is taken at the frame's first
        // draw and whenever the buffer's shape changes.
        const bool same_shape =
            target.buffer_width == call.framebuffer_width && target.format == call.framebuffer_format;
        target.buffer_width = call.framebuffer_width;
        target.format = call.framebuffer_format;
        if (!same_shape || target.guest_words.empty() || target.drawn_frame != frame_number) {
            snapshot_guest_words(memory, call.framebuffer_address, target);
        }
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

    if (key.key.sixteen != 0) {
        flush_group();
        sixteen_barrier();
    }
    uint8_t* const vertex_bytes = static_cast<uint8_t*>(vertex_buffer.mapping);
    const VkDeviceSize vertex_offset = placement->offset;
    if (source != nullptr) {
        auto* out = reinterpret_cast<DrawVertex*>(vertex_bytes + placement->offset);
        for (size_t i = 0; i < source->size(); ++i) {
            out[i] = draw_vertex((*source)[i], colour);
        }
        if (merging) {
            SubmitCommands commands(*this, state);
            const bool same = recorded_state_valid && same_state(recorded_state, state);
            merge_indexed(region, group, indexed, placement->offset, triangle_list, same, false, false, commands);
        } else {
            std::memcpy(vertex_bytes + placement->index_offset, triangle_list.data(), triangle_list.size() * 2);
            record_state(current_cmd, state);
            vkCmdBindVertexBuffers(current_cmd, 0, 1, &vertex_buffer.buffer, &vertex_offset);
            vkCmdBindIndexBuffer(current_cmd, vertex_buffer.buffer, placement->index_offset, VK_INDEX_TYPE_UINT16);
            vkCmdDrawIndexed(current_cmd, static_cast<uint32_t>(triangle_list.size()), 1, 0, 0, 0);
        }
    } else {
        flush_group();
        std::memcpy(vertex_bytes + placement->offset, expanded_vertices.data(),
                    expanded_vertices.size() * sizeof(DrawVertex));
        record_state(current_cmd, state);
        vkCmdBindVertexBuffers(current_cmd, 0, 1, &vertex_buffer.buffer, &vertex_offset);
        vkCmdDraw(current_cmd, static_cast<uint32_t>(expanded_vertices.size()), 1, 0, 0);
    }
    vertex_cursor = placement->next_cursor;
    draw_number += 1;
}

}  // namespace kelvane::gpu
