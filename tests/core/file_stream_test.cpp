// Files as streams: lines read across the reader's buffer, a writer that
// goes back to patch its start, and neither waiting on a FIFO.
#include "platform/file_stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/common/fifo.h"
#include "tests/common/temp_folder.h"

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileStream, ReadsLinesAcrossItsBufferAndWritesWithPatchesInPlace) {
    test_support::TempFolder folder("vesk-file-stream");
    const fs::path path = folder.path() / "lines.txt";
    std::string expected;
    {
        platform::OutputFileStream out;
        ASSERT_TRUE(out.open(path)) << out.error();
        // The mark is four letters plus a newline, so the later four-byte "head" covers it exactly
        // and the line break at offset 4 survives.
        out << "HEAD\n";
        // Past the reader's buffer, in small and large pieces.
        for (int i = 0; i < 20000; ++i) {
            out << "line " << i << '\n';
        }
        const std::string large(5000, 'x');
        out.write(large.data(), static_cast<std::streamsize>(large.size()));
        out << '\n';
        out.seekp(0);
        out << "head";
        out.seekp(0, std::ios::end);
        out << "end\n";
        // Closed before the state is checked, so that an error met while closing can still count.
        out.close();
        EXPECT_TRUE(out);
    }
    platform::InputFileStream in(path);
    ASSERT_TRUE(in.is_open()) << in.error();
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "head");
    for (int i = 0; i < 20000; ++i) {
        ASSERT_TRUE(std::getline(in, line));
        // An assertion, not an expectation: one lost or split line would otherwise report
        // thousands of failures after it.
        ASSERT_EQ(line, "line " + std::to_string(i));
    }
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, std::string(5000, 'x'));
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "end");
    EXPECT_FALSE(std::getline(in, line));
    // getline fails alike at the end and on a read error; a clear bad bit means the end was
    // reached.
    EXPECT_FALSE(in.bad());

    // A folder opens and fails to read; a missing file does not open.
    platform::InputFileStream folder_stream(folder.path());
    EXPECT_FALSE(std::getline(folder_stream, line));
    platform::InputFileStream missing(folder.path() / "missing");
    EXPECT_FALSE(missing.is_open());
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(FileStream, AFifoIsRefusedAtOnceByReaderAndWriterAndLeftAlone) {
    test_support::TempFolder folder("vesk-file-stream");
    const test_support::Fifo fifo(folder.path() / "fifo");
    const std::string refused = "it is not a regular file (a FIFO, a device or a socket)";
    // A plain blocking open of a FIFO for reading waits until some writer opens it, and none does
    // here.
    EXPECT_TRUE(fifo.returns_promptly([&] {
        platform::InputFileStream in(fifo.path());
        EXPECT_FALSE(in.is_open());
        EXPECT_FALSE(in);
        EXPECT_EQ(in.error(), refused);
    }));
    EXPECT_TRUE(fifo.returns_promptly([&] {
        platform::OutputFileStream out;
        EXPECT_FALSE(out.open(fifo.path()));
        EXPECT_FALSE(out);
        EXPECT_EQ(out.error(), refused);
    }));
    // A writer that replaced the path with a new file would fail here.
    EXPECT_TRUE(fs::is_fifo(fifo.path()));
}

}  // namespace
