// Files replaced through a temporary name: the step that failed is told, the
// temporary file never stays behind, and a failure leaves the old file.
#include "platform/atomic_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/common/temp_folder.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(AtomicFile, ReplacesTheFileOrTellsWhichStepFailed) {
    test_support::TempFolder folder("vesk-atomic");
    const std::vector<uint8_t> new_bytes{1, 2, 3};
    std::ofstream(folder.path() / "kept.bin", std::ios::binary).write("\x09\x09", 2);
    // A folder in the file's place makes the rename fail.
    fs::create_directories(folder.path() / "blocked" / "inside");

    struct Case {
        const char* name;
        fs::path path;
        const char* suffix;
        platform::ReplaceFailure failure;
        std::vector<uint8_t> after;
    };
    const Case cases[] = {
        {"new file", folder.path() / "new.bin", ".part", platform::ReplaceFailure::none, new_bytes},
        {"old file replaced", folder.path() / "kept.bin", ".partial", platform::ReplaceFailure::none, new_bytes},
        {"missing folder", folder.path() / "missing" / "file.bin", ".part", platform::ReplaceFailure::write, {}},
        {"folder in the way", folder.path() / "blocked", ".part", platform::ReplaceFailure::rename, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const platform::FileReplacement result = platform::replace_file(c.path, new_bytes, c.suffix);
        EXPECT_EQ(result.failure, c.failure);
        EXPECT_EQ(static_cast<bool>(result), c.failure == platform::ReplaceFailure::none);
        EXPECT_EQ(result.temporary, fs::path(c.path.string() + c.suffix));
        EXPECT_FALSE(fs::exists(result.temporary));
        EXPECT_EQ(static_cast<bool>(result.error), c.failure == platform::ReplaceFailure::rename);
        if (c.failure == platform::ReplaceFailure::none) {
            EXPECT_EQ(contents(c.path), c.after);
        }
    }
    EXPECT_TRUE(fs::is_directory(folder.path() / "blocked" / "inside"));
}

}  // namespace
