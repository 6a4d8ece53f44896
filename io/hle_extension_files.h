// The file side of the HLE extension API: an extension reads an open guest
// file's own bytes and attaches a filter that serves the file's size and
// reads. It lives with the guest file system rather than with the rest of
// the extension API because the open-file table sits above the kernel.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "io/open_files.h"

namespace kelvane::hle_extension {

// The file's own bytes, never through its filter; 0 when nothing can be read.
uint64_t read_open_file(uint32_t fd, uint64_t offset, std::span<uint8_t> dst);
// An empty filter removes the one attached; false, attaching nothing, when
// the descriptor does not take a filter (not open, a directory, the whole
// disc).
bool set_file_filter(uint32_t fd, std::shared_ptr<FileFilter> filter);

}  // namespace kelvane::hle_extension
