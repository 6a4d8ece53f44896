#include "host/display_connection.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <dlfcn.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "config/game_profile.h"
#include "platform/stop_signals.h"

// Last: Xlib's internals define min and max as macros.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>

namespace kelvane::host {

namespace {

// The exit codes of a start that failed and of a run stopped with a reason.
constexpr int kStartFailed = 1;
constexpr int kRunStopped = 4;

// Written once, by the first loss seen, before `lost` is set.
char lost_text[160];
std::atomic<bool> lost{false};
std::mutex lost_mutex;

// The connection of the run's window, and the process that watches it: a
// child forked from that process (SDL shows its message boxes from one) has
// no run to stop.
std::atomic<Display*> kept{nullptr};
std::atomic<pid_t> kept_by{0};

void record_loss(Display* display) {
    if (lost.load()) {
        return;
    }
    std::lock_guard<std::mutex> lock(lost_mutex);
    if (lost.load()) {
        return;
    }
    const char* name = display != nullptr ? DisplayString(display) : nullptr;
    std::snprintf(lost_text, sizeof lost_text, "X connection to %s broken",
                  name != nullptr && *name != '\0' ? name : "the display");
    lost.store(true);
}

// Runs after every request the dead connection is given. Xlib no longer
// sends what its requests put into the connection's buffer, nor empties it:
// left alone, the buffer fills, and the request that no longer fits is
// refused with "request ... would exceed buffer size" and a null pointer its
// caller writes through. Whoever still asks has the request dropped here.
int drop_requests(Display* display) {
    LockDisplay(display);
    display->bufptr = display->buffer;
    UnlockDisplay(display);
    return 0;
}

// A connection that is not the run's window's cannot be left dead under its
// user: SDL, while it starts its video and makes the window, and a message
// box wait for answers in loops that a dead connection never ends. The
// process ends here, in one line and with its own code, never from inside
// Xlib, which would run the static destructors from the middle of a call.
[[noreturn]] void end_without_the_run(Display* display) {
    record_loss(display);
    if (kept_by.load() != 0 && ::getpid() != kept_by.load()) {
        ::_exit(kStartFailed);
    }
    const bool started = kept.load() != nullptr;
    std::fflush(stdout);
    char line[256];
    const char* program = game().program_name != nullptr ? game().program_name : "the program";
    const int length = std::snprintf(line, sizeof line, "%s error: %sdisplay connection lost (%s)\n", program,
                                     started ? "" : "the window could not open: ", lost_text);
    if (length > 0) {
        const ssize_t ignored = ::write(STDERR_FILENO, line, std::min<size_t>(length, sizeof line - 1));
        static_cast<void>(ignored);
    }
    ::_exit(started ? kRunStopped : kStartFailed);
}

// Xlib calls this where it would exit. For the run's window, returning leaves
// the connection marked dead: calls that wait for an answer return at once,
// and requests are dropped; the run stops with the reason at its next frame.
//
// The request buffer is given back its room: while another user of the
// connection's socket (the Vulkan surface presents through it) holds the
// socket, Xlib keeps no room in its buffer, so that the next request first
// takes the socket back; on a dead connection it never can, and a request
// would be built through a null pointer. Xlib runs this again at each such
// failed attempt, so the room is given back each time the socket was
// handed over since.
void on_io_error_exit(Display* display, void*) {
    if (display == nullptr || display != kept.load() || ::getpid() != kept_by.load()) {
        end_without_the_run(display);
    }
    record_loss(display);
    display->bufptr = display->buffer;
    // At least the smallest buffer Xlib makes, and never past the one it
    // made.
    display->bufmax = display->buffer + malloc_usable_size(display->buffer);
    display->synchandler = drop_requests;
    display->savedsynchandler = drop_requests;
}

// Xlib calls this, for every connection, before the connection's own exit
// handler; one that Xlib made before it could be watched would be ended
// with exit() next.
int on_io_error(Display* display) {
    record_loss(display);
    if (display == nullptr || display->exit_handler != on_io_error_exit) {
        end_without_the_run(display);
    }
    return 0;
}


Display* x11_display(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
        return nullptr;
    }
    return info.info.x11.display;
}

// Async-signal-safe.
bool socket_hung_up(int fd) {
    pollfd socket{fd, POLLRDHUP, 0};
    return ::poll(&socket, 1, 0) > 0 && (socket.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool hung_up(Display* display) {
    return (display->flags & XlibDisplayIOError) != 0 || socket_hung_up(ConnectionNumber(display));
}

// The fault handlers the guard replaced, and the program's name for its
// line, taken while no signal is being handled; one guard at a time.
struct sigaction fault_before[2];
const char* fault_program = "the program";
constexpr int kFaults[2] = {SIGSEGV, SIGBUS};

void append(char* line, size_t& used, size_t size, const char* text) {
    for (; *text != '\0' && used + 1 < size; ++text) {
        line[used++] = *text;
    }
}

// Async-signal-safe: a poll, one write and _exit, or the old handler back
// and the faulting instruction run again.
void on_fault(int signal_number) {
    Display* display = kept.load();
    if (display != nullptr && ::getpid() == kept_by.load() && socket_hung_up(ConnectionNumber(display))) {
        char line[256];
        size_t used = 0;
        append(line, used, sizeof line, fault_program);
        append(line, used, sizeof line, " error: the window could not open: display connection lost (X connection to ");
        append(line, used, sizeof line, display->display_name != nullptr ? display->display_name : "the display");
        append(line, used, sizeof line, " broken)\n");
        const ssize_t ignored = ::write(STDERR_FILENO, line, used);
        static_cast<void>(ignored);
        ::_exit(kStartFailed);
    }
    for (size_t i = 0; i < 2; ++i) {
        if (kFaults[i] == signal_number) {
            ::sigaction(signal_number, &fault_before[i], nullptr);
        }
    }
}

}  // namespace

void guard_display_connections() {
    // A write to the socket of a server that is gone raises SIGPIPE, whose
    // default ends the process before Xlib or XCB see the error.
    platform::ignore_broken_pipes();
    // Xlib's handler is one for all its connections, whoever opened them:
    // one opened where the program could not stand in has Xlib's own exit
    // handler, which on_io_error never lets run.
    XSetIOErrorHandler(on_io_error);
}

void watch_display_connection(SDL_Window* window) {
    Display* display = x11_display(window);
    if (display == nullptr) {
        kept.store(nullptr);
        return;
    }
    kept_by.store(::getpid());
    kept.store(display);
    // Again, in case SDL put a handler of its own in place as it started, or
    // the connection was opened where the program could not stand in.
    XSetIOErrorHandler(on_io_error);
    XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
}

DisplayLossFaultGuard::DisplayLossFaultGuard() {
    if (game().program_name != nullptr) {
        fault_program = game().program_name;
    }
    struct sigaction action {};
    action.sa_handler = on_fault;
    sigemptyset(&action.sa_mask);
    // Once: a second fault is the process's own to end it.
    action.sa_flags = SA_RESETHAND;
    for (size_t i = 0; i < 2; ++i) {
        ::sigaction(kFaults[i], &action, &fault_before[i]);
    }
}

DisplayLossFaultGuard::~DisplayLossFaultGuard() {
    for (size_t i = 0; i < 2; ++i) {
        ::sigaction(kFaults[i], &fault_before[i], nullptr);
    }
}

std::string display_connection_lost() {
    return lost.load() ? std::string(lost_text) : std::string();
}

bool display_usable(SDL_Window* window) {
    if (lost.load()) {
        return false;
    }
    Display* display = x11_display(window);
    if (display != nullptr && hung_up(display)) {
        record_loss(display);
        return false;
    }
    return true;
}

}  // namespace kelvane::host

// The X connections SDL and the libraries it loads open by calling Xlib's
// XOpenDisplay by name are opened here, where the program's own definition
// stands in for it: the connection is watched before its opener sends
// anything, with the run's exit handler in place, so that a server lost
// while SDL starts its video or makes the window ends no process from
// inside Xlib. In a process that did not guard its connections at its
// start (a test), the first connection guards them.
extern "C" Display* XOpenDisplay(const char* name) {
    using Open = Display* (*)(const char*);
    static const Open open_display = [] {
        kelvane::host::guard_display_connections();
        return reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "XOpenDisplay"));
    }();
    if (open_display == nullptr) {
        return nullptr;
    }
    Display* display = open_display(name);
    if (display != nullptr) {
        XSetIOErrorExitHandler(display, kelvane::host::on_io_error_exit, nullptr);
    }
    return display;
}
