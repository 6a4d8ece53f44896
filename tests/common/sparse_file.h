// Sparse files for the tests of copies: far larger than memory, with data
// in a few places only, made in no time and checked without reading them
// whole.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

namespace test_support {

// A sparse file far larger than memory, as a damaged or hostile save may
// hold: 256 GiB long, with data only in a few places (the first 300 KiB,
// 64 KiB in the middle that start off a block, and its last bytes).
struct SparseFile {
    static constexpr uint64_t kSize = uint64_t{1} << 38;
    struct Run {
        uint64_t offset;
        size_t size;
        uint8_t seed;
    };
    static constexpr Run kRuns[] = {{0, 300 * 1024, 1}, {(uint64_t{100} << 30) + 7, 64 * 1024, 2}, {kSize - 5, 5, 3}};

    static std::vector<uint8_t> bytes_of(const Run& run) {
        std::vector<uint8_t> bytes(run.size);
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<uint8_t>(i * 7 + run.seed);
        }
        return bytes;
    }

    // False (with a message from GoogleTest) when the file system cannot
    // hold such a file.
    static bool make(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        const int handle = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool made = handle >= 0;
        for (const Run& run : kRuns) {
            const std::vector<uint8_t> bytes = bytes_of(run);
            made = made && ::pwrite(handle, bytes.data(), bytes.size(), static_cast<off_t>(run.offset)) ==
                               static_cast<ssize_t>(bytes.size());
        }
        if (handle >= 0) {
            ::close(handle);
        }
        EXPECT_TRUE(made) << path << ": " << std::strerror(errno);
        return made;
    }

    // The copy is as long, holds the same bytes in the data and beside it,
    // and is as sparse: it takes no more of the disk than the data does.
    static void expect_copy(const std::filesystem::path& copy) {
        struct stat info {};
        ASSERT_EQ(::stat(copy.c_str(), &info), 0) << copy;
        EXPECT_EQ(static_cast<uint64_t>(info.st_size), kSize) << copy;
        EXPECT_LT(static_cast<uint64_t>(info.st_blocks) * 512, uint64_t{16} << 20) << copy << " is not sparse";
        const int handle = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(handle, 0) << copy;
        for (const Run& run : kRuns) {
            std::vector<uint8_t> got(run.size);
            EXPECT_EQ(::pread(handle, got.data(), got.size(), static_cast<off_t>(run.offset)),
                      static_cast<ssize_t>(got.size()));
            EXPECT_EQ(got, bytes_of(run)) << copy << " at " << run.offset;
        }
        // In holes: just after the first run, and just before the middle one.
        for (const uint64_t hole : {uint64_t{300 * 1024}, (uint64_t{100} << 30) + 6}) {
            uint8_t byte = 0xFF;
            EXPECT_EQ(::pread(handle, &byte, 1, static_cast<off_t>(hole)), 1);
            EXPECT_EQ(byte, 0) << copy << " at " << hole;
        }
        ::close(handle);
    }
};

}  // namespace test_support
