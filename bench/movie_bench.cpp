// The movie path against its frame budget: one 480x272 H.264 picture of the
// test clip, and of a clip of moving picture and grain at about 1.5 Mbit/s
// (as a game's movie is), decoded and converted into a guest frame buffer in VRAM, as
// sceMpegAvcDecode and the PSMF player do each frame ("of_frame" is the
// share of the 33 ms a frame at 29.97 frames per second may take, 1.0 being
// all of it); the conversion alone per pixel format; and the demuxer's
// throughput over the test movie's packs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "core/guest_memory.h"
#include "movie/colour_conversion.h"
#include "movie/decoders.h"
#include "movie/psmf_demuxer.h"
#include "tests/movie/test_clip.h"

namespace {

constexpr double kFrameSeconds = 1001.0 / 30000.0;
constexpr uint32_t kVram = 0x04000000;
constexpr uint32_t kStride = 512;

// A clip's access units, cut by our own demuxer: 0 the test clip, 1 the noisy one.
std::vector<uint8_t> clip_bytes(int64_t which) {
    return which == 1 ? movie_test::read_file(VESK_NOISE_CLIP) : movie_test::clip();
}

std::vector<std::vector<uint8_t>> clip_units(int64_t which = 0) {
    kelvane::movie::PsmfDemuxer demuxer;
    for (const auto& pack : movie_test::video_packs(clip_bytes(which), 0)) demuxer.push_pack(pack);
    demuxer.end_of_stream();
    std::vector<std::vector<uint8_t>> units;
    while (auto unit = demuxer.pop_video()) units.push_back(std::move(unit->bytes));
    return units;
}

// Times the loop itself, so that the share prints as a plain ratio.
class FrameShare {
public:
    explicit FrameShare(benchmark::State& state) : state_(state), start_(std::chrono::steady_clock::now()) {}
    ~FrameShare() {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
        const double iterations = std::max<double>(1, static_cast<double>(state_.iterations()));
        state_.counters["of_frame"] = elapsed.count() / iterations / kFrameSeconds;
    }

private:
    benchmark::State& state_;
    std::chrono::steady_clock::time_point start_;
};

void BM_DecodeAndConvertPicture(benchmark::State& state) {
    const auto units = clip_units(state.range(0));
    size_t bytes = 0;
    for (const auto& unit : units) bytes += unit.size();
    state.counters["bytes_per_picture"] = static_cast<double>(bytes) / static_cast<double>(units.size());
    state.SetLabel(state.range(0) == 1 ? "noise 1.5 Mbit/s" : "test pattern");
    ambrel::GuestMemory memory(0x2000000);
    kelvane::movie::AvcDecoder decoder;
    decoder.open();
    kelvane::movie::Picture picture;
    size_t next = 0;
    FrameShare share(state);
    for (auto _ : state) {
        if (next == units.size()) {
            // Round again from the first key picture.
            decoder.reset();
            next = 0;
        }
        if (decoder.decode(units[next++], picture)) {
            kelvane::movie::write_picture(memory, kVram, kStride, 3, picture);
        }
        benchmark::DoNotOptimize(memory.raw_pointer(kVram, 4));
    }
}
BENCHMARK(BM_DecodeAndConvertPicture)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ConvertPicture(benchmark::State& state) {
    const auto units = clip_units();
    ambrel::GuestMemory memory(0x2000000);
    kelvane::movie::AvcDecoder decoder;
    decoder.open();
    kelvane::movie::Picture picture;
    for (const auto& unit : units) {
        if (decoder.decode(unit, picture)) break;
    }
    const auto mode = static_cast<uint32_t>(state.range(0));
    FrameShare share(state);
    for (auto _ : state) {
        kelvane::movie::write_picture(memory, kVram, kStride, mode, picture);
        benchmark::DoNotOptimize(memory.raw_pointer(kVram, 4));
    }
    state.SetItemsProcessed(state.iterations() * picture.width * picture.height);
}
BENCHMARK(BM_ConvertPicture)->Arg(3)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_DemuxerThroughput(benchmark::State& state) {
    const auto packs = movie_test::movie_packs(movie_test::clip(), 0, 10);
    uint64_t bytes = 0;
    for (auto _ : state) {
        kelvane::movie::PsmfDemuxer demuxer;
        for (const auto& pack : packs) {
            demuxer.push_pack(pack);
            while (auto unit = demuxer.pop_video()) benchmark::DoNotOptimize(unit->bytes.data());
            while (auto unit = demuxer.pop_audio()) benchmark::DoNotOptimize(unit->bytes.data());
        }
        demuxer.end_of_stream();
        benchmark::DoNotOptimize(demuxer.pop_video());
        bytes += packs.size() * 2048;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DemuxerThroughput);

}  // namespace
