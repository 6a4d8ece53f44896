// Files that replace others: written whole under a temporary name in the same
// folder and renamed over the old file, so that a reader, or a run that is
// cut short, finds the old file or the complete new one, never a part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

// The step of replace_file that failed.
enum class ReplaceFailure : uint8_t { none, write, rename };

struct FileReplacement {
    ReplaceFailure failure = ReplaceFailure::none;
    // The temporary file: `path` followed by the suffix.
    std::filesystem::path temporary;
    // The system's error of the step that failed.
    std::error_code error;

    explicit operator bool() const { return failure == ReplaceFailure::none; }
};

// Writes `bytes` to `path` followed by `temporary_suffix` and renames that
// over `path`. The temporary is made anew, never opened through a link or a
// FIFO left under its name. When a step fails the temporary file is removed
// and `path` is left as it was.
FileReplacement replace_file(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                             std::string_view temporary_suffix = ".part");

// Files and folders by handle, for writers that must never be led
// elsewhere by a link planted under a name they write (a save unpacked by
// hand keeps its links). Each call goes on after interruptions and, on a
// failure, leaves the system's error number in `error`.

// Opens a folder for the calls below (close-on-exec). With `follow_links`
// false a link under the last name is refused (ELOOP or ENOTDIR); -1 on
// failure with errno set.
int open_folder(const std::filesystem::path& path, bool follow_links);

// Writes `name` in `folder` as a new file: whatever is under the name first
// (a leftover temporary, or a link put in its place) is removed, the file
// is made with O_CREAT|O_EXCL|O_NOFOLLOW, written whole and flushed to the
// disk before the call returns. A file it made and could not finish is
// removed again.
bool write_new_file_at(int folder, const std::string& name, std::span<const uint8_t> bytes, int& error);
// The same up to the flush, which is started but not waited for: the open
// handle, for the caller to flush (sync_handle) and close, so that several
// files reach the disk in one go; -1 on failure.
int write_new_file_unflushed_at(int folder, const std::string& name, std::span<const uint8_t> bytes, int& error);

// Copies the regular file open as `from` into a new file `name` of
// `folder`, made as write_new_file_at makes one, a piece of kCopyPiece
// bytes at a time, so that a file of any size costs one piece of memory;
// the holes of a sparse file are skipped, and stay holes in the copy. The
// copy has the length `from` had when the copy began. The open handle of
// the copy, not yet flushed; -1 on failure (ENOMEM when the piece cannot
// be had, EIO when the file comes out shorter than it was), and then
// nothing is left under the name.
int copy_new_file_unflushed_at(int from, int folder, const std::string& name, int& error);
// The same, flushed to the disk and closed.
bool copy_new_file_at(int from, int folder, const std::string& name, int& error);
// How much of a file copy_new_file_unflushed_at holds in memory at once.
inline constexpr size_t kCopyPiece = 256 * 1024;

// Flushes a file's or a folder's handle to the disk.
bool sync_handle(int handle, int& error);

// Swaps two entries of one folder in one step, so that a reader, or a run
// cut short, sees both names before or both after. EINVAL, ENOSYS or
// EOPNOTSUPP when the file system cannot do it.
bool exchange_at(int folder, const std::string& first, const std::string& second, int& error);
// Renames `from_name` of the folder `from` to `to_name` of the folder `to`,
// replacing what renameat replaces.
bool rename_at(int from, const std::string& from_name, int to, const std::string& to_name, int& error);
inline bool rename_at(int folder, const std::string& from, const std::string& to, int& error) {
    return rename_at(folder, from, folder, to, error);
}

// A regular file of `folder` read whole, never through a link; a FIFO, a
// device, a socket or a folder is refused without waiting on it. Nothing,
// with the reason in `error`, when it cannot be opened or read whole or is
// larger than `cap`; `size` is the length found (0 when it did not open),
// so that a caller can tell a file that is too large, and `error_number`
// the system's error of a failed open (ENOENT for a file that is not there).
std::optional<std::vector<uint8_t>> read_regular_file_at(int folder, const std::string& name, uint64_t cap,
                                                         std::string& error, uint64_t& size, int& error_number);

}  // namespace platform
