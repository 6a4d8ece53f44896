// Everything the runtime does for this one game beyond the generic PSP
// system: developer switches around the display flip, the game's own
// options (60 fps modes, smooth flashes, display rate), five HLE functions
// the generic modules leave out, and the override that gives the game's 3D
// view the shape of the window's picture.
//
// Its knowledge of the game is a handful of guest addresses of the game's
// code and data. Everything here runs on the main thread.
#pragma once

#include <cstdint>

#include "config/game_profile.h"  // enhancements::options(): the game options
#include "core/corpus_abi.h"

namespace ambrel {
class Runtime;
class GuestMemory;
}  // namespace ambrel

namespace kelvane {

class HleRegistrar;

// The profile's extra HLE registration: called once by the system
// installation after every module and before the imports are bound. Wraps
// sceDisplaySetFrameBuf and sceGeDrawSync and adds the five missing functions.
void register_vesk_hle(HleRegistrar& registrar);

namespace enhancements {

// Wraps sceGeDrawSync so the game options take effect; nothing when that
// function has no handler.
void install(HleRegistrar& registrar);

// Chooses the display-rate mode (off, display rate outside a race, display
// rate in a race) and sets the kernel's vblank period to match, logging each
// change. Without guest memory the game counts as not in a race.
void choose_display_rate(const ambrel::GuestMemory* memory);

}  // namespace enhancements

namespace aspect {

// The profile's per-frame hook; `aspect` is the shape of the picture the
// host shows. The first picture wider or narrower than the PSP's installs
// the override of the game's view set-up.
void view_aspect_frame(ambrel::Runtime& runtime, float aspect);

}  // namespace aspect

// For tests only: forgets the layer's process-wide state (counters, switches
// read once, display-rate and aspect state). `registration` replaces the
// linked corpus's registration in the search for the game's view function,
// and `now_ns` the host's steady clock of the aspect trace; null keeps the
// program's own.
void reset_game_layer_for_tests(void (*registration)(ambrel::CorpusRuntime&) = nullptr,
                                int64_t (*now_ns)() = nullptr);

}  // namespace kelvane

namespace vesk {

// Runs in place of the game's view set-up at 0x08A31148: widens the aspect
// ratio the game passes in f13 to the picture's, then calls the game's own
// translated function.
void perspective(ambrel::CorpusRuntime& runtime, ambrel::AllegrexContext& context);

}  // namespace vesk
