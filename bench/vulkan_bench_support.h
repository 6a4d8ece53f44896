// What the Vulkan benchmarks share: one X server and one data folder for
// the whole benchmark program, and renderers started on them with their
// start-up lines kept out of the results.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "gpu/vulkan/renderer.h"
#include "tests/common/temp_folder.h"
#include "tests/common/xvfb_display.h"

namespace bench_support {

struct VulkanStage {
    test_support::TempFolder folder{"vesk-bench"};
    test_support::XvfbDisplay display;
    VulkanStage() { ::setenv("VESK_DATA_DIR", folder.path().string().c_str(), 1); }
};

// Made on first use, so that it outlives every static that uses it later.
inline VulkanStage& vulkan_stage() {
    static VulkanStage stage;
    return stage;
}

// The renderer's start-up lines would drown the results.
struct QuietOutput {
    std::ostringstream sink;
    std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
    ~QuietOutput() { std::cout.rdbuf(old); }
    QuietOutput() = default;
    QuietOutput(const QuietOutput&) = delete;
    QuietOutput& operator=(const QuietOutput&) = delete;
};

// A renderer started on the stage's display; null with `error` saying why.
inline std::unique_ptr<kelvane::gpu::VulkanRenderer> start_renderer(std::string& error) {
    VulkanStage& stage = vulkan_stage();
    if (!stage.display.error().empty()) {
        error = "no display: " + stage.display.error();
        return nullptr;
    }
    QuietOutput quiet;
    auto renderer = std::make_unique<kelvane::gpu::VulkanRenderer>();
    if (!renderer->initialize({}, error)) {
        return nullptr;
    }
    return renderer;
}

// The same, skipping the benchmark with the reason when there is none.
inline std::unique_ptr<kelvane::gpu::VulkanRenderer> start_renderer(benchmark::State& state) {
    std::string error;
    auto renderer = start_renderer(error);
    if (!renderer) {
        state.SkipWithError(error.c_str());
    }
    return renderer;
}

}  // namespace bench_support
