// The replay's cost a frame against the 16.7 ms a frame took in the game,
// into null and into Vulkan; the recorder's frame beside its inner backend's
// alone; and a first-difference search against one prefix replay of its
// frame (about log2(n) + 1 of them).
//
// The frame is made here: 240 draws of 4 vertices, a quarter of them
// textured from 16 textures of 64 x 64 texels in RAM (so most captures find
// their texture unchanged), into one frame buffer in VRAM, recorded through
// the record backend over null.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/guest_memory.h"
#include "diagnostics/record_backend.h"
#include "diagnostics/replay_recording.h"
#include "diagnostics/replay_search.h"
#include "diagnostics/replay_target.h"
#include "vulkan_bench_support.h"

namespace {

using kelvane::gpu::DrawCall;
using vesk::gerec::RecordBackend;

constexpr int kDrawsPerFrame = 240;
constexpr uint32_t kTextures = 16;
constexpr uint32_t kTextureBase = ambrel::kRamBase + 0x400000;

DrawCall frame_draw(int i) {
    DrawCall draw;
    draw.prim = kelvane::gpu::PrimitiveType::tristrip;
    draw.through = true;
    draw.framebuffer_address = ambrel::kVramBase;
    draw.framebuffer_format = 3;
    draw.vertex_type = (1u << 23) | (3u << 7) | (7u << 2);
    const float x = static_cast<float>(i % 24) * 20.0f;
    const float y = static_cast<float>(i / 24) * 27.0f;
    for (int v = 0; v < 4; ++v) {
        kelvane::gpu::Vertex vertex;
        vertex.x = x + (v & 1 ? 18.0f : 0.0f);
        vertex.y = y + (v & 2 ? 25.0f : 0.0f);
        vertex.u = v & 1 ? 64.0f : 0.0f;
        vertex.v = v & 2 ? 64.0f : 0.0f;
        vertex.color = 0xFF000000u | static_cast<uint32_t>(i * 0x010305);
        draw.vertices.push_back(vertex);
    }
    if (i % 4 == 0) {
        draw.texture.enabled = true;
        draw.texture.address = kTextureBase + static_cast<uint32_t>(i / 4) % kTextures * 0x4000;
        draw.texture.format = kelvane::gpu::TextureFormat::rgba8888;
        draw.texture.buffer_width = 64;
        draw.texture.width = 64;
        draw.texture.height = 64;
    }
    return draw;
}

// Draws one guest frame through `backend`, as the GE and the flip would.
void draw_frame(kelvane::gpu::GeBackend& backend, ambrel::GuestMemory& memory) {
    backend.begin_display_list();
    for (int i = 0; i < kDrawsPerFrame; ++i) {
        backend.submit(frame_draw(i), memory);
    }
    backend.write_back_frame(memory);
    backend.display_image(ambrel::kVramBase);
    backend.end_frame();
}

struct Stage {
    std::string path;
    std::unique_ptr<vesk::replay::Recording> recording;
};

// A recording of three frames, made once for the whole program.
Stage& stage() {
    static Stage made = [] {
        bench_support::VulkanStage& vulkan = bench_support::vulkan_stage();
        Stage s;
        s.path = (vulkan.folder / "frames.gerec").string();
        ::setenv("VESK_GE_RECORD", s.path.c_str(), 1);
        ::setenv("VESK_GE_RECORD_FRAMES", "3", 1);
        bench_support::QuietOutput quiet;
        ambrel::GuestMemory memory(0x02000000);
        for (uint32_t i = 0; i < kTextures * 0x4000; i += 4) {
            memory.store32(kTextureBase + i, i * 2654435761u);
        }
        {
            RecordBackend recorder(kelvane::gpu::make_backend("null"), "null");
            std::string error;
            recorder.initialize({}, error);
            recorder.end_frame();
            for (int frame = 0; frame < 3; ++frame) draw_frame(recorder, memory);
        }
        ::unsetenv("VESK_GE_RECORD");
        s.recording = std::make_unique<vesk::replay::Recording>(vesk::replay::load_recording(s.path));
        return s;
    }();
    return made;
}

// Replays the recording's second frame again and again; ms a frame is the
// time per iteration.
void replay_frames(benchmark::State& state, const char* backend) {
    const vesk::replay::Recording& recording = *stage().recording;
    vesk::replay::TargetList list;
    list.items.push_back(std::make_unique<vesk::replay::ReplayTarget>(backend));
    std::string error;
    {
        bench_support::QuietOutput quiet;
        if (!vesk::replay::make_replay_target(*list.items[0], backend, 1, error)) {
            state.SkipWithError(("no " + std::string(backend) + " target: " + error).c_str());
            return;
        }
        // The first frame primes the texture cache and the pipelines.
        const vesk::replay::RecordedFrame& first = recording.frames[0];
        for (uint64_t n = first.first_record; n < first.frame_end; ++n) {
            vesk::replay::apply_record(n, recording.records[n], list.items);
        }
        vesk::replay::present_and_capture(*list.items[0], first.display_address, "");
    }
    const vesk::replay::RecordedFrame& frame = recording.frames[1];
    for (auto _ : state) {
        for (uint64_t n = frame.first_record; n < frame.frame_end; ++n) {
            vesk::replay::apply_record(n, recording.records[n], list.items);
        }
        vesk::replay::present_and_capture(*list.items[0], frame.display_address, "");
    }
    state.counters["game_frame_ms"] = 16.7;
    state.counters["draws"] = static_cast<double>(frame.draw_records.size());
    bench_support::QuietOutput quiet;
    list.clear();
}

void BM_ReplayFrameIntoNull(benchmark::State& state) {
    replay_frames(state, "null");
}
BENCHMARK(BM_ReplayFrameIntoNull)->Unit(benchmark::kMillisecond);

void BM_ReplayFrameIntoVulkan(benchmark::State& state) {
    replay_frames(state, "vulkan");
}
BENCHMARK(BM_ReplayFrameIntoVulkan)->Unit(benchmark::kMillisecond);

// One guest frame drawn into null, with the recorder around it (state 1)
// or without (state 0). Each recorder records a window of 200 frames, so
// the file stays small.
void BM_RecorderFrame(benchmark::State& state) {
    const bool recording = state.range(0) != 0;
    bench_support::VulkanStage& vulkan = bench_support::vulkan_stage();
    const std::string path = (vulkan.folder / "recorder.gerec").string();
    ::setenv("VESK_GE_RECORD", path.c_str(), 1);
    ::setenv("VESK_GE_RECORD_FRAMES", "100000", 1);
    bench_support::QuietOutput quiet;
    ambrel::GuestMemory memory(0x02000000);
    std::unique_ptr<kelvane::gpu::GeBackend> backend =
        recording ? std::make_unique<RecordBackend>(kelvane::gpu::make_backend("null"), "null")
                  : kelvane::gpu::make_backend("null");
    std::string error;
    backend->initialize({}, error);
    backend->end_frame();
    for (auto _ : state) {
        draw_frame(*backend, memory);
    }
    backend->shutdown();
    backend.reset();
    ::unsetenv("VESK_GE_RECORD");
    ::unsetenv("VESK_GE_RECORD_FRAMES");
    std::filesystem::remove(path);
    state.SetLabel(recording ? "record over null" : "null alone");
}
BENCHMARK(BM_RecorderFrame)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);

// A first-difference search over the second frame's draws (state 1)
// against one prefix replay of that frame (state 0), both between the
// backends named.
void first_difference(benchmark::State& state, const char* first, const char* second) {
    const vesk::replay::Recording& recording = *stage().recording;
    const vesk::replay::SearchSettings settings{first, second, 1, 0, 0.0};
    const uint64_t draws = recording.frames[1].draw_records.size();
    bench_support::QuietOutput quiet;
    for (auto _ : state) {
        bool different = false;
        const bool done = state.range(0) != 0
                              ? vesk::replay::find_first_difference(recording, 1, draws, settings)
                              : vesk::replay::replay_prefix(recording, settings, 1, draws, different);
        if (!done) {
            state.SkipWithError("the pictures could not be compared");
            break;
        }
    }
    state.SetLabel(state.range(0) != 0 ? "search" : "one prefix replay");
}

void BM_FirstDifferenceNullNull(benchmark::State& state) {
    first_difference(state, "null", "null");
}
BENCHMARK(BM_FirstDifferenceNullNull)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FirstDifferenceVulkanNull(benchmark::State& state) {
    first_difference(state, "vulkan", "null");
}
BENCHMARK(BM_FirstDifferenceVulkanNull)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
