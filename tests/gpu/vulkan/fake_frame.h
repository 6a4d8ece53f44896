// A frame region over plain memory, for the frame-space rules without a GPU.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu/vulkan/frame_space.h"

namespace test_support {

// Owns two byte buffers with their cursors and points `region` at them, so code that writes
// through the region moves cursors a test reads directly.
struct FrameMemory {
    std::vector<uint8_t> vertices;
    std::vector<uint8_t> indices;
    uint64_t vertex_cursor = 0;
    uint64_t index_cursor = 0;
    kelvane::gpu::FrameRegion region;

    FrameMemory(size_t vertex_bytes, size_t index_bytes) : vertices(vertex_bytes), indices(index_bytes) {
        region.vertex_bytes = vertices.data();
        region.vertex_cursor = &vertex_cursor;
        region.vertex_limit = vertices.size();
        region.index_bytes = indices.data();
        region.index_cursor = &index_cursor;
        region.index_limit = indices.size();
    }
    // Copying is off because a copied `region` would still point at the first object's buffers and
    // cursors.
    FrameMemory(const FrameMemory&) = delete;
    FrameMemory& operator=(const FrameMemory&) = delete;
};

}  // namespace test_support
