// Frame pacing and interpolation on the emulation thread: matching two guest
// frames' draws (within 2 % of a 16.7 ms guest frame, 334 us, at 5000 draws),
// the pacing clock's flip and take per present, with the allocations they
// make counted (none once the lateness window is full), and one eye blend
// per replayed draw.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "gpu/interpolation/cut_thresholds.h"
#include "gpu/interpolation/draw_summary.h"
#include "gpu/interpolation/matcher.h"
#include "gpu/interpolation/matrix.h"
#include "gpu/pacing/pacing.h"
#include "gpu/pacing/present_clock.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

void* operator new(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// The replacement pairs malloc with free itself.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace {

using namespace kelvane::gpu;
using interpolation::DrawSummary;
using interpolation::Matrix;

constexpr uint32_t kTarget = 0x04000000;

Matrix rotation_y(double degrees) {
    const double a = degrees * 3.14159265358979323846 / 180.0;
    Matrix m = interpolation::kIdentity;
    m[0] = float(std::cos(a));
    m[2] = float(-std::sin(a));
    m[8] = float(std::sin(a));
    m[10] = float(std::cos(a));
    return m;
}

Matrix placed(uint32_t i) {
    Matrix m = rotation_y(i * 3.0);
    m[12] = float(i % 97) * 4 - 200;
    m[13] = float(i % 13) * 2;
    m[14] = -float(i % 51) * 8 - 50;
    return m;
}

// A frame of `count` draws as a game draws them: most models once, every
// tenth key drawn three times (grass, crowds), all into the one target, the
// camera turned by `degrees` and moved a little.
std::vector<DrawSummary> frame(uint32_t count, double degrees) {
    Matrix view = rotation_y(degrees);
    view[12] = float(degrees);
    std::vector<DrawSummary> out;
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t model = i % 10 == 0 ? i / 3 : i;
        DrawSummary s;
        s.vertex_address = 0x08800000 + model * 0x40;
        s.index_address = 0x09000000 + model * 0x20;
        s.vertex_type = 0x1986;
        s.texture_address = 0x08400000 + (model % 64) * 0x1000;
        s.vertex_count = 36 + model % 7;
        s.primitive = 3;
        s.target = kTarget;
        s.perspective = true;
        s.not_clear = true;
        s.world = placed(i);
        s.view = view;
        s.hash = interpolation::Matcher::hash_of(s);
        s.eye_translation = interpolation::Matcher::eye_translation_of(s);
        s.summarized = true;
        out.push_back(s);
    }
    interpolation::mark_eligible(out, kTarget, false);
    return out;
}

void BM_MatchTwoFrames(benchmark::State& state) {
    const auto count = static_cast<uint32_t>(state.range(0));
    const std::vector<DrawSummary> older = frame(count, 10);
    const std::vector<DrawSummary> newer = frame(count, 12);
    const interpolation::CutThresholds thresholds;
    interpolation::Matcher matcher;
    matcher.match(older, newer, thresholds);  // storage grown once
    // Counted over calls of its own: the benchmark's bookkeeping allocates.
    const uint64_t before = g_allocations.load();
    constexpr int kCounted = 20;
    for (int i = 0; i < kCounted; ++i) {
        matcher.match(older, newer, thresholds);
    }
    state.counters["allocs_per_match"] = double(g_allocations.load() - before) / kCounted;
    for (auto _ : state) {
        const interpolation::Matching& m = matcher.match(older, newer, thresholds);
        benchmark::DoNotOptimize(m.camera_degrees);
        if (m.cut != nullptr || m.matched != count) {
            state.SkipWithError("the frames did not match");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_MatchTwoFrames)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMicrosecond);

// Presents at 90 per second over a game of 60 guest frames per second:
// a guest flip every 1.5 presents, each a few hundred microseconds late,
// and `take` asked at every present.
void BM_FlipAndTakePerPresent(benchmark::State& state) {
    pacing::set_vblank_period_source({});
    pacing::set_game_frame_vblanks(1);
    pacing::PresentClock clock;
    clock.set_presents_per_frame(pacing::presents_per_frame(90));
    const int64_t frame_us = pacing::game_frame_us();
    const double present_gap = double(frame_us) / clock.per_frame;
    int64_t frame_moment = 0;
    int64_t presents = 0;
    double now = 0;
    auto present = [&] {
        now += present_gap;
        const auto at = static_cast<int64_t>(now);
        while (frame_moment + frame_us <= at) {
            frame_moment += frame_us;
            clock.flip(frame_moment, frame_moment + 300 + (presents % 7) * 50);
        }
        benchmark::DoNotOptimize(clock.take(at + clock.delay_us()));
        ++presents;
    };
    for (int i = 0; i < 200; ++i) {
        present();  // fills the lateness window
    }
    const uint64_t before = g_allocations.load();
    constexpr int kCounted = 100000;
    for (int i = 0; i < kCounted; ++i) {
        present();
    }
    state.counters["allocs_per_present"] = double(g_allocations.load() - before) / kCounted;
    for (auto _ : state) {
        present();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FlipAndTakePerPresent);

void BM_BlendEyePerReplayedDraw(benchmark::State& state) {
    const Matrix camera = [] {
        Matrix m = rotation_y(3);
        m[12] = 2;
        m[14] = -1;
        return m;
    }();
    const interpolation::RigidMotion motion = interpolation::rigid_motion(camera);
    std::vector<Matrix> older;
    std::vector<Matrix> newer;
    for (uint32_t i = 0; i < 256; ++i) {
        older.push_back(placed(i));
        newer.push_back(interpolation::multiply(camera, placed(i + (i % 5 == 0 ? 1 : 0))));
    }
    size_t i = 0;
    float t = 0;
    for (auto _ : state) {
        t = t >= 1 ? 0.1f : t + 0.1f;
        benchmark::DoNotOptimize(interpolation::blend_eye(older[i], newer[i], motion, t));
        i = (i + 1) & 255;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BlendEyePerReplayedDraw);

}  // namespace
