// Time to build one graphics pipeline of each key class on the device the
// renderer finds (the software driver here), and the cost of merging draws
// into groups on the CPU side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/vulkan_bench_support.h"
#include "gpu/vulkan/frame_space.h"
#include "gpu/vulkan/renderer_impl.h"
#include "tests/gpu/vulkan/fake_frame.h"

namespace {

using kelvane::gpu::PipelineKey;

struct Device {
    std::string error;
    std::unique_ptr<kelvane::gpu::VulkanRenderer> renderer = bench_support::start_renderer(error);
};

Device& device() {
    static Device d;
    return d;
}

PipelineKey key_of_class(int which) {
    PipelineKey k;
    switch (which) {
    case 1: k.raw_vertices = true; break;
    case 2: k.blend = true; k.source_factor = 2; k.destination_factor = 3; break;
    case 3: k.depth_test = true; k.depth_write = true; k.depth_function = 5; break;
    case 4: k.alpha_test = true; k.color_test = 5; break;
    case 5: k.sixteen = 1; k.blend = true; k.source_factor = 6; k.dither = true; break;
    case 6: k.stencil = 1 | (2 << 1); k.stencil_values = 0xFF01; break;
    default: break;
    }
    return k;
}

const char* const kClassNames[] = {"plain", "raw", "blended", "depth", "tests", "sixteen_shader_blend", "stencil"};

void BM_BuildPipeline(benchmark::State& state) {
    Device& d = device();
    if (!d.renderer) {
        state.SkipWithError(("no renderer: " + d.error).c_str());
        return;
    }
    auto& impl = *d.renderer->impl();
    const PipelineKey key = key_of_class(static_cast<int>(state.range(0)));
    state.SetLabel(kClassNames[state.range(0)]);
    for (auto _ : state) {
        VkPipeline pipeline = impl.build_pipeline(key);
        if (pipeline == VK_NULL_HANDLE) {
            state.SkipWithError("this device cannot build the key");
            return;
        }
        vkDestroyPipeline(impl.device, pipeline, nullptr);
    }
}
BENCHMARK(BM_BuildPipeline)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

// A frame of sprite quads, four vertices and six indices each, through
// placement and merging: range(0) 1 merges consecutive draws, 0 records each.
void BM_MergeSprites(benchmark::State& state) {
    struct Sink final : kelvane::gpu::MergeCommands {
        uint64_t draws = 0;
        void draw_indexed(uint64_t, uint64_t, uint32_t, uint32_t) override { ++draws; }
        void record_state() override {}
    } sink;
    test_support::FrameMemory frame(32u << 20, 4u << 20);
    kelvane::gpu::FrameRegion& region = frame.region;
    uint64_t& vertex_cursor = frame.vertex_cursor;
    uint64_t& index_cursor = frame.index_cursor;
    const bool merging = state.range(0) != 0;
    constexpr int kSprites = 4000;
    std::vector<uint16_t> list;
    for (auto _ : state) {
        vertex_cursor = 0;
        index_cursor = 0;
        kelvane::gpu::MergeGroup group;
        for (int i = 0; i < kSprites; ++i) {
            kelvane::gpu::IndexedDraw draw;
            draw.vertex_count = 4;
            draw.vertex_bytes = 160;
            list = {0, 1, 2, 0, 2, 3};
            const auto placement = kelvane::gpu::place_indexed(region, group, draw, 6, merging, false, true);
            if (merging) {
                kelvane::gpu::merge_indexed(region, group, draw, placement->offset, list, true, false, false, sink);
            } else {
                std::memcpy(frame.vertices.data() + placement->index_offset, list.data(), 12);
                ++sink.draws;
            }
            vertex_cursor = placement->next_cursor;
        }
        kelvane::gpu::flush_group_into(group, sink);
    }
    state.SetItemsProcessed(state.iterations() * kSprites);
    state.counters["recorded_per_frame"] = double(sink.draws) / double(state.iterations());
}
BENCHMARK(BM_MergeSprites)->Arg(0)->Arg(1);

}  // namespace

namespace {

// Pipeline creation on a first run, with an empty data folder, against a
// second run that starts from the first run's pipeline cache file. The
// driver's own shader cache is off so that only the renderer's cache counts;
// the prewarm is off so that the second run builds on the main thread too.
void BM_PipelineCacheRuns(benchmark::State& state) {
    const test_support::XvfbDisplay& display = bench_support::vulkan_stage().display;
    if (!display.error().empty()) {
        state.SkipWithError(("no display: " + display.error()).c_str());
        return;
    }
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    ::setenv("VESK_NO_PIPELINE_PREWARM", "1", 1);
    std::vector<PipelineKey> keys;
    for (int which = 0; which < 7; ++which) {
        for (uint32_t mask : {0xFu, 0x7u, 0x8u}) {
            PipelineKey key = key_of_class(which);
            key.write_mask = mask;
            keys.push_back(key);
        }
    }
    // Milliseconds spent building every key in one run of the renderer.
    auto run = [&](const std::string& folder, std::string& error) -> double {
        ::setenv("VESK_DATA_DIR", folder.c_str(), 1);
        kelvane::gpu::VulkanRenderer renderer;
        if (!renderer.initialize({}, error)) {
            return -1;
        }
        auto& impl = *renderer.impl();
        const auto t0 = std::chrono::steady_clock::now();
        for (const PipelineKey& key : keys) {
            impl.find_pipeline(key);
        }
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    double first_total = 0;
    double second_total = 0;
    for (auto _ : state) {
        test_support::TempFolder folder{"vesk-bench-cache"};
        std::string error;
        const double first = run(folder.path().string(), error);
        const double second = first < 0 ? -1 : run(folder.path().string(), error);
        if (second < 0) {
            state.SkipWithError(("no renderer: " + error).c_str());
            break;
        }
        first_total += first;
        second_total += second;
        state.SetIterationTime((first + second) / 1000.0);
    }
    ::unsetenv("VESK_NO_PIPELINE_PREWARM");
    const double runs = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["first_run_ms"] = first_total / runs;
    state.counters["second_run_ms"] = second_total / runs;
    state.counters["first_over_second"] = second_total > 0 ? first_total / second_total : 0;
    state.counters["keys"] = static_cast<double>(keys.size());
}
BENCHMARK(BM_PipelineCacheRuns)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
