// Start-up time of the program: from starting the process to its first
// guest instruction. AMBREL_MAX_DISPATCHES=1 lets the run make one dispatch
// pass and stop, so each iteration is the whole start-up sequence (hashing,
// loading, relocation, NID table, system installation, report) plus one
// pass and the process's exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

void BM_StartupToFirstGuestInstruction(benchmark::State& state) {
    const fs::path program = VESK_PROGRAM;
    const fs::path game = fs::path(VESK_GAME_FOLDER);
    if (!fs::is_regular_file(game / "EBOOT.ELF")) {
        state.SkipWithError("no game folder: build with the tests on, which make it");
        return;
    }
    std::string data_pattern = (fs::temp_directory_path() / "vesk_startup_XXXXXX").string();
    if (mkdtemp(data_pattern.data()) == nullptr) {
        state.SkipWithError("cannot make a data folder");
        return;
    }

    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.rfind("VESK_", 0) != 0 && text.rfind("AMBREL_", 0) != 0) {
            env_text.emplace_back(text);
        }
    }
    env_text.push_back("VESK_NO_RENDER=1");
    env_text.push_back("VESK_DATA_DIR=" + data_pattern);
    env_text.push_back("AMBREL_MAX_DISPATCHES=1");
    std::vector<char*> envp;
    for (std::string& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> arg_text = {program.string(), game.string()};
    std::vector<char*> argv;
    for (std::string& a : arg_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = -1;
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            state.SkipWithError("cannot start the program");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // One pass ends on the dispatch limit, a stop with a reason.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 4) {
            state.SkipWithError("the program did not start and stop as expected");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    std::error_code ignored;
    fs::remove_all(data_pattern, ignored);
}
BENCHMARK(BM_StartupToFirstGuestInstruction)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
