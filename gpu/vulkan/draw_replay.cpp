// The records an interpolated frame keeps of its draws, which the in-between
// presents replay with moved matrices.
#include "gpu/perf/render_split.h"
#include "gpu/vulkan/renderer_impl.h"

namespace kelvane::gpu {

void VulkanRenderer::Impl::start_replay_recording() {
    replay_draws.clear();
    replay_summaries.clear();
    replay_summary_records.clear();
    replay_vertices.clear();
    replay_objects.clear();
    replay_raws.clear();
    recording_started = true;
}

namespace {

bool has_weights(uint32_t vertex_type) { return ((vertex_type >> 9) & 3) != 0; }

// The index of a copy of the block at `offset`: the last copy when it was
// taken from the same offset, else a new one.
template <typename Block, typename Fill>
int32_t snapshot(std::vector<Block>& copies, uint32_t& last_offset, uint32_t offset, Fill fill) {
    if (copies.empty() || last_offset != offset) {
        copies.emplace_back();
        fill(copies.back());
        last_offset = offset;
    }
    return static_cast<int32_t>(copies.size() - 1);
}

}  // namespace

void VulkanRenderer::Impl::record_draw_for_replay(const DrawCall& call, bool object_used, uint32_t first_replay_vertex,
                                                  const DrawState& state, uint64_t vertex_offset,
                                                  VkBuffer index_buffer_used, uint64_t index_offset,
                                                  uint32_t index_count, uint32_t vertex_count, bool merged, bool raw,
                                                  std::array<float, 2> fit) {
    if (!frame_interpolated || !recording_started) {
        return;
    }
    const perf::SplitScope split(perf::Split::summary);
    // A first replay vertex of "none" arrives as its 32-bit pattern.
    const int32_t first_vertex = static_cast<int32_t>(first_replay_vertex);
    if (merged && !replay_draws.empty()) {
        ReplayGroup& last = replay_draws.back();
        if (last.first_replay_vertex != -1 &&
            first_vertex != last.first_replay_vertex + static_cast<int32_t>(last.vertex_count)) {
            last.first_replay_vertex = -1;
        }
        last.index_count += index_count;
        last.vertex_count += vertex_count;
    } else {
        ReplayGroup group;
        group.state = state;
        group.framebuffer_address = call.framebuffer_address;
        group.vertex_offset = vertex_offset;
        group.index_buffer = index_buffer_used;
        group.index_offset = index_offset;
        group.index_count = index_count;
        group.vertex_count = vertex_count;
        group.first_summary = static_cast<uint32_t>(replay_summaries.size());
        if (object_used) {
            group.object_snapshot = snapshot(replay_objects, replay_object_offset, uniforms.object_offset,
                                             [&](Object& copy) { copy = uniforms.object; });
        }
        group.first_replay_vertex = first_vertex;
        group.raw = raw;
        if (raw && has_weights(call.vertex_type)) {
            // The cache holds the block the draw's offset points at: the
            // draw wrote it or reused the identical one already there.
            group.raw_snapshot = snapshot(replay_raws, replay_raw_offset, state.uniform_offsets[2],
                                          [&](Raw& copy) { copy = uniforms.raw; });
        }
        replay_draws.push_back(group);
    }
    replay_draws.back().draws += 1;
    replay_summaries.push_back(interpolation::summarize(call, fit[0], fit[1]));
    replay_summary_records.push_back(static_cast<uint32_t>(replay_draws.size() - 1));
}

}  // namespace kelvane::gpu
