// The guest's frame rate as the pacing sees it: how many vblanks make one
// guest frame, how long a vblank lasts, and how many presents fall on one
// guest frame at a chosen presentation rate. Module state of the emulation
// thread; nothing here locks.
#pragma once

#include <cstdint>
#include <functional>

namespace kelvane::gpu::pacing {

// The vblank period used while no source is installed or the source gives
// a nonsensical value: 60 vblanks per 1000980 microseconds.
inline constexpr int64_t kDefaultVblankPeriodUs = 16683;

// Stores n clamped to 1..4.
void set_game_frame_vblanks(int n);
int game_frame_vblanks();

// The function that reports the current vblank period in microseconds; an
// empty function removes it.
void set_vblank_period_source(std::function<int64_t()> source);
// The source's period, or the default when there is none or it gives < 1.
int64_t vblank_period_us();

// Period x vblanks per guest frame.
int64_t game_frame_us();
// 1000980 / period / vblanks per guest frame.
double game_rate();

// rate / game_rate(), snapped to a whole number within 0.03 of it.
double presents_per_frame(double rate);
// The share of a guest frame's presents that land exactly on a guest frame
// and so need no blending: 1 for whole numbers of presents, 1/c for the
// smallest c in 2..10 that makes a whole number of them, 0 when none does.
double plain_presents_per_frame(double rate);

}  // namespace kelvane::gpu::pacing
