// Read-only access to an ISO9660 disc image: its directory tree, read once
// into a table of normalised paths, and its bytes at any offset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/file.h"

namespace kelvane {

class IsoImage {
public:
    static constexpr uint32_t kSectorSize = 2048;
    // Directories deeper than this below the root get an entry of their own,
    // but their contents are not read.
    static constexpr int kMaxDepth = 16;
    // Bounds on what a damaged or hostile directory tree may make the table
    // hold; well-formed discs stay far below them. Past either, the rest of
    // the tree is not read.
    static constexpr size_t kMaxEntries = size_t{1} << 18;
    static constexpr uint64_t kMaxPathBytes = uint64_t{1} << 25;

    struct Entry {
        // First sector of the entry's data.
        uint32_t lba = 0;
        // Data length in bytes.
        uint32_t size = 0;
        bool is_dir = false;
        // As recorded on the disc, in its stored case, cut before the first
        // ";"; empty for the root.
        std::string name;
    };

    // Throws ambrel::Error "Cannot open disc image: " or "Not an ISO9660
    // image: " followed by the path, or the file system's error (naming
    // "file_size") when the file's size cannot be read.
    explicit IsoImage(const std::filesystem::path& path);

    IsoImage(IsoImage&&) noexcept = default;
    IsoImage& operator=(IsoImage&&) noexcept = default;

    // The size of the image file in bytes.
    uint64_t size() const { return size_; }

    // Reads up to dst.size() bytes at a byte offset of the image, never past
    // its end; returns the count read (0 at or past the end).
    uint64_t read(uint64_t offset, std::span<uint8_t> dst) const;

    // Case-insensitive; "/" and "\" both separate; "." and ".." and version
    // suffixes are not interpreted. The empty path and "/" are the root.
    std::optional<Entry> find(std::string_view path) const;

    // The names of the direct children of a directory, in the byte order of
    // their upper-cased names; empty for a file or a path that names nothing.
    std::vector<std::string> list(std::string_view path) const;

private:
    // Why the scan of the directory tree stopped early.
    enum class Stop { none, entries, path_bytes, directory_bytes };

    void scan_directory(uint32_t lba, uint32_t size, const std::string& parent, int depth);
    void report_damage() const;
    static std::string normalize(std::string_view path);

    std::string path_text_;
    platform::ReadOnlyFile file_;
    uint64_t size_ = 0;
    std::map<std::string, Entry> entries_;

    // Only used while the constructor reads the tree.
    std::unordered_set<uint32_t> scanned_extents_;
    uint64_t path_bytes_ = 0;
    uint64_t directory_bytes_ = 0;
    uint64_t revisits_ = 0;
    uint64_t dropped_names_ = 0;
    Stop stop_ = Stop::none;
};

}  // namespace kelvane
