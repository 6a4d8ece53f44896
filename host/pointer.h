// Where the pointer stands, as the window system has it at the moment of
// asking: SDL's own idea of it is only as new as the last motion event, and
// a window moved or resized under a pointer that stands still (a switch to
// full screen and back) sends none.
#pragma once

#include <array>
#include <optional>

struct SDL_Window;

namespace kelvane::host {

struct PointerPlace {
    // In `window`, in the window's units.
    std::array<int, 2> in_window{};
    // On the desktop: what moves only when the player moves the pointer.
    std::array<int, 2> on_screen{};
};

// Nothing with no window, a display that is gone, or the pointer on
// another screen.
std::optional<PointerPlace> pointer_place(SDL_Window* window);

}  // namespace kelvane::host
