// The X connection under SDL's window, lost while the program goes on: the
// loss is recorded with the display's name, and requests still made over the
// dead connection (SDL resets the screen saver from its event pump) neither
// end the process nor fill Xlib's buffer until a request no longer fits,
// which Xlib answers with a null pointer its caller writes through.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/display_connection.h"
#include "tests/common/xvfb_display.h"

namespace {

// Exits 0 when the whole run holds, 2 or 3 at the check that failed and 10
// to 12 when there was no window to lose; a crash is a signal, not an exit.
void lose_the_display_and_keep_asking() {
    test_support::XvfbDisplay display;
    if (!display.error().empty()) {
        std::_Exit(10);
    }
    const std::string name = std::getenv("DISPLAY");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::_Exit(11);
    }
    SDL_Window* window = SDL_CreateWindow("lost", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
        std::_Exit(12);
    }
    kelvane::host::watch_display_connection(window);
    SDL_PumpEvents();
    if (!kelvane::host::display_connection_lost().empty()) {
        std::_Exit(2);
    }
    display.end();
    for (int i = 0; i < 100 && kelvane::host::display_connection_lost().empty(); ++i) {
        SDL_PumpEvents();
        XSync(info.info.x11.display, False);
    }
    if (kelvane::host::display_connection_lost() != "X connection to " + name + " broken") {
        std::_Exit(3);
    }
    // Far more than Xlib's buffer holds of this smallest request.
    for (int i = 0; i < 20000; ++i) {
        XResetScreenSaver(info.info.x11.display);
        SDL_PumpEvents();
    }
    std::fflush(stdout);
    std::_Exit(0);
}

TEST(DisplayConnection, RequestsOverALostConnectionAreDroppedWithoutACrash) {
    {
        const test_support::XvfbDisplay probe;
        if (!probe.error().empty()) {
            GTEST_SKIP() << probe.error();
        }
    }
    // The X server, SDL and Xlib's handlers live and die in the child alone.
    EXPECT_EXIT(lose_the_display_and_keep_asking(), testing::ExitedWithCode(0), "");
}

}  // namespace
