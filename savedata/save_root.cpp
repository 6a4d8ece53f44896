#include "savedata/save_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "config/user_data_folder.h"
#include "platform/atomic_file.h"
#include "platform/folder_handles.h"
#include "platform/folder_lock.h"
#include "platform/line_writer.h"

namespace kelvane::savedata {

namespace fs = std::filesystem;

namespace {

// The roots this process holds, by folder and thread: a store operation
// that calls another of the same root on the same thread (an export that
// loads what it copied) must not wait on its own lock, which would never
// come free. Other threads wait on the lock itself, as other processes do.
struct HeldRoot {
    dev_t device;
    ino_t inode;
    std::thread::id thread;
    int count;
};

struct HeldRoots {
    std::mutex mutex;
    std::vector<HeldRoot> roots;
};

HeldRoots& held_roots() {
    static HeldRoots held;
    return held;
}

bool hold_again(const struct stat& info) {
    HeldRoots& held = held_roots();
    const std::lock_guard<std::mutex> guard(held.mutex);
    for (HeldRoot& root : held.roots) {
        if (root.device == info.st_dev && root.inode == info.st_ino && root.thread == std::this_thread::get_id()) {
            ++root.count;
            return true;
        }
    }
    return false;
}

void note_held(const struct stat& info) {
    HeldRoots& held = held_roots();
    const std::lock_guard<std::mutex> guard(held.mutex);
    held.roots.push_back({info.st_dev, info.st_ino, std::this_thread::get_id(), 1});
}

void note_released(const struct stat& info) {
    HeldRoots& held = held_roots();
    const std::lock_guard<std::mutex> guard(held.mutex);
    const auto it = std::find_if(held.roots.begin(), held.roots.end(), [&](const HeldRoot& root) {
        return root.device == info.st_dev && root.inode == info.st_ino && root.thread == std::this_thread::get_id();
    });
    if (it != held.roots.end() && --it->count == 0) {
        held.roots.erase(it);
    }
}

bool is_link_at(int folder, const char* name) {
    struct stat info {};
    return ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

SaveRoot::~SaveRoot() { release(); }

void SaveRoot::release() {
    if (handle_ < 0) {
        return;
    }
    if (counted_) {
        struct stat info {};
        if (::fstat(handle_, &info) == 0) {
            note_released(info);
        }
    }
    // Closing the handle lets the lock go.
    ::close(handle_);
    handle_ = -1;
    counted_ = false;
}

bool SaveRoot::open(const fs::path& memory_stick, bool create) {
    release();
    refusal_.clear();
    error_ = 0;
    path_ = memory_stick / "PSP" / "SAVEDATA";
    if (memory_stick.empty()) {
        return false;
    }
    if (create) {
        // The memory-stick folder is the user's own choice, links and all.
        std::error_code error;
        fs::create_directories(memory_stick, error);
        if (error) {
            error_ = error.value();
            refusal_ = "cannot create " + install::path_to_utf8(path_) + ": " + error.message();
            return false;
        }
    }
    const int stick = platform::open_folder(memory_stick, true);
    if (stick < 0) {
        error_ = errno;
        if (error_ != ENOENT || create) {
            refusal_ = "cannot open the memory stick " + install::path_to_utf8(memory_stick) + ": " + std::strerror(error_);
        }
        return false;
    }
    int error = 0;
    const int psp = platform::open_or_make_folder_at(stick, "PSP", create, error);
    const bool psp_link = psp < 0 && is_link_at(stick, "PSP");
    ::close(stick);
    int root = -1;
    bool root_link = false;
    if (psp >= 0) {
        root = platform::open_or_make_folder_at(psp, "SAVEDATA", create, error);
        root_link = root < 0 && is_link_at(psp, "SAVEDATA");
        ::close(psp);
    }
    if (root < 0) {
        if (psp_link || root_link) {
            refusal_ = "the save root " + install::path_to_utf8(path_) + " is reached through a link (" +
                       (psp_link ? "PSP" : "SAVEDATA") + "), which is not followed";
        } else if (create || (error != ENOENT && error != ENOTDIR)) {
            // A file where a folder of the root belongs holds no save to
            // read; only a write must say why it cannot make one.
            error_ = error;
            refusal_ = "cannot open the save root " + install::path_to_utf8(path_) + ": " + std::strerror(error);
        }
        return false;
    }
    struct stat info {};
    if (::fstat(root, &info) == 0 && hold_again(info)) {
        handle_ = root;
        counted_ = true;
        return true;
    }
    if (!platform::lock_folder(root, error)) {
        // A file system without such locks (some network folders) still
        // saves as one instance always did; refusing every save there would
        // lose more than the lock keeps.
        if (error != ENOLCK && error != EBADF && error != EOPNOTSUPP && error != EINVAL) {
            ::close(root);
            error_ = error;
            refusal_ = "cannot lock the save root " + install::path_to_utf8(path_) + ": " + std::strerror(error);
            return false;
        }
        if (platform::first_time("savedata root lock")) {
            platform::write_line(std::cerr, "[savedata] cannot lock the save root " + install::path_to_utf8(path_) +
                                                ": " + std::strerror(error) +
                                                "; saves go on, but a second instance of the program on this memory "
                                                "stick is not kept out");
        }
    }
    note_held(info);
    handle_ = root;
    counted_ = true;
    return true;
}

}  // namespace kelvane::savedata
