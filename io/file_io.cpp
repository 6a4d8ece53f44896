#include "io/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/guest_memory.h"
#include "io/open_files.h"
#include "kernel/load_trace.h"

namespace kelvane {

namespace {

int32_t failure(uint32_t code) { return static_cast<int32_t>(code); }

// Bytes that do not lie straight in host memory (a VRAM mirror's end, a
// watched store) and every filtered read pass through this one buffer, so no
// transfer allocates by the guest's length.
constexpr size_t kBounceBytes = 64 * 1024;

std::vector<uint8_t>& bounce_buffer() {
    static std::vector<uint8_t> buffer(kBounceBytes);
    return buffer;
}

void require_guest_range(const ambrel::GuestMemory& memory, uint32_t address, uint64_t size) {
    if (size != 0 && !memory.contains(address, size)) {
        throw ambrel::Error("Guest memory access outside PSP RAM/EDRAM at " + ambrel::hex32(address));
    }
}

// Fills `count` guest bytes at `dst` from `read(offset, host, size)`, which
// returns how many it produced; stops at the first short answer. The bytes
// past what was produced are left as they were.
template <typename Read>
uint64_t fill_guest(ambrel::GuestMemory& memory, uint32_t dst, uint64_t count, bool bounce, Read read) {
    if (count == 0) {
        return 0;
    }
    if (!bounce && !memory.forces_slow_stores()) {
        if (uint8_t* host = memory.raw_pointer(dst, count)) {
            return std::min(read(0, host, count), count);
        }
    }
    std::vector<uint8_t>& buffer = bounce_buffer();
    uint64_t done = 0;
    while (done < count) {
        const uint64_t chunk = std::min<uint64_t>(count - done, buffer.size());
        const uint64_t got = std::min(read(done, buffer.data(), chunk), chunk);
        memory.copy_in(dst + static_cast<uint32_t>(done), std::span<const uint8_t>(buffer.data(), got));
        done += got;
        if (got < chunk) {
            break;
        }
    }
    return done;
}

// Hands `count` guest bytes at `src` to `use(host, size)` in order; false as
// soon as `use` refuses a piece.
template <typename Use>
bool drain_guest(const ambrel::GuestMemory& memory, uint32_t src, uint64_t count, Use use) {
    if (count == 0) {
        return true;
    }
    if (const uint8_t* host = memory.raw_pointer(src, count)) {
        return use(host, count, 0);
    }
    std::vector<uint8_t>& buffer = bounce_buffer();
    uint64_t done = 0;
    while (done < count) {
        const uint64_t chunk = std::min<uint64_t>(count - done, buffer.size());
        memory.copy_out(src + static_cast<uint32_t>(done), std::span<uint8_t>(buffer.data(), chunk));
        if (!use(buffer.data(), chunk, done)) {
            return false;
        }
        done += chunk;
    }
    return true;
}

uint64_t remaining(uint64_t size, uint64_t position) { return position >= size ? 0 : size - position; }

std::string hex8(uint32_t value) { return ambrel::hex32(value); }

void trace_read(uint32_t fd, const OpenFile& file, const char* where, uint64_t old_position, uint64_t got,
                const char* units, uint32_t dst) {
    if (!trace_io_enabled()) {
        return;
    }
    io_trace("[io] read fd=" + std::to_string(fd) + " " + file.path + where + std::to_string(old_position) +
             " got=" + std::to_string(got) + units + " -> " + hex8(dst) + "\n");
}

void report_read(const OpenFile& file, uint64_t bytes) {
    if (file.kind == OpenFileKind::memory_stick) {
        load_trace::note_memory_stick_read(bytes);
    } else {
        load_trace::note_disc_read(bytes);
        fast_loading::note_disc_read();
    }
}

int32_t read_filtered(ambrel::GuestMemory& memory, uint32_t fd, OpenFile& file, uint32_t dst, uint32_t len) {
    const uint64_t n = std::min<uint64_t>(remaining(file.size, file.position), len);
    require_guest_range(memory, dst, n);
    const uint64_t start = file.position;
    hle_extension::FileFilter& filter = *file.filter;
    const uint64_t got = fill_guest(memory, dst, n, true, [&](uint64_t done, uint8_t* host, uint64_t size) {
        std::fill_n(host, size, uint8_t{0});
        return filter.read(start + done, host, size);
    });
    report_read(file, got);
    trace_read(fd, file, " filtered offset=", start, got, " bytes", dst);
    file.position += got;
    return static_cast<int32_t>(got);
}

int32_t read_disc(ambrel::GuestMemory& memory, uint32_t fd, OpenFile& file, uint32_t dst, uint32_t len) {
    const IoState& state = io_state();
    const uint64_t unit = file.sector_mode ? kSectorBytes : 1;
    const uint64_t n = std::min<uint64_t>(remaining(file.size, file.position), len);
    // The bytes the image can give from where the read starts; an offset that
    // does not fit in 64 bits lies past any image.
    uint64_t available = 0;
    uint64_t start = 0;
    if (state.image && file.position <= (~uint64_t{0} - file.disc_offset) / unit) {
        start = file.disc_offset + file.position * unit;
        available = remaining(state.image->size(), start);
    }
    const uint64_t wanted = std::min(n * unit, available);
    require_guest_range(memory, dst, wanted);
    const uint64_t got = fill_guest(memory, dst, wanted, false, [&](uint64_t done, uint8_t* host, uint64_t size) {
        return state.image->read(start + done, std::span<uint8_t>(host, size));
    });
    const uint64_t result = got / unit;
    report_read(file, got);
    trace_read(fd, file, file.sector_mode ? " sector=" : " offset=", file.position, result,
               file.sector_mode ? " sectors" : " bytes", dst);
    file.position += result;
    return static_cast<int32_t>(result);
}

int32_t read_memory_stick(ambrel::GuestMemory& memory, uint32_t fd, OpenFile& file, uint32_t dst, uint32_t len) {
    // The host's own size bounds what can arrive, so a large request for a
    // small file touches only the guest bytes that the file fills.
    uint64_t wanted = len;
    if (const auto host_size = file.stream.size()) {
        wanted = std::min(wanted, remaining(*host_size, file.position));
    }
    require_guest_range(memory, dst, wanted);
    const uint64_t start = file.position;
    const uint64_t got = fill_guest(memory, dst, wanted, false, [&](uint64_t done, uint8_t* host, uint64_t size) {
        return file.stream.read_at(start + done, host, size);
    });
    report_read(file, got);
    trace_read(fd, file, " offset=", start, got, " bytes", dst);
    file.position += got;
    return static_cast<int32_t>(got);
}

uint32_t write_failure(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return kIoErrorNoSpace;
        default:
            return kIoErrorIo;
    }
}

}  // namespace

int32_t io_read(ambrel::GuestMemory& memory, uint32_t fd, uint32_t dst, uint32_t len) {
    OpenFile* file = find_open_file(fd);
    if (file == nullptr || (file->kind != OpenFileKind::disc && file->kind != OpenFileKind::memory_stick)) {
        return failure(kIoErrorBadDescriptor);
    }
    if (file->filter) {
        return read_filtered(memory, fd, *file, dst, len);
    }
    if (file->kind == OpenFileKind::disc) {
        return read_disc(memory, fd, *file, dst, len);
    }
    return read_memory_stick(memory, fd, *file, dst, len);
}

int32_t io_write(ambrel::GuestMemory& memory, uint32_t fd, uint32_t src, uint32_t len) {
    if (fd == 1 || fd == 2) {
        require_guest_range(memory, src, len);
        // Gathered first, so the game's text leaves in one write that no
        // other thread's line can split.
        std::string text = "[guest] ";
        drain_guest(memory, src, len, [&text](const uint8_t* host, uint64_t size, uint64_t) {
            text.append(reinterpret_cast<const char*>(host), static_cast<size_t>(size));
            return true;
        });
        std::cerr << text << std::flush;
        return static_cast<int32_t>(len);
    }
    OpenFile* file = find_open_file(fd);
    if (file == nullptr || file->kind != OpenFileKind::memory_stick) {
        return failure(kIoErrorBadDescriptor);
    }
    require_guest_range(memory, src, len);
    // A save must never be lost silently: a write the host does not take
    // whole is an error for the game, and the position stays where it was.
    int error = 0;
    const uint64_t start = file->position;
    const bool written = drain_guest(memory, src, len, [&](const uint8_t* host, uint64_t size, uint64_t done) {
        return file->stream.write_at(start + done, host, size, error);
    });
    if (!written) {
        io_trace("[io] write fd=" + std::to_string(fd) + " " + file->path + " failed: " +
                 std::string(std::strerror(error)) + "\n");
        return failure(write_failure(error));
    }
    file->position += len;
    if (file->position > file->size) {
        file->size = file->position;
    }
    return static_cast<int32_t>(len);
}

}  // namespace kelvane
