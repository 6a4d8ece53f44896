/*
 * Serves the game's synchronous file and directory calls: each handler reads its arguments from
 * guest registers, does the work and passes the result to kernel().finish. Paths are parsed into a
 * device and a relative path, then looked up in the disc image or mapped to a host file inside the
 * memory-stick folder. Open files and directory listings share one descriptor table, so a listing
 * is made by io_dopen, stepped through by io_dread and released by the same close as a file.
 * Status and directory records are built in host buffers and copied to guest memory whole. Two
 * functions at the end bind the handlers to their guest names.
 */
#include "io/file_handlers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "config/user_data_folder.h"
#include "core/error.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "io/file_io.h"
#include "io/open_files.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"

namespace kelvane {

namespace {

namespace fs = std::filesystem;

using ambrel::AllegrexContext;
using ambrel::Runtime;

constexpr uint32_t kA0 = 4;
constexpr uint32_t kA1 = 5;
constexpr uint32_t kA2 = 6;
constexpr uint32_t kA3 = 7;
constexpr uint32_t kT0 = 8;

constexpr uint64_t kPathLimit = 256;
// A size the host cannot tell.
constexpr uint64_t kUnknownSize = std::numeric_limits<uint64_t>::max();

// Low byte first, whatever the host's own byte order: 0x1234 is written as 34 12. The wider
// writers below keep the same order.
void put16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void put32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void put64(uint8_t* at, uint64_t value) {
    put32(at, static_cast<uint32_t>(value));
    put32(at + 4, static_cast<uint32_t>(value >> 32));
}

// Year, month, day, hour, minute, second, then a microsecond word that the
// host's whole-second clock leaves at 0.
void put_date_time(uint8_t* at, const std::tm& local) {
    // tm counts years from 1900 and months from 0, so tm_year 125 and tm_mon 0 are written as 2025
    // and 1.
    put16(at, static_cast<uint32_t>(local.tm_year + 1900));
    put16(at + 2, static_cast<uint32_t>(local.tm_mon + 1));
    put16(at + 4, static_cast<uint32_t>(local.tm_mday));
    put16(at + 6, static_cast<uint32_t>(local.tm_hour));
    put16(at + 8, static_cast<uint32_t>(local.tm_min));
    put16(at + 10, static_cast<uint32_t>(local.tm_sec));
    // Six 16-bit fields take 12 bytes and this word ends the stamp at 16, which is why
    // fill_stat_record places its three stamps 16 bytes apart.
    put32(at + 12, 0);
}

// Needs room for kStatRecordSize bytes at record and clears them first, so the fields not set here
// read as 0. The size takes the eight bytes at offset 8, the stamps start at 16, 32 and 48, and
// the first sector is at 64. All three stamps show the time passed in, not the dates of the file
// itself.
void fill_stat_record(uint8_t* record, bool is_dir, uint64_t size, uint32_t lba, std::time_t now) {
    std::memset(record, 0, kStatRecordSize);
    put32(record, is_dir ? kStatModeDirectory : kStatModeFile);
    put32(record + 4, is_dir ? kStatAttributesDirectory : kStatAttributesFile);
    put64(record + 8, size);
    std::tm local{};
    localtime_r(&now, &local);
    put_date_time(record + 16, local);
    put_date_time(record + 32, local);
    put_date_time(record + 48, local);
    put32(record + 64, lba);
}

std::string hex(uint32_t value) { return ambrel::hex32(value); }

std::string read_path(Runtime& runtime, uint32_t address) {
    return read_cstring(runtime.memory, address, kPathLimit);
}

// The folder or file a memory-stick path names on the host, when it lies
// inside the memory-stick folder.
std::optional<fs::path> memory_stick_path(const GuestPath& parsed) { return host_path_for(parsed.path); }

// Follows links. The error_code overload does not throw, so a missing path or one that cannot be
// examined simply counts as no folder.
bool is_host_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// Failure is reported as kUnknownSize, which keeps it apart from an empty file of size 0 and
// reaches the game as eight bytes of FF.
uint64_t host_file_size(const fs::path& path) {
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    return error ? kUnknownSize : static_cast<uint64_t>(size);
}

// --- open, close, read, write, seek ---

void io_open(Runtime& runtime, AllegrexContext& context) {
    const std::string text = read_path(runtime, context.gpr[kA0]);
    const uint32_t flags = context.gpr[kA1];
    const int64_t opened = open_guest_file(text, flags);
    const uint32_t result = static_cast<uint32_t>(opened);
    // A failed open is passed to io_trace even when tracing is off; a successful one only when it
    // is on.
    if (opened < 0 || trace_io_enabled()) {
        io_trace("[io] open " + text + " flags=" + hex(flags) + " -> " + hex(result) + "\n");
    }
    kernel().finish(context, result);
}

// Also sceIoDclose: the kind of the record does not matter.
void io_close(Runtime&, AllegrexContext& context) {
    // close_guest_file answers non-zero for success, the reverse of what the game expects, so the
    // value is translated here.
    kernel().finish(context, close_guest_file(context.gpr[kA0]) != 0 ? 0 : kIoErrorBadDescriptor);
}

void io_read_handler(Runtime& runtime, AllegrexContext& context) {
    const int32_t result = io_read(runtime.memory, context.gpr[kA0], context.gpr[kA1], context.gpr[kA2]);
    kernel().finish(context, static_cast<uint32_t>(result));
}

void io_write_handler(Runtime& runtime, AllegrexContext& context) {
    const int32_t result = io_write(runtime.memory, context.gpr[kA0], context.gpr[kA1], context.gpr[kA2]);
    kernel().finish(context, static_cast<uint32_t>(result));
}

void io_lseek_handler(Runtime&, AllegrexContext& context) {
    // The 64-bit offset occupies the register pair a2 and a3, low word first. That leaves a1
    // unused and moves the third argument to t0.
    const uint64_t offset = uint64_t{context.gpr[kA2]} | uint64_t{context.gpr[kA3]} << 32;
    const int64_t result = io_lseek(context.gpr[kA0], static_cast<int64_t>(offset), context.gpr[kT0]);
    kernel().finish64(context, static_cast<uint64_t>(result));
}

void io_lseek32_handler(Runtime&, AllegrexContext& context) {
    // Going through int32_t keeps a backward seek negative: 0xFFFFFFF0 becomes -16, not
    // 4294967280. With a one-register offset, the third argument is back in a2.
    const int64_t offset = static_cast<int32_t>(context.gpr[kA1]);
    const int64_t result = io_lseek(context.gpr[kA0], offset, context.gpr[kA2]);
    kernel().finish(context, static_cast<uint32_t>(result));
}

// --- the current directory and status ---

void io_chdir(Runtime& runtime, AllegrexContext& context) {
    const std::string text = read_path(runtime, context.gpr[kA0]);
    const GuestPath parsed = parse_guest_path(text);
    IoState& state = io_state();
    // Stands unless a branch below proves the target is a directory. The current directory is
    // replaced only in those cases, so a failed call leaves it alone.
    uint32_t result = kIoErrorNoSuchFile;
    if (parsed.device == GuestDevice::memory_stick) {
        const std::optional<fs::path> host = memory_stick_path(parsed);
        if (host && is_host_folder(*host)) {
            state.cwd = "ms0:/" + parsed.path;
            result = 0;
        }
    } else if (parsed.device == GuestDevice::disc) {
        // The disc's root has an empty path and needs no look-up; any other path must name a
        // directory in the loaded image, so a file is refused.
        bool found = parsed.path.empty();
        if (!found && state.image) {
            const std::optional<IsoImage::Entry> entry = state.image->find(parsed.path);
            found = entry && entry->is_dir;
        }
        if (found) {
            state.cwd = "disc0:/" + parsed.path;
            result = 0;
        }
    } else {
        result = kIoErrorNoSuchDevice;
    }
    if (trace_io_enabled()) {
        io_trace("[io] chdir " + text + " -> " + hex(result) + "\n");
    }
    kernel().finish(context, result);
}

// What a status query finds: a directory flag, a size and a first sector.
struct Found {
    bool is_dir = false;
    // May be kUnknownSize for a memory-stick file the host cannot measure. The sector stays 0 for
    // everything on the memory stick.
    uint64_t size = 0;
    uint32_t lba = 0;
};

std::optional<Found> find_for_status(const GuestPath& parsed) {
    const IoState& state = io_state();
    if (parsed.device == GuestDevice::disc) {
        if (!state.image) {
            return std::nullopt;
        }
        const std::optional<IsoImage::Entry> entry = state.image->find(parsed.path);
        if (!entry) {
            return std::nullopt;
        }
        return Found{entry->is_dir, entry->size, entry->lba};
    }
    if (parsed.device == GuestDevice::memory_stick) {
        const std::optional<fs::path> host = memory_stick_path(parsed);
        if (!host) {
            return std::nullopt;
        }
        std::error_code error;
        // Follows links, so the answer describes the target. Both tests are needed to cover a
        // query that failed and one that worked but found nothing.
        const fs::file_status status = fs::status(*host, error);
        if (error || !fs::exists(status)) {
            return std::nullopt;
        }
        if (fs::is_directory(status)) {
            return Found{true, 0, 0};
        }
        return Found{false, host_file_size(*host), 0};
    }
    return std::nullopt;
}

void io_getstat(Runtime& runtime, AllegrexContext& context) {
    const std::string text = read_path(runtime, context.gpr[kA0]);
    const std::optional<Found> found = find_for_status(parse_guest_path(text));
    uint32_t result = kIoErrorNoSuchFile;
    if (found) {
        // A record that does not fit in guest memory turns a found path into
        // kIoErrorInvalidArgument; the path itself is looked up first, so a missing file is
        // reported ahead of a bad buffer.
        result = write_stat_record(runtime.memory, context.gpr[kA1], found->is_dir, found->size, found->lba,
                                   std::time(nullptr))
                     ? 0
                     : kIoErrorInvalidArgument;
    }
    if (result != 0 || trace_io_enabled()) {
        io_trace("[io] getstat " + text + " -> " + hex(result) + "\n");
    }
    kernel().finish(context, result);
}

// --- directory listings ---

// The listing of a memory-stick folder, "." and ".." first below the root.
// An entry is described as the host sees it through its links; a link that
// leads out of the memory-stick folder is not followed and shows as a file
// whose size cannot be read.
std::vector<DirEntry> list_memory_stick(const std::string& relative, const fs::path& folder) {
    std::vector<DirEntry> entries;
    if (!relative.empty()) {
        entries.push_back(DirEntry{".", true, 0, 0});
        entries.push_back(DirEntry{"..", true, 0, 0});
    }
    std::error_code error;
    // The error_code forms keep the walk from throwing. A folder that cannot be opened adds
    // nothing, and an error midway ends the loop with the entries gathered so far.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        DirEntry entry;
        entry.name = install::path_to_utf8(it->path().filename());
        std::optional<fs::path> reachable = it->path();
        std::error_code kind_error;
        if (it->is_symlink(kind_error)) {
            // Only links go through host_path_for again, by their path relative to the
            // memory-stick folder, such as "A/B" for B in A. An empty result marks one that leads
            // outside, and the tests below then never touch its target.
            reachable = host_path_for(relative.empty() ? entry.name : relative + "/" + entry.name);
        }
        if (reachable && is_host_folder(*reachable)) {
            entry.is_dir = true;
        } else {
            entry.size = reachable ? host_file_size(*reachable) : kUnknownSize;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The image lists bare names, so each is looked up again by its full path for its kind, size and
// sector. A name the look-up does not find is dropped. Unlike list_memory_stick, this adds no "."
// or ".." of its own.
std::vector<DirEntry> list_disc(const IsoImage& image, const std::string& relative) {
    std::vector<DirEntry> entries;
    for (const std::string& name : image.list(relative)) {
        const std::optional<IsoImage::Entry> found = image.find(relative.empty() ? name : relative + "/" + name);
        if (found) {
            entries.push_back(DirEntry{name, found->is_dir, found->size, found->lba});
        }
    }
    return entries;
}

// The listing of the directory a path names; none when it names none.
std::optional<std::vector<DirEntry>> list_directory(const GuestPath& parsed) {
    const IoState& state = io_state();
    if (parsed.device == GuestDevice::disc && state.image) {
        // The root is listed without a look-up; any other path has to be a directory, or the call
        // finds nothing.
        if (!parsed.path.empty()) {
            const std::optional<IsoImage::Entry> entry = state.image->find(parsed.path);
            if (!entry || !entry->is_dir) {
                return std::nullopt;
            }
        }
        return list_disc(*state.image, parsed.path);
    }
    if (parsed.device == GuestDevice::memory_stick) {
        const std::optional<fs::path> host = memory_stick_path(parsed);
        if (host && is_host_folder(*host)) {
            return list_memory_stick(parsed.path, *host);
        }
    }
    return std::nullopt;
}

// The whole listing is taken here and kept in the record, so files added or removed afterwards do
// not show up in io_dread until the directory is opened again.
void io_dopen(Runtime& runtime, AllegrexContext& context) {
    const std::string text = read_path(runtime, context.gpr[kA0]);
    std::optional<std::vector<DirEntry>> entries = list_directory(parse_guest_path(text));
    if (!entries) {
        io_trace("[io] dopen " + text + " -> not found\n");
        kernel().finish(context, kIoErrorNoSuchFile);
        return;
    }
    OpenFile record;
    record.kind = OpenFileKind::directory;
    record.path = text;
    record.entries = std::move(*entries);
    kernel().finish(context, add_open_file(std::move(record)));
}

// Finishes with 1 for each entry delivered and 0 once the listing is used up, which further calls
// repeat. A descriptor that belongs to a file is refused like one that is not open.
void io_dread(Runtime& runtime, AllegrexContext& context) {
    OpenFile* file = find_open_file(context.gpr[kA0]);
    if (file == nullptr || file->kind != OpenFileKind::directory) {
        kernel().finish(context, kIoErrorBadDescriptor);
        return;
    }
    if (file->next_entry >= file->entries.size()) {
        kernel().finish(context, 0);
        return;
    }
    const DirEntry& entry = file->entries[file->next_entry];
    if (!write_dir_entry_record(runtime.memory, context.gpr[kA1], entry, std::time(nullptr))) {
        kernel().finish(context, kIoErrorInvalidArgument);
        return;
    }
    // Moves on only after the record was written, so a call with a bad buffer does not lose the
    // entry and the next call delivers it.
    ++file->next_entry;
    if (trace_io_enabled()) {
        io_trace("[io] dread " + file->path + " -> " + entry.name + " lba=" + std::to_string(entry.lba) +
                 " size=" + std::to_string(entry.size) + "\n");
    }
    kernel().finish(context, 1);
}

// --- making and removing on the memory stick ---

enum class TreeChange { make_directory = 0, remove_directory = 1, remove_file = 2 };

// The root of the memory stick is never made, removed or renamed: it is the
// folder itself, not something inside it.
bool change_tree(TreeChange change, const GuestPath& parsed) {
    if (parsed.path.empty()) {
        return false;
    }
    const std::optional<fs::path> host = memory_stick_path(parsed);
    if (!host) {
        return false;
    }
    std::error_code error;
    if (change == TreeChange::make_directory) {
        // create_directory returns false without an error if the folder is already there, so that
        // counts as failure too. Only the last part of the path is made; a missing parent is an
        // error.
        return fs::create_directory(*host, error) && !error;
    }
    // Links are judged by themselves, never by what they point to, so that
    // removing one can never reach past it.
    const fs::file_status status = fs::symlink_status(*host, error);
    if (error || !fs::exists(status) || fs::is_symlink(status)) {
        return false;
    }
    // The kind has to match the request. For a folder the left side is true, so remove_directory
    // goes on and remove_file is refused; for a file it is the other way round.
    if (fs::is_directory(status) != (change == TreeChange::remove_directory)) {
        return false;
    }
    // Removes a single entry and never a tree: a folder that still has contents gives an error.
    return fs::remove(*host, error) && !error;
}

// Builds one handler for each of the three calls, differing only in the name and the change it
// captures. The name is kept as a bare pointer, so it must outlive the handler, as the string
// literals passed at registration do.
HleHandler tree_change_handler(const char* function, TreeChange change) {
    return [function, change](Runtime& runtime, AllegrexContext& context) {
        // Apart from log_once: this note has its own key set.
        static std::set<std::string> noted;
        // The set is shared by all handlers made here, and insert reports true only for a new
        // name, so each function is noted once.
        if (noted.insert(function).second) {
            io_trace(std::string("[io] ") + function + " (UNVERIFIED: no game traced yet)\n");
        }
        const std::string text = read_path(runtime, context.gpr[kA0]);
        const GuestPath parsed = parse_guest_path(text);
        if (parsed.device != GuestDevice::memory_stick) {
            kernel().finish(context, parsed.device == GuestDevice::disc ? kIoErrorReadOnly : kIoErrorNoSuchDevice);
            return;
        }
        const bool done = change_tree(change, parsed);
        if (trace_io_enabled()) {
            io_trace(std::string("[io] ") + function + " " + text + (done ? " ok" : " failed") + "\n");
        }
        // Every refusal and host error looks the same to the game; the cause is not passed on.
        kernel().finish(context, done ? 0 : kIoErrorNoSuchFile);
    };
}

// Both paths must lie on the memory stick, so nothing can be moved to or from another device. The
// root is refused on either side before the host is touched.
void io_rename(Runtime& runtime, AllegrexContext& context) {
    const GuestPath from = parse_guest_path(read_path(runtime, context.gpr[kA0]));
    const GuestPath to = parse_guest_path(read_path(runtime, context.gpr[kA1]));
    if (from.device != GuestDevice::memory_stick || to.device != GuestDevice::memory_stick) {
        kernel().finish(context, kIoErrorReadOnly);
        return;
    }
    uint32_t result = kIoErrorNoSuchFile;
    if (!from.path.empty() && !to.path.empty()) {
        const std::optional<fs::path> old_host = memory_stick_path(from);
        const std::optional<fs::path> new_host = memory_stick_path(to);
        if (old_host && new_host) {
            std::error_code error;
            // Follows the host's rename rules: an existing file at the new path is replaced, not
            // reported as an error.
            fs::rename(*old_host, *new_host, error);
            result = error ? kIoErrorNoSuchFile : 0;
        }
    }
    kernel().finish(context, result);
}

}  // namespace

// The range is checked before anything is built, and the record is copied in one piece, so the
// game's memory receives either the full record or nothing.
bool write_stat_record(ambrel::GuestMemory& memory, uint32_t address, bool is_dir, uint64_t size, uint32_t lba,
                       std::time_t now) {
    if (!memory.contains(address, kStatRecordSize)) {
        return false;
    }
    std::array<uint8_t, kStatRecordSize> record{};
    fill_stat_record(record.data(), is_dir, size, lba, now);
    memory.copy_in(address, record);
    return true;
}

bool write_dir_entry_record(ambrel::GuestMemory& memory, uint32_t address, const DirEntry& entry,
                            std::time_t now) {
    if (!memory.contains(address, kDirEntryWrittenSize)) {
        return false;
    }
    std::array<uint8_t, kDirEntryWrittenSize> record{};
    fill_stat_record(record.data(), entry.is_dir, entry.size, entry.lba, now);
    // A name longer than kDirEntryNameSize is cut to that many bytes. After a shorter one the
    // zeros from the array's initialisation remain and end the string.
    std::memcpy(record.data() + kDirEntryNameOffset, entry.name.data(),
                std::min<size_t>(entry.name.size(), kDirEntryNameSize));
    memory.copy_in(address, record);
    return true;
}

void register_file_handlers(HleRegistrar& registrar) {
    registrar.add("IoFileMgrForUser", "sceIoOpen", io_open);
    registrar.add("IoFileMgrForUser", "sceIoClose", io_close);
    registrar.add("IoFileMgrForUser", "sceIoRead", io_read_handler);
    registrar.add("IoFileMgrForUser", "sceIoWrite", io_write_handler);
    registrar.add("IoFileMgrForUser", "sceIoLseek", io_lseek_handler);
    registrar.add("IoFileMgrForUser", "sceIoLseek32", io_lseek32_handler);
}

// sceIoDclose is bound to io_close because listings live in the same descriptor table as files.
void register_directory_handlers(HleRegistrar& registrar) {
    registrar.add("IoFileMgrForUser", "sceIoChdir", io_chdir);
    registrar.add("IoFileMgrForUser", "sceIoGetstat", io_getstat);
    registrar.add("IoFileMgrForUser", "sceIoDopen", io_dopen);
    registrar.add("IoFileMgrForUser", "sceIoDread", io_dread);
    registrar.add("IoFileMgrForUser", "sceIoDclose", io_close);
    registrar.add("IoFileMgrForUser", "sceIoMkdir", tree_change_handler("sceIoMkdir", TreeChange::make_directory));
    registrar.add("IoFileMgrForUser", "sceIoRmdir", tree_change_handler("sceIoRmdir", TreeChange::remove_directory));
    registrar.add("IoFileMgrForUser", "sceIoRemove", tree_change_handler("sceIoRemove", TreeChange::remove_file));
    registrar.add("IoFileMgrForUser", "sceIoRename", io_rename);
}

}  // namespace kelvane
