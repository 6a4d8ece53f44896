#include "host/pointer.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include "host/display_connection.h"

// Last: Xlib's header defines names the others use.
#include <X11/Xlib.h>

namespace kelvane::host {

std::optional<std::array<int, 2>> pointer_in_window(SDL_Window* window) {
    if (window == nullptr || !display_usable(window)) {
        return std::nullopt;
    }
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11) {
        ::Window root = 0;
        ::Window child = 0;
        int root_x = 0;
        int root_y = 0;
        int x = 0;
        int y = 0;
        unsigned int buttons = 0;
        if (XQueryPointer(info.info.x11.display, info.info.x11.window, &root, &child, &root_x, &root_y, &x, &y,
                          &buttons) == False) {
            return std::nullopt;
        }
        return std::array<int, 2>{x, y};
    }
    int x = 0;
    int y = 0;
    SDL_GetMouseState(&x, &y);
    return std::array<int, 2>{x, y};
}

}  // namespace kelvane::host
