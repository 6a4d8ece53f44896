// The copy of an open file into a new one by handle, a piece at a time, and
// the carry-over's copy where no second name of a file can be made.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/folder_handles.h"
#include "tests/common/sparse_file.h"
#include "tests/common/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Handle = platform::UniqueHandle;
using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    return bytes;
}

void put(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
}

Bytes bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Handle open_file(const fs::path& path) { return Handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// Lengths around the piece: none, less, one exactly, one and a byte, several
// pieces ending off a boundary.
TEST(FileCopy, CopiesEveryLengthAPieceAtATime) {
    const test_support::TempFolder temp{"vesk-copy"};
    fs::create_directories(temp / "to");
    const Handle to(platform::open_folder(temp / "to", true));
    constexpr size_t kPiece = platform::kCopyPiece;
    for (const size_t size : {size_t{0}, size_t{1}, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece + 7}) {
        const std::string name = "F" + std::to_string(size);
        put(temp / "from" / name, pattern(size));
        const Handle from = open_file(temp / "from" / name);
        int error = 0;
        ASSERT_TRUE(platform::copy_new_file_at(from.get(), to.get(), name, error)) << size << ": " << std::strerror(error);
        EXPECT_EQ(bytes_of(temp / "to" / name), pattern(size)) << size;
    }
}

// A link or a file under the new name is replaced, never written through;
// what cannot be copied leaves nothing under the name and says why.
TEST(FileCopy, MakesTheCopyAnewAndSaysWhyItFailed) {
    const test_support::TempFolder temp{"vesk-copy"};
    put(temp / "from", pattern(10));
    put(temp / "outside", pattern(3));
    fs::create_directories(temp / "to" / "A FOLDER");
    fs::create_symlink(temp / "outside", temp / "to" / "LINK");
    const Handle to(platform::open_folder(temp / "to", true));
    const Handle from = open_file(temp / "from");
    int error = 0;
    ASSERT_TRUE(platform::copy_new_file_at(from.get(), to.get(), "LINK", error)) << std::strerror(error);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(temp / "to" / "LINK")));
    EXPECT_EQ(bytes_of(temp / "to" / "LINK"), pattern(10));
    EXPECT_EQ(bytes_of(temp / "outside"), pattern(3));

    struct Case {
        const char* what;
        int from;
        std::string name;
        int error;
    };
    const Handle folder(platform::open_folder(temp.path(), true));
    const Case cases[] = {
        {"a folder to copy", folder.get(), "COPY", EINVAL},
        {"a folder under the name", from.get(), "A FOLDER", EISDIR},
        {"no file to copy", -1, "COPY", EBADF},
    };
    for (const Case& c : cases) {
        error = 0;
        EXPECT_FALSE(platform::copy_new_file_at(c.from, to.get(), c.name, error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what << ": " << std::strerror(error);
    }
    EXPECT_FALSE(fs::exists(temp / "to" / "COPY"));
    EXPECT_TRUE(fs::is_directory(temp / "to" / "A FOLDER"));
}

// A 256 GiB sparse file copies in the time and space of its data.
TEST(FileCopy, KeepsTheHolesOfASparseFile) {
    const test_support::TempFolder temp{"vesk-copy"};
    if (!test_support::SparseFile::make(temp / "from" / "BIG.BIN")) {
        return;
    }
    fs::create_directories(temp / "to");
    const Handle to(platform::open_folder(temp / "to", true));
    const Handle from = open_file(temp / "from" / "BIG.BIN");
    int error = 0;
    ASSERT_TRUE(platform::copy_new_file_at(from.get(), to.get(), "BIG.BIN", error)) << std::strerror(error);
    test_support::SparseFile::expect_copy(temp / "to" / "BIG.BIN");
}

// Where no second name of the file can be made (here: another file
// system), the carry-over of a save's old file copies it a piece at a
// time, holes and all.
TEST(FileCopy, TheCarryOverCopiesWhereNoLinkCanBeMade) {
    const test_support::TempFolder temp{"vesk-copy"};
    std::string other = "/dev/shm/vesk-copy-XXXXXX";
    if (!fs::is_directory("/dev/shm") || ::mkdtemp(other.data()) == nullptr) {
        GTEST_SKIP() << "no second file system at /dev/shm to copy onto";
    }
    struct Removed {
        fs::path path;
        ~Removed() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removed{other};
    struct stat here {};
    struct stat there {};
    ASSERT_EQ(::stat(temp.path().c_str(), &here), 0);
    ASSERT_EQ(::stat(other.c_str(), &there), 0);
    if (here.st_dev == there.st_dev) {
        GTEST_SKIP() << "/dev/shm and the temporary folder are one file system";
    }
    if (!test_support::SparseFile::make(temp / "BIG.BIN")) {
        return;
    }
    put(temp / "SMALL.BIN", pattern(1000));
    const Handle to(platform::open_folder(other, true));
    for (const char* name : {"BIG.BIN", "SMALL.BIN"}) {
        const Handle from = open_file(temp / name);
        int error = 0;
        ASSERT_TRUE(platform::link_or_copy_handle_at(from.get(), to.get(), name, error)) << name << ": " << std::strerror(error);
    }
    test_support::SparseFile::expect_copy(fs::path(other) / "BIG.BIN");
    EXPECT_EQ(bytes_of(fs::path(other) / "SMALL.BIN"), pattern(1000));
}

}  // namespace
