/*
 * Hands out a frame's vertex and index space by moving byte cursors forward, and folds consecutive
 * indexed draws into one. place_indexed picks an offset for a draw's vertices, and merge_indexed
 * must get that same offset, since joining depends on it matching the end of the open group. The
 * placing functions move no cursor: next_cursor is handed back for the caller to store, while
 * write_uniform and merge_indexed advance theirs themselves. A group left open is not recorded
 * until flush_group_into runs, so a frame's last group needs a flush of its own.
 */
#include "gpu/vulkan/frame_space.h"

#include <atomic>
#include <cstring>

#include "platform/line_writer.h"

namespace kelvane::gpu {

namespace {

// Shared by vertex and index shortages for the life of the process; atomic, so counting and
// reading may happen on different threads.
std::atomic<uint64_t> exhausted_events{0};

// Takes alignments that are not powers of two as well, but not zero, which would divide by zero.
// For 257 and 256 it gives 512 / 256 * 256 = 512.
uint64_t round_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

void report_frame_space(const char* word) {
    // The count before this event, so events 1, 601 and 1201 print.
    const uint64_t before = exhausted_events.fetch_add(1);
    if (before % 600 == 0) {
        platform::print_line(std::cout, "[render] a frame ran out of ", word,
                             " space; the draws past it are not drawn (", before + 1, " so far)");
    }
}

uint64_t frame_space_events() { return exhausted_events.load(); }

bool write_uniform(FrameRegion& region, const void* data, size_t size, uint32_t& offset) {
    const uint64_t at = round_up(*region.vertex_cursor, region.uniform_alignment);
    // On failure the cursor and `offset` stay as they were, so a smaller block may still fit
    // afterwards.
    if (at + size > region.vertex_limit) {
        report_frame_space("vertex");
        return false;
    }
    std::memcpy(region.vertex_bytes + at, data, size);
    offset = static_cast<uint32_t>(at);
    *region.vertex_cursor = at + size;
    return true;
}

void flush_group_into(MergeGroup& group, MergeCommands& commands) {
    if (!group.open) {
        return;
    }
    // Only the flag is cleared; merge_indexed resets the other fields when it opens the next
    // group.
    group.open = false;
    commands.draw_indexed(group.vertex_base, group.index_start, group.index_count,
                          group.raw ? static_cast<uint32_t>(group.vertex_base) : 0);
}

std::optional<Placement> place_indexed(const FrameRegion& region, const MergeGroup& group, const IndexedDraw& draw,
                                       size_t list_entries, bool merging, bool check_gpu_decode, bool tight_merge,
                                       bool* vertex_space_short) {
    if (vertex_space_short != nullptr) {
        *vertex_space_short = false;
    }
    auto short_of_vertex_space = [&] {
        report_frame_space("vertex");
        if (vertex_space_short != nullptr) {
            *vertex_space_short = true;
        }
        return std::nullopt;
    };
    const uint64_t cursor = *region.vertex_cursor;
    Placement placement;
    placement.offset = round_up(cursor, 16);
    // A draw can continue the group only from the exact byte where its vertices end. With the
    // cursor at 1000, rounding to 16 would give 1008, and joins_group would then refuse the draw
    // because of the gap.
    if (merging && group.open && group.raw == draw.raw && group.vertex_end == cursor) {
        const bool tight = draw.raw ? draw.stride == group.stride && !check_gpu_decode : tight_merge;
        if (tight) {
            placement.offset = cursor;
        }
    }
    const uint64_t end = placement.offset + draw.vertex_bytes;
    const uint64_t list_bytes = 2 * uint64_t{list_entries};
    if (merging) {
        if (end > region.vertex_limit) {
            return short_of_vertex_space();
        }
        // The 4 spare bytes cover the up to 3 that merge_indexed skips when it rounds the index
        // cursor for a new group.
        if (*region.index_cursor + list_bytes + 4 > region.index_limit) {
            report_frame_space("index");
            return std::nullopt;
        }
        placement.next_cursor = end;
        return placement;
    }
    // Unmerged indices follow their vertices in the vertex buffer, so both are held against the
    // vertex limit.
    placement.index_offset = round_up(end, 4);
    if (placement.index_offset + list_bytes > region.vertex_limit) {
        return short_of_vertex_space();
    }
    placement.next_cursor = placement.index_offset + list_bytes;
    return placement;
}

std::optional<uint64_t> place_expanded(const FrameRegion& region, uint64_t bytes) {
    // Raw bytes and unmerged indices may leave the cursor off a word; the
    // float attributes of DrawVertex must not start there.
    const uint64_t offset = round_up(*region.vertex_cursor, 4);
    if (offset + bytes > region.vertex_limit) {
        report_frame_space("vertex");
        return std::nullopt;
    }
    return offset;
}

bool joins_group(const MergeGroup& group, const IndexedDraw& draw, uint64_t offset, bool same_state,
                 bool check_gpu_decode, bool interpolated, uint32_t& first) {
    if (!group.open || group.vertex_end != offset || !same_state || group.raw != draw.raw ||
        (draw.raw && draw.stride != group.stride) || check_gpu_decode ||
        (interpolated && group.records_vertices != draw.records_vertices)) {
        return false;
    }
    const uint32_t stride = draw.raw ? draw.stride : 40;
    if (stride == 0) {
        return false;
    }
    // The vertices already in the group: with base 4096, offset 5096 and stride 40 this is 25, and
    // the draw's index 0 becomes 25.
    const uint64_t start = (offset - group.vertex_base) / stride;
    // Rebased indices must still fit 16 bits; the highest is start + vertex_count - 1, at most
    // 65535.
    if (start + draw.vertex_count > 65536) {
        return false;
    }
    first = static_cast<uint32_t>(start);
    return true;
}

bool merge_indexed(FrameRegion& region, MergeGroup& group, const IndexedDraw& draw, uint64_t offset,
                   std::vector<uint16_t>& triangle_list, bool same_state, bool check_gpu_decode, bool interpolated,
                   MergeCommands& commands) {
    uint32_t first = 0;
    const bool joined = joins_group(group, draw, offset, same_state, check_gpu_decode, interpolated, first);
    if (!joined) {
        // The pending draw belongs to the old state, so it has to be recorded before record_state.
        flush_group_into(group, commands);
        commands.record_state();
        *region.index_cursor = round_up(*region.index_cursor, 4);
        group = MergeGroup{};
        group.open = true;
        group.vertex_base = offset;
        group.vertex_end = offset;
        group.index_start = *region.index_cursor;
        group.raw = draw.raw;
        group.stride = draw.stride;
        group.records_vertices = draw.records_vertices;
        first = 0;
    }
    // Rebases the caller's own list in place; it must not be merged a second time.
    if (first != 0) {
        for (uint16_t& index : triangle_list) {
            index = static_cast<uint16_t>(index + first);
        }
    }
    const size_t bytes = triangle_list.size() * 2;
    // Checks no limit: place_indexed must have accepted this draw with merging on.
    std::memcpy(region.index_bytes + *region.index_cursor, triangle_list.data(), bytes);
    *region.index_cursor += bytes;
    group.vertex_end = offset + draw.vertex_bytes;
    group.index_count += static_cast<uint32_t>(triangle_list.size());
    group.draws += 1;
    return joined;
}

}  // namespace kelvane::gpu
