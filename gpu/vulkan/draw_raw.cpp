// The GPU-decode path of submit: the guest's vertex bytes are copied into the
// frame as they are, once per draw, and the raw vertex shader decodes and
// skins them, told how by the Raw block. Only the steps that differ from the
// processor's paths live here; submit (draw_submit.cpp) takes the rest.
#include "gpu/vulkan/draw_raw.h"

#include <atomic>
#include <cstring>
#include <iostream>
#include <optional>

#include "core/guest_memory.h"
#include "gpu/ge/vertex_decoder.h"
#include "gpu/vulkan/draw_state.h"
#include "gpu/vulkan/draw_translation.h"
#include "gpu/vulkan/gpu_decode_check.h"
#include "gpu/vulkan/renderer_impl.h"
#include "gpu/vulkan/vertex_paths.h"
#include "platform/line_writer.h"

namespace kelvane::gpu {

namespace {

std::atomic<uint64_t> skipped_draws{0};

// Whether [first, first + bytes) lies inside `region`, without forming a
// pointer past it.
bool inside(const uint8_t* first, uint64_t bytes, ambrel::GuestBytes region) {
    const auto start = reinterpret_cast<uintptr_t>(region.data());
    const auto at = reinterpret_cast<uintptr_t>(first);
    // The order matters: the unsigned differences would wrap if `first` lay before the region or
    // past its end. In a region of 100 bytes, a range starting at offset 90 may hold 10 bytes but
    // not 11.
    return at >= start && at - start <= region.size() && bytes <= region.size() - (at - start);
}

}  // namespace

// Returns the first reason that applies, as a string literal the caller need not free.
const char* raw_draw_unusable(const DrawCall& call, const ambrel::GuestMemory& memory) {
    if (call.raw_vertex_count == 0) {
        return "no vertices";
    }
    if (call.raw_vertex_count > 65536) {
        return "more vertices than 16-bit indices reach";
    }
    const uint32_t type = call.vertex_type;
    // Bits 7 and 8 give the position format, zero meaning no position; bits 18 to 20 are nonzero
    // for morphing.
    if (((type >> 7) & 3) == 0 || ((type >> 18) & 7) != 0) {
        return "a vertex type the raw vertex shaders cannot read";
    }
    if (call.raw_vertex_stride < vertex_format(type).stride) {
        return "a stride shorter than its vertex type";
    }
    if (((type >> 9) & 3) != 0 && call.bones == nullptr) {
        return "skinned vertices without bone matrices";
    }
    // Widened before multiplying, since 65536 vertices at a stride of 65536 would wrap to zero in
    // 32 bits and pass the range check.
    const uint64_t bytes = uint64_t{call.raw_vertex_count} * call.raw_vertex_stride;
    // The whole range must lie in one of the two regions; one that starts in either and runs out
    // of it is refused.
    if (!inside(call.raw_vertices, bytes, memory.bytes()) && !inside(call.raw_vertices, bytes, memory.vram_bytes())) {
        return "vertices outside guest memory";
    }
    return nullptr;
}

void report_raw_skip(const char* reason) {
    const uint64_t before = skipped_draws.fetch_add(1);
    // `before` is the count ahead of this skip, so lines appear at skips 1, 601, 1201 and so on.
    if (before % 600 == 0) {
        platform::print_line(std::cerr, "[render] raw draw skipped: ", reason, " (", before + 1, " so far)");
    }
}

uint64_t raw_skips() { return skipped_draws.load(); }

bool write_raw(UniformCache& cache, FrameRegion& region, const Raw& block, uint32_t length, bool checked) {
    // The lengths must match too: bytes past the cached length were never written to the frame,
    // even if the cached struct holds them.
    if (!checked && cache.raw_valid && cache.raw_length == length && std::memcmp(&cache.raw, &block, length) == 0) {
        return true;
    }
    uint32_t offset = 0;
    if (!write_uniform(region, &block, length, offset)) {
        return false;
    }
    // Updated only after the write succeeded, so a failed write leaves the earlier block and its
    // offset usable together.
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

// Does nothing unless checking is on, the buffer is mapped and the slot exists. The totals are
// reported after the comparison, so they include this slot.
void VulkanRenderer::Impl::compare_gpu_decode(uint32_t slot_index) {
    if (!check_gpu_decode_on || check_buffer.mapping == nullptr || slot_index >= decode_check_slots.size()) {
        return;
    }
    compare_decode_slot(decode_check_slots[slot_index], static_cast<const float*>(check_buffer.mapping),
                        kCheckVectorsPerSlot * decode_check_slots.size(), gpu_decode_check_counters, std::cout);
    report_decode_check(gpu_decode_check_counters, frame_number, std::cout);
}

// Validates the draw, then expands its primitives into `triangle_list`; no vertex bytes are copied
// here. False means there is nothing to draw, which includes a draw that yields no triangles.
bool VulkanRenderer::Impl::build_raw_vertices(const DrawCall& call, const ambrel::GuestMemory& memory,
                                              const DrawDerived& derived) {
    if (const char* reason = raw_draw_unusable(call, memory)) {
        report_raw_skip(reason);
        return false;
    }
    if (check_gpu_decode_on && check_buffer.mapping == nullptr) {
        report_raw_skip("the decode check has no buffer to write into");
        return false;
    }
    return triangle_indices(call.prim, derived.index_count, call.indices, call.raw_vertex_count, triangle_list) &&
           !triangle_list.empty();
}

bool VulkanRenderer::Impl::write_raw_inputs(const DrawCall& call, std::optional<uint32_t> colour, RawCheck& check) {
    FrameRegion region = frame_region();
    // The check offset is taken before the block is filled, because the block carries it to the
    // shader. With checking off, `take_check_offset` is not called and the offset keeps the
    // caller's value.
    check.checked = check_gpu_decode_on &&
                    take_check_offset(decode_check_slots[slot], slot, call.raw_vertex_count, check.offset);
    Raw block;
    const uint32_t length = fill_raw_block(call, colour, check.offset, block);
    // Passes the switch rather than `check.checked`, so while checking is on even a draw that got
    // no check space writes its own block.
    return write_raw(uniforms, region, block, length, check_gpu_decode_on);
}

}  // namespace kelvane::gpu
