// The developer instruments' costs against the time they fall in: audio
// capture of one 1024-frame block against the block's 23.2 ms of sound (at
// most 0.01 of it); one whole-RAM scan of 32 MiB (float, and int16 wide) and
// the camera basis build against
// the 16.7 ms frame they fall in, once in 900 frames; and the player-object
// search of 24 MiB against 16.7 ms (every 30 flips while no player is known).
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "core/runtime.h"
#include "diagnostics/audio_capture.h"
#include "diagnostics/probes.h"
#include "diagnostics/test_hooks.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"

namespace {

constexpr uint32_t kRamSize = 0x02000000;
constexpr uint32_t kBlockFrames = 1024;
constexpr uint32_t kBuffer = 0x08900000;

// Keeps the instruments' lines out of the figures.
struct QuietOutput {
    QuietOutput() : old(std::cout.rdbuf(sink.rdbuf())) {}
    ~QuietOutput() { std::cout.rdbuf(old); }
    std::ostringstream sink;
    std::streambuf* old;
};

// The capture wraps the handlers once per process, so the benchmark's runs
// share one runtime and registrar.
struct CaptureBench {
    CaptureBench() : runtime(kRamSize), registrar(runtime) {
        const std::filesystem::path mix = std::filesystem::temp_directory_path() / "vesk-bench-capture.wav";
        ::setenv("VESK_AUDIO_WAV", mix.c_str(), 1);
        auto returns_zero = [](ambrel::Runtime&, ambrel::AllegrexContext& context) { context.gpr[2] = 0; };
        for (const uint32_t nid : {0x5EC81C55u, 0xCB2E439Eu, 0x95FD0C2Du, 0x13F592BCu, 0xE2D56B2Du, 0x136CAF51u}) {
            registrar.bind("sceAudio", nid, returns_zero);
        }
        QuietOutput quiet;
        kelvane::register_audio_capture(registrar);
        for (uint32_t i = 0; i < kBlockFrames * 2; ++i) {
            runtime.memory.store16(kBuffer + 2 * i, static_cast<uint16_t>(i * 37));
        }
        ambrel::AllegrexContext& context = runtime.cpu();
        context.gpr[4] = 0;
        context.gpr[5] = kBlockFrames;
        context.gpr[6] = 0;
        registrar.bound_function("sceAudio", 0x5EC81C55)(runtime, context);
        output = registrar.bound_function("sceAudio", 0x13F592BC);
    }
    ambrel::Runtime runtime;
    kelvane::HleRegistrar registrar;
    kelvane::HleHandler output;
    uint64_t block = 0;
};

void BM_AudioCaptureBlock(benchmark::State& state) {
    static CaptureBench bench;
    QuietOutput quiet;
    ambrel::AllegrexContext& context = bench.runtime.cpu();
    for (auto _ : state) {
        kelvane::kernel().clock_us = bench.block * kBlockFrames * 1000000 / 44100;
        context.gpr[4] = 0;
        context.gpr[5] = 0x8000;
        context.gpr[6] = 0x6000;
        context.gpr[7] = kBuffer;
        bench.output(bench.runtime, context);
        ++bench.block;
    }
    state.counters["share_of_block"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * (kBlockFrames / 44100.0),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// A fixed count keeps the two WAV files it grows in the temporary folder small.
BENCHMARK(BM_AudioCaptureBlock)->Unit(benchmark::kMicrosecond)->Iterations(4000);

// The share of the 16.7 ms frame one call takes.
void per_frame(benchmark::State& state) {
    state.counters["share_of_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / 60.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FloatScanOfRam(benchmark::State& state) {
    ::setenv("VESK_FIND_FLOAT", "123.456", 1);
    ambrel::Runtime runtime(kRamSize);
    QuietOutput quiet;
    for (auto _ : state) {
        kelvane::probe::reset_for_tests();
        kelvane::probe::find_and_poke_copies(runtime);
    }
    ::unsetenv("VESK_FIND_FLOAT");
    per_frame(state);
}
BENCHMARK(BM_FloatScanOfRam)->Unit(benchmark::kMillisecond);

void BM_Int16WideScanOfRam(benchmark::State& state) {
    ::setenv("VESK_FIND_INT32", "-12345", 1);
    ::setenv("VESK_FIND_INT16_WIDE", "", 1);
    ambrel::Runtime runtime(kRamSize);
    QuietOutput quiet;
    for (auto _ : state) {
        kelvane::probe::reset_for_tests();
        kelvane::probe::find_and_poke_int32(runtime);
    }
    ::unsetenv("VESK_FIND_INT32");
    ::unsetenv("VESK_FIND_INT16_WIDE");
    per_frame(state);
}
BENCHMARK(BM_Int16WideScanOfRam)->Unit(benchmark::kMillisecond);

// Turning too slowly for a tracker to take its snapshot, so that only the
// basis is built.
kelvane::probe::CameraSample turning_camera() {
    kelvane::probe::CameraSample s;
    s.found = true;
    s.turn = 0.5f;
    s.view = {0.8f, 0, 0.6f, 0, 0, 1, 0, 0, -0.6f, 0, 0.8f, 0, 0, 0, 0, 1};
    return s;
}

void BM_CameraBasisBuild(benchmark::State& state) {
    ::setenv("VESK_FIND_CAMERA", "", 1);
    ambrel::Runtime runtime(kRamSize);
    // RAM full of small floats, a few of them the camera's.
    for (uint32_t o = 0; o < kRamSize; o += 4) {
        runtime.memory.store32(0x08000000 + o, std::bit_cast<uint32_t>(static_cast<float>(o % 977) * 0.01f));
    }
    kelvane::probe::set_camera_source(turning_camera);
    QuietOutput quiet;
    for (auto _ : state) {
        kelvane::probe::reset_for_tests();
        kelvane::probe::camera_frame(runtime, 0);
    }
    kelvane::probe::set_camera_source(nullptr);
    ::unsetenv("VESK_FIND_CAMERA");
    per_frame(state);
}
BENCHMARK(BM_CameraBasisBuild)->Unit(benchmark::kMillisecond);

void BM_PlayerObjectSearch(benchmark::State& state) {
    ::setenv("VESK_WATCH_SHIP", "1", 1);
    ambrel::Runtime runtime(kRamSize);
    QuietOutput quiet;
    for (auto _ : state) {
        kelvane::test_hooks::reset_for_tests();
        kelvane::test_hooks::flip(runtime, 1);
    }
    ::unsetenv("VESK_WATCH_SHIP");
    per_frame(state);
}
BENCHMARK(BM_PlayerObjectSearch)->Unit(benchmark::kMillisecond);

}  // namespace
