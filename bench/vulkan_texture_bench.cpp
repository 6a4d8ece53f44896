// The texture cache on the software Vulkan driver in an Xvfb of the
// benchmark's own: upload throughput of textures new in every frame, decoded
// on the pool and staged or decoded and uploaded at once, and the hit rate
// and lookup rate of a set of textures drawn again in every frame.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/vulkan_bench_support.h"
#include "core/guest_memory.h"
#include "bench/vulkan_bench_support.h"
#include "gpu/vulkan/renderer_impl.h"

namespace {

using kelvane::gpu::VulkanRenderer;
constexpr uint32_t kTextures = 0x08400000;

struct TextureStage {
    ambrel::GuestMemory memory{0x2000000};
    std::string error;
    std::unique_ptr<VulkanRenderer> renderer = bench_support::start_renderer(error);
};

TextureStage& stage() {
    static TextureStage s;
    return s;
}

kelvane::gpu::DrawCall textured(uint32_t address, uint16_t size, kelvane::gpu::TextureFormat format) {
    kelvane::gpu::DrawCall draw;
    draw.texture.enabled = true;
    draw.texture.address = address;
    draw.texture.format = format;
    draw.texture.width = size;
    draw.texture.height = size;
    draw.texture.buffer_width = size;
    draw.texture.clut_address = kTextures - 0x1000;
    draw.texture.clut_format = 3;
    draw.texture.clut_mask = 0xFF;
    return draw;
}

// Eight textures new in every frame (their first word changes), each
// decoded and uploaded; arg 0 is the size, arg 1 turns the background
// decode and staged upload off.
void BM_TextureUpload(benchmark::State& state) {
    TextureStage& s = stage();
    if (!s.renderer) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    VulkanRenderer::Impl& r = *s.renderer->impl();
    const auto size = static_cast<uint16_t>(state.range(0));
    kelvane::gpu::TextureCacheSwitches& switches = kelvane::gpu::texture_cache_switches();
    const kelvane::gpu::TextureCacheSwitches saved = switches;
    switches.sync_uploads = state.range(1) != 0;
    const uint32_t bytes = uint32_t{size} * size * 4;
    uint32_t serial = 0;
    for (auto _ : state) {
        s.renderer->begin_frame();
        s.renderer->begin_display_list();
        for (uint32_t n = 0; n < 8; ++n) {
            const uint32_t address = kTextures + n * bytes;
            s.memory.store32(address, ++serial);
            r.texture_for(s.memory, textured(address, size, kelvane::gpu::TextureFormat::rgba8888), 1);
        }
        s.renderer->present(0, std::nullopt);
    }
    switches = saved;
    state.SetBytesProcessed(int64_t(state.iterations()) * 8 * bytes);
    state.counters["textures"] = benchmark::Counter(double(state.iterations()) * 8, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TextureUpload)
    ->ArgsProduct({{64, 256, 512}, {0, 1}})
    ->ArgNames({"size", "sync"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 96 CLUT8 textures of 64x64 drawn ten times each per display list, one
// list per frame; the first frame misses, every later one hits.
void BM_TextureCacheRepeatedSet(benchmark::State& state) {
    TextureStage& s = stage();
    if (!s.renderer) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    VulkanRenderer::Impl& r = *s.renderer->impl();
    std::vector<kelvane::gpu::DrawCall> draws;
    for (uint32_t n = 0; n < 96; ++n) {
        draws.push_back(textured(kTextures + n * 0x1000, 64, kelvane::gpu::TextureFormat::clut8));
    }
    const kelvane::gpu::TextureCacheCounters before = kelvane::gpu::texture_cache_counters();
    for (auto _ : state) {
        s.renderer->begin_frame();
        s.renderer->begin_display_list();
        for (int repeat = 0; repeat < 10; ++repeat) {
            for (const kelvane::gpu::DrawCall& draw : draws) {
                benchmark::DoNotOptimize(r.texture_for(s.memory, draw, 1).descriptor);
            }
        }
        s.renderer->present(0, std::nullopt);
    }
    const kelvane::gpu::TextureCacheCounters& after = kelvane::gpu::texture_cache_counters();
    const double hits = double(after.hits - before.hits);
    const double lookups = hits + double(after.misses - before.misses);
    state.counters["hit_rate"] = lookups > 0 ? hits / lookups : 0;
    state.counters["lookups"] = benchmark::Counter(lookups, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TextureCacheRepeatedSet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
