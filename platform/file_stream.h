// Host files as streams of bytes, for the readers that go line by line and the
// writers that grow a file piece by piece. They open as open_for_reading and
// open_for_writing do: a FIFO, a device or a socket is refused at once
// instead of holding the caller until something reads or writes at its
// other end.
#pragma once

#include <array>
#include <filesystem>
#include <istream>
#include <streambuf>
#include <string>

#include "platform/file.h"

namespace platform {

class InputFileStream : public std::istream {
public:
    // A stream that cannot be opened is failed from the start, with the
    // reason in error().
    explicit InputFileStream(const std::filesystem::path& path);
    InputFileStream(const InputFileStream&) = delete;
    InputFileStream& operator=(const InputFileStream&) = delete;

    bool is_open() const { return buffer_.file.is_open(); }
    const std::string& error() const { return error_; }

private:
    struct Buffer : std::streambuf {
        int_type underflow() override;

        ReadOnlyFile file;
        uint64_t offset = 0;
        std::array<char, 1 << 16> bytes{};
    };

    Buffer buffer_;
    std::string error_;
};

class OutputFileStream : public std::ostream {
public:
    OutputFileStream();
    ~OutputFileStream() override;
    OutputFileStream(const OutputFileStream&) = delete;
    OutputFileStream& operator=(const OutputFileStream&) = delete;

    // Creates the file, or empties the regular file there, and clears the
    // stream's state; false with the reason in error(), the stream failed.
    bool open(const std::filesystem::path& path);
    bool is_open() const { return buffer_.handle >= 0; }
    // Writes what is buffered and closes; the stream fails when that write
    // does, as a closing file stream's does.
    void close();
    const std::string& error() const { return error_; }

private:
    struct Buffer : std::streambuf {
        int_type overflow(int_type c) override;
        // Large pieces go to the file at once, after what is buffered, so a
        // file grown block by block holds each block as soon as it is put.
        std::streamsize xsputn(const char* data, std::streamsize count) override;
        int sync() override;
        pos_type seekoff(off_type offset, std::ios::seekdir direction, std::ios::openmode which) override;
        pos_type seekpos(pos_type position, std::ios::openmode which) override;
        // Writes the buffered bytes at the stream's position.
        bool put_out();
        // An empty buffer at the start of the file.
        void restart() {
            offset = 0;
            setp(bytes.data(), bytes.data() + bytes.size());
        }

        int handle = -1;
        uint64_t offset = 0;
        std::array<char, 1 << 16> bytes{};
    };

    Buffer buffer_;
    std::string error_;
};

}  // namespace platform
