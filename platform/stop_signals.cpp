#include "platform/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace platform {

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
std::atomic<int> received{0};

void on_stop_signal(int signal_number) {
    if (received.exchange(signal_number) != 0) {
        _exit(128 + signal_number);
    }
}

void catch_one(int signal_number) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // The run's loops notice the signal, and no call of the program waits
    // without bound for another process (the save root's lock is tried in
    // slices, never waited for), so nothing needs interrupting; restarting
    // keeps every slow call of every thread, ours and the libraries', from
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

// Caught, not ignored: exec gives a caught signal its default back in the
// new program, while an ignored one stays ignored there, in every program
// the process starts (the file chooser, xdg-open and the file manager it
// starts), however it starts them.
void on_broken_pipe(int) {}

}  // namespace

void catch_stop_signals() {
    catch_one(SIGINT);
    catch_one(SIGTERM);
}

void ignore_broken_pipes() {
    struct sigaction action {};
    action.sa_handler = on_broken_pipe;
    sigemptyset(&action.sa_mask);
    // A SIGPIPE sent from outside interrupts no call.
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
}

int stop_signal() {
    return received.load(std::memory_order_relaxed);
}

const char* stop_signal_reason() {
    switch (stop_signal()) {
    case 0: return "";
    case SIGINT: return "SIGINT received";
    case SIGTERM: return "SIGTERM received";
    default: return "stop signal received";
    }
}

}  // namespace platform
