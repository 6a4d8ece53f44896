// The records a guest frame keeps of its draws, the copy of its picture,
// the matching of two frames and the replay that draws the older one again
// with its matrices moved towards the newer: the in-between pictures.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "config/env.h"
#include "gpu/ge/bmp.h"
#include "gpu/perf/perf.h"
#include "gpu/perf/render_split.h"
#include "gpu/vulkan/renderer_impl.h"

namespace kelvane::gpu {

namespace {

// The frame data buffer: three frame regions, then one replay area per
// present slot.
constexpr uint64_t kFrameRegions = 3;
// The replay areas follow directly after the frame regions, so an offset below this value lies in
// a frame region; replay uses that comparison to tell the two apart.
constexpr uint64_t kReplayAreaStart = kFrameRegions * kVertexRegionBytes;
constexpr uint64_t kReplayAreaBytes = 6ull << 20;
// Covers two present slots. Replay computes its area from the slot index without a check, so a
// third slot needs this sum and the buffer enlarged first.
static_assert(kReplayAreaStart + 2 * kReplayAreaBytes <= kVertexBufferBytes);

// VESK_TRACE_INTERPOLATION, read once; kept as a copy, so that a later
// change of the environment cannot leave it pointing nowhere.
std::optional<std::string> read_interpolation_trace() {
    const char* text = env("TRACE_INTERPOLATION");
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

// Returns the stored copy by reference so that the reread for tests can replace it.
std::optional<std::string>& interpolation_trace() {
    static std::optional<std::string> trace = read_interpolation_trace();
    return trace;
}

// Uses the steady clock, which does not jump with the wall clock. A moment compared with this
// value has to come from the same clock.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool skinned_type(uint32_t vertex_type) {
    // Bits 9 and 10 hold the field tested here: 0x200 gives 1 and counts as skinned, 0x1FF gives 0
    // and does not.
    return ((vertex_type >> 9) & 3) != 0;
}

// The eye-space depth row of a model-view matrix.
void set_depth_row(Push& push, const interpolation::Matrix& model_view) {
    // The sum of these four entries times (x, y, z, 1) is the eye-space z of a model position,
    // entry 14 being the translation.
    push.view_z[0] = model_view[2];
    push.view_z[1] = model_view[6];
    push.view_z[2] = model_view[10];
    push.view_z[3] = model_view[14];
}

void set_transform(Push& push, const interpolation::Matrix& clip, const interpolation::Matrix& model_view) {
    // The transform applied last comes first in this multiply, the reverse of the world, view,
    // projection order that multiply_matrices takes. Setting the depth row from the same
    // model-view matrix keeps position and depth row in agreement.
    const interpolation::Matrix m = interpolation::multiply(clip, model_view);
    std::memcpy(push.transform, m.data(), sizeof(push.transform));
    set_depth_row(push, model_view);
}

// Space in a present slot's replay area, handed out in order.
struct AreaCursor {
    uint8_t* base = nullptr;  // the mapped frame data buffer
    uint64_t start = 0;
    uint64_t position = 0;
    uint64_t end = 0;
    // The offset of `bytes` at `alignment`, or none when they do not fit.
    std::optional<uint64_t> take(uint64_t bytes, uint64_t alignment) {
        // Rounds up to the next multiple: position 100 at alignment 16 gives (100 + 15) / 16 = 7,
        // so offset 112. The result counts from the start of the whole buffer, not of the area.
        // `alignment` must not be 0.
        const uint64_t at = (position + alignment - 1) / alignment * alignment;
        if (at + bytes > end) {
            // A refused request leaves the position alone, so a smaller one may still fit
            // afterwards.
            return std::nullopt;
        }
        position = at + bytes;
        return at;
    }
};

}  // namespace

// Empties the lists but normally keeps their storage, which the three rotating records reuse from
// frame to frame. The generations go back to -1 along with the block lists they describe.
void VulkanRenderer::Impl::FrameRecord::clear() {
    summaries.clear();
    summary_draws.clear();
    draws.clear();
    cpu_vertices.clear();
    uniform_blocks.clear();
    uniform_generation = -1;
    bone_blocks.clear();
    bone_generation = -1;
    address = 0;
    moment_us = 0;
    texture_stamp = 0;
    recorded = false;
    valid = false;
}

// Keeps one ReplayDraw per recorded draw call but one summary per guest draw, so a merged call
// owns a run of summaries starting at first_summary. summary_draws leads back from a summary to
// its call. Calls must come in drawing order, because merging extends the last entry.
void VulkanRenderer::Impl::record_draw_for_replay(const DrawCall& call, bool has_uniform_block,
                                                  uint32_t first_cpu_vertex, const DrawState& state,
                                                  uint64_t vertex_offset, VkBuffer index_buffer_used,
                                                  uint64_t index_offset, uint32_t element_count,
                                                  uint32_t vertex_count, bool merged, bool direct,
                                                  std::array<float, 2> fit) {
    if (!recording) {
        return;
    }
    const perf::SplitScope split(perf::Split::summary);
    FrameRecord& record = current;
    const uint32_t cpu_vertices = first_cpu_vertex != kNoIndex ? vertex_count : 0;
    if (merged && !record.draws.empty()) {
        ReplayDraw& last = record.draws.back();
        // Replay blends a group's processor vertices as one run, so they must be contiguous: after
        // a run from 100 with 6 vertices the next must start at 106. A gap gives up the run for
        // the whole group, and later merges cannot bring it back. The group then replays with its
        // recorded vertices.
        if (last.first_cpu_vertex != kNoIndex &&
            (first_cpu_vertex == kNoIndex || first_cpu_vertex != last.first_cpu_vertex + last.cpu_vertex_count)) {
            last.first_cpu_vertex = kNoIndex;
        }
        last.element_count += element_count;
        last.cpu_vertex_count += cpu_vertices;
        last.summary_count += 1;
    } else {
        ReplayDraw draw;
        draw.state = state;
        draw.target = call.framebuffer_address;
        draw.vertex_offset = vertex_offset;
        draw.index_buffer = index_buffer_used;
        draw.index_offset = index_offset;
        draw.element_count = element_count;
        draw.cpu_vertex_count = cpu_vertices;
        // Taken before this draw's summary is appended below, so it is the index that summary is
        // about to get.
        draw.first_summary = static_cast<uint32_t>(record.summaries.size());
        draw.summary_count = 1;
        draw.first_cpu_vertex = first_cpu_vertex;
        draw.direct = direct;
        // A block's offset in the frame's space changes whenever a new block
        // is written, so it serves as the block's generation.
        if (has_uniform_block) {
            const auto generation = static_cast<int32_t>(state.uniform_offsets[1]);
            // Compares with the latest block only: consecutive draws share a copy, while going
            // back to an earlier block stores another. The copy is of `uniforms.object` as it
            // stands now, so this has to run before the next draw changes it.
            if (record.uniform_blocks.empty() || generation != record.uniform_generation) {
                record.uniform_blocks.push_back(uniforms.object);
                record.uniform_generation = generation;
            }
            draw.uniform_block = static_cast<uint32_t>(record.uniform_blocks.size() - 1);
        }
        // Bone blocks are kept only for direct draws of a skinned vertex type; for others
        // bone_block is left at its default and replay has no bones to blend.
        if (direct && skinned_type(call.vertex_type)) {
            const auto generation = static_cast<int32_t>(state.uniform_offsets[2]);
            if (record.bone_blocks.empty() || generation != record.bone_generation) {
                record.bone_blocks.push_back(uniforms.raw);
                record.bone_generation = generation;
            }
            draw.bone_block = static_cast<uint32_t>(record.bone_blocks.size() - 1);
        }
        record.draws.push_back(draw);
    }
    record.summaries.push_back(interpolation::summarize(call, fit[0], fit[1]));
    // Has to follow the push or merge above, so that the last entry is the call this summary
    // belongs to. summaries and summary_draws grow together and share indices.
    record.summary_draws.push_back(static_cast<uint32_t>(record.draws.size() - 1));
}

// older_copied also vouches for the newest picture: wherever it becomes true newest_copied does
// too, and both are cleared together.
bool VulkanRenderer::Impl::frames_blendable() const {
    return older.valid && older.recorded && newest.recorded && older_copied && matching.cut == nullptr;
}

void reread_interpolation_trace_for_tests() {
    interpolation_trace() = read_interpolation_trace();
}

// Closes the frame being recorded, rotates the records, copies the picture and matches the last
// two frames. The copy goes into current_cmd, which must be recording and outside a render pass,
// and `image` must be in the colour attachment layout.
void VulkanRenderer::Impl::finish_interpolated_frame(VkImage image, VkExtent2D extent, uint32_t address,
                                                     int64_t moment_us) {
    const perf::SplitScope split(perf::Split::interp);
    // Recording switched off before the frame ends makes the record incomplete, so it then does
    // not count as recorded.
    current.recorded = current.recorded && recording;
    interpolation::mark_eligible(current.summaries, address, thresholds.match_flat_draws);
    current.address = address;
    current.moment_us = moment_us;
    current.valid = true;

    // With A older, B newest and C current, the first swap makes B older and the second makes C
    // newest, leaving A as current to be cleared. Only list storage changes hands; no draws are
    // copied.
    std::swap(older, newest);
    std::swap(newest, current);
    current.clear();
    // The regions go round: after region 2 comes region 0.
    next_record_region = static_cast<uint32_t>((record_region + 1) % kFrameRegions);

    // The picture, into the copy that does not hold the newest frame.
    bool copied = false;
    if (image != VK_NULL_HANDLE) {
        // With copy 0 holding the newest picture this writes copy 1, and copy 0 becomes the older
        // one. Without a newest picture the current index is simply used again.
        Target& copy = copies[newest_copied ? 1 - newest_copy : newest_copy];
        std::string error;
        if (copy.image == VK_NULL_HANDLE) {
            copy.extent = target_extent;
            if (!create_target(copy, error)) {
                std::cout << "[render] frame interpolation has no room for its pictures: " + error + "\n"
                          << std::flush;
                destroy_target(copy);
                copy = Target{};
                // Clearing both flags makes frames_blendable() false despite the matching left
                // over from the frame before, which this early return does not renew. Two further
                // pictures must be copied before blending can resume.
                newest_copied = false;
                older_copied = false;
                return;
            }
        }
        // The index moves only once the target exists, so a failed creation does not leave it
        // naming a copy without an image.
        if (newest_copied) {
            newest_copy = 1 - newest_copy;
        }
        // Must read newest_copied before it is set below: what was the newest picture until now is
        // the older one from here on.
        older_copied = newest_copied;
        const VkCommandBuffer cmd = current_cmd;
        initialize_layouts(cmd, copy);
        image_barrier(cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        image_barrier(cmd, copy.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkImageCopy region{};
        region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        // The copy keeps the size it was created with, and vkCmdCopyImage does not scale, so the
        // region is limited to what both images contain.
        region.extent = {std::min(copy.extent.width, extent.width), std::min(copy.extent.height, extent.height), 1};
        vkCmdCopyImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, copy.image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        perf::count_target_copy();
        // Both images return to the colour attachment layout, which the barriers of the next copy
        // and of read_image name as the old layout.
        image_barrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        image_barrier(cmd, copy.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        newest_copied = true;
        copied = true;
    }
    if (!copied) {
        // Nothing to copy: the newest frame has no picture of its own.
        older_copied = false;
        newest_copied = false;
    }

    if (older.valid && older.recorded && newest.recorded) {
        matching = matcher.match(older.summaries, newest.summaries, thresholds);
        camera_motion = matching.has_camera ? interpolation::rigid_motion(matching.camera) : interpolation::RigidMotion{};
    } else {
        matcher.has_previous = false;
        matching.pairs.clear();
        // Resets all other fields to their defaults while handing the emptied pair list's storage
        // on to the new value. This relies on `pairs` being the first member of Matching.
        matching = interpolation::Matching{std::move(matching.pairs)};
        // A non-null cut keeps frames_blendable() false. A string literal outlives the matching,
        // which merely stores the pointer.
        matching.cut = older.valid ? "not recorded" : "no frame before";
        camera_motion = interpolation::RigidMotion{};
    }

    stats.finished_frames += 1;
    stats.newer_draws += matching.eligible_newer;
    stats.matched_draws += matching.matched;
    stats.continued_frames += matching.continued ? 1 : 0;
    stats.rejected_pairs += matching.rejected;
    stats.rejected_shared_pairs += matching.rejected_shared;
    stats.max_kept_up_to = std::max(stats.max_kept_up_to, matching.kept_up_to);
    if (matching.has_camera) {
        stats.max_camera_degrees = std::max(stats.max_camera_degrees, matching.camera_degrees);
        stats.max_camera_units = std::max(stats.max_camera_units, matching.camera_units);
    }
    if (matching.cut != nullptr) {
        stats.cuts[matching.cut] += 1;
    }

    const std::optional<std::string>& trace = interpolation_trace();
    if (!trace) {
        return;
    }
    const bool detailed = *trace == "frames" || *trace == "presents";
    char line[512];
    if (detailed) {
        // The records have already rotated, so `older` is the frame before this one. Moments of
        // 1000000 and 1033400 us print as +33.4 ms; the first frame prints 0.
        const double after = older.valid ? static_cast<double>(moment_us - older.moment_us) / 1000.0 : 0.0;
        std::snprintf(line, sizeof(line),
                      "[interp] flip %llu at moment %lld us (%+.1f ms after the one before), %.1f ms after it\n",
                      static_cast<unsigned long long>(frames), static_cast<long long>(moment_us), after,
                      static_cast<double>(now_us() - moment_us) / 1000.0);
        std::cout << line;
    }
    // A cut in a frame with no eligible draws is not reported, which keeps the log quiet when
    // there was nothing to match. Without a detailed trace, a line otherwise needs at least 50
    // rejected pairs.
    const bool cut_worth_telling = matching.cut != nullptr && matching.eligible_newer != 0;
    if (detailed || cut_worth_telling || matching.rejected >= 50) {
        std::snprintf(line, sizeof(line),
                      "[interp] frame %llu: eligible %u/%u matched %u camera %.2f deg %.2f units, rejected %u (%u "
                      "shared, up to %.0f units, kept up to %.0f)%s%s%s\n",
                      static_cast<unsigned long long>(frames), matching.eligible_older, matching.eligible_newer,
                      matching.matched, static_cast<double>(matching.camera_degrees),
                      static_cast<double>(matching.camera_units), matching.rejected, matching.rejected_shared,
                      static_cast<double>(matching.rejected_up_to), static_cast<double>(matching.kept_up_to),
                      matching.continued ? " (continued)" : "", matching.cut != nullptr ? " cut: " : "",
                      matching.cut != nullptr ? matching.cut : "");
        std::cout << line << std::flush;
    }
}

// Draws the older frame again into the slot's blend target, with matched draws moved by the
// fraction `t` towards the newest frame; at 0 the recorded states are used unchanged. `cmd` must
// be outside a render pass, and the blend target must already exist.
void VulkanRenderer::Impl::replay(VkCommandBuffer cmd, uint32_t slot_index, float t) {
    const perf::SplitScope split(perf::Split::replay);
    if (breadcrumbs.enabled) {
        breadcrumb(cmd, "blended present, " + std::to_string(older.draws.size()) + " draw calls");
    }
    Target& target = slots[slot_index].blend_target;
    initialize_layouts(cmd, target);
    VkRenderPassBeginInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    info.renderPass = render_pass;
    info.framebuffer = target.framebuffer;
    info.renderArea = {{0, 0}, target.extent};
    vkCmdBeginRenderPass(cmd, &info, VK_SUBPASS_CONTENTS_INLINE);
    perf::count_render_pass();

    // The frame's own command buffer keeps its bindings for its next draw.
    const DrawState saved_state = recorded_state;
    const bool saved_valid = recorded_state_valid;
    const VkPipeline saved_pipeline = bound_pipeline;
    const std::array<uint32_t, 3> saved_offsets = bound_offsets;
    const bool saved_offsets_valid = bound_offsets_valid;
    // What is remembered as bound belongs to another command buffer. Forgetting it makes the first
    // draw here set its state in `cmd` instead of skipping it as already bound.
    invalidate_binding_state();

    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 2, 1, &target.input_set, 0,
                            nullptr);
    std::array<VkClearAttachment, 2> clears{};
    clears[0].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    clears[0].colorAttachment = 0;
    clears[0].clearValue.color = {{0, 0, 0, 0}};
    clears[1].aspectMask = depth_aspect(depth_has_stencil);
    clears[1].clearValue.depthStencil = {0.0f, 0};
    const VkClearRect whole{{{0, 0}, target.extent}, 0, 1};
    // Clears the whole target inside the pass, so nothing of an earlier blended picture remains
    // whatever the pass loads.
    vkCmdClearAttachments(cmd, 2, clears.data(), 1, &whole);

    replay_mask = 0;
    AreaCursor area;
    area.base = static_cast<uint8_t*>(vertex_buffer.mapping);
    area.start = kReplayAreaStart + slot_index * kReplayAreaBytes;
    // Each replay starts the slot's area over, so the GPU must have finished any earlier replay
    // that reads it before this one writes.
    area.position = area.start;
    area.end = area.start + kReplayAreaBytes;
    // Vulkan's uniform offset alignment is a power of two, so the larger of the two values is a
    // multiple of both and suits uniform blocks and 16-byte data alike.
    const uint64_t alignment = std::max<uint64_t>(uniform_alignment, 16);

    uint64_t emitted = 0;
    uint64_t held = 0;
    uint64_t camera_only = 0;
    // The blends of the last draw, reused while their inputs stay the same.
    bool cached = false;
    interpolation::Matrix last_o_clip{}, last_n_clip{}, last_o_world{}, last_n_world{}, last_o_view{}, last_n_view{};
    interpolation::Matrix clip{}, world{}, model_view{};
    uint32_t last_block = kNoIndex;
    interpolation::Matrix last_block_world{};
    uint32_t last_block_offset = 0;
    bool vertex_bound = false;
    uint64_t bound_vertex_offset = 0;

    const std::vector<int32_t>& pairs = matching.pairs;
    for (const ReplayDraw& d : older.draws) {
        // Draws into other render targets are left out; only those aimed at the frame's own
        // address make up the picture.
        if (d.target != older.address) {
            continue;
        }
        if (d.vertex_offset < kReplayAreaStart) {
            // Notes which frame regions this replay refers to: an offset in region 1 sets bit 1,
            // so the mask gains 2. The bit is set even if the vertices are replaced by blended
            // ones below.
            replay_mask |= 1u << static_cast<uint32_t>(d.vertex_offset / kVertexRegionBytes);
        }
        DrawState state = d.state;
        uint64_t vertex_offset = d.vertex_offset;
        int64_t paired = -1;
        uint32_t j = d.first_summary;
        const uint32_t summaries_end =
            std::min<uint32_t>(d.first_summary + d.summary_count, static_cast<uint32_t>(older.summaries.size()));
        // The first summary of the group that has a partner stands for the whole call, since a
        // merged call can take only one set of matrices. A negative pair means no partner; if none
        // is found, `j` ends at summaries_end.
        for (; j < summaries_end; ++j) {
            if (j < pairs.size() && pairs[j] >= 0 && static_cast<size_t>(pairs[j]) < newest.summaries.size()) {
                paired = pairs[j];
                break;
            }
        }
        if (paired >= 0 && t > 0) {
            const interpolation::DrawSummary& o = older.summaries[j];
            const interpolation::DrawSummary& n = newest.summaries[static_cast<size_t>(paired)];
            // Goes from the partner's summary to the recorded call that drew it, which may itself
            // be a merged group.
            const ReplayDraw& e = newest.draws[newest.summary_draws[static_cast<size_t>(paired)]];
            if (!cached || last_o_clip != o.clip || last_n_clip != n.clip) {
                clip = interpolation::blend_linear(o.clip, n.clip, t);
            }
            if (!cached || last_o_world != o.world || last_n_world != n.world) {
                world = interpolation::blend_affine(o.world, n.world, t);
            }
            if (!cached || last_o_world != o.world || last_n_world != n.world || last_o_view != o.view ||
                last_n_view != n.view) {
                // The model-view matrix is blended in eye space with the camera's motion, not
                // built from the blended world matrix, which serves the uniform block below.
                model_view = interpolation::blend_eye(interpolation::multiply(o.view, o.world),
                                                      interpolation::multiply(n.view, n.world), camera_motion, t);
            }
            cached = true;
            // The last inputs are updated only after all the comparisons: the model-view test
            // needs the old world matrices that the world test has just used.
            last_o_clip = o.clip;
            last_n_clip = n.clip;
            last_o_world = o.world;
            last_n_world = n.world;
            last_o_view = o.view;
            last_n_view = n.view;
            set_transform(state.push, clip, model_view);

            // Texture offsets: a flip-book's step is held, a scroll slides.
            for (int k = 0; k < 2; ++k) {
                const float mine = d.state.push.uv_transform[2 + k];
                const float theirs = e.state.push.uv_transform[2 + k];
                // An offset is blended only where the matching entry `k` is equal in both draws;
                // otherwise the older draw's offset stays.
                if (mine != theirs && d.state.push.uv_transform[k] == e.state.push.uv_transform[k]) {
                    state.push.uv_transform[2 + k] = interpolation::blend_offset(mine, theirs, t, flipbook_limit);
                    // Counts changes that reach the limit. With a limit of 0.25, a step of 0.5
                    // counts as held and one of 0.01 does not; the negated test counts a NaN too.
                    if (!(std::fabs(mine - theirs) < flipbook_limit)) {
                        held += 1;
                    }
                }
            }

            if (d.uniform_block != kNoIndex && d.uniform_block < older.uniform_blocks.size()) {
                const Object& block = older.uniform_blocks[d.uniform_block];
                // A world matrix that the blend left unchanged needs no new block, and the
                // recorded offset stays in use.
                if (std::memcmp(block.world, world.data(), sizeof(block.world)) != 0) {
                    // Consecutive draws with the same block and the same blended world matrix
                    // share one copy, which saves space in the fixed-size area.
                    if (last_block == d.uniform_block && last_block_world == world) {
                        state.uniform_offsets[1] = last_block_offset;
                    } else if (const auto at = area.take(sizeof(Object), alignment)) {
                        Object* copy = reinterpret_cast<Object*>(area.base + *at);
                        *copy = block;
                        std::memcpy(copy->world, world.data(), sizeof(copy->world));
                        last_block = d.uniform_block;
                        last_block_world = world;
                        last_block_offset = static_cast<uint32_t>(*at);
                        state.uniform_offsets[1] = last_block_offset;
                    }
                }
            }
            if (d.bone_block != kNoIndex && e.bone_block != kNoIndex && d.bone_block < older.bone_blocks.size() &&
                e.bone_block < newest.bone_blocks.size() && d.cpu_vertex_count == e.cpu_vertex_count) {
                const Raw& mine = older.bone_blocks[d.bone_block];
                const Raw& theirs = newest.bone_blocks[e.bone_block];
                // Bones are blended only between blocks of identical format, since the numbers of
                // differently laid out vertices do not correspond.
                if (std::memcmp(mine.format, theirs.format, sizeof(mine.format)) == 0) {
                    if (const auto at = area.take(sizeof(Raw), alignment)) {
                        Raw* blended = reinterpret_cast<Raw*>(area.base + *at);
                        std::memcpy(blended->format, mine.format, sizeof(mine.format));
                        std::memcpy(blended->extra, mine.extra, sizeof(mine.extra));
                        for (size_t b = 0; b < 32; ++b) {
                            for (size_t c = 0; c < 4; ++c) {
                                // Each component moves in a straight line: from 1 to 3 at t = 0.25
                                // gives 1.5. A bone halfway through a rotation is therefore not an
                                // exact rotation.
                                blended->bones[b][c] = mine.bones[b][c] + (theirs.bones[b][c] - mine.bones[b][c]) * t;
                            }
                        }
                        state.uniform_offsets[2] = static_cast<uint32_t>(*at);
                    }
                }
            }
            // Vertices are paired by position in the run, so the counts must agree. The sums are
            // widened to 64 bits so that the range checks cannot wrap.
            if (d.first_cpu_vertex != kNoIndex && e.first_cpu_vertex != kNoIndex && d.cpu_vertex_count != 0 &&
                d.cpu_vertex_count == e.cpu_vertex_count &&
                uint64_t{d.first_cpu_vertex} + d.cpu_vertex_count <= older.cpu_vertices.size() &&
                uint64_t{e.first_cpu_vertex} + e.cpu_vertex_count <= newest.cpu_vertices.size()) {
                if (const auto at = area.take(uint64_t{d.cpu_vertex_count} * sizeof(DrawVertex), 16)) {
                    DrawVertex* out = reinterpret_cast<DrawVertex*>(area.base + *at);
                    const DrawVertex* a = older.cpu_vertices.data() + d.first_cpu_vertex;
                    const DrawVertex* b = newest.cpu_vertices.data() + e.first_cpu_vertex;
                    for (uint32_t v = 0; v < d.cpu_vertex_count; ++v) {
                        // Copies the whole older vertex first; only position and normal are then
                        // blended, and the remaining fields stay as the older frame had them.
                        out[v] = a[v];
                        for (int c = 0; c < 3; ++c) {
                            out[v].position[c] = a[v].position[c] + (b[v].position[c] - a[v].position[c]) * t;
                            out[v].normal[c] = a[v].normal[c] + (b[v].normal[c] - a[v].normal[c]) * t;
                        }
                    }
                    // Points this draw at the blended copy. The recorded entry is untouched, so
                    // the frame can be replayed again with another `t`.
                    vertex_offset = *at;
                }
            }
        } else if (t > 0 && !no_motion_guard && camera_motion.valid && d.first_summary < older.summaries.size() &&
                   older.summaries[d.first_summary].eligible) {
            // Unmatched, but drawn in the moving scene: it follows the camera.
            const interpolation::DrawSummary& o = older.summaries[d.first_summary];
            // Applies the camera's motion up to `t` after the draw's own view and world, so the
            // object stays put in the scene while the eye moves. The older clip matrix is used as
            // it is, because there is no newer one to blend with.
            const interpolation::Matrix moved = interpolation::multiply(
                interpolation::rigid_at(camera_motion, t), interpolation::multiply(o.view, o.world));
            set_transform(state.push, o.clip, moved);
            camera_only += 1;
            cached = false;
        }

        record_state(cmd, state);
        // Binds again only when the offset changes. The first draw must always bind, whatever its
        // offset, hence the separate flag.
        if (!vertex_bound || bound_vertex_offset != vertex_offset) {
            const VkDeviceSize offset = vertex_offset;
            vkCmdBindVertexBuffers(cmd, 0, 1, &vertex_buffer.buffer, &offset);
            vertex_bound = true;
            bound_vertex_offset = vertex_offset;
        }
        if (d.index_buffer != VK_NULL_HANDLE) {
            vkCmdBindIndexBuffer(cmd, d.index_buffer, d.index_offset, VK_INDEX_TYPE_UINT16);
            // The last argument is the first instance. Direct draws pass the byte offset of their
            // vertices there, so it must be the offset chosen above, not the recorded one; the
            // instance count remains 1.
            vkCmdDrawIndexed(cmd, d.element_count, 1, 0, 0, d.direct ? static_cast<uint32_t>(vertex_offset) : 0);
        } else {
            vkCmdDraw(cmd, d.element_count, 1, 0, 0);
        }
        emitted += 1;
    }
    vkCmdEndRenderPass(cmd);

    // Puts back what was remembered for the frame's own command buffer, whose real bindings the
    // replay into `cmd` did not touch.
    recorded_state = saved_state;
    recorded_state_valid = saved_valid;
    bound_pipeline = saved_pipeline;
    bound_offsets = saved_offsets;
    bound_offsets_valid = saved_offsets_valid;

    stats.replayed_draws += emitted;
    stats.held_offsets += held;
    stats.camera_only_draws += camera_only;
}

// Forgets all frame history, so blending needs two new recorded and copied frames. The copied
// images stay allocated for reuse; destroy_interpolation_targets() releases them.
void VulkanRenderer::Impl::reset_interpolation() {
    current.clear();
    newest.clear();
    older.clear();
    newest_copied = false;
    older_copied = false;
    clock.reset();
    matcher.has_previous = false;
    matching = interpolation::Matching{};
    camera_motion = interpolation::RigidMotion{};
    interpolating = false;
}

void VulkanRenderer::Impl::destroy_interpolation_targets() {
    if (device == VK_NULL_HANDLE) {
        return;
    }
    // The GPU may still be using an image, so the device is idled before it is destroyed.
    // Resetting each Target clears its handles, so a second call finds no images and does not
    // wait.
    for (Target& copy : copies) {
        if (copy.image != VK_NULL_HANDLE || copy.depth_image != VK_NULL_HANDLE) {
            vkDeviceWaitIdle(device);
        }
        destroy_target(copy);
        copy = Target{};
    }
    for (PresentSlot& present_slot : slots) {
        if (present_slot.blend_target.image != VK_NULL_HANDLE) {
            vkDeviceWaitIdle(device);
        }
        destroy_target(present_slot.blend_target);
        present_slot.blend_target = Target{};
    }
    // The pictures are gone, so the flags must go too; otherwise frames_blendable() could still
    // answer true.
    newest_copied = false;
    older_copied = false;
}

// Returns the image's pixels row by row, or an empty vector on any failure. The image must be in
// the colour attachment layout, be at least target_extent in size and use 4 bytes per pixel.
std::vector<uint32_t> VulkanRenderer::Impl::read_image(VkImage image) {
    std::vector<uint32_t> pixels;
    const VkExtent2D extent = target_extent;
    if (image == VK_NULL_HANDLE || extent.width == 0 || extent.height == 0) {
        return pixels;
    }
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Widened before multiplying so that large extents do not overflow 32 bits. At 480 x 272 this
    // is 522240 bytes.
    info.size = VkDeviceSize{extent.width} * extent.height * 4;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    if (vkCreateBuffer(device, &info, nullptr, &buffer) != VK_SUCCESS) {
        return pixels;
    }
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(device, buffer, &requirements);
    // Only memory the processor can read without flushes will do: mapping
    // any other kind would be invalid, so without one nothing is read.
    const std::optional<uint32_t> type = memory_type(
        requirements.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (type) {
        VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        allocate.allocationSize = requirements.size;
        allocate.memoryTypeIndex = *type;
        if (vkAllocateMemory(device, &allocate, nullptr, &memory) != VK_SUCCESS) {
            memory = VK_NULL_HANDLE;
        }
    }
    if (memory != VK_NULL_HANDLE && vkBindBufferMemory(device, buffer, memory, 0) == VK_SUCCESS) {
        const bool ran = run_commands([&](VkCommandBuffer cmd) {
            image_barrier(cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
            // A row length and image height of 0 mean tightly packed rows, which is what lets the
            // copy out below be a single memcpy.
            VkBufferImageCopy copy{};
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageExtent = {extent.width, extent.height, 1};
            vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &copy);
            image_barrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        });
        void* mapped = nullptr;
        // Mapped only if the commands ran, since the buffer's contents are undefined otherwise;
        // `pixels` then stays empty.
        if (ran && vkMapMemory(device, memory, 0, info.size, 0, &mapped) == VK_SUCCESS) {
            pixels.resize(size_t{extent.width} * extent.height);
            std::memcpy(pixels.data(), mapped, pixels.size() * 4);
            vkUnmapMemory(device, memory);
        }
    }
    // Failures after the buffer's creation also reach this cleanup. The buffer goes before the
    // memory bound to it.
    vkDestroyBuffer(device, buffer, nullptr);
    if (memory != VK_NULL_HANDLE) {
        vkFreeMemory(device, memory, nullptr);
    }
    return pixels;
}

// Replays the older frame at t = 0, where no blending takes place, and counts the pixels that
// differ from the copy taken when that frame was finished. A frame whose texture stamp lies before
// evicted_stamp is skipped.
void VulkanRenderer::Impl::check_replay() {
    if (!frames_blendable() || older.texture_stamp < evicted_stamp) {
        return;
    }
    Target& target = slots[0].blend_target;
    if (target.image == VK_NULL_HANDLE) {
        std::string error;
        target.extent = target_extent;
        if (!create_target(target, error)) {
            destroy_target(target);
            target = Target{};
            return;
        }
    }
    // The check borrows slot 0's blend target and replay area, so work already submitted must
    // finish before they are overwritten.
    vkDeviceWaitIdle(device);
    // frames_blendable() has confirmed older_copied, so the copy that is not the newest holds the
    // older frame's picture.
    const VkImage older_image = copies[1 - newest_copy].image;
    const std::vector<uint32_t> a = read_image(older_image);
    run_commands([&](VkCommandBuffer cmd) { replay(cmd, 0, 0.0f); });
    const std::vector<uint32_t> b = read_image(target.image);
    // A failed readback gives an empty vector, and the shorter length keeps the comparison within
    // both.
    const size_t n = std::min(a.size(), b.size());
    size_t differ = 0;
    for (size_t i = 0; i < n; ++i) {
        differ += a[i] != b[i] ? 1 : 0;
    }
    char line[256];
    std::snprintf(line, sizeof(line),
                  "[interp] replay check at frame %llu: %zu of %zu pixels differ from the frame drawn again (%zu draw "
                  "calls)\n",
                  static_cast<unsigned long long>(frames), differ, a.size(), older.draws.size());
    std::cout << line << std::flush;

    const char* folder = env("SCREENSHOT_DIR");
    if (folder == nullptr) {
        return;
    }
    const std::string base = std::string(folder) + "/replay_" + std::to_string(frames);
    const uint32_t width = target_extent.width;
    const uint32_t height = target_extent.height;
    const auto write = [&](const std::string& name, const std::vector<uint32_t>& pixels) {
        if (!pixels.empty()) {
            write_bmp(base + name, reinterpret_cast<const uint8_t*>(pixels.data()), width, height, false);
        }
    };
    write("_older.bmp", a);
    write("_again.bmp", b);
    // Overwrites the same target halfway towards the newest frame, which is possible only because
    // `b` has already been read back.
    run_commands([&](VkCommandBuffer cmd) { replay(cmd, 0, 0.5f); });
    write("_half.bmp", read_image(target.image));
    write("_newer.bmp", read_image(copies[newest_copy].image));
}

}  // namespace kelvane::gpu
