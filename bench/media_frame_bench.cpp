// One whole game frame through the media module on the null backend: a
// display list of a few hundred state changes and draws enqueued (and so
// run), synced, and shown with a flip, in frames per second of host time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "media/bootstrap.h"
#include "media/handlers.h"
#include "kernel/registrar.h"
#include "kernel/module_registrations.h"
#include "kernel_bench_support.h"

namespace {

using namespace kelvane::gpu::media;

// Writes a fixed display list and its vertices into guest memory once, then has the media handlers
// process that same frame again and again. The list and vertices sit at separate guest addresses,
// and the list refers to the vertices by address. Each iteration enqueues the list, syncs, and
// sets the frame buffer, in that order. The handlers are called directly with arguments in guest
// registers, so import lookup is not part of the time.
constexpr uint32_t kList = 0x08B00000;
constexpr uint32_t kVertices = 0x08C00000;
constexpr uint32_t kObjects = 120;
constexpr uint32_t kVerticesPerObject = 6;
constexpr uint32_t kVertexSize = 12;  // colour, then x, y, z as 16-bit values
// Colour 8888, 16-bit positions, through mode.
constexpr uint32_t kVertexType = (7u << 2) | (2u << 7) | (1u << 23);
constexpr uint32_t kFrameBuffer = 0x04000000;

// Packs the command into the top 8 bits and the argument into the low 24: word(0x9D, 512) is
// 0x9D000200. Higher argument bits are dropped, so an address loses its top byte here.
uint32_t word(uint32_t command, uint32_t argument = 0) { return (command << 24) | (argument & 0xFFFFFF); }

struct FrameMachine : kelvane::bench::KernelMachine {
    FrameMachine() {
        setenv("VESK_GE_BACKEND", "null", 1);
        setenv("VESK_NO_RENDER", "1", 1);
        unsetenv("VESK_INPUT_SCRIPT");
        kelvane::HleRegistrar registrar(*runtime);
        kelvane::register_media(registrar);
        kelvane::kernel().start_loader_thread(runtime->cpu(), 0x08804000);

        // Command 0x10 carries the part of the vertex address that word() cuts off: 0x08C00000
        // gives the argument 0x080000, and the 0x01 commands below supply the low 24 bits.
        std::vector<uint32_t> list = {word(0x9C, kFrameBuffer & 0xFFFFFF), word(0x9D, 512), word(0xD2, 3),
                                      word(0x12, kVertexType), word(0x10, (kVertices >> 8) & 0x0F0000)};
        // Each object adds six words, so with five before the loop and two after it the list has
        // 727. Blending is on for every third object and texturing for every second, so state
        // keeps changing between draws.
        for (uint32_t object = 0; object < kObjects; ++object) {
            list.push_back(word(0x55, 0x808080 + object));     // material ambient
            list.push_back(word(0x21, object % 3 == 0));        // blending
            list.push_back(word(0xDF, 0x000A02));               // blend mode
            list.push_back(word(0x1E, object % 2));             // texturing
            // Objects are 72 bytes apart, and the last starts 8568 bytes in, so the low 24 bits do
            // not wrap and the one base set above serves them all.
            list.push_back(word(0x01, (kVertices + object * kVerticesPerObject * kVertexSize) & 0xFFFFFF));
            list.push_back(word(0x04, (3u << 16) | kVerticesPerObject));
        }
        list.push_back(word(0x0F));
        list.push_back(word(0x0C));
        commands = static_cast<uint32_t>(list.size());
        for (uint32_t i = 0; i < list.size(); ++i) {
            runtime->memory.store32(kList + 4 * i, list[i]);
        }
        for (uint32_t v = 0; v < kObjects * kVerticesPerObject; ++v) {
            const uint32_t at = kVertices + v * kVertexSize;
            runtime->memory.store32(at, 0xFF000000 | v);
            // x goes in the low half and y in the high half, kept within 480 by 272: vertex 500
            // lands at x 20, y 228. The next word holds z and two bytes of padding.
            runtime->memory.store32(at + 4, (v % 480) | ((v % 272) << 16));
            runtime->memory.store32(at + 8, 0);
        }
    }

    // Runs before the base destructor, so the media state is reset while the runtime and kernel
    // still exist.
    ~FrameMachine() { kelvane::reset_media_for_tests(); }

    void call(void (*handler)(ambrel::Runtime&, ambrel::AllegrexContext&), std::vector<uint32_t> args) {
        ambrel::AllegrexContext& context = runtime->cpu();
        context.gpr[31] = 0x08804100;
        for (size_t i = 0; i < args.size(); ++i) {
            // Arguments go into consecutive registers starting at gpr[4], in the order given.
            context.gpr[4 + i] = args[i];
        }
        handler(*runtime, context);
    }

    uint32_t commands = 0;
};

void BM_MediaFrameOnTheNullBackend(benchmark::State& state) {
    FrameMachine machine;
    for (auto _ : state) {
        machine.call(ge_list_enqueue, {kList, 0, 0xFFFFFFFF, 0});
        machine.call(ge_draw_sync, {0});
        machine.call(display_set_frame_buf, {kFrameBuffer, 512, 3, 1});
    }
    // kIsRate divides the iteration count by the measured time; the two counters below are plain
    // per-frame numbers.
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["commands/frame"] = machine.commands;
    state.counters["draws/frame"] = kObjects;
}
BENCHMARK(BM_MediaFrameOnTheNullBackend);

}  // namespace
