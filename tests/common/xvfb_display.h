// An X server of the test's own: Xvfb started on a free display number,
// DISPLAY pointing at it while the object lives, and the server ended by
// its process id afterwards.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

extern char** environ;

namespace test_support {

class XvfbDisplay {
public:
    XvfbDisplay() {
        int ends[2];
        if (::pipe(ends) != 0) {
            error_ = "no pipe for Xvfb";
            return;
        }
        const std::string fd = std::to_string(ends[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x720x24", "-nolisten", "tcp",
                              "-noreset", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, ends[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int spawned = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        if (spawned != 0) {
            ::close(ends[0]);
            pid_ = -1;
            error_ = "Xvfb cannot be started";
            return;
        }
        // Xvfb writes the display number once it accepts clients.
        std::string number;
        char c = 0;
        while (::read(ends[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(ends[0]);
        if (number.empty()) {
            error_ = "Xvfb did not start";
            return;
        }
        const char* old = std::getenv("DISPLAY");
        if (old != nullptr) {
            old_display_ = old;
        }
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    ~XvfbDisplay() {
        if (old_display_) {
            ::setenv("DISPLAY", old_display_->c_str(), 1);
        } else {
            ::unsetenv("DISPLAY");
        }
        end();
    }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // Ends the server now, as a display that goes away under its clients.
    void end() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

    // Empty when the display is up.
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string error_;
    std::optional<std::string> old_display_;
};

}  // namespace test_support
