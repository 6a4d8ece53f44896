// The window system's connection as something that can be lost. Xlib ends
// the process from inside whichever call finds the X server gone (its IO
// error handler prints a line and calls exit, running static destructors
// from the middle of a frame); watched, the loss is recorded instead, the
// dead connection's calls return, and the run stops with the reason at its
// next frame.
#pragma once

#include <string>

struct SDL_Window;

namespace kelvane::host {

// Watches the connection of `window`'s display; nothing for a window
// system that is not X11.
void watch_display_connection(SDL_Window* window);

// Why the display connection was lost ("X connection to :1 broken"); empty
// while it stands.
std::string display_connection_lost();

}  // namespace kelvane::host
