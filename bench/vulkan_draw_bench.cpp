// Draws per second through VulkanRenderer::submit on the software driver for
// a frame shaped like the game's: textured, blended sprites of a handful of
// textures over depth-tested, transformed triangles, 300 draws and one
// present per iteration. The alternate code paths of the performance layer
// are measured on (arg 0) and switched off (arg 1) in the same run.
#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/vulkan_bench_support.h"
#include "core/guest_memory.h"
#include "gpu/perf/perf.h"

namespace {

using kelvane::gpu::DrawCall;
using kelvane::gpu::PrimitiveType;
using kelvane::gpu::Vertex;

constexpr uint32_t kFrameBuffer = 0x04000000;
constexpr uint32_t kTextures = 0x08400000;
constexpr uint32_t kTextureCount = 8;
constexpr uint16_t kTextureSize = 64;
constexpr int kSpriteDraws = 160;
constexpr int kTriangleDraws = 140;

// Every path the layer knows, unless the caller named its own: set before
// main, so before the performance counters read the variable.
const bool kAlternatesNamed =
    ::setenv("VESK_PERF_ALTERNATE",
             "direct,lookup,reuse,merge,store,decode,alpha,uploads,clearload,gpudecode,texturedecode", 0) == 0;

Vertex vertex(float x, float y, float z, float u, float v, uint32_t colour) {
    Vertex out;
    out.x = x;
    out.y = y;
    out.z = z;
    out.u = u;
    out.v = v;
    out.color = colour;
    return out;
}

DrawCall base_draw() {
    DrawCall draw;
    draw.framebuffer_address = kFrameBuffer;
    draw.framebuffer_width = 512;
    draw.framebuffer_format = 3;
    draw.vertex_colors = true;
    for (float* m : {draw.world, draw.view, draw.projection}) {
        for (int i = 0; i < 16; ++i) {
            m[i] = i % 5 == 0 ? 1.0f : 0.0f;
        }
    }
    return draw;
}

// The frame's draws: sprites in blocks of four, each block sampling one of
// the textures, and small lit-looking triangle fans of twelve triangles.
std::vector<DrawCall> game_frame() {
    std::vector<DrawCall> draws;
    for (int i = 0; i < kSpriteDraws; ++i) {
        DrawCall sprite = base_draw();
        sprite.prim = PrimitiveType::sprites;
        sprite.through = true;
        sprite.blend.enabled = true;
        sprite.blend.src = 2;
        sprite.blend.dst = 3;
        sprite.texture.enabled = true;
        sprite.texture.address = kTextures + (i % kTextureCount) * kTextureSize * kTextureSize * 4;
        sprite.texture.format = kelvane::gpu::TextureFormat::rgba8888;
        sprite.texture.width = kTextureSize;
        sprite.texture.height = kTextureSize;
        sprite.texture.buffer_width = kTextureSize;
        for (int s = 0; s < 4; ++s) {
            const float x = float((i * 4 + s) * 7 % 440);
            const float y = float((i * 4 + s) * 13 % 240);
            sprite.vertices.push_back(vertex(x, y, 0, 0, 0, 0xFFFFFFFF));
            sprite.vertices.push_back(vertex(x + 32, y + 24, 0, kTextureSize, kTextureSize, 0xFFFFFFFF));
        }
        draws.push_back(std::move(sprite));
    }
    for (int i = 0; i < kTriangleDraws; ++i) {
        DrawCall mesh = base_draw();
        mesh.prim = PrimitiveType::triangles;
        mesh.depth_clamp = true;
        mesh.depth.test = true;
        mesh.depth.function = 4;
        mesh.viewport.scale_x = 240.0f;
        mesh.viewport.scale_y = -136.0f;
        mesh.viewport.center_x = 240.0f;
        mesh.viewport.center_y = 136.0f;
        const float cx = float(i % 14) / 7.0f - 0.93f;
        const float cy = float(i / 14) / 5.0f - 0.9f;
        for (int t = 0; t < 12; ++t) {
            const float a = float(t) * 0.5236f;
            const float b = a + 0.5236f;
            const uint32_t colour = 0xFF000000u | (uint32_t(i * 37) & 0xFF) << 8 | uint32_t(t * 20);
            mesh.vertices.push_back(vertex(cx, cy, 0.5f, 0, 0, colour));
            mesh.vertices.push_back(vertex(cx + 0.06f * std::cos(a), cy + 0.1f * std::sin(a), 0.4f, 0, 0, colour));
            mesh.vertices.push_back(vertex(cx + 0.06f * std::cos(b), cy + 0.1f * std::sin(b), 0.4f, 0, 0, colour));
        }
        draws.push_back(std::move(mesh));
    }
    return draws;
}

struct DrawStage {
    ambrel::GuestMemory memory{0x2000000};
    std::string error;
    std::unique_ptr<kelvane::gpu::VulkanRenderer> renderer = bench_support::start_renderer(error);
    std::vector<DrawCall> draws = game_frame();
    DrawStage() {
        for (uint32_t t = 0; t < kTextureCount; ++t) {
            const uint32_t base = kTextures + t * kTextureSize * kTextureSize * 4;
            for (uint32_t p = 0; p < uint32_t{kTextureSize} * kTextureSize; ++p) {
                memory.store32(base + p * 4, 0x80000000u | ((t * 0x1F0F07u + p) & 0xFFFFFF));
            }
        }
    }
};

DrawStage& stage() {
    static DrawStage s;
    return s;
}

// The layer switches the named paths off in every other measurement window
// of at least a second: close windows until the wanted one is open.
bool reach_phase(bool off) {
    const uint32_t mask = kelvane::perf::alternate_paths();
    if (mask == 0) {
        return false;
    }
    const auto probe = static_cast<kelvane::perf::NewPath>(std::countr_zero(mask));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (kelvane::perf::alternate_off(probe) != off) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        kelvane::perf::end_frame(0, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void BM_GameFrameDraws(benchmark::State& state) {
    DrawStage& s = stage();
    if (!s.renderer) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const bool off = state.range(0) != 0;
    if (!kAlternatesNamed || !reach_phase(off)) {
        state.SkipWithError("VESK_PERF_ALTERNATE names no path to switch");
        return;
    }
    state.SetLabel(off ? "alternate paths off" : "alternate paths on");
    const uint64_t before = s.renderer->draws_submitted();
    for (auto _ : state) {
        s.renderer->begin_display_list();
        for (const DrawCall& draw : s.draws) {
            s.renderer->submit(draw, s.memory);
        }
        s.renderer->present(kFrameBuffer, std::nullopt);
    }
    const double draws = double(state.iterations()) * double(s.draws.size());
    state.counters["draws"] = benchmark::Counter(draws, benchmark::Counter::kIsRate);
    state.counters["frames"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    // Draws the renderer took per frame: all of them, unless one was refused.
    state.counters["taken"] = double(s.renderer->draws_submitted() - before) / double(state.iterations());
    // Leave the paths on for whatever runs next.
    reach_phase(false);
}
BENCHMARK(BM_GameFrameDraws)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
