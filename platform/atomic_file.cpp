#include "platform/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file.h"

namespace platform {

FileReplacement replace_file(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                             std::string_view temporary_suffix) {
    FileReplacement result;
    result.temporary = path;
    result.temporary += temporary_suffix;
    // Whatever lies under the temporary name (a file left by a run that was
    // cut short, a link planted there, a FIFO) is removed, not written
    // through: the temporary is always a new file of this run's own. A
    // folder there is left alone, and the write fails.
    std::error_code ignored;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(result.temporary, ignored))) {
        std::filesystem::remove(result.temporary, ignored);
    }
    int handle;
    do {
        handle = ::open(result.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) {
        result.error = std::error_code(errno, std::generic_category());
        result.failure = ReplaceFailure::write;
        return result;
    }
    int error = 0;
    const bool written = write_handle_at(handle, 0, bytes, error);
    if (::close(handle) != 0 && written) {
        error = errno;
    }
    if (!written || error != 0) {
        std::filesystem::remove(result.temporary, ignored);
        result.error = std::error_code(error, std::generic_category());
        result.failure = ReplaceFailure::write;
        return result;
    }
    std::filesystem::rename(result.temporary, path, result.error);
    if (result.error) {
        std::filesystem::remove(result.temporary, ignored);
        result.failure = ReplaceFailure::rename;
    }
    return result;
}

namespace {

int open_retrying(int folder, const char* name, int flags, mode_t mode = 0) {
    int handle;
    do {
        handle = ::openat(folder, name, flags, mode);
    } while (handle < 0 && errno == EINTR);
    return handle;
}

}  // namespace

int open_folder(const std::filesystem::path& path, bool follow_links) {
    return open_retrying(AT_FDCWD, path.c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
}

int write_new_file_unflushed_at(int folder, const std::string& name, std::span<const uint8_t> bytes, int& error) {
    error = 0;
    // A link is removed as a link: unlinkat never touches its target.
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
        error = errno;
        return -1;
    }
    const int handle = open_retrying(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (handle < 0) {
        error = errno;
        return -1;
    }
    if (!write_handle_at(handle, 0, bytes, error)) {
        ::close(handle);
        ::unlinkat(folder, name.c_str(), 0);
        return -1;
    }
    // Only a head start for the flush that follows; where the system has
    // no such call the flush does all the work.
    ::sync_file_range(handle, 0, 0, SYNC_FILE_RANGE_WRITE);
    return handle;
}

bool write_new_file_at(int folder, const std::string& name, std::span<const uint8_t> bytes, int& error) {
    const int handle = write_new_file_unflushed_at(folder, name, bytes, error);
    if (handle < 0) {
        return false;
    }
    bool done = sync_handle(handle, error);
    if (::close(handle) != 0 && done) {
        error = errno;
        done = false;
    }
    if (!done) {
        ::unlinkat(folder, name.c_str(), 0);
    }
    return done;
}

bool sync_handle(int handle, int& error) {
    int result;
    do {
        result = ::fsync(handle);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        error = errno;
        return false;
    }
    return true;
}

bool exchange_at(int folder, const std::string& first, const std::string& second, int& error) {
    if (::renameat2(folder, first.c_str(), folder, second.c_str(), RENAME_EXCHANGE) != 0) {
        error = errno;
        return false;
    }
    return true;
}

std::optional<std::vector<uint8_t>> read_regular_file_at(int folder, const std::string& name, uint64_t cap,
                                                         std::string& error, uint64_t& size, int& error_number) {
    size = 0;
    error_number = 0;
    const int handle = open_retrying(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0) {
        error_number = errno;
        error = error_number == ELOOP ? "it is a link, which is not followed" : std::strerror(error_number);
        return std::nullopt;
    }
    std::optional<std::vector<uint8_t>> bytes = read_regular_handle(handle, cap, error, size);
    ::close(handle);
    return bytes;
}

}  // namespace platform
