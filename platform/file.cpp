#include "platform/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace platform {

namespace {

// pread takes an off_t and returns a ssize_t; both bound one call.
constexpr uint64_t kMaxChunk = 1u << 30;
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

}  // namespace

ReadOnlyFile::~ReadOnlyFile() {
    close();
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

bool ReadOnlyFile::open(const std::filesystem::path& path, std::string& error) {
    close();
    int handle;
    do {
        handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) {
        error = std::strerror(errno);
        return false;
    }
    handle_ = handle;
    return true;
}

void ReadOnlyFile::close() {
    if (handle_ >= 0) {
        ::close(handle_);
        handle_ = -1;
    }
}

uint64_t ReadOnlyFile::read_at(uint64_t offset, std::span<uint8_t> dst) const {
    if (handle_ < 0 || offset >= kMaxOffset) {
        return 0;
    }
    uint64_t wanted = dst.size();
    if (wanted > kMaxOffset - offset) {
        wanted = kMaxOffset - offset;
    }
    uint64_t done = 0;
    while (done < wanted) {
        uint64_t chunk = wanted - done;
        if (chunk > kMaxChunk) {
            chunk = kMaxChunk;
        }
        const ssize_t got =
            ::pread(handle_, dst.data() + done, static_cast<size_t>(chunk), static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<uint64_t>(got);
    }
    return done;
}

}  // namespace platform
