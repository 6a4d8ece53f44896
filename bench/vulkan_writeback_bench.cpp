// The cost of writing drawn frames back into guest memory on the software
// Vulkan driver: whole frames (a clear drawn through the draw path, the
// flip's write-back and the present) at internal scale 1 and 2, with the
// frame buffer in video memory, where it is written back, and in main
// memory, where it is not; the difference is the write-back's cost per
// frame. "writeback_ms" is the time inside the flip's write-back alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/vulkan_bench_support.h"
#include "core/guest_memory.h"
#include "gpu/vulkan/renderer.h"
#include "tests/gpu/vulkan/ge_draws.h"

namespace {

constexpr uint32_t kVideoFrame = 0x04000000;
constexpr uint32_t kMainMemoryFrame = 0x08100000;

// Arguments: internal scale, written back (1) or not (0), GE pixel format.
void BM_FrameWriteBack(benchmark::State& state) {
    auto renderer = bench_support::start_renderer(state);
    if (!renderer) {
        return;
    }
    const uint32_t scale = static_cast<uint32_t>(state.range(0));
    const bool written_back = state.range(1) != 0;
    const uint32_t format = static_cast<uint32_t>(state.range(2));
    const uint32_t address = written_back ? kVideoFrame : kMainMemoryFrame;
    ambrel::GuestMemory memory{0x2000000};
    const bench_support::QuietOutput quiet;
    // Frames as fast as the driver draws them, not at the display's rate.
    if (renderer->supports_present_mode(kelvane::settings::PresentMode::immediate)) {
        renderer->set_present_mode(kelvane::settings::PresentMode::immediate);
    }
    renderer->set_internal_scale(scale);
    const std::array<uint32_t, 2> size = renderer->target_size();
    state.SetLabel(std::to_string(size[0]) + "x" + std::to_string(size[1]) + (written_back ? " written back" : ""));
    kelvane::gpu::DrawCall call = test_support::clear_draw(address, format, 0xFF204060);
    // Pipelines and buffers are made in the first frames.
    for (int i = 0; i < 3; ++i) {
        renderer->submit(call, memory);
        renderer->write_back_frame(memory);
        renderer->present(address, std::nullopt);
    }
    std::chrono::nanoseconds in_write_back{0};
    uint32_t frame = 0;
    for (auto _ : state) {
        call.vertices[1].color = 0xFF000000u | (++frame & 0xFF);
        renderer->submit(call, memory);
        const auto t0 = std::chrono::steady_clock::now();
        renderer->write_back_frame(memory);
        in_write_back += std::chrono::steady_clock::now() - t0;
        renderer->present(address, std::nullopt);
    }
    const double frames = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["writeback_ms"] = std::chrono::duration<double, std::milli>(in_write_back).count() / frames;
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameWriteBack)
    ->ArgNames({"scale", "written_back", "format"})
    ->Args({1, 0, 3})
    ->Args({1, 1, 3})
    ->Args({1, 1, 1})
    ->Args({2, 0, 3})
    ->Args({2, 1, 3})
    ->Args({2, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
