// Runs a piece of a test as a user who is not root, in a child process, so
// that modes deny what they deny a player (root passes over them). The
// folders the piece works in are handed to that user first. When the test
// program is not root it runs as itself already: the piece runs there too.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace test_support {

inline constexpr uid_t kNobody = 65534;

// Hands `folder` and everything in it to the unprivileged user, when root.
inline void give_to_nobody(const std::filesystem::path& folder) {
    if (::geteuid() != 0) {
        return;
    }
    (void)::chown(folder.c_str(), kNobody, kNobody);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        (void)::lchown(entry.path().c_str(), kNobody, kNobody);
    }
}

// The piece's exit code: 0 when it returned true, 1 when false, 2 when the
// user could not be changed, anything else when it died.
inline int run_as_nobody(const std::function<bool()>& piece) {
    const pid_t child = ::fork();
    if (child < 0) {
        return 3;
    }
    if (child == 0) {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            ::_exit(2);
        }
        ::_exit(piece() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return 4;
    }
    return WEXITSTATUS(status);
}

}  // namespace test_support
