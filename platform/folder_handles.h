// Walking, listing, linking and removing under an open folder, by handle
// only. A writer that works inside a folder it was handed (a memory stick)
// must never be led out of it by a link planted under a name it uses, nor
// stop at a path too long to spell out again: every call here names an
// entry relative to an open handle and never follows a link at that entry.
// Each call goes on after interruptions and, on a failure, leaves the
// system's error number in `error`.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// An open handle of this file's functions (or of open_folder), closed when
// it goes out of scope.
class UniqueHandle {
public:
    explicit UniqueHandle(int handle = -1) : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    // Closes the handle held, if any, and holds `handle` instead.
    void reset(int handle = -1);
    int get() const { return handle_; }
    int release() { return std::exchange(handle_, -1); }

private:
    int handle_;
};

// The folder `name` inside `folder` (close-on-exec), never through a link;
// with `create`, made (mkdirat) when nothing is under the name, and then
// opened the same way. -1 on failure: ELOOP or ENOTDIR when a link or
// something that is not a folder stands there.
int open_or_make_folder_at(int folder, const std::string& name, bool create, int& error);

// The names of the entries of the open folder ("." and ".." left out), in
// the order the system lists them. False when the folder cannot be read to
// its end: an error part way is a failure, never a short listing.
bool list_folder_at(int folder, std::vector<std::string>& names, int& error);

// Removes `name` in `folder` with everything under it, a link as a link.
// A folder whose modes deny its owner reading or changing it (a save
// copied from read-only media) is opened up by handle first. What can be
// removed is removed; false with the error of the first entry that could
// not be. Nothing under the name is no failure.
bool remove_tree_at(int folder, const std::string& name, int& error);

// Opens the regular file `name` of `folder` for reading, never through a
// link, and checks by the handle that it is a regular file; -1 otherwise
// (ELOOP for a link, EINVAL for anything that is not a regular file). A
// FIFO or a device is not waited on.
int open_regular_at(int folder, const std::string& name, int& error);

// Makes `name` in `to` a second name of the file open as `handle`, so
// that what is linked is the file that was checked, whatever has since
// been put under its old name; where the system gives no second name (a
// file system without them, a file of another owner), the handle's bytes
// are copied into a new flushed file instead, a piece at a time
// (copy_new_file_at).
bool link_or_copy_handle_at(int handle, int to, const std::string& name, int& error);

}  // namespace platform
