// Guest paths: the grammar of device names and components, the raw sector
// ranges of the disc, and the memory-stick folder on the host with the files
// opened in it. Nothing the guest names on the memory stick ever reaches a
// host file outside that folder: "..", absolute host paths, drive names and
// symbolic links that lead out of it are refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

enum class GuestDevice : uint32_t { disc = 0, memory_stick = 1, other = 2 };

struct GuestPath {
    GuestDevice device = GuestDevice::other;
    // Device-relative: components joined by "/", no leading or trailing "/",
    // in the case in which they were given.
    std::string path;
};

// Resolves a path without a device against `cwd` ("ms0:/..." or "disc0:/...",
// or empty) and splits off the device.
GuestPath parse_guest_path(std::string_view text, std::string_view cwd);
// The same against the current directory of the I/O state.
GuestPath parse_guest_path(std::string_view text);

// "0x" and hexadecimal digits, or decimal digits; none when empty, when a
// character is not a digit of the base, or on overflow of 64 bits.
std::optional<uint64_t> parse_number(std::string_view text);

// A disc path of the form sce_lbn<first sector>_size<bytes> (any case).
struct SectorRange {
    uint64_t first_sector = 0;
    uint64_t size = 0;
};
std::optional<SectorRange> parse_sector_range(std::string_view path);

// The memory-stick folder joined with a device-relative path. None when the
// result would not lie inside the folder: a component that is "..", a root or
// a drive name, or an existing symbolic link on the way that leads outside.
// Callers answer none as for a path that names no file (0x80010002).
std::optional<std::filesystem::path> host_path_for(std::string_view path);
std::optional<std::filesystem::path> host_path_for(const std::filesystem::path& root,
                                                   std::string_view path);

// The open host file of a memory-stick record. Reads and writes name their
// own offset; there is no user-space buffer, so nothing is pending on close.
class HostFile {
public:
    HostFile() = default;
    ~HostFile();
    HostFile(HostFile&& other) noexcept;
    HostFile& operator=(HostFile&& other) noexcept;
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;

    bool is_open() const { return handle_ >= 0; }
    void close();

    // Up to `size` bytes at `offset` into `dst`; the count read (fewer at the
    // end of the file, 0 on an error).
    uint64_t read_at(uint64_t offset, uint8_t* dst, uint64_t size) const;
    // All `size` bytes at `offset` (at the end in append mode); false with the
    // system's error number in `error` when the host did not take them all.
    bool write_at(uint64_t offset, const uint8_t* src, uint64_t size, int& error);
    // None when the host cannot tell.
    std::optional<uint64_t> size() const;

    // Memory-stick open modes, by the PSP open flags.
    struct Mode {
        bool write = false;
        bool create = false;
        bool truncate = false;
        bool append = false;
    };
    // Opens a device-relative path inside `root`, never leaving it: each step
    // of the path, symbolic links included, must stay below `root`. With
    // `write` set the missing parent folders are made first (failures
    // ignored). None when the file does not open, a folder included.
    static std::optional<HostFile> open_beneath(const std::filesystem::path& root,
                                                std::string_view path, Mode mode);

private:
    explicit HostFile(int handle) : handle_(handle) {}
    int handle_ = -1;
};

}  // namespace kelvane
