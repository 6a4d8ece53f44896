// Files replaced through a temporary name: the step that failed is told, the
// temporary file never stays behind, and a failure leaves the old file.
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/common/fifo.h"
#include "tests/common/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Each test makes a fresh folder, calls platform::replace_file in it, and checks both the returned
// FileReplacement and what is on disk afterwards. The cases cover plain success, failure at the
// write and at the rename, temporary names already taken, and a size limit set on the process.
// contents() reads a file back whole for the comparisons; a file that cannot be opened gives an
// empty vector, just as an empty file does.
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
    // The temporary file's path is the target's path plus the suffix. A missing parent folder
    // therefore already stops the write, whereas blocked.part can be created beside `blocked` and
    // only the rename onto that folder fails.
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
        EXPECT_EQ(static_cast<bool>(result.error), c.failure != platform::ReplaceFailure::none);
        // The failing cases leave `after` empty because it is not compared for them.
        if (c.failure == platform::ReplaceFailure::none) {
            EXPECT_EQ(contents(c.path), c.after);
        }
    }
    EXPECT_TRUE(fs::is_directory(folder.path() / "blocked" / "inside"));
}

// What lies under the temporary name is never written through: a link
// planted there leaves its target as it was, and a FIFO neither holds the
// write nor stays.
TEST(AtomicFile, ATemporaryNameTakenByALinkOrAFifoIsReplacedNotWrittenThrough) {
    test_support::TempFolder folder("vesk-atomic");
    const std::vector<uint8_t> new_bytes{4, 5, 6};
    std::ofstream(folder.path() / "target.bin", std::ios::binary).write("\x07", 1);
    fs::create_symlink(folder.path() / "target.bin", folder.path() / "linked.bin.part");
    const test_support::Fifo fifo(folder.path() / "fifo.bin.part");
    // The call below passes no suffix, so the planted names rely on the default being .part.
    for (const char* name : {"linked.bin", "fifo.bin"}) {
        SCOPED_TRACE(name);
        platform::FileReplacement result;
        // The lambda runs on another thread, but returns_promptly() waits for it to finish even
        // when it is late, so `result` can be read afterwards.
        EXPECT_TRUE(fifo.returns_promptly([&] { result = platform::replace_file(folder.path() / name, new_bytes); }));
        EXPECT_TRUE(result) << result.error.message();
        EXPECT_EQ(contents(folder.path() / name), new_bytes);
        // symlink_status() looks at the link itself, so a leftover link would be noticed even if
        // its target were gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(result.temporary)));
    }
    EXPECT_EQ(contents(folder.path() / "target.bin"), std::vector<uint8_t>{7});
}

// The reason of a write the disk refuses is the system's.
TEST(AtomicFile, AWriteThatFailsNamesTheSystemsReason) {
    test_support::TempFolder folder("vesk-atomic");
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    // By default SIGXFSZ ends the process; with it ignored, a write beyond the limit fails with
    // EFBIG instead.
    const auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    // Two bytes is less than the four to be written. Only the soft limit is lowered, so it can be
    // raised again without privileges.
    small.rlim_cur = 2;
    setrlimit(RLIMIT_FSIZE, &small);
    const platform::FileReplacement result = platform::replace_file(folder.path() / "big.bin", std::vector<uint8_t>{1, 2, 3, 4});
    // Put back before the checks, as the limit applies to any file the process writes.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result.failure, platform::ReplaceFailure::write);
    EXPECT_EQ(result.error, std::error_code(EFBIG, std::generic_category()));
    EXPECT_FALSE(fs::exists(result.temporary));
    EXPECT_FALSE(fs::exists(folder.path() / "big.bin"));
}

}  // namespace
