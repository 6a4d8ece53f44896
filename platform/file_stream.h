// A host file read as a stream of bytes, for the readers that go line by line.
// It opens as open_for_reading does: a FIFO, a device or a socket is refused
// at once instead of holding the caller until something writes to it.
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

}  // namespace platform
