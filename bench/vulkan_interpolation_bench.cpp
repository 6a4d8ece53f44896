// In-between presents on the software Vulkan driver in an Xvfb of the
// benchmark's own: a plain and a blended present of a small turning scene
// and of a recorded 500-draw frame, as shares of the 8.3 ms between presents
// at 120 a second and of the half guest frame the presents may spend, and
// the processor's cost of replaying one draw.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "bench/vulkan_bench_support.h"
#include "core/guest_memory.h"
#include "gpu/pacing/pacing.h"
#include "gpu/vulkan/renderer.h"
#include "gpu/vulkan/renderer_impl.h"

namespace {

using namespace kelvane::gpu;
using Impl = VulkanRenderer::Impl;

constexpr uint32_t kFrameBuffer = 0x04000000;

Vertex vertex(float x, float y, uint32_t colour) {
    Vertex v;
    v.x = x;
    v.y = y;
    v.color = colour;
    return v;
}

// One guest frame of `draws` small quads turned by `degrees` about the
// screen's centre, each quad its own draw with its own vertices.
void draw_frame(VulkanRenderer& renderer, const ambrel::GuestMemory& memory, int draws, float degrees) {
    renderer.begin_frame();
    DrawCall clear;
    clear.framebuffer_address = kFrameBuffer;
    clear.framebuffer_width = 512;
    clear.through = true;
    clear.clear_mode = true;
    clear.clear_flags = 7;
    clear.prim = PrimitiveType::sprites;
    clear.vertex_address = 0x08000100;
    clear.vertices = {vertex(0, 0, 0xFF000000), vertex(480, 272, 0xFF000000)};
    renderer.submit(clear, memory);
    const float turn = degrees * 3.14159265f / 180.0f;
    for (int i = 0; i < draws; ++i) {
        DrawCall quad;
        quad.framebuffer_address = kFrameBuffer;
        quad.framebuffer_width = 512;
        quad.vertex_colors = true;
        quad.depth_clamp = true;
        quad.prim = PrimitiveType::triangles;
        quad.viewport.scale_x = 240.0f;
        quad.viewport.scale_y = -136.0f;
        quad.viewport.center_x = 240.0f;
        quad.viewport.center_y = 136.0f;
        quad.vertex_address = 0x08001000 + 0x40 * static_cast<uint32_t>(i);
        quad.vertex_count = 6;
        for (float* m : {quad.world, quad.view, quad.projection, quad.texture_matrix}) {
            for (int k = 0; k < 16; ++k) {
                m[k] = k % 5 == 0 ? 1.0f : 0.0f;
            }
        }
        const float angle = turn + 6.2831853f * static_cast<float>(i) / static_cast<float>(draws);
        quad.world[0] = std::cos(turn);
        quad.world[1] = std::sin(turn);
        quad.world[4] = -std::sin(turn);
        quad.world[5] = std::cos(turn);
        quad.world[12] = 0.6f * std::cos(angle);
        quad.world[13] = 0.6f * std::sin(angle);
        const uint32_t colour = 0xFF0000FFu | (static_cast<uint32_t>(i * 37) & 0xFF) << 8;
        quad.vertices = {vertex(-0.03f, -0.03f, colour), vertex(0.03f, -0.03f, colour), vertex(-0.03f, 0.03f, colour),
                         vertex(0.03f, 0.03f, colour)};
        quad.indices = {0, 1, 2, 2, 1, 3};
        renderer.submit(quad, memory);
    }
    renderer.present(kFrameBuffer, std::nullopt);
}

struct Stage {
    std::unique_ptr<VulkanRenderer> renderer;
    ambrel::GuestMemory memory{0x2000000};
    Impl& impl() { return *renderer->impl(); }
};

// A renderer at 120 a second with two recorded frames of `draws` draws that
// may be blended; null when none could be started.
std::unique_ptr<Stage> recorded_stage(benchmark::State& state, int draws) {
    auto stage = std::make_unique<Stage>();
    stage->renderer = bench_support::start_renderer(state);
    if (!stage->renderer) {
        return nullptr;
    }
    bench_support::QuietOutput quiet;
    stage->renderer->set_present_mode(kelvane::settings::PresentMode::immediate);
    stage->impl().recreate_swapchain();
    stage->impl().frame_rate = kelvane::settings::FrameRate::fps120;
    stage->impl().governor.set_automatic(false);
    stage->impl().governor.set_requested(120);
    stage->impl().thresholds.match_flat_draws = true;
    draw_frame(*stage->renderer, stage->memory, draws, 0);
    draw_frame(*stage->renderer, stage->memory, draws, 4);
    // Presents come only from the benchmark.
    stage->impl().interpolating = false;
    if (!stage->impl().frames_blendable()) {
        state.SkipWithError("the two frames cannot be blended");
        return nullptr;
    }
    return stage;
}

void shares(benchmark::State& state, double seconds_per_present) {
    const double ms = seconds_per_present * 1000.0;
    state.counters["ms"] = ms;
    state.counters["of_8.3ms"] = ms / (1000.0 / 120.0);
    state.counters["of_budget"] = ms / (static_cast<double>(pacing::game_frame_us()) / 2000.0);
}

void BM_InBetweenPresent(benchmark::State& state) {
    const int draws = static_cast<int>(state.range(0));
    const bool blended = state.range(1) != 0;
    auto stage = recorded_stage(state, draws);
    if (!stage) {
        return;
    }
    bench_support::QuietOutput quiet;
    pacing::PresentClock::Present p;
    p.t = blended ? 0.5f : 1.0f;
    // The frames' own drawing and the first use of each slot stay out of it.
    stage->impl().present_between(p, false);
    stage->impl().present_between(p, false);
    vkDeviceWaitIdle(stage->impl().device);
    const uint32_t blended_before = stage->impl().stats.blended;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        stage->impl().present_between(p, false);
    }
    vkDeviceWaitIdle(stage->impl().device);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    shares(state, seconds / static_cast<double>(state.iterations()));
    if (blended && stage->impl().stats.blended == blended_before) {
        state.SkipWithError("no present was blended");
    }
}
BENCHMARK(BM_InBetweenPresent)
    ->ArgsProduct({{12, 500}, {0, 1}})
    ->ArgNames({"draws", "blended"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// Recording the replay of the 500-draw frame into a command buffer that is
// never submitted: the processor's share of a blended present.
void BM_ReplayRecordingPerDraw(benchmark::State& state) {
    auto stage = recorded_stage(state, 500);
    if (!stage) {
        return;
    }
    Impl& r = stage->impl();
    Impl::Target& blend = r.slots[0].blend_target;
    std::string error;
    blend.extent = r.target_extent;
    if (blend.image == VK_NULL_HANDLE && !r.create_target(blend, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    vkDeviceWaitIdle(r.device);
    VkCommandBuffer cmd = r.slots[0].cmd;
    const uint64_t replayed_before = r.stats.replayed_draws;
    for (auto _ : state) {
        vkResetCommandBuffer(cmd, 0);
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cmd, &begin);
        r.replay(cmd, 0, 0.5f);
        vkEndCommandBuffer(cmd);
    }
    const double draws = static_cast<double>(r.stats.replayed_draws - replayed_before);
    state.counters["draws"] = draws / static_cast<double>(state.iterations());
    state.counters["per_draw"] = benchmark::Counter(draws, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReplayRecordingPerDraw)->Unit(benchmark::kMicrosecond);

}  // namespace
