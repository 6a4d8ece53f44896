// What the core's tests share: the message of an Error, a guest memory with
// ordinary store paths, a temporary folder, the process-wide runtime state
// put back to empty, and a body run in a child process of its own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/corpus_abi.h"
#include "core/error.h"
#include "core/guest_memory.h"
#include "core/runtime_hooks.h"
#include "tests/common/temp_folder.h"

namespace ambrel::core_test {

// The message of the Error that f throws, or "" when it returns normally.
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& error) {
        return error.what();
    }
    return "";
}

// A memory built with the write watch's environment variable unset, so that
// stores take their ordinary paths whatever the test process inherited.
inline std::unique_ptr<GuestMemory> plain_memory(uint32_t ram_size = 0x2000000) {
    unsetenv("AMBREL_WATCH_WRITE");
    return std::make_unique<GuestMemory>(ram_size);
}

// A fresh folder under the system's temporary directory, removed with
// everything in it when the test ends.
class TempFolder : public test_support::TempFolder {
public:
    TempFolder() : test_support::TempFolder("core_test") {}

    std::filesystem::path write(const std::string& name, const std::string& bytes) const {
        const std::filesystem::path file = path() / name;
        std::ofstream out(file, std::ios::binary);
        out << bytes;
        return file;
    }
};

// The hooks and g_corpus_process are shared by every runtime of the process:
// every hook removed and the process flags as at start-up.
inline void clear_runtime_hooks() {
    set_runtime_heartbeat_hook(nullptr, 0);
    set_runtime_unsupported_hook(nullptr);
    set_runtime_missing_function_hook(nullptr);
    set_runtime_starvation_hook(nullptr, 0);
    set_runtime_pre_dispatch_hook(nullptr);
    set_runtime_post_dispatch_hook(nullptr);
    set_runtime_pre_chained_call_hook(nullptr);
    set_runtime_post_chained_call_hook(nullptr);
    set_runtime_post_import_hook(nullptr);
    g_corpus_process = CorpusProcessState{};
}

// The body returns "" when everything was as expected, else what was not.
using ChildBody = std::function<std::string()>;

// Runs the body and exits 0 when it returned no failure text; an exception
// counts as a failure.
[[noreturn]] inline void run_in_child(const ChildBody& body) {
    std::string failure;
    try {
        failure = body();
    } catch (const std::exception& e) {
        failure = std::string("exception: ") + e.what();
    }
    if (!failure.empty()) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        std::exit(1);
    }
    std::exit(0);
}

// For what is read once per process: the body runs in a child of its own.
inline void expect_in_child(const ChildBody& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_in_child(body), testing::ExitedWithCode(0), "");
}

}  // namespace ambrel::core_test
