// The window system's connection as something that can be lost. Xlib ends
// the process from inside whichever call finds the X server gone (its IO
// error handler prints a line and calls exit, running static destructors
// from the middle of a frame); watched, the loss of the run's window is
// recorded instead, the dead connection's calls return, and the run stops
// with the reason at its next frame.
//
// Every X connection the process opens is watched from the moment it is
// open (SDL's, the one of a message box, any other a library opens). One
// lost before it is the run's window's (while SDL starts its video or makes
// the window) ends the start with a line naming the display; so does one
// that is not the window's, whose user would wait on it forever.
#pragma once

#include <string>

struct SDL_Window;

namespace kelvane::host {

// Watches every X connection the process will open, from the program's
// start, before SDL is initialised: Xlib's IO error handler is the
// program's, and SIGPIPE no longer ends the process. A connection opened
// where the program's XOpenDisplay is not called (an SDL that loads Xlib
// itself takes XOpenDisplay from its own handle) is watched so too: its
// loss ends the process with the program's line and exit code.
void guard_display_connections();

// Makes the connection of `window`'s display the run's: its loss from now on
// is recorded and stops the run. With no window (the run's was let go) or
// one of a window system that is not X11, no connection is the run's.
void watch_display_connection(SDL_Window* window);

// Why the display connection was lost ("X connection to :1 broken"); empty
// while it stands.
std::string display_connection_lost();

// Whether the window system may still be asked anything for `window`: false
// once the loss is known, and false, with the loss recorded, when the
// connection under `window` is found hung up before Xlib has noticed. Called
// before the calls that would send requests (the event pump, cursors, the
// window's size and full-screen state), so that a dead connection is asked
// nothing; true for a window system that is not X11 and for no window.
bool display_usable(SDL_Window* window);

// While it lives, a fault (SIGSEGV, SIGBUS) met while the run's display is
// found gone ends the start with a line naming the lost display, as a loss
// Xlib reports does. The Vulkan driver opens its own use of the window's
// connection as the renderer starts, and reads some of the server's answers
// without asking whether there was one: a server gone in the midst of those
// questions faults inside the driver. A fault while the display stands is
// left to end the process as it would have.
class DisplayLossFaultGuard {
public:
    DisplayLossFaultGuard();
    ~DisplayLossFaultGuard();
    DisplayLossFaultGuard(const DisplayLossFaultGuard&) = delete;
    DisplayLossFaultGuard& operator=(const DisplayLossFaultGuard&) = delete;
};

}  // namespace kelvane::host
