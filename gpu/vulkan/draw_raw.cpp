// The GPU-decode path of submit: the guest's vertex bytes are copied into the
// frame as they are, once per draw, and the raw vertex shader decodes and
// skins them, told how by the Raw block.
#include "gpu/vulkan/draw_raw.h"

#include <atomic>
#include <cstring>
#include <iostream>

#include "app/profile/env.h"
#include "core/guest_memory.h"
#include "gpu/ge/vertex_decoder.h"
#include "gpu/vulkan/draw_state.h"
#include "gpu/vulkan/draw_translation.h"
#include "gpu/vulkan/gpu_decode_check.h"
#include "gpu/vulkan/renderer_impl.h"
#include "gpu/vulkan/vertex_paths.h"

namespace kelvane::gpu {

namespace {

bool merging_allowed() {
    static const bool no_merge = env("NO_DRAW_MERGE") != nullptr;
    return !no_merge && !draw_alternate_off(DrawAlternate::merge);
}

std::atomic<uint64_t> skipped_draws{0};

// Whether [first, first + bytes) lies inside `region`, without forming a
// pointer past it.
bool inside(const uint8_t* first, uint64_t bytes, ambrel::GuestBytes region) {
    const auto start = reinterpret_cast<uintptr_t>(region.data());
    const auto at = reinterpret_cast<uintptr_t>(first);
    return at >= start && at - start <= region.size() && bytes <= region.size() - (at - start);
}

// The pending group's indexed draw (of either path: a raw group's vertex
// base arrives as the first instance, where the raw vertex shader finds its
// first vertex) and the state of the draw that opens the next group.
struct RawGroupCommands final : MergeCommands {
    VulkanRenderer::Impl& impl;
    const VulkanRenderer::Impl::DrawState& state;
    RawGroupCommands(VulkanRenderer::Impl& owner, const VulkanRenderer::Impl::DrawState& next)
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

const char* raw_draw_unusable(const DrawCall& call, const ambrel::GuestMemory& memory) {
    if (call.raw_vertex_count == 0) {
        return "no vertices";
    }
    if (call.raw_vertex_count > 65536) {
        return "more vertices than 16-bit indices reach";
    }
    const uint32_t type = call.vertex_type;
    if (((type >> 7) & 3) == 0 || ((type >> 18) & 7) != 0) {
        return "a vertex type the raw vertex shaders cannot read";
    }
    if (call.raw_vertex_stride < vertex_format(type).stride) {
        return "a stride shorter than its vertex type";
    }
    if (((type >> 9) & 3) != 0 && call.bones == nullptr) {
        return "skinned vertices without bone matrices";
    }
    const uint64_t bytes = uint64_t{call.raw_vertex_count} * call.raw_vertex_stride;
    if (!inside(call.raw_vertices, bytes, memory.bytes()) && !inside(call.raw_vertices, bytes, memory.vram_bytes())) {
        return "vertices outside guest memory";
    }
    return nullptr;
}

void report_raw_skip(const char* reason) {
    const uint64_t before = skipped_draws.fetch_add(1);
    if (before % 600 == 0) {
        std::cerr << "[render] raw draw skipped: " << reason << " (" << before + 1 << " so far)" << std::endl;
    }
}

uint64_t raw_skips() { return skipped_draws.load(); }

bool write_raw(UniformCache& cache, FrameRegion& region, const Raw& block, uint32_t length, bool checked) {
    if (!checked && cache.raw_valid && cache.raw_length == length && std::memcmp(&cache.raw, &block, length) == 0) {
        return true;
    }
    uint32_t offset = 0;
    if (!write_uniform(region, &block, length, offset)) {
        return false;
    }
    cache.raw = block;
    cache.raw_length = length;
    cache.raw_offset = offset;
    cache.raw_valid = true;
    return true;
}

bool VulkanRenderer::Impl::gpu_decode_wanted() const {
    // The checking shader writes through the check buffer's binding, which
    // exists only when the buffer could be made.
    const bool check_ready = !check_gpu_decode_on || check_buffer.mapping != nullptr;
    return available && storage_covers_vertex_buffer && check_ready &&
           gpu_decode_allowed(draw_switches(), vertex_path_switches());
}

void VulkanRenderer::Impl::compare_gpu_decode(uint32_t slot_index) {
    if (!check_gpu_decode_on || check_buffer.mapping == nullptr || slot_index >= decode_check_slots.size()) {
        return;
    }
    compare_decode_slot(decode_check_slots[slot_index], static_cast<const float*>(check_buffer.mapping),
                        kCheckVectorsPerSlot * decode_check_slots.size(), gpu_decode_check_counters, std::cout);
    report_decode_check(gpu_decode_check_counters, frame_number, std::cout);
}

void VulkanRenderer::Impl::submit_raw(const DrawCall& call, const ambrel::GuestMemory& memory) {
    if (const char* reason = raw_draw_unusable(call, memory)) {
        report_raw_skip(reason);
        return;
    }
    if (check_gpu_decode_on && check_buffer.mapping == nullptr) {
        report_raw_skip("the decode check has no buffer to write into");
        return;
    }
    expanded_vertices.clear();
    const DrawDerived derived = derive_draw(call, draw_switches());
    if (!triangle_indices(call.prim, derived.index_count, call.indices, call.raw_vertex_count, triangle_list) ||
        triangle_list.empty()) {
        return;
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
    const std::optional<uint32_t> colour =
        derived.material_color ? std::optional<uint32_t>(call.material_ambient) : std::nullopt;
    uint32_t check_offset = 0;
    const bool checked =
        check_gpu_decode_on && take_check_offset(decode_check_slots[slot], slot, call.raw_vertex_count, check_offset);
    Raw block;
    const uint32_t length = fill_raw_block(call, colour, check_offset, block);
    if (!write_raw(uniforms, region, block, length, check_gpu_decode_on)) {
        return;
    }

    const bool merging = merging_allowed();
    IndexedDraw indexed;
    indexed.raw = true;
    indexed.stride = call.raw_vertex_stride;
    indexed.vertex_bytes = uint64_t{call.raw_vertex_count} * call.raw_vertex_stride;
    indexed.vertex_count = call.raw_vertex_count;
    const std::optional<Placement> placement =
        place_indexed(region, group, indexed, triangle_list.size(), merging, check_gpu_decode_on, true);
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
    }
    const std::array<float, 16> clip = interpolation::viewport_into_clip(call);
    state.push = push_constants(call, clip.data(),
                                {derived.fog_active, derived.lighting_active, key.stencil_alpha,
                                 texture_flags(call, flag_inputs)});

    // Raw draws are triangles, never the full-screen clear sprites that may
    // start a pass without loading.
    if (!pass_open || current_target_address != call.framebuffer_address) {
        end_pass();
        begin_pass(call.framebuffer_address, call.framebuffer_width, 0);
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
    state.uniform_offsets = {uniforms.environment_offset, uniforms.object_offset, uniforms.raw_offset};

    if (key.key.sixteen != 0) {
        flush_group();
        sixteen_barrier();
    }
    uint8_t* const vertex_bytes = static_cast<uint8_t*>(vertex_buffer.mapping);
    std::memcpy(vertex_bytes + placement->offset, call.raw_vertices, indexed.vertex_bytes);
    // Noted only now that the draw is recorded: a dropped draw's shader never
    // writes the values its entry would compare.
    if (checked) {
        add_check_records(decode_check_slots[slot], check_offset, call, colour, triangle_list);
    }
    if (merging) {
        RawGroupCommands commands(*this, state);
        const bool same = recorded_state_valid && same_state(recorded_state, state);
        merge_indexed(region, group, indexed, placement->offset, triangle_list, same, check_gpu_decode_on, false,
                      commands);
    } else {
        flush_group();
        std::memcpy(vertex_bytes + placement->index_offset, triangle_list.data(), triangle_list.size() * 2);
        record_state(current_cmd, state);
        vkCmdBindIndexBuffer(current_cmd, vertex_buffer.buffer, placement->index_offset, VK_INDEX_TYPE_UINT16);
        vkCmdDrawIndexed(current_cmd, static_cast<uint32_t>(triangle_list.size()), 1, 0, 0,
                         static_cast<uint32_t>(placement->offset));
    }
    vertex_cursor = placement->next_cursor;
    draw_number += 1;
}

}  // namespace kelvane::gpu
