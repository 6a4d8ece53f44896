#include "host/display_connection.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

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

// Xlib calls this where it would exit; returning leaves the connection
// marked dead, and its later calls return at once.
void on_io_error_exit(Display*, void*) {}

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
