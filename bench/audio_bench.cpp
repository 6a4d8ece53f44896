// The sound layer's hot paths: one SAS grain of 32 playing voices with the
// reverb on, at the smallest usual grain and the largest, the reverb at
// full and at half rate, measured as a fraction of the grain's real-time
// length ("realtime" below 1 keeps up); and the sink's mix while the
// device's thread pulls from the ring.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "audio/sas_synth.h"
#include "audio/sink.h"
#include "core/guest_memory.h"

namespace {

namespace audio = kelvane::audio;

constexpr uint32_t kVag = 0x08100000;
constexpr uint32_t kVagBlocks = 64;

// A looping VAG of varied blocks: every filter, shifts 0 to 12, nibbles
// that change from block to block.
void write_vag(ambrel::GuestMemory& memory) {
    for (uint32_t b = 0; b < kVagBlocks; ++b) {
        uint8_t block[16];
        block[0] = static_cast<uint8_t>(((b % 5) << 4) | (b % 13));
        block[1] = b == 0 ? 4 : 0;
        for (int i = 2; i < 16; ++i) {
            block[i] = static_cast<uint8_t>((b * 37 + static_cast<uint32_t>(i) * 11) & 0xFF);
        }
        memory.copy_in(kVag + 16 * b, block);
    }
}

void BM_SasRender(benchmark::State& state) {
    const uint32_t grain = static_cast<uint32_t>(state.range(0));
    const bool half_rate = state.range(1) != 0;
    ambrel::GuestMemory memory(0x2000000);
    write_vag(memory);
    audio::SasCore core;
    core.init(grain, 32, 0);
    core.switches = audio::SasSwitches{};
    core.reverb.half_rate = half_rate;
    core.reverb.set_type(5);
    core.set_reverb_volume(0x800, 0x800);
    core.set_reverb_switches(true, true);
    for (uint32_t v = 0; v < audio::kSasVoices; ++v) {
        core.set_voice(v, kVag, 16 * kVagBlocks, true);
        core.set_pitch(v, 0x0800 + v * 0x0100);
        core.set_volume(v, 0x800, 0x600, 0x400, 0x300);
        core.set_simple_adsr(v, 0x1F0F, 0x1FC0 | (v & 0x1F));
        core.key_on(v);
    }
    std::vector<int16_t> out(2 * grain);
    for (auto _ : state) {
        core.render(memory, out.data(), grain);
        benchmark::DoNotOptimize(out.data());
    }
    // CPU seconds per second of sound: the share of real time one grain takes.
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(grain) / audio::kSampleRate,
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_SasRender)->ArgsProduct({{256, 2048}, {0, 1}})->ArgNames({"grain", "half_rate"});

void BM_SinkMixWithDevice(benchmark::State& state) {
    const std::filesystem::path data = std::filesystem::temp_directory_path() / "vesk-audio-bench-data";
    setenv("VESK_DATA_DIR", data.c_str(), 1);
    unsetenv("VESK_NO_AUDIO");
    unsetenv("VESK_AUDIO_DUMP");
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    static audio::AudioSink sink;
    sink.initialize();
    sink.start_device();
    if (!sink.wait_for_device()) {
        state.SkipWithError("no audio device, not even SDL's dummy one");
        return;
    }
    const uint64_t frames = static_cast<uint64_t>(state.range(0));
    std::vector<int16_t> block(2 * frames);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<int16_t>(i * 13);
    }
    uint64_t cursor = 0;
    for (auto _ : state) {
        sink.mix(cursor, block.data(), frames, 0x6000, 0x7000);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SinkMixWithDevice)->Arg(256)->Arg(1024)->UseRealTime();

}  // namespace
