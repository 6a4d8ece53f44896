// Frame space: how a frame's region of the vertex and index buffers is
// handed out to uniform blocks, vertices and indices, and how consecutive
// indexed draws of one state merge into one indexed draw. Written against a
// plain view of the region and a command sink so that the rules run without
// a GPU as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kelvane::gpu {

// The frame's region: cursors and limits are byte offsets from the start of
// each whole buffer, whose mappings these are.
struct FrameRegion {
    uint8_t* vertex_bytes = nullptr;
    uint64_t* vertex_cursor = nullptr;
    uint64_t vertex_limit = 0;
    uint64_t uniform_alignment = 256;
    uint8_t* index_bytes = nullptr;
    uint64_t* index_cursor = nullptr;
    uint64_t index_limit = 0;
};

// Copies a uniform block at the cursor rounded up to the alignment; false
// (the space reported exhausted) when it does not fit.
bool write_uniform(FrameRegion& region, const void* data, size_t size, uint32_t& offset);

// Counts one exhausted-space event ("vertex" or "index") and prints the
// message for the first and every 600th.
void report_frame_space(const char* word);
uint64_t frame_space_events();

// The run of merged draws waiting to be issued as one indexed draw.
struct MergeGroup {
    bool open = false;
    uint64_t vertex_base = 0;
    uint64_t vertex_end = 0;
    uint64_t index_start = 0;
    uint32_t index_count = 0;
    uint32_t draws = 0;
    bool raw = false;
    uint32_t stride = 0;
    bool records_vertices = false;
};

// What merging records: the pending group as one indexed draw, and the state
// of a draw that starts a new group.
struct MergeCommands {
    virtual ~MergeCommands() = default;
    virtual void draw_indexed(uint64_t vertex_base, uint64_t index_start, uint32_t index_count,
                              uint32_t first_instance) = 0;
    virtual void record_state() = 0;
};

// Closes and issues the group when it is open; raw groups pass their vertex
// base as the first instance, where the raw vertex shader finds its bytes.
void flush_group_into(MergeGroup& group, MergeCommands& commands);

// One draw on an indexed path (raw or CPU vertices).
struct IndexedDraw {
    bool raw = false;
    uint32_t stride = 40;        // raw_vertex_stride for raw draws
    uint64_t vertex_bytes = 0;
    uint32_t vertex_count = 0;
    bool records_vertices = false;
};

struct Placement {
    uint64_t offset = 0;        // of the vertices
    uint64_t index_offset = 0;  // of the indices when not merged
    uint64_t next_cursor = 0;
};

// Where an indexed draw's vertices (and, unmerged, its indices) go; nothing
// (the space reported) when they do not fit, with `vertex_space_short` set
// when it was the vertex space that did not hold them.
std::optional<Placement> place_indexed(const FrameRegion& region, const MergeGroup& group, const IndexedDraw& draw,
                                       size_t list_entries, bool merging, bool check_gpu_decode, bool tight_merge,
                                       bool* vertex_space_short = nullptr);
// Where an expanded draw's vertices go: at the cursor, rounded up to a word.
std::optional<uint64_t> place_expanded(const FrameRegion& region, uint64_t bytes);

// Whether the draw at `offset` joins the open group, with the first vertex
// its indices are rebased by.
bool joins_group(const MergeGroup& group, const IndexedDraw& draw, uint64_t offset, bool same_state,
                 bool check_gpu_decode, bool interpolated, uint32_t& first);

// Merges an indexed draw placed at `offset`: joins the group or flushes it
// and opens a new one, then appends the rebased triangle list to the index
// buffer. True when the draw joined the previous group.
bool merge_indexed(FrameRegion& region, MergeGroup& group, const IndexedDraw& draw, uint64_t offset,
                   std::vector<uint16_t>& triangle_list, bool same_state, bool check_gpu_decode, bool interpolated,
                   MergeCommands& commands);

}  // namespace kelvane::gpu
