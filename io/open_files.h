// The guest file system's process-wide state: the disc image, the host folder
// that stands for the memory stick, the open-file table with its descriptors,
// the UMD read-ahead table and the current directory; and the operations that
// every file handler shares (open, close, seek, raw reads, filters).
//
// Everything runs on the main thread inside HLE calls; nothing is locked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/guest_paths.h"
#include "io/iso_image.h"

namespace ambrel {
class Runtime;
struct AllegrexContext;
}  // namespace ambrel

namespace kelvane {

class HleRegistrar;

namespace hle_extension {

// A reader an extension attaches to an open guest file: once attached, the
// file's size and reads are served by it. Shared by the open-file record and
// the module that made it.
class FileFilter {
public:
    virtual ~FileFilter() = default;
    // The size of the content the filter presents.
    virtual uint64_t size() = 0;
    // Fills up to `len` bytes of `dst` from `offset` of the presented content;
    // the number of bytes produced.
    virtual uint64_t read(uint64_t offset, uint8_t* dst, uint64_t len) = 0;
};

}  // namespace hle_extension

// File-system result codes as the game sees them.
inline constexpr uint32_t kIoErrorNoSuchFile = 0x80010002;
inline constexpr uint32_t kIoErrorIo = 0x80010005;
inline constexpr uint32_t kIoErrorBadDescriptor = 0x80010009;
inline constexpr uint32_t kIoErrorNoSuchDevice = 0x80010013;
inline constexpr uint32_t kIoErrorInvalidArgument = 0x80010016;
inline constexpr uint32_t kIoErrorNoSpace = 0x8001001C;
inline constexpr uint32_t kIoErrorReadOnly = 0x8001001E;
inline constexpr uint32_t kIoErrorAsyncBusy = 0x80020329;
inline constexpr uint32_t kIoErrorNoAsyncResult = 0x8002032A;

// The PSP open flags that matter here; other bits are ignored.
inline constexpr uint32_t kIoOpenRead = 0x0001;
inline constexpr uint32_t kIoOpenWrite = 0x0002;
inline constexpr uint32_t kIoOpenAppend = 0x0100;
inline constexpr uint32_t kIoOpenCreate = 0x0200;
inline constexpr uint32_t kIoOpenTruncate = 0x0400;

inline constexpr uint32_t kSectorBytes = IsoImage::kSectorSize;

enum class OpenFileKind : uint32_t { disc = 0, memory_stick = 1, directory = 2, closed = 3 };

struct DirEntry {
    std::string name;
    bool is_dir = false;
    // Bytes; 0 for directories.
    uint64_t size = 0;
    // First sector on the disc; 0 on the memory stick.
    uint32_t lba = 0;
};

struct ReadAhead {
    uint32_t lba = 0;
    uint32_t count = 0;
};

struct OpenFile {
    OpenFileKind kind = OpenFileKind::disc;
    // As the caller passed it, before parsing; for trace lines.
    std::string path;
    // First sector times 2048; 0 for the whole-disc device.
    uint64_t disc_offset = 0;
    // Bytes; sectors for the whole-disc device; the filter's size while one
    // is installed.
    uint64_t size = 0;
    // Bytes, or sectors in sector mode.
    uint64_t position = 0;
    // Only the whole-disc device.
    bool sector_mode = false;
    // The host file of a memory-stick record.
    HostFile stream;
    std::shared_ptr<hle_extension::FileFilter> filter;
    // `size` before the first filter was installed.
    uint64_t raw_size = 0;
    std::vector<DirEntry> entries;
    uint64_t next_entry = 0;
    int64_t async_result = 0;
    bool async_ready = false;
    bool close_pending = false;
    // Kernel callback notified when an asynchronous result is ready; 0 none.
    uint32_t async_callback = 0;
    uint32_t async_callback_arg = 0;
};

struct IoState {
    std::unique_ptr<IsoImage> image;
    std::filesystem::path ms_root;
    std::map<uint32_t, OpenFile> files;
    // Only grows: a descriptor is never handed out twice in one process.
    uint32_t next_fd = 3;
    std::map<uint32_t, ReadAhead> read_aheads;
    uint32_t next_read_ahead = 1;
    // "ms0:/..." or "disc0:/..." once sceIoChdir succeeded; empty before.
    std::string cwd;
};

// The process-wide state, made on first use.
IoState& io_state();

// Whether VESK_TRACE_IO is set, read once. Every "[io] " line goes to the
// standard error stream.
bool trace_io_enabled();
// Writes one "[io] " trace line; `text` carries the tag and its line end.
void io_trace(const std::string& text);

// Opens the disc image (its errors propagate), replacing any image installed
// before; an empty path leaves no disc. Then sets the memory-stick folder.
void set_io_paths(const std::filesystem::path& disc_image, const std::filesystem::path& ms_root);

// set_io_paths, then every IoFileMgrForUser and sceUmdUser handler in the
// module's order.
void register_io(HleRegistrar& registrar, const std::filesystem::path& disc_image,
                 const std::filesystem::path& ms_root);

// The groups register_io calls, in this order; each lives in the file of its
// handlers.
// sceIoOpen, sceIoClose, sceIoRead, sceIoWrite, sceIoLseek, sceIoLseek32.
void register_file_handlers(HleRegistrar& registrar);
// sceIoIoctlAsync, then the asynchronous calls up to sceIoChangeAsyncPriority.
void register_async_io(HleRegistrar& registrar);
// sceIoChdir up to sceIoRename.
void register_directory_handlers(HleRegistrar& registrar);
// sceIoIoctl, sceIoDevctl and the sceUmdUser functions.
void register_device_control(HleRegistrar& registrar);

// A new descriptor (3 or more), or a PSP error as a negative value.
int64_t open_guest_file(std::string_view path, uint32_t flags);
// Stores a record under the next descriptor and returns that descriptor.
uint32_t add_open_file(OpenFile record);
// Null when the descriptor is not open.
OpenFile* find_open_file(uint32_t fd);
// The number of records erased: 1, or 0 when the descriptor was not open.
uint32_t close_guest_file(uint32_t fd);
// The new position, or a PSP error as a negative value.
int64_t io_lseek(uint32_t fd, int64_t offset, uint32_t whence);
// The record of a descriptor for an asynchronous operation; null with
// `error` set when it is not open or a result or close is still pending.
OpenFile* find_async_file(uint32_t fd, uint32_t& error);

// The file's own bytes, never through a filter; 0 when nothing can be read.
uint64_t read_open_file(uint32_t fd, uint64_t offset, std::span<uint8_t> dst);
// Opens, reads and closes again; the byte count or the open's negative error.
int64_t read_guest_file(std::string_view path, uint64_t offset, std::span<uint8_t> dst);
// Installs (or with an empty filter removes) a filter; false when the
// descriptor does not take one.
bool set_open_file_filter(uint32_t fd, std::shared_ptr<hle_extension::FileFilter> filter);

}  // namespace kelvane
