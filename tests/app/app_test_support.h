// Fixtures the app tests share: a folder of their own, one environment
// variable set for a while, and whole text files written and read back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "tests/common/scoped_process_state.h"

namespace kelvane::test {

// A folder of its own for each test case, removed afterwards; ctest runs
// the cases of this program in parallel, so the name carries the process,
// the case and a tag for a case that needs more than one.
class TempFolder {
public:
    explicit TempFolder(const std::string& tag = "data") {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::filesystem::temp_directory_path() /
                ("vesk_app_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" +
                 info->name() + "_" + tag);
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets or clears one variable for the life of the object, then restores it.
class ScopedVariable {
public:
    ScopedVariable(const std::string& name, const char* value) {
        env_.set(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }

private:
    test_support::ScopedEnv env_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace kelvane::test
