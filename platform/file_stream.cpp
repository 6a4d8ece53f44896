/*
 * Puts 64 KiB stream buffers over reads and writes at explicit offsets, with each buffer keeping
 * its own file position. The reader refills in underflow and moves its offset on by what it got.
 * The writer gathers bytes and sends them through put_out when the buffer fills, on a flush, a
 * seek or a large write, and on closing. Its offset is the file position of the first buffered
 * byte, so seeks and large writes empty the buffer before they move it.
 */
#include "platform/file_stream.h"

#include <sys/stat.h>

#include <cstdint>
#include <ios>
#include <span>

namespace platform {

InputFileStream::InputFileStream(const std::filesystem::path& path) : std::istream(nullptr) {
    // The buffer is a member, built after the base class, so it is attached only here. Attaching
    // it also clears the stream's state, so the fail bit must be set afterwards.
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

OutputFileStream::OutputFileStream() : std::ostream(nullptr) {
    rdbuf(&buffer_);
    setstate(std::ios::failbit);
}

OutputFileStream::~OutputFileStream() {
    // Nobody can see a failure of this last write; a caller who needs to know calls close() first
    // and checks the stream.
    close();
}

bool OutputFileStream::open(const std::filesystem::path& path) {
    close();
    error_.clear();
    buffer_.handle = open_for_writing(path, error_);
    buffer_.restart();
    if (buffer_.handle < 0) {
        setstate(std::ios::failbit);
        return false;
    }
    // Lifts the failed state that the constructor, or an earlier failed open, left behind.
    clear();
    return true;
}

void OutputFileStream::close() {
    if (buffer_.handle < 0) {
        return;
    }
    if (!buffer_.put_out()) {
        setstate(std::ios::badbit);
    }
    close_handle(buffer_.handle);
    buffer_.handle = -1;
}

bool OutputFileStream::Buffer::put_out() {
    const auto size = static_cast<size_t>(pptr() - pbase());
    // The buffer is emptied before the write, so bytes whose write fails are not tried again;
    // offset then stays where it was.
    setp(bytes.data(), bytes.data() + bytes.size());
    if (size == 0) {
        return true;
    }
    int error = 0;
    if (!write_handle_at(handle, offset, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), size), error)) {
        return false;
    }
    offset += size;
    return true;
}

OutputFileStream::Buffer::int_type OutputFileStream::Buffer::overflow(int_type c) {
    if (handle < 0 || !put_out()) {
        return traits_type::eof();
    }
    // An end-of-file argument asks only for the flush; not_eof below then turns it into a value
    // that means success.
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

std::streamsize OutputFileStream::Buffer::xsputn(const char* data, std::streamsize count) {
    if (count < 1024) {
        return std::streambuf::xsputn(data, count);
    }
    // The buffer goes first to keep the order: with 100 bytes buffered at offset 0, a piece of
    // 2000 lands at 100 and leaves offset at 2100.
    if (handle < 0 || !put_out()) {
        return 0;
    }
    int error = 0;
    const auto size = static_cast<size_t>(count);
    if (!write_handle_at(handle, offset, std::span(reinterpret_cast<const uint8_t*>(data), size), error)) {
        return 0;
    }
    offset += size;
    return count;
}

int OutputFileStream::Buffer::sync() {
    return handle >= 0 && put_out() ? 0 : -1;
}

OutputFileStream::Buffer::pos_type OutputFileStream::Buffer::seekoff(off_type offset_by, std::ios::seekdir direction,
                                                                     std::ios::openmode) {
    // Once the buffer is out, offset is the true position: at 4096 with 10 bytes buffered, asking
    // for the current position gives 4106. The file's length then counts those bytes too.
    if (handle < 0 || !put_out()) {
        return pos_type(off_type(-1));
    }
    off_type base = 0;
    if (direction == std::ios::cur) {
        base = static_cast<off_type>(offset);
    } else if (direction == std::ios::end) {
        struct stat info {};
        if (::fstat(handle, &info) != 0) {
            return pos_type(off_type(-1));
        }
        base = static_cast<off_type>(info.st_size);
    }
    if (base + offset_by < 0) {
        return pos_type(off_type(-1));
    }
    offset = static_cast<uint64_t>(base + offset_by);
    return pos_type(static_cast<off_type>(offset));
}

OutputFileStream::Buffer::pos_type OutputFileStream::Buffer::seekpos(pos_type position, std::ios::openmode which) {
    return seekoff(off_type(position), std::ios::beg, which);
}

}  // namespace platform
