// Host files read at explicit offsets. Every read names its own offset, so
// callers never depend on a position another caller left behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace platform {

class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    ~ReadOnlyFile();
    ReadOnlyFile(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Opens for reading the bytes as stored, without locking out other
    // processes that read or write the file. On failure returns false and
    // puts the system's text into `error`; a file opened before is closed
    // either way.
    bool open(const std::filesystem::path& path, std::string& error);
    void close();
    bool is_open() const { return handle_ >= 0; }

    // Reads up to dst.size() bytes at `offset` and returns how many were
    // read: fewer at the end of the file or when the system reports an
    // error, 0 when the file is not open.
    uint64_t read_at(uint64_t offset, std::span<uint8_t> dst) const;

private:
    int handle_ = -1;
};

}  // namespace platform
