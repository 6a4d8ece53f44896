// Where the pointer stands in the game's window, as the window system has
// it at the moment of asking: SDL's own idea of it is only as new as the
// last motion event, and a window moved or resized under a pointer that
// stands still (a switch to full screen and back) sends none.
#pragma once

#include <array>
#include <optional>

struct SDL_Window;

namespace kelvane::host {

// The pointer's position in `window`, in the window's units; nothing with
// no window, a display that is gone, or the pointer on another screen.
std::optional<std::array<int, 2>> pointer_in_window(SDL_Window* window);

}  // namespace kelvane::host
