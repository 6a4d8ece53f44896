// Presenting on the software Vulkan driver in an Xvfb of the benchmark's
// own: frames per second of cleared frames and of an uploaded picture
// scaled into the window, and the time from a new renderer to its first
// presented frame.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/vulkan_bench_support.h"

namespace {

using kelvane::gpu::VulkanRenderer;

std::unique_ptr<VulkanRenderer> started(benchmark::State& state) {
    std::string error;
    std::unique_ptr<VulkanRenderer> renderer = bench_support::start_renderer(error);
    if (!renderer) {
        state.SkipWithError(error.c_str());
    }
    return renderer;
}

void BM_PresentClearedFrame(benchmark::State& state) {
    auto renderer = started(state);
    if (!renderer) {
        return;
    }
    for (auto _ : state) {
        renderer->present(0, std::nullopt);
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PresentClearedFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PresentScaledPicture(benchmark::State& state) {
    auto renderer = started(state);
    if (!renderer) {
        return;
    }
    std::vector<uint8_t> pixels(480 * 272 * 4, 0x60);
    renderer->upload_frame(0x04000000, pixels.data(), 480, 272, 480);
    for (auto _ : state) {
        renderer->present(0x04000000, std::nullopt);
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PresentScaledPicture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NewRendererToFirstPresent(benchmark::State& state) {
    for (auto _ : state) {
        auto renderer = started(state);
        if (!renderer) {
            return;
        }
        renderer->present(0, std::nullopt);
        state.PauseTiming();
        renderer.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_NewRendererToFirstPresent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
