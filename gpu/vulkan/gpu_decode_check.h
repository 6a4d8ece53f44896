// The check of GPU decoding against the processor's vertex decoder
// (VESK_CHECK_GPU_DECODE): while a frame is recorded each raw draw notes
// where its checking vertex shader writes what it decoded and which CPU
// vertices it should have decoded to; when the frame slot comes round again
// the two are compared value by value. Plain records over the check
// buffer's words, so that the comparison runs without a GPU as well.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "gpu/ge/draw_records.h"
#include "gpu/vulkan/shader_interface.h"

namespace kelvane::gpu {

// Per frame slot, vertices compared at most, and the slot's share of the
// check buffer in 16-byte vectors (three per vertex, twice over: the second
// half takes the draws past the limit and is never compared).
inline constexpr uint32_t kCheckedVerticesPerSlot = 65536;
inline constexpr uint32_t kCheckVectorsPerSlot = 393216;
inline constexpr uint32_t kCheckOverflowVectors = 196608;

struct DecodeCheckEntry {
    uint32_t offset = 0;          // first vector the draw's shader writes
    uint32_t first_expected = 0;  // in the slot's expected vertices
    uint32_t count = 0;           // raw vertices of the draw
    uint32_t vertex_type = 0;
};

struct DecodeCheckSlot {
    uint32_t checked = 0;  // vertices under comparison
    std::vector<DecodeCheckEntry> entries;
    std::vector<DrawVertex> expected;
    std::vector<uint8_t> used;  // per expected vertex: an index named it
};

// The check offset of a raw draw of `count` vertices in frame slot `slot`,
// counted in vectors of the check buffer; true (the slot's count advanced)
// when the draw is compared, false when it writes where nothing is compared.
bool take_check_offset(DecodeCheckSlot& checks, uint32_t slot, uint32_t count, uint32_t& offset);

// Notes a compared draw: its entry, the CPU decoder's vertices (`color`
// replacing their colour as the draw's material colour does) and which of
// them its triangle list uses.
void add_check_records(DecodeCheckSlot& checks, uint32_t offset, const DrawCall& call,
                       std::optional<uint32_t> color, const std::vector<uint16_t>& triangle_list);

// What the check found over the renderer's life.
struct DecodeCheckCounters {
    uint64_t draws = 0;
    uint64_t vertices = 0;
    uint64_t exact = 0;
    uint64_t within = 0;  // within rounding
    uint64_t differed = 0;
    double largest = 0;
    // Per component (x, y, z, u, nx, ny, nz, v, r, g, b, a).
    std::array<uint64_t, 12> unskinned{};
    std::array<uint64_t, 12> skinned{};
    uint32_t vertex_reports = 0;  // single-vertex lines printed
};

// Compares the slot's draws with what the shader wrote into `check`
// (`vectors` vectors of four floats from the start of the check buffer),
// prints the first differing vertices to `out` and empties the slot.
void compare_decode_slot(DecodeCheckSlot& checks, const float* check, size_t vectors,
                         DecodeCheckCounters& counters, std::ostream& out);

// The summary, every 300 presented frames once a draw was compared.
void report_decode_check(const DecodeCheckCounters& counters, uint64_t frames_presented, std::ostream& out);

}  // namespace kelvane::gpu
