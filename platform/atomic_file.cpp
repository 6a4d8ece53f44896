#include "platform/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace platform
