#include "host/display_connection.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>

#include <atomic>
#include <cstdio>

namespace kelvane::host {

namespace {

// Written once, by the first IO error, before `lost` is set.
char lost_text[160];
std::atomic<bool> lost{false};

int on_io_error(Display* display) {
    if (!lost.load()) {
        const char* name = display != nullptr ? DisplayString(display) : nullptr;
        std::snprintf(lost_text, sizeof lost_text, "X connection to %s broken",
                      name != nullptr && *name != '\0' ? name : "the display");
        lost.store(true);
    }
    return 0;
}

// Runs after every request the dead connection is given. Xlib no longer
// sends what its requests put into the connection's buffer, nor empties it:
// left alone, the buffer fills, and the request that no longer fits is
// refused with "request ... would exceed buffer size" and a null pointer its
// caller writes through. Whoever still asks (SDL's event pump resetting the
// screen saver, a window call on the way out) has the request dropped here.
int drop_requests(Display* display) {
    LockDisplay(display);
    display->bufptr = display->buffer;
    UnlockDisplay(display);
    return 0;
}

// Xlib calls this where it would exit; returning leaves the connection
// marked dead: calls that wait for an answer return at once, and requests
// are dropped.
void on_io_error_exit(Display* display, void*) {
    if (display != nullptr) {
        display->bufptr = display->buffer;
        display->synchandler = drop_requests;
        display->savedsynchandler = drop_requests;
    }
}

}  // namespace

void watch_display_connection(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11 ||
        info.info.x11.display == nullptr) {
        return;
    }
    XSetIOErrorHandler(on_io_error);
    XSetIOErrorExitHandler(info.info.x11.display, on_io_error_exit, nullptr);
}

std::string display_connection_lost() {
    return lost.load() ? std::string(lost_text) : std::string();
}

}  // namespace kelvane::host
