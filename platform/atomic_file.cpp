#include "platform/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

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

// A new file under `name`, made so that nothing found there is written
// through: a link is removed as a link (unlinkat never touches its
// target), and O_EXCL|O_NOFOLLOW refuses whatever is put there meanwhile.
int make_new_file_at(int folder, const std::string& name, int& error) {
    error = 0;
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
        error = errno;
        return -1;
    }
    const int handle = open_retrying(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (handle < 0) {
        error = errno;
    }
    return handle;
}

// Only a head start for the flush that follows; where the system has no
// such call the flush does all the work.
void start_flush(int handle) { ::sync_file_range(handle, 0, 0, SYNC_FILE_RANGE_WRITE); }

// Flushes and closes a new file's handle; the file is removed again when
// that fails. False also for a handle below 0, whose error is set.
bool flush_new_file(int folder, const std::string& name, int handle, int& error) {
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

// Copies bytes [begin, end) of `from` to the same place in `to` through
// `piece`. A read that ends before `end` is the file cut short under the
// copy (EIO), else the read's own error.
bool copy_range(int from, int to, uint64_t begin, uint64_t end, std::span<uint8_t> piece, int& error) {
    for (uint64_t offset = begin; offset < end;) {
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(piece.size(), end - offset));
        const ssize_t got = ::pread(from, piece.data(), wanted, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            error = got < 0 ? errno : EIO;
            return false;
        }
        if (!write_handle_at(to, offset, piece.first(static_cast<size_t>(got)), error)) {
            return false;
        }
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

// The first `size` bytes of `from` into the empty file `to`: each run of
// data the file system reports is copied, the holes between them are
// left unwritten, and the length is set at the end, so that a sparse file
// copies in the time and space of its data. Where the system cannot tell
// data from holes, the whole file is data.
bool copy_contents(int from, int to, uint64_t size, std::span<uint8_t> piece, int& error) {
    uint64_t offset = 0;
    while (offset < size) {
        uint64_t data = offset;
        uint64_t hole = size;
        const off_t found = ::lseek(from, static_cast<off_t>(offset), SEEK_DATA);
        if (found >= 0) {
            data = static_cast<uint64_t>(found);
            const off_t after = ::lseek(from, found, SEEK_HOLE);
            hole = after >= 0 ? std::min(static_cast<uint64_t>(after), size) : size;
        } else if (errno == ENXIO) {
            // Nothing but a hole up to the end.
            break;
        } else if (errno != EINVAL && errno != EOPNOTSUPP) {
            error = errno;
            return false;
        }
        if (data >= size) {
            break;
        }
        if (!copy_range(from, to, data, hole, piece, error)) {
            return false;
        }
        offset = hole;
    }
    int result;
    do {
        result = ::ftruncate(to, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        error = errno;
        return false;
    }
    // A file cut short under the copy, in a hole the copy skipped.
    struct stat after {};
    if (::fstat(from, &after) != 0 || static_cast<uint64_t>(after.st_size) < size) {
        error = EIO;
        return false;
    }
    return true;
}

}  // namespace

int open_folder(const std::filesystem::path& path, bool follow_links) {
    return open_retrying(AT_FDCWD, path.c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
}

int write_new_file_unflushed_at(int folder, const std::string& name, std::span<const uint8_t> bytes, int& error) {
    const int handle = make_new_file_at(folder, name, error);
    if (handle < 0) {
        return -1;
    }
    if (!write_handle_at(handle, 0, bytes, error)) {
        ::close(handle);
        ::unlinkat(folder, name.c_str(), 0);
        return -1;
    }
    start_flush(handle);
    return handle;
}

bool write_new_file_at(int folder, const std::string& name, std::span<const uint8_t> bytes, int& error) {
    return flush_new_file(folder, name, write_new_file_unflushed_at(folder, name, bytes, error), error);
}

int copy_new_file_unflushed_at(int from, int folder, const std::string& name, int& error) {
    struct stat info {};
    if (::fstat(from, &info) != 0) {
        error = errno;
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        error = EINVAL;
        return -1;
    }
    // A piece that cannot be had is a failed copy like any other, never an
    // exception out of the caller.
    const std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[kCopyPiece]);
    if (!piece) {
        error = ENOMEM;
        return -1;
    }
    const int handle = make_new_file_at(folder, name, error);
    if (handle < 0) {
        return -1;
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    if (!copy_contents(from, handle, size, std::span(piece.get(), kCopyPiece), error)) {
        ::close(handle);
        ::unlinkat(folder, name.c_str(), 0);
        return -1;
    }
    start_flush(handle);
    return handle;
}

bool copy_new_file_at(int from, int folder, const std::string& name, int& error) {
    return flush_new_file(folder, name, copy_new_file_unflushed_at(from, folder, name, error), error);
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

bool rename_at(int from, const std::string& from_name, int to, const std::string& to_name, int& error) {
    if (::renameat(from, from_name.c_str(), to, to_name.c_str()) != 0) {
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
