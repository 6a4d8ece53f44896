// The X connection under SDL's window, lost while the program goes on: the
// loss is recorded with the display's name, and whatever is still asked of
// the dead connection (SDL resets the screen saver from its event pump, the
// interface shows and hides the cursor, a setting changes the window) neither
// ends the process nor builds a request through the null pointer Xlib answers
// with once its buffer has no room. The Vulkan surface presents through the
// same connection's XCB side, so the socket is often XCB's when the loss
// comes; the cases hand it over the same way before the server goes.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>

#include "host/display_connection.h"
#include "tests/common/xvfb_display.h"

namespace {

// The exit codes of the child that runs a case; a crash is a signal.
enum Outcome : int {
    held = 0,
    lost_too_early = 2,
    loss_not_named = 3,
    asked_after_loss = 4,
    no_display = 10,
    no_video = 11,
    no_window = 12,
    no_xcb = 13,
};

// A hidden window of SDL's on the test's server, made the run's; the child
// ends with no_video or no_window when there is none.
SDL_Window* watched_window() {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::_Exit(no_video);
    }
    SDL_Window* window = SDL_CreateWindow("lost", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
    if (window == nullptr) {
        std::_Exit(no_window);
    }
    kelvane::host::watch_display_connection(window);
    return window;
}

// XCB's side of the connection, through the libraries SDL itself loads for
// its Vulkan surfaces.
struct XcbSide {
    using Connection = void* (*)(Display*);
    using Request = unsigned (*)(void*);
    using Flush = int (*)(void*);
    Connection connection = nullptr;
    Request no_operation = nullptr;
    Flush flush = nullptr;

    bool load() {
        void* x11_xcb = ::dlopen("libX11-xcb.so.1", RTLD_NOW | RTLD_LOCAL);
        void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
        if (x11_xcb == nullptr || xcb == nullptr) {
            return false;
        }
        connection = reinterpret_cast<Connection>(::dlsym(x11_xcb, "XGetXCBConnection"));
        no_operation = reinterpret_cast<Request>(::dlsym(xcb, "xcb_no_operation"));
        flush = reinterpret_cast<Flush>(::dlsym(xcb, "xcb_flush"));
        return connection != nullptr && no_operation != nullptr && flush != nullptr;
    }

    // A request sent by XCB, as a present sends one: Xlib hands XCB the
    // socket first and keeps no room in its buffer until it takes it back.
    void send(Display* display) const {
        void* c = connection(display);
        no_operation(c);
        flush(c);
    }
};

// Far more than Xlib's buffer holds of these requests.
constexpr int kAsks = 3000;

struct Case {
    const char* name;
    // What is asked once the server is gone, `asks` times.
    void (*ask)(SDL_Window* window, Display* display);
    int asks = kAsks;
};

const Case cases[] = {
    {"ScreenSaverReset", [](SDL_Window*, Display* display) { XResetScreenSaver(display); }},
    {"ScreenSaverOff", [](SDL_Window*, Display*) { SDL_DisableScreenSaver(); }},
    {"EventPump", [](SDL_Window*, Display*) { SDL_PumpEvents(); }},
    {"CursorHiddenAndShown",
     [](SDL_Window*, Display*) {
         SDL_ShowCursor(SDL_DISABLE);
         SDL_ShowCursor(SDL_ENABLE);
     }},
    {"SystemCursorMade",
     [](SDL_Window*, Display*) {
         SDL_Cursor* cursor = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_HAND);
         SDL_SetCursor(cursor);
         SDL_SetCursor(SDL_GetDefaultCursor());
         SDL_FreeCursor(cursor);
     }},
    {"RelativeMouse",
     [](SDL_Window*, Display*) {
         SDL_SetRelativeMouseMode(SDL_TRUE);
         SDL_SetRelativeMouseMode(SDL_FALSE);
     }},
    {"TitleChanged", [](SDL_Window* window, Display*) { SDL_SetWindowTitle(window, "a title after the loss"); }},
    {"FullScreenSwitched",
     [](SDL_Window* window, Display*) {
         SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP);
         SDL_SetWindowFullscreen(window, 0);
     }},
    // SDL waits a moment for the window manager's answer to each resize.
    {"WindowResized", [](SDL_Window* window, Display*) { SDL_SetWindowSize(window, 960, 544); }, 10},
    {"TextInput",
     [](SDL_Window*, Display*) {
         SDL_StartTextInput();
         SDL_StopTextInput();
     }},
};

// Who holds the socket when the server goes: Xlib, after its own last
// request, or XCB, after a present's.
enum class Holder { xlib, xcb };

[[noreturn]] void lose_the_display_and_ask(const Case& c, Holder holder) {
    // A hang guard, not a speed target: a wait on the dead connection that
    // never ends fails the case by its signal.
    ::alarm(60);
    test_support::XvfbDisplay display;
    if (!display.error().empty()) {
        std::_Exit(no_display);
    }
    const std::string name = std::getenv("DISPLAY");
    XcbSide xcb;
    if (!xcb.load()) {
        std::_Exit(no_xcb);
    }
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::_Exit(no_video);
    }
    SDL_Window* window = SDL_CreateWindow("lost", 0, 0, 64, 64, 0);
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
        std::_Exit(no_window);
    }
    Display* x = info.info.x11.display;
    kelvane::host::watch_display_connection(window);
    SDL_PumpEvents();
    if (!kelvane::host::display_usable(window) || !kelvane::host::display_connection_lost().empty()) {
        std::_Exit(lost_too_early);
    }
    if (holder == Holder::xcb) {
        xcb.send(x);
    }
    display.end();
    if (holder == Holder::xcb) {
        // The next present finds the server gone, on XCB's side.
        xcb.send(x);
    }
    for (int i = 0; i < c.asks; ++i) {
        c.ask(window, x);
    }
    // Whatever the case asked, Xlib meets the loss at the latest when it
    // waits for an answer.
    XSync(x, False);
    if (kelvane::host::display_connection_lost() != "X connection to " + name + " broken") {
        std::_Exit(loss_not_named);
    }
    if (kelvane::host::display_usable(window)) {
        std::_Exit(asked_after_loss);
    }
    std::fflush(stdout);
    std::_Exit(held);
}

class DisplayConnection : public ::testing::TestWithParam<std::tuple<Case, Holder>> {};

TEST_P(DisplayConnection, RequestsAfterALossAreHarmlessWhoeverHeldTheSocket) {
    {
        const test_support::XvfbDisplay probe;
        if (!probe.error().empty()) {
            GTEST_SKIP() << probe.error();
        }
    }
    const auto& [c, holder] = GetParam();
    // The X server, SDL and Xlib's handlers live and die in the child alone.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        lose_the_display_and_ask(c, holder);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_FALSE(WIFSIGNALED(status)) << c.name << ": ended by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) >= no_display) {
        GTEST_SKIP() << "no window to lose (" << WEXITSTATUS(status) << ")";
    }
    EXPECT_EQ(WEXITSTATUS(status), held) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Asked, DisplayConnection,
                         ::testing::Combine(::testing::ValuesIn(cases), ::testing::Values(Holder::xlib, Holder::xcb)),
                         [](const ::testing::TestParamInfo<std::tuple<Case, Holder>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Holder::xcb ? "OverXcb" : "OverXlib");
                         });

// A connection lost before anything is asked of it: the server goes while no
// request waits, and the next look at the window's socket finds it hung up
// without a request being sent.
TEST(DisplayConnectionCheck, AHungUpSocketIsALossBeforeXlibNotices) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        test_support::XvfbDisplay display;
        if (!display.error().empty()) {
            std::_Exit(no_display);
        }
        const std::string name = std::getenv("DISPLAY");
        SDL_Window* window = watched_window();
        SDL_PumpEvents();
        if (!kelvane::host::display_usable(window)) {
            std::_Exit(lost_too_early);
        }
        display.end();
        if (kelvane::host::display_usable(window) ||
            kelvane::host::display_connection_lost() != "X connection to " + name + " broken") {
            std::_Exit(loss_not_named);
        }
        std::_Exit(held);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) >= no_display) {
        GTEST_SKIP() << "no window to lose (" << WEXITSTATUS(status) << ")";
    }
    EXPECT_EQ(WEXITSTATUS(status), held);
}

}  // namespace

namespace {

// How a child that ran `body` (which never returns) ended, with what it
// wrote to its standard error.
struct ChildEnd {
    int status = 0;
    std::string err;
};

ChildEnd run_in_child(const std::function<void()>& body) {
    ChildEnd end;
    int ends[2];
    if (::pipe(ends) != 0) {
        ADD_FAILURE() << "no pipe";
        return end;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        ::dup2(ends[1], STDERR_FILENO);
        body();
        std::_Exit(held);
    }
    ::close(ends[1]);
    char buffer[512];
    for (ssize_t n; child > 0 && (n = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0) {
            end.err.append(buffer, static_cast<size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(ends[0]);
    if (child < 0) {
        ADD_FAILURE() << "no child";
        return end;
    }
    while (::waitpid(child, &end.status, 0) < 0 && errno == EINTR) {
    }
    return end;
}

// A fault as a library that reads an answer the dead server never sent
// meets it: through a pointer the compiler cannot see is null.
void fault() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// Makes the run's window on the test's server and, when `lose` is set, ends
// the server and waits until the window's socket says so; then faults under
// the guard. Exits 10 to 12 when there was no window to lose.
[[noreturn]] void fault_under_the_guard(test_support::XvfbDisplay& display, bool lose) {
    SDL_Window* window = watched_window();
    if (lose) {
        display.end();
        while (kelvane::host::display_usable(window)) {
            ::usleep(1000);
        }
    }
    // The fault the test makes leaves no core behind.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    {
        const kelvane::host::DisplayLossFaultGuard guard;
        fault();
    }
    std::_Exit(held);
}

TEST(DisplayLossFaultGuard, AFaultEndsTheStartWithTheLossOnlyWhenTheDisplayIsGone) {
    struct Guarded {
        bool lose;
        bool killed_by_fault;  // else exit code 1
    };
    for (const Guarded c : {Guarded{true, false}, Guarded{false, true}}) {
        // The server is the test's, so that it goes with the test whatever
        // ends the child.
        test_support::XvfbDisplay display;
        if (!display.error().empty()) {
            GTEST_SKIP() << display.error();
        }
        const ChildEnd end = run_in_child([&] { fault_under_the_guard(display, c.lose); });
        const int status = end.status;
        const std::string& err = end.err;
        if (WIFEXITED(status) && WEXITSTATUS(status) >= no_display) {
            GTEST_SKIP() << "no window to lose (" << WEXITSTATUS(status) << ")";
        }
        if (c.killed_by_fault) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "display standing: " << err;
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << "display gone: ended by signal " << WTERMSIG(status);
            EXPECT_EQ(WEXITSTATUS(status), 1);
            EXPECT_NE(err.find(" error: the window could not open: display connection lost (X connection to "),
                      std::string::npos)
                << err;
        }
    }
}

}  // namespace

namespace {

// A connection SDL opens where the program's XOpenDisplay is not called, as
// an SDL that loads Xlib itself does: XOpenDisplay taken by dlsym from its
// own dlopen of the library. Guarded at the start as the program guards its
// connections, before the run's window (`with_window`) or beside it; its
// server then goes. Exits `held` only when the loss went unnoticed.
[[noreturn]] void lose_a_connection_opened_past_the_program(bool with_window) {
    ::alarm(60);
    test_support::XvfbDisplay display;
    if (!display.error().empty()) {
        std::_Exit(no_display);
    }
    kelvane::host::guard_display_connections();
    // Xlib's own ending exits, running these.
    std::atexit([] {
        const char line[] = "exit handlers ran\n";
        const ssize_t ignored = ::write(STDERR_FILENO, line, sizeof line - 1);
        static_cast<void>(ignored);
    });
    if (with_window) {
        watched_window();
    }
    void* xlib = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    using Open = Display* (*)(const char*);
    const auto open = xlib != nullptr ? reinterpret_cast<Open>(::dlsym(xlib, "XOpenDisplay")) : nullptr;
    Display* x = open != nullptr ? open(nullptr) : nullptr;
    if (x == nullptr) {
        std::_Exit(no_display);
    }
    display.end();
    for (int i = 0; i < 100; ++i) {
        XNoOp(x);
        XSync(x, False);
    }
    std::_Exit(held);
}

TEST(DisplayConnectionGuard, ALossOnAConnectionOpenedPastTheProgramEndsWithItsOwnLine) {
    {
        const test_support::XvfbDisplay probe;
        if (!probe.error().empty()) {
            GTEST_SKIP() << probe.error();
        }
    }
    struct Case {
        const char* what;
        bool with_window;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"before the run's window", false, 1,
         " error: the window could not open: display connection lost (X connection to :"},
        {"beside the run's window", true, 4, " error: display connection lost (X connection to :"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ChildEnd end = run_in_child([&] { lose_a_connection_opened_past_the_program(c.with_window); });
        const int status = end.status;
        const std::string& err = end.err;
        ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status) << ": " << err;
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) >= no_display) {
            GTEST_SKIP() << "no display to lose (" << WEXITSTATUS(status) << ")";
        }
        EXPECT_EQ(WEXITSTATUS(status), c.code) << err;
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
        EXPECT_EQ(err.find("exit handlers ran"), std::string::npos) << "Xlib's own ending: " << err;
        EXPECT_EQ(err.find("XIO"), std::string::npos) << err;
    }
}

}  // namespace
