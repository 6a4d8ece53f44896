// One GE draw becomes Vulkan work: vertices into the frame's space, the
// uniform blocks that changed, the pipeline of the draw's state, its texture
// and a pass into the render target of its frame buffer.
#include <chrono>
#include <cstring>
#include <iostream>
#include <limits>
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

// Where the in-between presenter of the frame pacing takes a due picture
// during a long frame; until it exists no picture is ever due.
void poll_due_presents(VulkanRenderer::Impl&, std::chrono::steady_clock::time_point) {}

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
    if (interpolation_active) {
        present_poll_count += 1;
        if ((present_poll_count & 15) == 0) {
            poll_due_presents(*this, std::chrono::steady_clock::now());
        }
    }
    if (call.raw_vertices != nullptr) {
        submit_raw(call, memory);
        return;
    }
    if (call.vertices.empty()) {
        return;
    }
    const DrawSwitches& switches = draw_switches();
    const DrawDerived derived = derive_draw(call, switches);
    const std::optional<uint32_t> colour =
        derived.material_color ? std::optional<uint32_t>(call.material_ambient) : std::nullopt;

    // Vertices (the path, the clamp rectangles), then the traces.
    expanded_vertices.clear();
    VertexPathSwitches path_switches = vertex_path_switches();
    path_switches.no_direct = path_switches.no_direct || draw_alternate_off(DrawAlternate::direct);
    const bool sprite_frame = switches.sprite_frame && *switches.sprite_frame == frame_number;
    const VertexPath path = choose_vertex_path(call, path_switches, sprite_frame);
    const std::vector<Vertex>* source = nullptr;
    if (path == VertexPath::indexed) {
        if (!triangle_indices(call.prim, derived.index_count, call.indices, call.vertices.size(), triangle_list) ||
            triangle_list.empty()) {
            return;
        }
        source = &call.vertices;
        if (path_switches.check_direct && !check_direct_vertices(call, derived.index_count, colour)) {
            return;
        }
        if (compacts(path_switches, call.vertices.size(), triangle_list.size())) {
            compact_vertices(triangle_list, call.vertices, vertex_remap, compacted_vertices);
            source = &compacted_vertices;
        }
    } else {
        if (!expand_primitives(call, derived.index_count, colour, expanded_vertices)) {
            // Transformed points and lines: triangles a target pixel wide
            // under the draw's own transform.
            float clip[16];
            clip_matrix(call, clip);
            const VkExtent2D area = drawn_extent(call.framebuffer_address, call.framebuffer_width);
            if (!expand_transformed_points_and_lines(call, derived.index_count, colour, clip,
                                                     static_cast<float>(area.width),
                                                     static_cast<float>(area.height), expanded_vertices)) {
                return;
            }
        }
        if (expanded_vertices.empty()) {
            return;
        }
        if (call.through) {
            open_rectangles(expanded_vertices);
            if (!no_sprite_clamp() && sprite_clamp_applies(call, derived.index_count)) {
                clamp_sprite_rectangles(expanded_vertices, call.texture.width, call.texture.height);
            }
        }
    }
    trace_draw(call, derived.index_count, sprite_frame, source != nullptr ? triangle_list.size() : 0);

    // The render target sampled as the texture, and the uniform blocks.
    FramebufferTexture framebuffer_texture;
    if (derived.framebuffer_texture) {
        framebuffer_texture = find_framebuffer_texture(memory, call.texture);
    }
    std::optional<PlacedTexture> placed;
    if (framebuffer_texture.target != nullptr) {
        placed = PlacedTexture{framebuffer_texture.x, framebuffer_texture.y};
    }
    FrameRegion region = frame_region();
    const ShaderInputSwitches& input_switches = shader_input_switches();
    const bool clamp = depth_clamp_active(call, depth_clamp, input_switches.no_depth_clamp);
    const bool environment_needed = derived.lighting_active || derived.fog_active || derived.uv_mode == 2;
    if (!write_environment(uniforms, region, call, environment_needed, clamp)) {
        return;
    }
    if (object_needed(derived.lighting_active, derived.uv_mode, placed.has_value())) {
        const Object object = object_block(call, derived.lighting_active, derived.uv_mode, placed, uniforms.materials);
        if (!write_object(uniforms, region, object)) {
            return;
        }
    }

    // The orthographic fit: 2D elements keep their proportions in a target
    // wider or taller than the screen's.
    const DrawFit fit = fit_draw(call, framebuffer_texture.target != nullptr, source);

    // The vertices' place in the frame's space.
    const bool merging = !no_draw_merge() && !draw_alternate_off(DrawAlternate::merge);
    const bool records_vertices = frame_interpolated && !call.through && ((call.vertex_type >> 9) & 3) != 0;
    const uint32_t first_replay_vertex =
        records_vertices ? static_cast<uint32_t>(replay_vertices.size()) : kNoReplayVertex;
    IndexedDraw indexed;
    indexed.records_vertices = records_vertices;
    std::optional<Placement> placement;
    if (source != nullptr) {
        indexed.vertex_bytes = source->size() * sizeof(DrawVertex);
        indexed.vertex_count = static_cast<uint32_t>(source->size());
        bool vertex_space_short = false;
        placement = place_indexed(region, group, indexed, triangle_list.size(), merging, false, !no_tight_merge(),
                                  &vertex_space_short);
        if (vertex_space_short) {
            trace_vertex_space(call, indexed.vertex_bytes, indexed.vertex_count, triangle_list.size());
        }
    } else {
        const uint64_t bytes = expanded_vertices.size() * sizeof(DrawVertex);
        if (const std::optional<uint64_t> at = place_expanded(region, bytes)) {
            placement = Placement{*at, 0, *at + bytes};
        }
    }
    if (!placement) {
        return;
    }

    // The pipeline, the texture and the push constants.
    const VkExtent2D extent = drawn_extent(call.framebuffer_address, call.framebuffer_width);
    KeyInputs key_inputs;
    key_inputs.stencil_buffer = depth_has_stencil;
    key_inputs.dual_source = dual_source;
    key_inputs.depth_clamp = clamp;
    key_inputs.alpha_test_always = draw_alternate_off(DrawAlternate::alpha);
    key_inputs.material_color = derived.material_color;
    key_inputs.extent_width = extent.width;
    key_inputs.extent_height = extent.height;
    const DrawKey key = pipeline_key_for(call, key_inputs, pipeline_state_switches());
    DrawState state;
    state.pipeline = find_pipeline(key.key);
    if (state.pipeline == VK_NULL_HANDLE) {
        return;
    }
    if (switches.trace_fb_textures && call.texture.enabled && !call.clear_mode) {
        trace_framebuffer_texture(call);
    }
    TextureFlagInputs flag_inputs;
    flag_inputs.no_texture_clamp = input_switches.no_texture_clamp;
    flag_inputs.uv_mode = derived.uv_mode;
    flag_inputs.extent_width = extent.width;
    if (!call.texture.enabled || call.clear_mode) {
        state.texture_set = white_texture.descriptor;
    } else {
        if (framebuffer_texture.target != nullptr) {
            // May end the open pass to copy the target; the pass is begun
            // again below.
            state.texture_set = framebuffer_descriptor(framebuffer_texture.address, *framebuffer_texture.target,
                                                       framebuffer_texture.target->draw_stamp,
                                                       call.texture.format == TextureFormat::rgb565);
            flag_inputs.placed = state.texture_set != VK_NULL_HANDLE;
        }
        if (state.texture_set == VK_NULL_HANDLE) {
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
    }
    const std::array<float, 16> clip = interpolation::viewport_into_clip(call, fit.transform[0], fit.transform[1]);
    state.push = push_constants(call, clip.data(),
                                {derived.fog_active, derived.lighting_active, key.stencil_alpha,
                                 texture_flags(call, flag_inputs)});

    // The pass into the draw's target and the target's bookkeeping.
    if (!pass_open || current_target_address != call.framebuffer_address) {
        end_pass();
        const bool clear_load = !switches.no_clear_load && !draw_alternate_off(DrawAlternate::clearload);
        begin_pass(call.framebuffer_address, call.framebuffer_width, clear_pass_flags(call, clear_load));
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
        note_target_drawn(memory, call, found->second);
    }

    const VkExtent2D pass_extent = drawn_extent(call.framebuffer_address, call.framebuffer_width);
    const std::array<float, 2> range = depth_range(call, clamp);
    state.viewport = {0.0f, 0.0f, static_cast<float>(pass_extent.width), static_cast<float>(pass_extent.height),
                      range[0], range[1]};
    const PixelRect scissor = draw_scissor(call.viewport, pass_extent.width, pass_extent.height, fit.scissor);
    state.scissor = {{scissor.x, scissor.y}, {scissor.width, scissor.height}};
    state.blend_constants = blend_constants(call, key.key, key.blend_constant_alpha);
    state.uniform_offsets = {uniforms.environment_offset, uniforms.object_offset, 0};

    if (key.key.sixteen != 0) {
        flush_group();
        sixteen_barrier();
    }

    // The draw itself, merged or on its own, and its replay record.
    const bool object_used = derived.lighting_active || derived.uv_mode != 0;
    const std::array<float, 2> summary_fit = fit.transform;
    uint8_t* const vertex_bytes = static_cast<uint8_t*>(vertex_buffer.mapping);
    const VkDeviceSize vertex_offset = placement->offset;
    if (source != nullptr) {
        auto* out = reinterpret_cast<DrawVertex*>(vertex_bytes + placement->offset);
        for (size_t i = 0; i < source->size(); ++i) {
            out[i] = draw_vertex((*source)[i], colour);
        }
        if (records_vertices) {
            replay_vertices.insert(replay_vertices.end(), out, out + source->size());
        }
        const uint32_t list_entries = static_cast<uint32_t>(triangle_list.size());
        if (merging) {
            SubmitCommands commands(*this, state);
            const bool same = recorded_state_valid && same_state(recorded_state, state);
            const bool joined = merge_indexed(region, group, indexed, placement->offset, triangle_list, same, false,
                                              frame_interpolated, commands);
            record_draw_for_replay(call, object_used, first_replay_vertex, state, placement->offset,
                                   index_buffer.buffer, group.index_start, list_entries, indexed.vertex_count, joined,
                                   false, summary_fit);
        } else {
            std::memcpy(vertex_bytes + placement->index_offset, triangle_list.data(), triangle_list.size() * 2);
            record_state(current_cmd, state);
            vkCmdBindVertexBuffers(current_cmd, 0, 1, &vertex_buffer.buffer, &vertex_offset);
            vkCmdBindIndexBuffer(current_cmd, vertex_buffer.buffer, placement->index_offset, VK_INDEX_TYPE_UINT16);
            vkCmdDrawIndexed(current_cmd, list_entries, 1, 0, 0, 0);
            record_draw_for_replay(call, object_used, first_replay_vertex, state, placement->offset,
                                   vertex_buffer.buffer, placement->index_offset, list_entries, indexed.vertex_count,
                                   false, false, summary_fit);
        }
    } else {
        flush_group();
        const uint32_t count = static_cast<uint32_t>(expanded_vertices.size());
        std::memcpy(vertex_bytes + placement->offset, expanded_vertices.data(), count * sizeof(DrawVertex));
        if (records_vertices) {
            replay_vertices.insert(replay_vertices.end(), expanded_vertices.begin(), expanded_vertices.end());
        }
        {
            const perf::SplitScope record(perf::Split::record);
            record_state(current_cmd, state);
            vkCmdBindVertexBuffers(current_cmd, 0, 1, &vertex_buffer.buffer, &vertex_offset);
            vkCmdDraw(current_cmd, count, 1, 0, 0);
        }
        record_draw_for_replay(call, object_used, first_replay_vertex, state, placement->offset, VK_NULL_HANDLE, 0,
                               count, count, false, false, summary_fit);
    }
    vertex_cursor = placement->next_cursor;
    draw_number += 1;
}

void VulkanRenderer::Impl::note_target_drawn(const ambrel::GuestMemory& memory, const DrawCall& call,
                                             Target& target) {
    bool sample = true;
    if (target.buffer_width == call.framebuffer_width) {
        const bool same_format = target.format == call.framebuffer_format;
        target.format = call.framebuffer_format;
        sample = !same_format || target.guest_words.empty() || target.drawn_frame != frame_number;
    } else {
        target.buffer_width = call.framebuffer_width;
        target.format = call.framebuffer_format;
    }
    if (sample) {
        snapshot_guest_words(memory, call.framebuffer_address, target);
    }
    target.drawn_frame = frame_number;
    target.draw_stamp = ++target_draw_stamps;
}

bool VulkanRenderer::Impl::check_direct_vertices(const DrawCall& call, uint32_t index_count,
                                                 std::optional<uint32_t> colour) {
    if (!expand_primitives(call, index_count, colour, expanded_vertices)) {
        return false;
    }
    bool same = expanded_vertices.size() == triangle_list.size();
    for (size_t j = 0; same && j < triangle_list.size(); ++j) {
        const DrawVertex direct = draw_vertex(call.vertices[triangle_list[j]], colour);
        same = std::memcmp(&direct, &expanded_vertices[j], sizeof(DrawVertex)) == 0;
    }
    if (!same && ++direct_mismatch_count <= 20) {
        std::cout << "[direct-check] draw " << draw_number << " prim=" << static_cast<unsigned>(call.prim)
                  << " count=" << index_count << " vertices=" << call.vertices.size() << " expanded "
                  << expanded_vertices.size() << " indices " << triangle_list.size() << " differ" << std::endl;
    }
    return true;
}

VulkanRenderer::Impl::DrawFit VulkanRenderer::Impl::fit_draw(const DrawCall& call, bool framebuffer_textured,
                                                             const std::vector<Vertex>* source) {
    DrawFit fit;
    if (aspect != settings::Aspect::fill) {
        return fit;
    }
    const bool candidate =
        call.through || (is_orthographic(call.projection) && call.raw_vertices == nullptr && !call.lighting_enabled &&
                         !draw_switches().no_orthographic_fit);
    if (!candidate || call.clear_mode || framebuffer_textured || call.framebuffer_address == 0 ||
        (call.framebuffer_address != displayed_address && call.framebuffer_address != previous_displayed_address)) {
        return fit;
    }
    const std::optional<std::array<float, 2>> scale = fit_scale(target_extent.width, target_extent.height);
    if (!scale) {
        return fit;
    }
    if (call.through) {
        if (fit_through_vertices(expanded_vertices, *scale)) {
            fit.scissor = *scale;
        }
        return fit;
    }
    float matrix[16];
    clip_matrix(call, matrix);
    float minimum = std::numeric_limits<float>::infinity();
    float maximum = -std::numeric_limits<float>::infinity();
    bool counted = false;
    if (source != nullptr) {
        for (uint16_t i : triangle_list) {
            const Vertex& v = (*source)[i];
            const float p[3] = {v.x, v.y, v.z};
            counted = extend_clip_bounds(matrix, minimum, maximum, p) || counted;
        }
    } else {
        for (const DrawVertex& v : expanded_vertices) {
            counted = extend_clip_bounds(matrix, minimum, maximum, v.position) || counted;
        }
    }
    if (counted && fits_transformed(minimum, maximum, call.texture.enabled)) {
        fit.transform = *scale;
        fit.scissor = *scale;
    }
    return fit;
}

void VulkanRenderer::Impl::trace_draw(const DrawCall& call, uint32_t index_count, bool sprite_frame,
                                      size_t list_entries) {
    const VertexPathSwitches& paths = vertex_path_switches();
    if (paths.trace_ge && draw_number <= 399) {
        trace_ge_line(std::cout, call, expanded_vertices);
    }
    if (sprite_frame) {
        trace_sprite_lines(std::cout, call, index_count);
    }
    if (paths.trace_3d) {
        if (call.clear_mode && traced_clears < kTracedClears) {
            trace_3d_clear(std::cout, call, expanded_vertices, traced_clears++);
        }
        if (!call.through && traced_transformed < kTracedTransformedDraws) {
            trace_3d_draw(std::cout, call, expanded_vertices, traced_transformed++);
        }
    }
    gather_3d(frame_3d, call, expanded_vertices, paths.trace_3d);
    if (draw_switches().trace_camera && !call.through) {
        add_to_camera_list(camera_list, call, list_entries != 0 ? list_entries : expanded_vertices.size());
    }
}

void VulkanRenderer::Impl::trace_vertex_space(const DrawCall& call, uint64_t bytes, uint32_t vertices,
                                              size_t list_entries) {
    if (!draw_switches().trace_vertex_space || vertex_space_traced >= 64) {
        return;
    }
    vertex_space_traced += 1;
    std::cout << "[render] vertex space: draw of " << bytes << " bytes (" << vertices << " vertices, "
              << list_entries << " indices, prim " << static_cast<unsigned>(call.prim) << ", count "
              << call.vertex_count << ", vtype 0x" << std::hex << call.vertex_type << ", at 0x"
              << call.vertex_address << std::dec << "), frame used " << vertex_cursor - vertex_region_start
              << " bytes" << std::endl;
}

}  // namespace kelvane::gpu
