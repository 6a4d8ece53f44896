// Host files read and written at explicit offsets. Every read and write
// names its own offset, so callers never depend on a position another caller
// left behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

// Whether child is parent or lies below it, component by component with no
// resolving of links or "..": the caller makes both canonical first.
bool lies_within(const std::filesystem::path& child, const std::filesystem::path& parent);

// Reads up to dst.size() bytes of the open file `handle` at `offset`, going
// on after interrupted and partial reads; returns how many were read: fewer
// at the end of the file or when the system reports an error, 0 when the
// handle is below 0.
uint64_t read_handle_at(int handle, uint64_t offset, std::span<uint8_t> dst);

// Writes all of `src` to the open file `handle` at `offset` (at its end when
// it was opened to append), going on after interrupted and partial writes.
// False with the system's error number in `error` when the system did not
// take every byte: EBADF for a handle below 0, EFBIG for a range past the
// largest offset.
bool write_handle_at(int handle, uint64_t offset, std::span<const uint8_t> src, int& error);

// Opens a file for reading (close-on-exec), going on after interruptions; the
// handle, or -1 with the reason in `error`. A FIFO, a device or a socket is
// refused without waiting (opening a FIFO would block until something writes
// to it); a folder opens, and reading it fails.
int open_for_reading(const std::filesystem::path& path, std::string& error);

// The whole of a regular file of at most `cap` bytes, opened as above; nothing,
// with the reason in `error`, when it cannot be opened, is a folder, is larger
// than the cap or cannot be read whole.
std::optional<std::vector<uint8_t>> read_regular_file(const std::filesystem::path& path, uint64_t cap,
                                                      std::string& error);
// The same for a file already open as `handle` (which stays open); `size`
// is the length found, so that a caller can tell a file that is too large.
std::optional<std::vector<uint8_t>> read_regular_handle(int handle, uint64_t cap, std::string& error,
                                                        uint64_t& size);

// Creates the file, or empties the one there, for writing (close-on-exec),
// going on after interruptions; the handle, or -1 with the reason in
// `error`. What is there already is emptied only when it is a regular file:
// a FIFO, a device or a socket is refused without waiting and left as it is.
int open_for_writing(const std::filesystem::path& path, std::string& error);

// Closes a handle opened by this file's functions; below 0 does nothing.
void close_handle(int handle);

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
    uint64_t read_at(uint64_t offset, std::span<uint8_t> dst) const { return read_handle_at(handle_, offset, dst); }
    // The file's length now; 0 when it is not open.
    uint64_t size() const;

private:
    int handle_ = -1;
};

}  // namespace platform
