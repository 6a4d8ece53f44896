// Runs the GE display-list interpreter on random command words. The input is
// written as a display list into main RAM, VRAM and the scratchpad, so that
// jumps, calls, vertex and index addresses built from it can land in data the
// fuzzer controls; every draw is read through to its last vertex byte so that
// the sanitizers see any read outside what the interpreter checked.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/error.h"
#include "core/guest_memory.h"
#include "gpu/ge/ge_state.h"

namespace {

using ambrel::GuestMemory;
using kelvane::gpu::BlockTransfer;
using kelvane::gpu::DrawCall;
using kelvane::gpu::GeState;

constexpr uint32_t kRamSize = 0x2000000;
constexpr uint32_t kList = 0x08100000;
constexpr size_t kMaxInput = 0x4000;  // the scratchpad's size

constexpr uint32_t kEnd = 0x0C000000;

// Fills a span with end commands, so that a list that leaves the input stops
// at once instead of running the command cap through zero words.
void fill_with_ends(GuestMemory& memory, uint32_t address, uint32_t size) {
    for (uint32_t at = address; at < address + size; at += 4) {
        memory.store32(at, kEnd);
    }
}

GuestMemory& memory() {
    static GuestMemory* const instance = [] {
        unsetenv("AMBREL_WATCH_WRITE");
        auto* created = new GuestMemory(kRamSize);
        fill_with_ends(*created, ambrel::kRamBase, kRamSize);
        fill_with_ends(*created, ambrel::kVramBase, ambrel::kVramSize);
        fill_with_ends(*created, ambrel::kScratchpadBase, ambrel::kScratchpadSize);
        return created;
    }();
    return *instance;
}

volatile uint32_t sink_sum = 0;

void read_draw(const DrawCall& call) {
    uint32_t sum = 0;
    for (const auto& v : call.vertices) {
        sum += v.color;
    }
    for (uint16_t index : call.indices) {
        sum += index;
    }
    if (call.raw_vertices != nullptr) {
        const uint64_t bytes = uint64_t{call.raw_vertex_count} * call.raw_vertex_stride;
        for (uint64_t i = 0; i < bytes; ++i) {
            sum += call.raw_vertices[i];
        }
        for (int i = 0; i < 96; ++i) {
            sum += std::bit_cast<uint32_t>(call.bones[i]);
        }
    }
    sink_sum = sink_sum + sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    GuestMemory& mem = memory();
    const size_t length = std::min(size, kMaxInput);
    const std::span<const uint8_t> input(data, length);
    for (uint32_t at : {kList, ambrel::kVramBase, ambrel::kScratchpadBase}) {
        fill_with_ends(mem, at, kMaxInput);
        mem.copy_in(at, input);
    }

    GeState ge;
    ge.draw_sink = read_draw;
    ge.signal_sink = [](uint32_t code, uint32_t pc) { sink_sum = sink_sum + code + pc; };
    ge.transfer_sink = [](const BlockTransfer& t) { sink_sum = sink_sum + t.width * t.height; };
    // The first byte picks the decode path the backend would ask for.
    ge.gpu_decode = length > 0 && (data[0] & 1) != 0;
    ge.check_gpu_decode = length > 0 && (data[0] & 2) != 0;
    bool finished = false;
    try {
        const uint32_t stall = length > 0 && (data[0] & 4) != 0 ? kList + 4 * (data[0] >> 3) : 0;
        const uint32_t pc = ge.execute(mem, kList, stall, finished);
        ge.execute(mem, pc, 0, finished);
    } catch (const ambrel::Error&) {
        // Guest-memory errors of the checked loads end the list; the GE HLE
        // layer reports them.
    }
    return 0;
}
