/*
 * Keeps the table of open guest files and serves raw reads from it. An open parses the guest path,
 * lets the device's branch fill in a record, and only then takes a descriptor, so a failed open
 * uses none up. Seeks, reads and filter changes then look the record up by that descriptor in the
 * one shared state. A disc record holds just an offset, so reading it also needs the image that
 * set_io_paths installed.
 */
#include "io/open_files.h"

#include <iostream>
#include <utility>

#include "config/env.h"

namespace kelvane {

namespace {

// The largest 64-bit value: the size of a host file that cannot tell its own, and the limit in the
// overflow checks on disc offsets.
constexpr uint64_t kUnknownSize = ~uint64_t{0};

// The step through int32_t extends the sign: 0x80010002 becomes -2147418110, which callers
// recognise by `< 0`, and not a large positive number.
int64_t failure(uint32_t code) { return static_cast<int64_t>(static_cast<int32_t>(code)); }

int64_t open_memory_stick(const GuestPath& parsed, uint32_t flags, OpenFile& record) {
    IoState& state = io_state();
    const auto host = host_path_for(state.ms_root, parsed.path);
    if (!host) {
        return failure(kIoErrorNoSuchFile);
    }
    // With an error code, status does not throw when the host cannot answer.
    std::error_code error;
    const bool exists = std::filesystem::exists(std::filesystem::status(*host, error));
    const bool create = (flags & kIoOpenCreate) != 0;
    if (!exists && !create) {
        return failure(kIoErrorNoSuchFile);
    }
    HostFile::Mode mode;
    // Create, truncate and append count only together with write: flags 0x0401 (read and truncate)
    // leave the file uncut.
    mode.write = (flags & kIoOpenWrite) != 0;
    mode.create = mode.write && create;
    mode.truncate = mode.write && (flags & kIoOpenTruncate) != 0;
    mode.append = mode.write && (flags & kIoOpenAppend) != 0;
    auto stream = HostFile::open_beneath(state.ms_root, parsed.path, mode);
    if (!stream) {
        return failure(kIoErrorNoSuchFile);
    }
    record.kind = OpenFileKind::memory_stick;
    // Asked before the stream is moved into the record, and after the open, so a truncated file
    // counts with its new length.
    record.size = stream->size().value_or(kUnknownSize);
    record.stream = std::move(*stream);
    return 0;
}

int64_t open_disc(const GuestPath& parsed, OpenFile& record) {
    IoState& state = io_state();
    if (!state.image) {
        return failure(kIoErrorNoSuchDevice);
    }
    record.kind = OpenFileKind::disc;
    // The whole disc counts in full sectors: an image of 1,000,000 bytes has size 488, and its
    // last partial sector is left out.
    if (parsed.path.empty()) {
        record.sector_mode = true;
        record.size = state.image->size() / kSectorBytes;
        return 0;
    }
    // Tried before the directory tree, so a path of this form is never looked up as a file name.
    if (const auto range = parse_sector_range(parsed.path)) {
        // A first sector this far out reads nothing, as would any offset past
        // the image; it is kept from overflowing the byte offset.
        record.disc_offset = range->first_sector > (kUnknownSize / kSectorBytes)
                                 ? kUnknownSize
                                 : range->first_sector * kSectorBytes;
        // Not checked against the image here; IsoImage::read cuts a read at the image's end.
        record.size = range->size;
        return 0;
    }
    const auto entry = state.image->find(parsed.path);
    if (!entry) {
        return failure(kIoErrorNoSuchFile);
    }
    // Opening a directory succeeds, but read_open_file gives 0 bytes for this kind.
    record.kind = entry->is_dir ? OpenFileKind::directory : OpenFileKind::disc;
    record.disc_offset = uint64_t{entry->lba} * kSectorBytes;
    record.size = entry->size;
    return 0;
}

}  // namespace

IoState& io_state() {
    static IoState state;
    return state;
}

bool trace_io_enabled() {
    static const bool enabled = env_set("TRACE_IO");
    return enabled;
}

void io_trace(const std::string& text) { std::cerr << text << std::flush; }

void set_io_paths(const std::filesystem::path& disc_image, const std::filesystem::path& ms_root) {
    IoState& state = io_state();
    if (disc_image.empty()) {
        state.image.reset();
    } else {
        // Built first, so an image that does not open leaves the old one.
        state.image = std::make_unique<IsoImage>(disc_image);
    }
    // Reached only once the image has opened, so a failure leaves the old folder in place too.
    state.ms_root = ms_root;
}

void register_io(HleRegistrar& registrar, const std::filesystem::path& disc_image,
                 const std::filesystem::path& ms_root) {
    // Comes first, so an image that does not open throws before a handler is registered.
    set_io_paths(disc_image, ms_root);
    register_file_handlers(registrar);
    register_async_io(registrar);
    register_directory_handlers(registrar);
    register_device_control(registrar);
}

int64_t open_guest_file(std::string_view path, uint32_t flags) {
    const GuestPath parsed = parse_guest_path(path);
    OpenFile record;
    record.path = std::string(path);
    int64_t result;
    switch (parsed.device) {
        case GuestDevice::memory_stick:
            result = open_memory_stick(parsed, flags, record);
            break;
        case GuestDevice::disc:
            result = open_disc(parsed, record);
            break;
        default:
            result = failure(kIoErrorNoSuchDevice);
            break;
    }
    if (result < 0) {
        return result;
    }
    return add_open_file(std::move(record));
}

uint32_t add_open_file(OpenFile record) {
    IoState& state = io_state();
    const uint32_t fd = state.next_fd++;
    state.files.insert_or_assign(fd, std::move(record));
    return fd;
}

// The map does not move its records, so the pointer survives other opens and closes; it dangles
// once this descriptor is closed.
OpenFile* find_open_file(uint32_t fd) {
    IoState& state = io_state();
    const auto it = state.files.find(fd);
    return it == state.files.end() ? nullptr : &it->second;
}

uint32_t close_guest_file(uint32_t fd) { return static_cast<uint32_t>(io_state().files.erase(fd)); }

int64_t io_lseek(uint32_t fd, int64_t offset, uint32_t whence) {
    OpenFile* file = find_open_file(fd);
    if (file == nullptr) {
        return failure(kIoErrorBadDescriptor);
    }
    int64_t base;
    // Base, offset and result share the record's unit: bytes, or sectors for the whole disc.
    switch (whence) {
        case 0:
            base = 0;
            break;
        case 1:
            base = static_cast<int64_t>(file->position);
            break;
        case 2:
            base = static_cast<int64_t>(file->size);
            break;
        default:
            return failure(kIoErrorInvalidArgument);
    }
    int64_t target;
    // A sum that overflows or falls below 0 leaves the position as it was. There is no upper
    // limit: 50 past the end of a 100-byte file gives 150.
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
        return failure(kIoErrorInvalidArgument);
    }
    file->position = static_cast<uint64_t>(target);
    if (trace_io_enabled()) {
        io_trace("[io] lseek fd=" + std::to_string(fd) + " " + file->path + " -> " + std::to_string(target) + "\n");
    }
    return target;
}

OpenFile* find_async_file(uint32_t fd, uint32_t& error) {
    OpenFile* file = find_open_file(fd);
    if (file == nullptr) {
        error = kIoErrorBadDescriptor;
        return nullptr;
    }
    if (file->async_ready || file->close_pending) {
        error = kIoErrorAsyncBusy;
        return nullptr;
    }
    error = 0;
    return file;
}

// Works from the given offset and leaves `position` alone; moving it is the caller's part.
uint64_t read_open_file(uint32_t fd, uint64_t offset, std::span<uint8_t> dst) {
    const OpenFile* file = find_open_file(fd);
    if (file == nullptr) {
        return 0;
    }
    switch (file->kind) {
        case OpenFileKind::memory_stick:
            return file->stream.read_at(offset, dst.data(), dst.size());
        case OpenFileKind::disc: {
            const IoState& state = io_state();
            // Under a filter `size` is the filter's, so raw reads are bounded by the saved one:
            // with 5000 raw and 9000 presented bytes, offset 6000 reads nothing.
            uint64_t bound = file->filter ? file->raw_size : file->size;
            if (file->sector_mode) {
                bound = bound > kUnknownSize / kSectorBytes ? kUnknownSize : bound * kSectorBytes;
            }
            // The image may have been taken out by set_io_paths since the file was opened.
            if (!state.image || offset >= bound) {
                return 0;
            }
            const uint64_t count = std::min<uint64_t>(bound - offset, dst.size());
            // Keeps the sum below from wrapping round to the image's start.
            if (file->disc_offset > kUnknownSize - offset) {
                return 0;
            }
            return state.image->read(file->disc_offset + offset, dst.first(count));
        }
        default:
            return 0;
    }
}

// Each call that opens the file spends a descriptor number, since closing does not give it back.
int64_t read_guest_file(std::string_view path, uint64_t offset, std::span<uint8_t> dst) {
    const int64_t fd = open_guest_file(path, kIoOpenRead);
    if (fd < 0) {
        return fd;
    }
    const uint64_t got = read_open_file(static_cast<uint32_t>(fd), offset, dst);
    close_guest_file(static_cast<uint32_t>(fd));
    return static_cast<int64_t>(got);
}

bool set_open_file_filter(uint32_t fd, std::shared_ptr<hle_extension::FileFilter> filter) {
    OpenFile* file = find_open_file(fd);
    // The whole disc is refused because its size counts sectors while a filter's counts bytes.
    if (file == nullptr || file->sector_mode ||
        (file->kind != OpenFileKind::disc && file->kind != OpenFileKind::memory_stick)) {
        return false;
    }
    if (filter) {
        // Saved for the first filter only. When a 5000-byte file's filter of 9000 is replaced by
        // one of 7000, raw_size stays 5000, and removal restores that.
        if (!file->filter) {
            file->raw_size = file->size;
        }
        file->filter = std::move(filter);
        file->size = file->filter->size();
    } else if (file->filter) {
        file->filter.reset();
        file->size = file->raw_size;
    }
    if (trace_io_enabled()) {
        io_trace("[io] filter fd=" + std::to_string(fd) + " " + file->path +
                 (file->filter ? " set, size " : " removed, size ") + std::to_string(file->size) + "\n");
    }
    return true;
}

}  // namespace kelvane
