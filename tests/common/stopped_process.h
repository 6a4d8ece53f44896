// A second process that takes hold of something and is then stopped, as a
// copy of the program stopped by SIGSTOP or by a terminal's Ctrl+Z
// (SIGTSTP) while it holds a lock. It is killed and waited for however the
// test ends.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace test_support {

class StoppedProcess {
public:
    StoppedProcess() = default;
    ~StoppedProcess() { end(); }
    StoppedProcess(const StoppedProcess&) = delete;
    StoppedProcess& operator=(const StoppedProcess&) = delete;

    // Runs `hold` in a new process, which then stops with `stop_signal`
    // (SIGSTOP raised by itself; SIGTSTP sent to it, in a process group of
    // its own whose parent is in another group of the session, so that the
    // stop is not discarded); true once it is stopped after `hold` returned
    // true. What `hold` holds stays held until the process ends.
    bool start(const std::function<bool()>& hold, int stop_signal = SIGSTOP) {
        int ready[2];
        if (::pipe(ready) != 0) {
            return false;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::setpgid(0, 0);
            const char said = hold() ? 'y' : 'n';
            (void)!::write(ready[1], &said, 1);
            if (stop_signal == SIGSTOP) {
                ::raise(SIGSTOP);
            }
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char said = 0;
        const bool holding = pid_ > 0 && ::read(ready[0], &said, 1) == 1 && said == 'y';
        ::close(ready[0]);
        if (!holding) {
            return false;
        }
        if (stop_signal != SIGSTOP) {
            ::kill(pid_, stop_signal);
        }
        int status = 0;
        return ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
    }

    pid_t pid() const { return pid_; }

    // Kills it and waits for it: what it held is let go.
    void end() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

}  // namespace test_support
