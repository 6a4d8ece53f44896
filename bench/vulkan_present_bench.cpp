// Presenting on the software Vulkan driver in an Xvfb of the benchmark's
// own: frames per second of cleared frames and of an uploaded picture
// scaled into the window, and the time from a new renderer to its first
// presented frame.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "gpu/vulkan/renderer.h"
#include "tests/common/temp_folder.h"
#include "tests/common/xvfb_display.h"

namespace {

using kelvane::gpu::VulkanRenderer;

struct Stage {
    test_support::TempFolder folder{"vesk-bench"};
    test_support::XvfbDisplay display;
    Stage() { ::setenv("VESK_DATA_DIR", folder.path().string().c_str(), 1); }
};

Stage& stage() {
    static Stage s;
    return s;
}

// The renderer's start-up lines would drown the results.
struct Quiet {
    std::ostringstream sink;
    std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
    ~Quiet() { std::cout.rdbuf(old); }
};

std::unique_ptr<VulkanRenderer> started(benchmark::State& state) {
    if (!stage().display.error().empty()) {
        state.SkipWithError(stage().display.error().c_str());
        return nullptr;
    }
    Quiet quiet;
    auto renderer = std::make_unique<VulkanRenderer>();
    std::string error;
    if (!renderer->initialize({}, error)) {
        state.SkipWithError(error.c_str());
        return nullptr;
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
