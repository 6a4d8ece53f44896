// The game's own frame rate, from the guest's vblank clock and the game
// profile's vblanks per frame, for the menu's frame-rate choices.
#pragma once

namespace kelvane::gpu::pacing {

// Frames a second: 1000980 / the vblank period in microseconds / the
// vblanks per game frame (a period of 0 counts as 1).
double game_rate();

}  // namespace kelvane::gpu::pacing
