// Runs the program as a process, the way a player's shell would, with a
// chosen argument vector, environment and working folder, and hands back
// its exit code and what it wrote to each stream.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/common/temp_folder.h"
#include "tests/io/xorriso.h"

extern char** environ;

namespace program_test {

namespace fs = std::filesystem;

inline const fs::path kProgram = VESK_PROGRAM;
#ifdef VESK_EDITION_PROGRAM
// The same program with one more edition in its profile, whose executable is
// the build's game (built for the program tests only).
inline const fs::path kEditionProgram = VESK_EDITION_PROGRAM;
#endif
inline const fs::path kGameFolder = VESK_GAME_FOLDER;

// A folder of its own for each test case, removed afterwards; CTest runs the
// cases in parallel.
using TempFolder = test_support::TempFolder;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// An ISO9660 image of the folder tree `content`, made by xorriso.
inline void make_iso_image(const fs::path& content, const fs::path& image) {
    if (kelvane::test::run_xorriso(
            {"-as", "mkisofs", "-quiet", "-o", image.string(), content.string()}) != 0) {
        throw std::runtime_error("xorriso failed to make " + image.string() + " from " +
                                 content.string());
    }
}

// How a game that runs to its end stops the runtime: its sceKernelExitGame,
// reported as the reason after "Runtime stopped: ".
inline const std::string kGameEnding = "guest called sceKernelExitGame";

// Whether the program's standard output reports that end.
inline bool game_ran_to_its_end(const std::string& out) {
    return out.find("Runtime stopped: " + kGameEnding + "\n") != std::string::npos;
}

struct ProgramResult {
    int exit_code = -1;  // the negated signal number when a signal ended it
    std::string out;
    std::string err;
};

// What one run gets beyond the arguments. Every VESK_ and AMBREL_ variable
// of the test's own environment is left out, so a developer's switches never
// reach the program; these are added instead.
struct RunSetup {
    fs::path data_dir;                      // VESK_DATA_DIR
    std::map<std::string, std::string> env;  // further variables
    fs::path working_dir;                    // empty: the test's own
    fs::path program = kProgram;
    bool render = false;                     // leaves VESK_NO_RENDER unset
};

class Process {
public:
    Process(const std::vector<std::string>& args, const RunSetup& setup, const fs::path& scratch)
        : out_path(scratch / "program.stdout"), err_path(scratch / "program.stderr") {
        std::map<std::string, std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const size_t equals = text.find('=');
            if (equals == std::string_view::npos) {
                continue;
            }
            const std::string name(text.substr(0, equals));
            if (name.rfind("VESK_", 0) == 0 || name.rfind("AMBREL_", 0) == 0) {
                continue;
            }
            env[name] = std::string(text.substr(equals + 1));
        }
        // The run measures no host time: no pacing to real time, no busy clock.
        if (!setup.render) {
            env["VESK_NO_RENDER"] = "1";
        }
        env["VESK_NO_BUSY_CLOCK"] = "1";
        env["VESK_DATA_DIR"] = setup.data_dir.string();
        for (const auto& [name, value] : setup.env) {
            env[name] = value;
        }

        std::vector<std::string> env_lines;
        for (const auto& [name, value] : env) {
            env_lines.push_back(name + "=" + value);
        }
        std::vector<std::string> argv_text{setup.program.string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_text) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env_lines) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const int create = O_WRONLY | O_CREAT | O_TRUNC;
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), create, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), create, 0644);
        if (!setup.working_dir.empty()) {
            posix_spawn_file_actions_addchdir_np(&actions, setup.working_dir.c_str());
        }
        // SIGINT and SIGTERM as a shell's foreground job gets them, even when
        // the tests themselves run where one is ignored.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        const int error =
            posix_spawn(&pid, setup.program.c_str(), &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            throw std::runtime_error("cannot start " + setup.program.string());
        }
    }

    // Waits until the standard output holds `text` or the program ends or
    // `limit` has passed; true in the first case. (The limit is finite: a
    // steady-clock duration compared with milliseconds::max() overflows.)
    bool wait_for_output(const std::string& text,
                         std::chrono::milliseconds limit = std::chrono::minutes(2)) {
        return wait_for_text(out_path, text, limit);
    }
    // The same for the standard error stream.
    bool wait_for_error_output(const std::string& text,
                               std::chrono::milliseconds limit = std::chrono::minutes(2)) {
        return wait_for_text(err_path, text, limit);
    }

    bool wait_for_text(const std::filesystem::path& path, const std::string& text,
                       std::chrono::milliseconds limit) {
        const auto started = std::chrono::steady_clock::now();
        for (;;) {
            if (read_file(path).find(text) != std::string::npos) {
                return true;
            }
            if (std::chrono::steady_clock::now() - started >= limit) {
                return false;
            }
            int status = 0;
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                finished = true;
                exit_status = status;
                return read_file(path).find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    pid_t id() const { return pid; }

    void signal(int signal_number) {
        if (!finished) {
            kill(pid, signal_number);
        }
    }

    // Waits at most `limit` for the program to end; a program still running
    // then is killed and nothing is returned, so that a hang fails the test
    // instead of holding it.
    std::optional<ProgramResult> wait_within(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!finished) {
            if (waitpid(pid, &exit_status, WNOHANG) == pid) {
                finished = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= until) {
                kill(pid, SIGKILL);
                wait();
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return wait();
    }

    ProgramResult wait() {
        if (!finished) {
            waitpid(pid, &exit_status, 0);
            finished = true;
        }
        ProgramResult run;
        run.exit_code = WIFEXITED(exit_status) ? WEXITSTATUS(exit_status) : -WTERMSIG(exit_status);
        run.out = read_file(out_path);
        run.err = read_file(err_path);
        return run;
    }

private:
    fs::path out_path;
    fs::path err_path;
    pid_t pid = -1;
    bool finished = false;
    int exit_status = 0;
};

// Runs the program to its end. The streams land in `scratch`.
inline ProgramResult run_program(const std::vector<std::string>& args, const RunSetup& setup,
                       const fs::path& scratch) {
    Process process(args, setup, scratch);
    return process.wait();
}

}  // namespace program_test
