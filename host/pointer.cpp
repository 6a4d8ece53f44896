/*
 * Asks the X server directly for the pointer when the window is an X11 one, and otherwise falls
 * back to SDL's mouse state.
 */
#include "host/pointer.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include "host/display_connection.h"

// Last: Xlib's header defines names the others use.
#include <X11/Xlib.h>

namespace kelvane::host {

std::optional<PointerPlace> pointer_place(SDL_Window* window) {
    if (window == nullptr || !display_usable(window)) {
        return std::nullopt;
    }
    PointerPlace place;
    SDL_SysWMinfo info;
    // SDL checks this version before it fills in the structure, so it must be set first; without
    // it the call fails and the X11 branch is not taken.
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11) {
        ::Window root = 0;
        ::Window child = 0;
        unsigned int buttons = 0;
        if (XQueryPointer(info.info.x11.display, info.info.x11.window, &root, &child, &place.on_screen[0],
                          &place.on_screen[1], &place.in_window[0], &place.in_window[1], &buttons) == False) {
            return std::nullopt;
        }
        return place;
    }
    SDL_GetMouseState(&place.in_window[0], &place.in_window[1]);
    SDL_GetGlobalMouseState(&place.on_screen[0], &place.on_screen[1]);
    return place;
}

}  // namespace kelvane::host
