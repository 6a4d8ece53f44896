// What the Vulkan benchmarks share: one X server and data folder of the
// program's own, and renderers started in it with their start-up lines kept
// out of the results.
#pragma once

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
    test_support::TempFolder folder{"vesk-vulkan-bench"};
    test_support::XvfbDisplay display;
    VulkanStage() { ::setenv("VESK_DATA_DIR", folder.path().string().c_str(), 1); }
};

inline VulkanStage& vulkan_stage() {
    static VulkanStage stage;
    return stage;
}

// A new renderer in the stage's window; null, with `error` saying why, when
// there is no display or no device.
inline std::unique_ptr<kelvane::gpu::VulkanRenderer> start_renderer(std::string& error) {
    error = vulkan_stage().display.error();
    if (!error.empty()) {
        return nullptr;
    }
    std::ostringstream quiet;
    std::streambuf* old = std::cout.rdbuf(quiet.rdbuf());
    auto renderer = std::make_unique<kelvane::gpu::VulkanRenderer>();
    const bool started = renderer->initialize({}, error);
    std::cout.rdbuf(old);
    if (!started) {
        renderer.reset();
    }
    return renderer;
}

}  // namespace bench_support
