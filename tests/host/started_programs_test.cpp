// SIGPIPE in the programs the process starts: the process keeps a write to
// a pipe whose reader is gone from ending it, and whatever it starts, by
// whatever means, has the signal at its default, also where the process
// itself was started with it ignored.
#include <SDL.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "platform/stop_signals.h"
#include "tests/common/file_manager_stub.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"

extern char** environ;

namespace {

// SIGPIPE's bit in a SigIgn mask of /proc.
bool ignores_sigpipe(const std::string& hex_mask) {
    return (std::stoull(hex_mask, nullptr, 16) >> (SIGPIPE - 1) & 1) != 0;
}

void wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

class StartedPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        ::sigaction(SIGPIPE, nullptr, &before_);
        // As a launcher that ignores it leaves it.
        ::signal(SIGPIPE, SIG_IGN);
        platform::ignore_broken_pipes();
    }
    void TearDown() override { ::sigaction(SIGPIPE, &before_, nullptr); }

    // A shell command that appends the SigIgn mask of the shell to `log`.
    std::string record_command() const {
        return "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status >> '" + log_.string() + "'";
    }
    std::string last_mask() const {
        std::ifstream in(log_);
        std::string line;
        std::string last;
        while (std::getline(in, line)) {
            last = line;
        }
        return last;
    }

    struct sigaction before_ {};
    test_support::TempFolder folder_{"vesk-started"};
    test_support::ScopedEnv environment_;
    std::filesystem::path log_ = folder_.path() / "masks.txt";
};

TEST_F(StartedPrograms, AWriteToAGonePipeFailsAndEndsNothing) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    errno = 0;
    EXPECT_EQ(::write(ends[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(ends[1]);
}

TEST_F(StartedPrograms, EveryWayOfStartingOneGivesSigpipesDefault) {
    const std::string command = record_command();
    struct Case {
        const char* how;
        std::function<void()> start;
    };
    const Case cases[] = {
        {"fork and exec",
         [&] {
             const pid_t child = ::fork();
             if (child == 0) {
                 ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
                 ::_exit(127);
             }
             wait_for(child);
         }},
        {"posix_spawn",
         [&] {
             pid_t child = -1;
             const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
             ASSERT_EQ(::posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
             wait_for(child);
         }},
        {"system", [&] { EXPECT_EQ(std::system(command.c_str()), 0); }},
        {"popen",
         [&] {
             FILE* pipe = ::popen(command.c_str(), "r");
             ASSERT_NE(pipe, nullptr);
             ::pclose(pipe);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        std::filesystem::remove(log_);
        c.start();
        const std::string mask = last_mask();
        ASSERT_FALSE(mask.empty()) << "the program did not run";
        EXPECT_FALSE(ignores_sigpipe(mask)) << mask;
    }
}

// SDL hands a folder's address to xdg-open from a process of its own, and
// xdg-open to the file manager.
TEST_F(StartedPrograms, TheFileManagerSdlStartsHasSigpipesDefault) {
    const test_support::FileManagerStub file_manager(folder_.path(), environment_);
    ASSERT_EQ(SDL_OpenURL(("file://" + folder_.path().string()).c_str()), 0) << SDL_GetError();
    ASSERT_EQ(file_manager.opened(1).size(), 1u);
    const std::vector<std::string> masks = file_manager.ignored_signals();
    ASSERT_EQ(masks.size(), 1u);
    EXPECT_FALSE(ignores_sigpipe(masks[0])) << masks[0];
}

}  // namespace
