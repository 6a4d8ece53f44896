// Starting the program as a child process for the whole-program benchmarks:
// the host's environment without the program's own switches, plus the ones a
// benchmark sets, and the program's output sent where the benchmark wants it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace bench_support {

class ProgramLaunch {
public:
    ProgramLaunch(std::vector<std::string> arguments, const std::vector<std::string>& switches,
                  const std::string& stderr_path = "/dev/null")
        : arguments_(std::move(arguments)) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            if (text.rfind("VESK_", 0) != 0 && text.rfind("AMBREL_", 0) != 0) {
                environment_.emplace_back(text);
            }
        }
        environment_.insert(environment_.end(), switches.begin(), switches.end());
        for (std::string& e : environment_) envp_.push_back(e.data());
        envp_.push_back(nullptr);
        for (std::string& a : arguments_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        posix_spawn_file_actions_init(&actions_);
        posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions_, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    ~ProgramLaunch() { posix_spawn_file_actions_destroy(&actions_); }
    ProgramLaunch(const ProgramLaunch&) = delete;
    ProgramLaunch& operator=(const ProgramLaunch&) = delete;

    // Runs the program to its end; false when it could not be started.
    bool run(int& status) {
        pid_t pid = -1;
        if (posix_spawn(&pid, argv_[0], &actions_, nullptr, argv_.data(), envp_.data()) != 0) {
            return false;
        }
        waitpid(pid, &status, 0);
        return true;
    }

    // Starts the program with its output written to `out` instead; the
    // caller waits for it. The process id, or -1 when it could not start.
    pid_t start(int out) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, argv_[0], &actions, nullptr, argv_.data(), envp_.data());
        posix_spawn_file_actions_destroy(&actions);
        return spawned == 0 ? pid : -1;
    }

private:
    std::vector<std::string> arguments_;
    std::vector<std::string> environment_;
    std::vector<char*> envp_;
    std::vector<char*> argv_;
    posix_spawn_file_actions_t actions_;
};

}  // namespace bench_support
