// A whole file mapped read-only into memory, for readers that look things up
// at scattered offsets (font tables) without copying the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace platform {

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Releases what the object holds, then maps the whole regular file at
    // `path`. False, with the object left empty, when the file cannot be
    // opened, is not a regular file, is empty or cannot be mapped.
    bool open(const std::filesystem::path& path);
    void close();

    const uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }
    std::span<const uint8_t> bytes() const { return {data_, static_cast<size_t>(size_)}; }

private:
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

}  // namespace platform
