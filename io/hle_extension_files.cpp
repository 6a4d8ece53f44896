/*
 * Forwards both extension calls unchanged to the open-file table's functions.
 */
#include "io/hle_extension_files.h"

#include <utility>

namespace kelvane::hle_extension {

uint64_t read_open_file(uint32_t fd, uint64_t offset, std::span<uint8_t> dst) {
    // The qualifier picks the table's function; unqualified, this would call itself.
    return kelvane::read_open_file(fd, offset, dst);
}

bool set_file_filter(uint32_t fd, std::shared_ptr<FileFilter> filter) {
    return set_open_file_filter(fd, std::move(filter));
}

}  // namespace kelvane::hle_extension
