/*
 * Maps a whole regular file read-only and owns the mapping until close(), another open() or the
 * destructor unmaps it. Pointers and spans taken from the object are valid only that long.
 */
#include "platform/mapped_file.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "platform/file.h"

namespace platform {

MappedFile::~MappedFile() {
    close();
}

bool MappedFile::open(const std::filesystem::path& path) {
    close();
    std::string error;
    const int handle = open_for_reading(path, error);
    if (handle < 0) {
        return false;
    }
    struct stat info {};
    // An empty file is refused because mmap rejects a length of zero; the last test keeps the
    // casts to size_t below from cutting the size.
    const bool usable = ::fstat(handle, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
                        static_cast<uint64_t>(info.st_size) <= std::numeric_limits<size_t>::max();
    void* view = MAP_FAILED;
    if (usable) {
        view = ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, handle, 0);
    }
    // The mapping keeps the file's pages reachable on its own.
    ::close(handle);
    if (view == MAP_FAILED) {
        return false;
    }
    data_ = static_cast<const uint8_t*>(view);
    size_ = static_cast<uint64_t>(info.st_size);
    return true;
}

void MappedFile::close() {
    if (data_ != nullptr) {
        ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
    }
    data_ = nullptr;
    size_ = 0;
}

}  // namespace platform
