// Draws per second of skinned triangle lists through the GE interpreter and
// submit on the software Vulkan driver in an Xvfb of the benchmark's own:
// the vertices decoded and skinned on the processor (arg 0), or the guest's
// bytes handed over for the raw vertex shader to decode (arg 1). Timed on the
// emulation thread's processor time: a frame's wall time is the present's
// pacing, and the driver's own threads do the GPU's work.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/vulkan_bench_support.h"
#include "core/guest_memory.h"
#include "gpu/ge/ge_state.h"
#include "gpu/ge/vertex_decoder.h"
#include "gpu/vulkan/renderer_impl.h"
#include "tests/gpu/vulkan/ge_draws.h"

namespace {

using kelvane::gpu::VulkanRenderer;

constexpr uint32_t kFrameBuffer = 0x04000000;
constexpr uint32_t kList = 0x08010000;
constexpr uint32_t kVertices = 0x08100000;
constexpr uint32_t kIndices = 0x08200000;
constexpr uint32_t kDraws = 200;
constexpr uint32_t kVerticesPerDraw = 64;
constexpr uint32_t kIndicesPerDraw = 96;
// Two 16-bit weights, 16-bit texture coordinates, normals and positions,
// 16-bit indices.
constexpr uint32_t kType = 2u | 2u << 5 | 2u << 7 | 2u << 9 | 1u << 14 | 2u << 11;

struct RawStage {
    ambrel::GuestMemory memory{0x2000000};
    std::unique_ptr<VulkanRenderer> renderer;
    kelvane::gpu::GeState ge;
    std::string error;

    RawStage() {
        renderer = bench_support::start_renderer(error);
        if (renderer) {
            prepare();
        }
    }

    void emit(uint32_t& at, uint32_t command, uint32_t argument) {
        memory.store32(at, command << 24 | (argument & 0xFFFFFF));
        at += 4;
    }

    // Small triangles over the screen, two bones blending a scale and a
    // translation, the list of every draw in one display list.
    void prepare() {
        const uint32_t stride = kelvane::gpu::vertex_format(kType).stride;
        for (uint32_t d = 0; d < kDraws; ++d) {
            for (uint32_t v = 0; v < kVerticesPerDraw; ++v) {
                const uint32_t at = kVertices + (d * kVerticesPerDraw + v) * stride;
                const auto x = static_cast<int16_t>((int(d % 20) - 10) * 3000 + int(v % 8) * 60);
                const auto y = static_cast<int16_t>((int(d / 20) - 5) * 5000 + int(v / 8) * 60);
                const uint16_t words[] = {16384, 16384,          // weights
                                          uint16_t(v * 512), uint16_t(v * 256),  // texture coordinates
                                          0, 0, 32767,           // normal
                                          uint16_t(x), uint16_t(y), 0};
                for (uint32_t w = 0; w < 10; ++w) {
                    memory.store16(at + 2 * w, words[w]);
                }
            }
            for (uint32_t i = 0; i < kIndicesPerDraw; ++i) {
                memory.store16(kIndices + (d * kIndicesPerDraw + i) * 2, static_cast<uint16_t>((i * 7) % kVerticesPerDraw));
            }
        }
        uint32_t at = kList;
        emit(at, 0x12, kType);
        for (uint32_t d = 0; d < kDraws; ++d) {
            const uint32_t vertices = kVertices + d * kVerticesPerDraw * stride;
            const uint32_t indices = kIndices + d * kIndicesPerDraw * 2;
            emit(at, 0x10, (vertices >> 8) & 0x0F0000);
            emit(at, 0x01, vertices & 0xFFFFFF);
            emit(at, 0x10, (indices >> 8) & 0x0F0000);
            emit(at, 0x02, indices & 0xFFFFFF);
            emit(at, 0x04, static_cast<uint32_t>(kelvane::gpu::PrimitiveType::triangles) << 16 | kIndicesPerDraw);
        }
        emit(at, 0x0C, 0);

        test_support::screen_state(ge, kFrameBuffer, 512);
        const float bones[24] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f, 0.1f, 0.1f, 0};
        std::copy(bones, bones + 24, ge.bones);
        ge.draw_sink = [this](const kelvane::gpu::DrawCall& call) { renderer->submit(call, memory); };
    }
};

RawStage& stage() {
    static RawStage s;
    return s;
}

void BM_SkinnedDraws(benchmark::State& state) {
    RawStage& s = stage();
    if (!s.renderer) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    s.ge.gpu_decode = state.range(0) != 0;
    const uint64_t before = s.renderer->draws_submitted();
    for (auto _ : state) {
        s.renderer->begin_frame();
        s.renderer->begin_display_list();
        bool finished = false;
        s.ge.execute(s.memory, kList, 0, finished);
        s.renderer->present(kFrameBuffer, std::nullopt);
    }
    const double draws = double(s.renderer->draws_submitted() - before);
    if (draws != double(state.iterations()) * kDraws) {
        state.SkipWithError("draws were dropped");
    }
    state.counters["draws"] = benchmark::Counter(draws, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SkinnedDraws)->Arg(0)->Arg(1)->ArgName("raw")->Unit(benchmark::kMillisecond);

}  // namespace
