/*
 * Moves bytes between host files and memory with pread and pwrite, and opens files so that only
 * the accepted kinds get through. Both open functions open without waiting, check the kind with
 * fstat on the open handle, and then clear the non-blocking flag. read_regular_file chains
 * open_for_reading, read_regular_handle and read_handle_at. The handles these open functions
 * return belong to the caller, who must close them, while ReadOnlyFile owns its handle and keeps
 * -1 for none.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace platform {

namespace {

// pread and pwrite take an off_t and return a ssize_t; both bound one call.
constexpr uint64_t kMaxChunk = 1u << 30;
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

constexpr const char* kNotRegular = "it is not a regular file (a FIFO, a device or a socket)";

}  // namespace

uint64_t read_handle_at(int handle, uint64_t offset, std::span<uint8_t> dst) {
    if (handle < 0 || offset >= kMaxOffset) {
        return 0;
    }
    uint64_t wanted = dst.size();
    // Cutting the range here keeps offset + done within what off_t can hold. The test subtracts
    // instead of adding because offset is already known to be below the limit, so it cannot wrap.
    if (wanted > kMaxOffset - offset) {
        wanted = kMaxOffset - offset;
    }
    uint64_t done = 0;
    while (done < wanted) {
        // A span of 2.5 GiB takes at least three calls, of 1, 1 and 0.5 GiB; a partial read only
        // makes the next round start further on.
        uint64_t chunk = wanted - done;
        if (chunk > kMaxChunk) {
            chunk = kMaxChunk;
        }
        const ssize_t got =
            ::pread(handle, dst.data() + done, static_cast<size_t>(chunk), static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the end of the file and a negative count an error; both end the loop, and the
        // caller sees only a short total.
        if (got <= 0) {
            break;
        }
        done += static_cast<uint64_t>(got);
    }
    return done;
}

bool write_handle_at(int handle, uint64_t offset, std::span<const uint8_t> src, int& error) {
    error = 0;
    if (handle < 0) {
        error = EBADF;
        return false;
    }
    const uint64_t size = src.size();
    // Where a read is shortened at the limit, a write that does not fit is refused before its
    // first byte is put.
    if (offset >= kMaxOffset || size > kMaxOffset - offset) {
        error = EFBIG;
        return false;
    }
    uint64_t done = 0;
    while (done < size) {
        uint64_t chunk = size - done;
        if (chunk > kMaxChunk) {
            chunk = kMaxChunk;
        }
        const ssize_t put =
            ::pwrite(handle, src.data() + done, static_cast<size_t>(chunk), static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // Bytes put by earlier rounds stay in the file, so a false result does not mean that it is
        // unchanged.
        if (put < 0) {
            error = errno;
            return false;
        }
        // A call that takes nothing gives no errno to report, and repeating it could loop forever,
        // so it counts as a full device.
        if (put == 0) {
            error = ENOSPC;
            return false;
        }
        done += static_cast<uint64_t>(put);
    }
    return true;
}

ReadOnlyFile::~ReadOnlyFile() {
    close();
}

// The source is left at -1, so its destructor does not close the handle that now belongs here.
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
    // Without this test, moving an object onto itself would close its own handle first.
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

int open_for_reading(const std::filesystem::path& path, std::string& error) {
    int handle;
    do {
        handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) {
        error = std::strerror(errno);
        return -1;
    }
    // Looked at through the open handle, so the file cannot be swapped for a
    // FIFO between the look and the reads. A folder is left to the caller,
    // whose reads or size query fail on it as they always did.
    struct stat info {};
    if (::fstat(handle, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
        ::close(handle);
        error = kNotRegular;
        return -1;
    }
    // The flag was needed only so that the open could not wait; later reads use the handle in
    // blocking mode. If the flags cannot be read, the handle is returned as it is.
    const int flags = ::fcntl(handle, F_GETFL);
    if (flags >= 0) {
        ::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK);
    }
    return handle;
}

std::optional<std::vector<uint8_t>> read_regular_file(const std::filesystem::path& path, uint64_t cap,
                                                      std::string& error) {
    const int handle = open_for_reading(path, error);
    if (handle < 0) {
        return std::nullopt;
    }
    uint64_t size = 0;
    std::optional<std::vector<uint8_t>> bytes = read_regular_handle(handle, cap, error, size);
    ::close(handle);
    return bytes;
}

std::optional<std::vector<uint8_t>> read_regular_handle(int handle, uint64_t cap, std::string& error,
                                                        uint64_t& size) {
    size = 0;
    struct stat info {};
    if (::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = S_ISDIR(info.st_mode) ? "it is a folder, not a file" : kNotRegular;
        return std::nullopt;
    }
    size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
    // The cap is inclusive: with a cap of 100, a file of 100 bytes passes, and one of 101 is
    // refused before memory is set aside for it.
    if (size > cap) {
        error = "it is larger than " + std::to_string(cap) + " bytes";
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    // The length was taken earlier, so a file that has shrunk since, say from 10 bytes to 7, is
    // refused instead of being returned with zeros at its end. A length of 0 gives an empty
    // vector, not nothing.
    if (read_handle_at(handle, 0, bytes) != size) {
        error = "it could not be read whole";
        return std::nullopt;
    }
    return bytes;
}

int open_for_writing(const std::filesystem::path& path, std::string& error) {
    // Opened without emptying it, so that only a file found to be a regular
    // one is cut: a FIFO without a reader refuses at once (ENXIO), and a
    // device or a socket is never written.
    int handle;
    do {
        handle = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) {
        error = errno == ENXIO ? kNotRegular : std::strerror(errno);
        return -1;
    }
    struct stat info {};
    if (::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(handle);
        error = kNotRegular;
        return -1;
    }
    int truncated;
    do {
        truncated = ::ftruncate(handle, 0);
    } while (truncated != 0 && errno == EINTR);
    if (truncated != 0) {
        // The text is taken before the handle is closed, since closing may change errno.
        error = std::strerror(errno);
        ::close(handle);
        return -1;
    }
    const int flags = ::fcntl(handle, F_GETFL);
    if (flags >= 0) {
        ::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK);
    }
    return handle;
}

void close_handle(int handle) {
    if (handle >= 0) {
        ::close(handle);
    }
}

bool ReadOnlyFile::open(const std::filesystem::path& path, std::string& error) {
    close();
    const int handle = open_for_reading(path, error);
    if (handle < 0) {
        return false;
    }
    handle_ = handle;
    return true;
}

uint64_t ReadOnlyFile::size() const {
    struct stat info {};
    if (handle_ < 0 || ::fstat(handle_, &info) != 0 || info.st_size < 0) {
        return 0;
    }
    return static_cast<uint64_t>(info.st_size);
}

void ReadOnlyFile::close() {
    if (handle_ >= 0) {
        ::close(handle_);
        // Forgetting the number makes a second close do nothing; by then the system may have given
        // the same number to another file.
        handle_ = -1;
    }
}

// Walks both paths in step and compares whole components: "/a/b/c" lies within "/a/b", but "/a/bc"
// does not, though its text begins the same. A child that runs out first, such as "/a" against
// "/a/b", is outside.
bool lies_within(const std::filesystem::path& child, const std::filesystem::path& parent) {
    auto c = child.begin();
    for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
        if (p->empty()) {
            continue;
        }
        if (c == child.end() || *c != *p) {
            return false;
        }
    }
    return true;
}

}  // namespace platform
