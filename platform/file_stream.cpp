#include "platform/file_stream.h"

#include <cstdint>
#include <ios>
#include <span>

namespace platform {

InputFileStream::InputFileStream(const std::filesystem::path& path) : std::istream(nullptr) {
    rdbuf(&buffer_);
    if (!buffer_.file.open(path, error_)) {
        setstate(std::ios::failbit);
    }
}

InputFileStream::Buffer::int_type InputFileStream::Buffer::underflow() {
    if (gptr() < egptr()) {
        return traits_type::to_int_type(*gptr());
    }
    const uint64_t got = file.read_at(
        offset, std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
    if (got == 0) {
        // The stream sets its bad bit when a read throws: a file that stops
        // short of its length failed to read, it did not end.
        if (offset < file.size()) {
            throw std::ios_base::failure("read failed");
        }
        return traits_type::eof();
    }
    offset += got;
    setg(bytes.data(), bytes.data(), bytes.data() + got);
    return traits_type::to_int_type(*gptr());
}

}  // namespace platform
