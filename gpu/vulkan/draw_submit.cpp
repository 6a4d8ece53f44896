// One GE draw becomes Vulkan work: vertices into the frame's space, the
// uniform blocks that changed, the pipeline of the draw's state, its texture
// and a pass into the render target of its frame buffer. The raw path (the
// guest's own vertex bytes, decoded by the GPU) takes the same steps in the
// same order and differs only in where its vertices come from and the Raw
// block it writes (draw_raw.cpp).
#include <chrono>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>

#include "config/env.h"
#include "core/guest_memory.h"
#include "gpu/perf/perf.h"
#include "gpu/perf/render_split.h"
#include "gpu/vulkan/draw_state.h"
#include "gpu/vulkan/draw_translation.h"
#include "gpu/vulkan/renderer_impl.h"
#include "gpu/vulkan/shader_inputs.h"
#include "gpu/vulkan/vertex_paths.h"
#include "platform/line_writer.h"

namespace kelvane::gpu {

// The draw is dropped without a word when there is no implementation or when it never became
// available, so a caller may submit without asking first.
void VulkanRenderer::submit(const DrawCall& call, const ambrel::GuestMemory& memory) {
    if (impl_ && impl_->available) {
        impl_->submit_draw(call, memory);
    }
}

// A known target answers with its own extent. For an address that has none, the width decides: 256
// gives 480 by 272, while 480 or 512 gives target_extent. The viewport, the scissor, the pipeline
// key and the clear rectangle all take their size from here, so they agree within one draw.
VkExtent2D VulkanRenderer::Impl::drawn_extent(uint32_t address, uint32_t width) const {
    if (auto found = targets.find(address); found != targets.end()) {
        return found->second.extent;
    }
    return width < 480 ? VkExtent2D{480, 272} : target_extent;
}

// Each step may drop the draw by returning early. The steps that can fail come before the vertex
// copy and before vertex_cursor moves, so a dropped draw never claims the vertex space it was
// given. The order also matters between steps: the fit may touch the expanded vertices, the
// texture may end the open pass, and the texture flags depend on what the texture lookup found.
void VulkanRenderer::Impl::submit_draw(const DrawCall& call, const ambrel::GuestMemory& memory) {
    const perf::SplitScope split(perf::Split::draw);
    // A frame is opened by the first draw that needs one. Opening can fail, and frame_open is the
    // only sign of it, hence the second test.
    if (!frame_open) {
        begin_frame();
        if (!frame_open) {
            return;
        }
    }
    if (interpolating) {
        present_poll_count += 1;
        // Polling happens on each sixteenth draw (16, 32, 48 and so on), which keeps its cost away
        // from the other fifteen.
        if ((present_poll_count & 15) == 0) {
            poll_presents(std::chrono::steady_clock::now(), false, false);
        }
    }
    const bool raw = call.raw_vertices != nullptr;
    // Only a CPU draw is judged by its vertex list. A raw draw carries its vertices as bytes, so
    // an empty list says nothing about it.
    if (!raw && call.vertices.empty()) {
        return;
    }
    // The vector is shared by successive draws. On the indexed paths nothing need refill it, so
    // without the clear the traces and the colour loop further down would see the vertices of an
    // earlier draw.
    expanded_vertices.clear();
    const DrawSwitches& switches = draw_switches();
    const DrawDerived derived = derive_draw(call, switches);
    // When set, this single colour takes the place of the colour in the vertices; when empty, the
    // vertices keep their own.
    const std::optional<uint32_t> colour =
        derived.material_color ? std::optional<uint32_t>(call.material_ambient) : std::nullopt;

    // The vertices on their path, then the traces.
    const bool sprite_frame = switches.sprite_frame && *switches.sprite_frame == frame_number;
    // After building, a non-null source means that triangle_list indexes into *source. It stays
    // null for a raw draw and for a draw whose triangles were written out in expanded_vertices, so
    // the raw flag has to be tested before it.
    const std::vector<Vertex>* source = nullptr;
    const bool built = raw ? build_raw_vertices(call, memory, derived)
                           : build_cpu_vertices(call, derived, colour, sprite_frame, source);
    if (!built) {
        return;
    }
    // On the expanded path triangle_list may still hold the indices of an earlier draw. Its size
    // is read only behind this flag, and the trace gets 0 instead.
    const bool indexed_path = raw || source != nullptr;
    trace_draw(call, derived.index_count, sprite_frame, indexed_path ? triangle_list.size() : 0);
    // A full-screen clear whose stored values are known is filled by the
    // driver instead of shaded pixel by pixel. A recorded frame keeps the
    // draw, which its in-between replays draw again. A draw whose vertices
    // the GPU decodes has none here to read the clear from.
    if (call.clear_mode && call.raw_vertices == nullptr && !call.vertices.empty() && !recording &&
        !switches.no_attachment_clear) {
        const bool clamp = depth_clamp_active(call, depth_clamp, shader_input_switches().no_depth_clamp);
        const DrawKey key = pipeline_key_for(call, key_inputs_for(call, derived, clamp), pipeline_state_switches());
        const bool float_depth = depth_format == VK_FORMAT_D32_SFLOAT || depth_format == VK_FORMAT_D32_SFLOAT_S8_UINT;
        // Without a material colour the clear takes the colour of the last vertex in the list.
        const uint32_t fragment_colour = colour.value_or(call.vertices.back().color);
        const auto target = targets.find(call.framebuffer_address);
        // The value -1 stands for an alpha that isn't known to be the same all over the target,
        // and also for an address without a target.
        const int known_alpha = target != targets.end() ? target->second.known_alpha : -1;
        // Once the draw qualifies as a clear it ends here, whether or not a pass could be opened.
        // It is counted only on success, and vertex_cursor stays where it was because no vertices
        // were stored.
        if (const std::optional<AttachmentClear> clear =
                attachment_clear(call, key, fragment_colour, float_depth, known_alpha)) {
            if (clear_attachments_for(call, memory, *clear)) {
                draw_number += 1;
                perf::count_draw();
            }
            return;
        }
    }

    // The render target sampled as the texture, and the uniform blocks.
    FramebufferTexture framebuffer_texture;
    if (derived.framebuffer_texture) {
        // If no target matches, the pointer stays null and draw_texture later reads the texture
        // from guest memory instead.
        framebuffer_texture = find_framebuffer_texture(memory, call.texture);
    }
    std::optional<PlacedTexture> placed;
    if (framebuffer_texture.target != nullptr) {
        placed = PlacedTexture{framebuffer_texture.x, framebuffer_texture.y};
    }
    FrameRegion region = frame_region();
    // The same clamp value goes into the environment block, the pipeline key and the viewport's
    // depth range. Changing it for one of them alone would let the shader and the fixed state
    // disagree about depth.
    const bool clamp = depth_clamp_active(call, depth_clamp, shader_input_switches().no_depth_clamp);
    const bool environment_needed = derived.lighting_active || derived.fog_active || derived.uv_mode == 2;
    if (!write_environment(uniforms, region, call, environment_needed, clamp)) {
        return;
    }
    // When the block isn't needed nothing is written, and the draw's state takes whatever object
    // offset the uniforms already hold.
    if (object_needed(derived.lighting_active, derived.uv_mode, placed.has_value())) {
        const Object object = object_block(call, derived.lighting_active, derived.uv_mode, placed, uniforms.materials);
        if (!write_object(uniforms, region, object)) {
            return;
        }
    }
    // Filled in while the raw inputs are written, but read only after the vertices are copied,
    // when the draw can no longer be dropped.
    RawCheck raw_check;
    if (raw && !write_raw_inputs(call, colour, raw_check)) {
        return;
    }

    // The orthographic fit: 2D elements keep their proportions in a target
    // wider or taller than the screen's.
    const DrawFit fit = fit_draw(call, framebuffer_texture.target != nullptr, source);

    // The vertices' place in the frame's space.
    const bool merging = merge_allowed(switches);
    // A recorded frame keeps its own copy of the CPU vertices only for transformed draws with bit
    // 9 or 10 of the vertex type set. A type of 0x200 gives 1 and qualifies; 0x100 gives 0 and
    // doesn't.
    const bool records_vertices =
        !raw && recording && !call.through && ((call.vertex_type >> 9) & 3) != 0;
    IndexedDraw indexed;
    indexed.raw = raw;
    indexed.records_vertices = records_vertices;
    if (raw) {
        indexed.stride = call.raw_vertex_stride;
        indexed.vertex_count = call.raw_vertex_count;
        // The count is widened before the multiplication, so the product is formed in 64 bits.
        indexed.vertex_bytes = uint64_t{call.raw_vertex_count} * call.raw_vertex_stride;
    } else if (source != nullptr) {
        indexed.vertex_count = static_cast<uint32_t>(source->size());
        indexed.vertex_bytes = source->size() * sizeof(DrawVertex);
    }
    const bool checked_merge = raw && check_gpu_decode_on;
    std::optional<Placement> placement;
    if (indexed_path) {
        bool vertex_space_short = false;
        // Placement covers both the vertices and the list of indices. The last argument separates
        // a lack of vertex space, which is worth a trace, from other reasons for an empty result;
        // either way the draw is dropped below.
        placement = place_indexed(region, group, indexed, triangle_list.size(), merging, checked_merge,
                                  !switches.no_tight_merge, &vertex_space_short);
        if (vertex_space_short) {
            trace_vertex_space(call, indexed.vertex_bytes, indexed.vertex_count, triangle_list.size());
        }
    } else {
        // Expanded vertices need no indices, so the index offset is 0 and the next free byte
        // follows the vertices directly: 240 bytes placed at 1000 leave the cursor at 1240.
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
    const DrawKey key = pipeline_key_for(call, key_inputs_for(call, derived, clamp), pipeline_state_switches());
    // The colours have to be converted before the copy into the vertex buffer further down, which
    // takes expanded_vertices as they stand.
    if (key.vertex_sixteen != 0) {
        for (DrawVertex& v : expanded_vertices) {
            v.color = sixteen_bit_colour(v.color, key.vertex_sixteen);
        }
    }
    DrawState state;
    // The pipeline is looked up before any pass is touched, so a draw without one leaves the open
    // pass as it was.
    state.pipeline = find_pipeline(key.key);
    if (state.pipeline == VK_NULL_HANDLE) {
        return;
    }
    if (switches.trace_fb_textures && call.texture.enabled && !call.clear_mode) {
        trace_framebuffer_texture(call);
    }
    TextureFlagInputs flag_inputs;
    flag_inputs.no_texture_clamp = shader_input_switches().no_texture_clamp;
    flag_inputs.uv_mode = derived.uv_mode;
    flag_inputs.extent_width = extent.width;
    // The call also fills in the placed, levels and detail fields of flag_inputs. The push
    // constants below turn them into flags, so they can't be built before it.
    state.texture_set = draw_texture(call, memory, framebuffer_texture, flag_inputs);
    if (state.texture_set == VK_NULL_HANDLE) {
        return;
    }
    const std::array<float, 16> clip = interpolation::viewport_into_clip(call, fit.transform[0], fit.transform[1]);
    state.push = push_constants(call, clip.data(),
                                {derived.fog_active, derived.lighting_active, key.stencil_alpha,
                                 texture_flags(call, flag_inputs)});

    // The pass into the draw's target, the target's bookkeeping and the
    // draw's fixed-function state.
    if (!open_draw_pass(call, memory, key)) {
        return;
    }
    set_fixed_state(call, clamp, fit, key, raw, state);
    // A draw that reads the pixels it covers waits for the draws before it,
    // and the draw after it waits for its reads; other draws, 16-bit ones
    // included, keep the pass going: the software driver finishes every
    // tile of the pass at each barrier.
    const bool reads_target = shader_blend(key.key);
    // Both sides of a reading draw need the barrier. Take a plain draw A, a reading draw B and
    // plain draws C and D: B waits because it reads, C waits because target_read_in_pass was left
    // set by B, and D goes through without one. The group is flushed first so that draws still
    // being merged land ahead of the barrier.
    if (reads_target || target_read_in_pass) {
        flush_group();
        sixteen_barrier();
    }
    target_read_in_pass = reads_target;

    // The draw itself, merged or on its own, and its replay record.
    const bool object_used = derived.lighting_active || derived.uv_mode != 0;
    // This is the position the draw's first vertex will have in the recorded list, so it must be
    // taken before the insert below makes the list longer.
    const uint32_t first_replay_vertex =
        records_vertices ? static_cast<uint32_t>(current.cpu_vertices.size()) : kNoReplayVertex;
    const ReplayNote note{object_used, first_replay_vertex, fit.transform};
    uint8_t* const vertex_bytes = static_cast<uint8_t*>(vertex_buffer.mapping);
    if (raw) {
        std::memcpy(vertex_bytes + placement->offset, call.raw_vertices, indexed.vertex_bytes);
        // Noted only now that the draw is recorded: a dropped draw's shader
        // never writes the values its entry would compare.
        if (raw_check.checked) {
            add_check_records(decode_check_slots[slot], raw_check.offset, call, colour, triangle_list);
        }
    } else if (source != nullptr) {
        auto* out = reinterpret_cast<DrawVertex*>(vertex_bytes + placement->offset);
        // The vertices are converted straight into the mapped buffer, with no list in between. The
        // replay copy is then taken from the converted result, so it holds what this draw uses.
        for (size_t i = 0; i < source->size(); ++i) {
            out[i] = draw_vertex((*source)[i], colour);
        }
        if (records_vertices) {
            current.cpu_vertices.insert(current.cpu_vertices.end(), out, out + source->size());
        }
    } else {
        std::memcpy(vertex_bytes + placement->offset, expanded_vertices.data(),
                    expanded_vertices.size() * sizeof(DrawVertex));
        if (records_vertices) {
            current.cpu_vertices.insert(current.cpu_vertices.end(), expanded_vertices.begin(), expanded_vertices.end());
        }
    }
    // The three ways of recording differ in where the indices live: none for expanded triangles,
    // index_buffer for merged draws, and the vertex buffer itself, at the placement's index
    // offset, for direct ones.
    if (!indexed_path) {
        record_expanded(call, state, placement->offset, note);
    } else if (merging) {
        // The comparison counts only while recorded_state_valid is set; otherwise recorded_state
        // may describe something that is no longer bound. Merging comes before the replay record,
        // which reads the group's index start and needs to know whether the draw joined.
        const bool same = recorded_state_valid && same_state(recorded_state, state);
        const bool joined = merge_into_group(region, indexed, placement->offset, same, checked_merge, state);
        record_draw_for_replay(call, object_used, first_replay_vertex, state, placement->offset, index_buffer.buffer,
                               group.index_start, static_cast<uint32_t>(triangle_list.size()),
                               indexed.vertex_count, joined, raw, fit.transform);
    } else {
        record_direct(call, state, indexed, *placement, note);
    }
    // Only a draw that got this far moves the cursor. After an early return the next draw starts
    // from the old position and may use the same bytes.
    vertex_cursor = placement->next_cursor;
    draw_number += 1;
    perf::count_draw();
}

// Success leaves one of two results: source set, with triangle_list indexing into it, or source
// untouched and expanded_vertices filled with plain triangles. False drops the draw, which covers
// primitives that can't be turned into triangles as well as those that yield none.
bool VulkanRenderer::Impl::build_cpu_vertices(const DrawCall& call, const DrawDerived& derived,
                                              std::optional<uint32_t> colour, bool sprite_frame,
                                              const std::vector<Vertex>*& source) {
    VertexPathSwitches path_switches = vertex_path_switches();
    // The switches are a local copy, so turning the direct path off for one side of a comparison
    // doesn't outlast this draw.
    path_switches.no_direct = path_switches.no_direct || perf::alternate_off(perf::NewPath::direct);
    if (choose_vertex_path(call, path_switches, sprite_frame) == VertexPath::indexed) {
        if (!triangle_indices(call.prim, derived.index_count, call.indices, call.vertices.size(), triangle_list) ||
            triangle_list.empty()) {
            return false;
        }
        source = &call.vertices;
        // The check works on call.vertices through the list as first built, so it has to run
        // before compaction. It also fills expanded_vertices, although the draw itself goes on
        // along the indexed path.
        if (path_switches.check_direct && !check_direct_vertices(call, derived.index_count, colour)) {
            return false;
        }
        if (compacts(path_switches, call.vertices.size(), triangle_list.size())) {
            // Compaction renumbers the list for the smaller vertex array, so the list and source
            // must change together; pairing the new list with call.vertices would pick the wrong
            // vertices.
            compact_vertices(triangle_list, call.vertices, vertex_remap, compacted_vertices);
            source = &compacted_vertices;
        }
        return true;
    }
    // A refusal here isn't final: transformed points and lines get a second attempt that needs the
    // clip matrix and the size of the target. Only when that fails too is the draw dropped.
    if (!expand_primitives(call, derived.index_count, colour, expanded_vertices)) {
        // Transformed points and lines: triangles a target pixel wide under
        // the draw's own transform.
        float clip[16];
        clip_matrix(call, clip);
        const VkExtent2D area = drawn_extent(call.framebuffer_address, call.framebuffer_width);
        if (!expand_transformed_points_and_lines(call, derived.index_count, colour, clip,
                                                 static_cast<float>(area.width), static_cast<float>(area.height),
                                                 expanded_vertices)) {
            return false;
        }
    }
    if (expanded_vertices.empty()) {
        return false;
    }
    // Only expanded through draws are adjusted here. The clamp to the texture's size works on the
    // vertices as open_rectangles left them.
    if (call.through) {
        open_rectangles(expanded_vertices);
        if (!draw_switches().no_sprite_clamp && sprite_clamp_applies(call, derived.index_count)) {
            clamp_sprite_rectangles(expanded_vertices, call.texture.width, call.texture.height);
        }
    }
    return true;
}

// Three sources are tried in turn: the white texture when texturing is off or the draw is a clear,
// then the render target found at the texture's address, then guest memory. A null set from the
// last one makes the caller drop the draw.
VkDescriptorSet VulkanRenderer::Impl::draw_texture(const DrawCall& call, const ambrel::GuestMemory& memory,
                                                   const FramebufferTexture& framebuffer_texture,
                                                   TextureFlagInputs& flag_inputs) {
    if (!call.texture.enabled || call.clear_mode) {
        return white_texture.descriptor;
    }
    if (framebuffer_texture.target != nullptr) {
        // May end the open pass to copy the target; the pass is begun again
        // by open_draw_pass.
        Target& target = *framebuffer_texture.target;
        const VkDescriptorSet set = framebuffer_descriptor(framebuffer_texture.address, target, target.draw_stamp,
                                                           call.texture.format == TextureFormat::rgb565);
        // The flag follows the result, not the attempt. If the target gives no descriptor, the
        // texture comes from guest memory and must not be sampled as a placed one.
        flag_inputs.placed = set != VK_NULL_HANDLE;
        if (set != VK_NULL_HANDLE) {
            // The frame samples the target's copy, which goes with the target.
            target.sampled_frame = frame_number + 1;
            target.texture_frame = frame_number + 1;
            return set;
        }
    }
    flag_inputs.levels = mip_levels(memory, call.texture);
    flag_inputs.detail = texture_detail_on(texture_detail, call, is_orthographic(call.projection));
    const VkDescriptorSet set = texture_descriptor(memory, call, flag_inputs.levels, flag_inputs.detail);
    // The line is printed once, at the first texture that has detail on and at least two mip
    // levels.
    if (set != VK_NULL_HANDLE && flag_inputs.detail && flag_inputs.levels >= 2 && !texture_detail_reported) {
        texture_detail_reported = true;
        platform::write_line(std::cout, "[render] texture detail: on");
    }
    return set;
}

// An open pass on the same address is kept, and anything else ends it and begins a new one. The
// target's records are updated only after the pass is known to be open, so a failure leaves them
// unchanged.
bool VulkanRenderer::Impl::open_draw_pass(const DrawCall& call, const ambrel::GuestMemory& memory,
                                          const DrawKey& key) {
    if (!pass_open || current_target_address != call.framebuffer_address) {
        end_pass();
        const bool clear_load = !draw_switches().no_clear_load && !perf::alternate_off(perf::NewPath::clearload);
        begin_pass(call.framebuffer_address, call.framebuffer_width, clear_pass_flags(call, clear_load));
        if (!pass_open) {
            return false;
        }
    }
    // Alpha left pending by earlier draws is resolved before this draw reads it. The flag for this
    // draw's own inexact alpha is raised afterwards, since that concerns the next reader and not
    // this one.
    if (stencil_alpha_pending && reads_destination_alpha(key.key)) {
        resolve_stencil_alpha("destination alpha read");
    }
    if (depth_has_stencil && !key.alpha_exact) {
        stencil_alpha_pending = true;
    }
    if (auto found = targets.find(call.framebuffer_address); found != targets.end()) {
        note_target_drawn(memory, call, found->second);
        // A draw that writes alpha may leave different values across the target, so the single
        // known value is given up. A draw with alpha masked out keeps it.
        if ((key.key.write_mask & kWriteAlpha) != 0) {
            found->second.known_alpha = -1;
        }
    }
    return true;
}

// The clear test and the normal path both build their key from these inputs, so a draw is judged
// as a clear by the same state it would be drawn with.
KeyInputs VulkanRenderer::Impl::key_inputs_for(const DrawCall& call, const DrawDerived& derived, bool clamp) const {
    const VkExtent2D extent = drawn_extent(call.framebuffer_address, call.framebuffer_width);
    KeyInputs inputs;
    inputs.stencil_buffer = depth_has_stencil;
    inputs.dual_source = dual_source;
    inputs.depth_clamp = clamp;
    inputs.alpha_test_always = perf::alternate_off(perf::NewPath::alpha);
    inputs.material_color = derived.material_color;
    inputs.extent_width = extent.width;
    inputs.extent_height = extent.height;
    return inputs;
}

// With no pass open on the target, the values are handed to begin_pass and the new pass starts
// with them. Inside an open pass an explicit clear command is recorded instead, which saves ending
// the pass.
bool VulkanRenderer::Impl::clear_attachments_for(const DrawCall& call, const ambrel::GuestMemory& memory,
                                                 const AttachmentClear& clear) {
    if (!pass_open || current_target_address != call.framebuffer_address) {
        end_pass();
        begin_pass(call.framebuffer_address, call.framebuffer_width, 0, &clear);
        if (!pass_open) {
            return false;
        }
    } else {
        // Draws still gathered in the group come before the clear in guest order. Left unflushed,
        // they would be recorded after it and show through.
        flush_group();
        // A draw before it that read the target finishes its reads first.
        if (target_read_in_pass) {
            sixteen_barrier();
            target_read_in_pass = false;
        }
        std::array<VkClearAttachment, 2> attachments{};
        uint32_t count = 0;
        if (clear.colour) {
            VkClearAttachment& a = attachments[count++];
            a.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
            a.colorAttachment = 0;
            for (int c = 0; c < 4; ++c) {
                // Bytes become fractions of 255: 255 gives 1.0 and 51 gives 0.2.
                a.clearValue.color.float32[c] = static_cast<float>(clear.rgba[c]) / 255.0f;
            }
        }
        const bool stencil = clear.stencil && depth_has_stencil;
        // Depth and stencil share one entry whose aspect mask names the parts to clear. The value
        // of a part missing from the mask is ignored, and stencil is left out when the depth
        // format has none.
        if (clear.depth || stencil) {
            VkClearAttachment& a = attachments[count++];
            a.aspectMask = (clear.depth ? VK_IMAGE_ASPECT_DEPTH_BIT : 0) | (stencil ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
            a.clearValue.depthStencil = {clear.depth_value, clear.stencil_value};
        }
        const VkClearRect whole{{{0, 0}, drawn_extent(call.framebuffer_address, call.framebuffer_width)}, 0, 1};
        vkCmdClearAttachments(current_cmd, count, attachments.data(), 1, &whole);
    }
    if (auto found = targets.find(call.framebuffer_address); found != targets.end()) {
        note_target_drawn(memory, call, found->second);
        // After a colour clear the whole target has one alpha, so it can be remembered. It holds
        // until a draw that writes alpha resets it to -1.
        if (clear.colour) {
            found->second.known_alpha = clear.rgba[3];
        }
    }
    return true;
}

// Everything here depends on the draw's own registers and the target's extent. The fit's scissor
// scale is applied so that the scissor follows vertices the fit has moved.
void VulkanRenderer::Impl::set_fixed_state(const DrawCall& call, bool clamp, const DrawFit& fit, const DrawKey& key,
                                           bool raw, DrawState& state) const {
    const VkExtent2D extent = drawn_extent(call.framebuffer_address, call.framebuffer_width);
    const std::array<float, 2> range = depth_range(call, clamp);
    state.viewport = {0.0f, 0.0f, static_cast<float>(extent.width), static_cast<float>(extent.height),
                      range[0], range[1]};
    const PixelRect scissor = draw_scissor(call.viewport, extent.width, extent.height, fit.scissor);
    state.scissor = {{scissor.x, scissor.y}, {scissor.width, scissor.height}};
    state.blend_constants = blend_constants(call, key.key, key.blend_constant_alpha);
    // A CPU draw gets 0 as its raw offset, which keeps the offset left by an earlier raw draw out
    // of its state.
    state.uniform_offsets = {uniforms.environment_offset, uniforms.object_offset, raw ? uniforms.raw_offset : 0};
}

void VulkanRenderer::Impl::record_expanded(const DrawCall& call, const DrawState& state, uint64_t offset,
                                           const ReplayNote& note) {
    // Merged draws waiting in the group were submitted earlier, so they are recorded before this
    // one changes the state and the bindings.
    flush_group();
    const uint32_t count = static_cast<uint32_t>(expanded_vertices.size());
    record_state(current_cmd, state);
    {
        const perf::SplitScope record(perf::Split::record);
        // The buffer is bound at the draw's own offset, so its first vertex is number 0. The
        // replay record gets a null index buffer, and the same count serves for both entries and
        // vertices.
        const VkDeviceSize vertex_offset = offset;
        vkCmdBindVertexBuffers(current_cmd, 0, 1, &vertex_buffer.buffer, &vertex_offset);
        vkCmdDraw(current_cmd, count, 1, 0, 0);
    }
    perf::count_recorded_draws(1);
    record_draw_for_replay(call, note.object_used, note.first_replay_vertex, state, offset, VK_NULL_HANDLE, 0, count,
                           count, false, false, note.fit);
}

// The 16-bit indices go into the vertex buffer too, at the offset the placement reserved for them,
// so one buffer is bound in both roles. A list of 300 entries takes 600 bytes. The group is
// flushed first to keep the draws in order.
void VulkanRenderer::Impl::record_direct(const DrawCall& call, const DrawState& state, const IndexedDraw& draw,
                                         const Placement& placement, const ReplayNote& note) {
    flush_group();
    const uint32_t list_entries = static_cast<uint32_t>(triangle_list.size());
    std::memcpy(static_cast<uint8_t*>(vertex_buffer.mapping) + placement.index_offset, triangle_list.data(),
                size_t{list_entries} * 2);
    const VkDeviceSize vertex_offset = placement.offset;
    record_state(current_cmd, state);
    vkCmdBindVertexBuffers(current_cmd, 0, 1, &vertex_buffer.buffer, &vertex_offset);
    vkCmdBindIndexBuffer(current_cmd, vertex_buffer.buffer, placement.index_offset, VK_INDEX_TYPE_UINT16);
    // The raw vertex shader finds its first vertex at the instance index.
    vkCmdDrawIndexed(current_cmd, list_entries, 1, 0, 0, draw.raw ? static_cast<uint32_t>(placement.offset) : 0);
    perf::count_recorded_draws(1);
    record_draw_for_replay(call, note.object_used, note.first_replay_vertex, state, placement.offset,
                           vertex_buffer.buffer, placement.index_offset, list_entries, draw.vertex_count, false,
                           draw.raw, note.fit);
}

// Guest words are sampled again on the first draw of a frame, when none are held, or when the
// width or format of the buffer changes. Further draws of the same frame with the same layout skip
// the snapshot.
void VulkanRenderer::Impl::note_target_drawn(const ambrel::GuestMemory& memory, const DrawCall& call,
                                             Target& target) {
    bool sample = true;
    if (target.buffer_width == call.framebuffer_width) {
        // The old format has to be compared before it is overwritten. In the same way drawn_frame
        // is tested here and updated only at the end.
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
    // Each draw takes a fresh number from one counter shared by all targets, so a changed stamp
    // shows that the target was drawn to since the last look.
    target.draw_stamp = ++target_draw_stamps;
}

// A difference is only reported, and the draw still goes ahead; false means that the primitive
// couldn't be expanded for comparison. Vertices are compared byte by byte, so even 0.0 against
// -0.0 counts as different.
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
    // The counter moves only on a mismatch, because the left side is tested first. The first 20
    // are printed and later ones are just counted.
    if (!same && ++direct_mismatch_count <= 20) {
        platform::print_line(std::cout, "[direct-check] draw ", draw_number, " prim=", static_cast<unsigned>(call.prim),
                             " count=", index_count, " vertices=", call.vertices.size(), " expanded ",
                             expanded_vertices.size(), " indices ", triangle_list.size(), " differ");
    }
    return true;
}

// An unchanged DrawFit means no fit. A scale is given only under the fill aspect, to draws into
// the displayed buffer or the one displayed before it, and never to clears or draws that sample a
// render target.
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
        // Through vertices are fitted in place, so only the scissor needs the scale. Setting the
        // transform as well would apply it twice. This is why the fit must run before the vertices
        // are copied into the buffer.
        if (fit_through_vertices(expanded_vertices, *scale)) {
            fit.scissor = *scale;
        }
        return fit;
    }
    float matrix[16];
    clip_matrix(call, matrix);
    // The bounds start inverted, so the first vertex that counts sets both. Until then they mean
    // nothing, which is why counted is tested along with them.
    float minimum = std::numeric_limits<float>::infinity();
    float maximum = -std::numeric_limits<float>::infinity();
    bool counted = false;
    if (source != nullptr) {
        for (uint16_t i : triangle_list) {
            const Vertex& v = (*source)[i];
            const float p[3] = {v.x, v.y, v.z};
            // The call stands on the left of the || on purpose: with counted first, the bounds
            // would stop growing after the first vertex that counted.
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
    // Draw numbers 0 to 399 are printed and later ones are skipped.
    if (paths.trace_ge && draw_number <= 399) {
        trace_ge_line(std::cout, call, expanded_vertices);
    }
    if (sprite_frame) {
        trace_sprite_lines(std::cout, call, index_count);
    }
    if (paths.trace_3d) {
        // The counters are read before they are raised, so numbering starts at 0 and stops below
        // the limit.
        if (call.clear_mode && traced_clears < kTracedClears) {
            trace_3d_clear(std::cout, call, expanded_vertices, traced_clears++);
        }
        if (!call.through && traced_transformed < kTracedTransformedDraws) {
            trace_3d_draw(std::cout, call, expanded_vertices, traced_transformed++);
        }
    }
    gather_3d(frame_3d, call, expanded_vertices, paths.trace_3d);
    if (draw_switches().trace_camera && !call.through) {
        // An indexed draw is weighed by its index entries, an expanded one by its vertices; a zero
        // entry count marks the second kind.
        add_to_camera_list(camera_list, call, list_entries != 0 ? list_entries : expanded_vertices.size());
    }
}

// At most 64 lines are printed. The bytes shown as used don't include this draw, because the
// cursor hasn't moved for it.
void VulkanRenderer::Impl::trace_vertex_space(const DrawCall& call, uint64_t bytes, uint32_t vertices,
                                              size_t list_entries) {
    if (!draw_switches().trace_vertex_space || vertex_space_traced >= 64) {
        return;
    }
    vertex_space_traced += 1;
    platform::print_line(std::cout, "[render] vertex space: draw of ", bytes, " bytes (", vertices, " vertices, ",
                         list_entries, " indices, prim ", static_cast<unsigned>(call.prim), ", count ",
                         call.vertex_count, ", vtype 0x", std::hex, call.vertex_type, ", at 0x", call.vertex_address,
                         std::dec, "), frame used ", vertex_cursor - vertex_region_start, " bytes");
}

}  // namespace kelvane::gpu
