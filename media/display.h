// The two pieces of the frame flip that depend only on the guest's vblank
// clock, kept apart so that they can be checked on a clock of one's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace ambrel {
class Runtime;
}

namespace kelvane {
class Kernel;
}

namespace kelvane::gpu::media {

// The guest times of successive flips, moved back onto the grid of game
// frames when a flip lands late but within two frames of the grid.
struct FlipGrid {
    uint64_t last_time = 0;
    uint64_t frame_length = 0;
    bool has_last = false;

    // The flip time of a flip at guest time `time` (the last vblank) with
    // frames `length` microseconds long; remembers it for the next flip.
    uint64_t place(uint64_t time, uint64_t length);
};

// The real time at which a flip of guest time `time` is due: taken from the
// kernel's pacing anchor, and none while pacing is not anchored or the
// anchor was taken during fast loading.
std::optional<std::chrono::steady_clock::time_point> flip_deadline(const Kernel& kernel, uint64_t time);

// Called right after each frame presented through the host shell, with the
// number of frames the backend presented. Tools of the layers above (the
// memory probes) hook in here; null takes the hook out.
using PresentedFrameHook = void (*)(ambrel::Runtime& runtime, uint32_t frame);
void set_presented_frame_hook(PresentedFrameHook hook);

// The in-game menu's steps in the flip. The menu sits above this module
// and installs them; without them the flip draws only the UI layer's own
// overlay frame and no menu opens.
struct MenuSteps {
    void (*draw_over_game)() = nullptr;
    bool (*take_quit_request)() = nullptr;
    bool (*menu_over_game)() = nullptr;
    bool (*menu_requested)() = nullptr;
    bool (*menu_pauses)() = nullptr;
    void (*open_menu_over_game)() = nullptr;
    bool (*run_menu)() = nullptr;
};
void set_menu_steps(const MenuSteps& steps);

// The display line the guest clock is on: 0 to 285, of which 272 and up are
// the vertical blank.
uint32_t current_line(const Kernel& kernel);

}  // namespace kelvane::gpu::media
