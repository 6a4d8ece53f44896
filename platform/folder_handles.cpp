#include "platform/folder_handles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "platform/atomic_file.h"
#include "platform/file.h"

namespace platform {

void UniqueHandle::reset(int handle) {
    if (handle_ >= 0) {
        ::close(handle_);
    }
    handle_ = handle;
}

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The modes a folder's owner needs to empty it.
constexpr mode_t kOwnerAll = S_IRWXU;

int open_at(int folder, const char* name, int flags) {
    int handle;
    do {
        handle = ::openat(folder, name, flags);
    } while (handle < 0 && errno == EINTR);
    return handle;
}

// The handle's own file as a path the system resolves to it, for the calls
// that take no handle.
std::string handle_path(int handle) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", handle);
    return path;
}

// A folder that denies its owner reading opens only once its modes allow
// it. They are changed by name relative to the parent handle, so that no
// /proc is needed, and never on whatever a link under the name leads to:
// the system's own no-follow change where it has one, else a plain change
// only after the name was seen to be a folder, and the folder opened then
// checked to be the one that was seen.
int open_folder_to_empty(int folder, const std::string& name, int& error) {
    int handle = open_at(folder, name.c_str(), kFolderFlags);
    if (handle >= 0 || errno != EACCES) {
        error = handle < 0 ? errno : 0;
        return handle;
    }
    struct stat seen {};
    if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
        return -1;
    }
    if (!S_ISDIR(seen.st_mode)) {
        error = ENOTDIR;
        return -1;
    }
    const mode_t opened = seen.st_mode | kOwnerAll;
    int changed = ::fchmodat(folder, name.c_str(), opened, AT_SYMLINK_NOFOLLOW);
    if (changed != 0 && (errno == EOPNOTSUPP || errno == ENOTSUP || errno == ENOSYS)) {
        // The same folder still, not a link put there since.
        struct stat again {};
        changed = ::fstatat(folder, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(again.st_mode) &&
                          again.st_ino == seen.st_ino && again.st_dev == seen.st_dev
                      ? ::fchmodat(folder, name.c_str(), opened, 0)
                      : -1;
    }
    if (changed != 0) {
        error = EACCES;
        return -1;
    }
    handle = open_at(folder, name.c_str(), kFolderFlags);
    if (handle < 0) {
        error = errno;
        return -1;
    }
    struct stat now {};
    if (::fstat(handle, &now) != 0 || now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) {
        ::close(handle);
        error = EACCES;
        return -1;
    }
    error = 0;
    return handle;
}

}  // namespace

int open_or_make_folder_at(int folder, const std::string& name, bool create, int& error) {
    int handle = open_at(folder, name.c_str(), kFolderFlags);
    if (handle < 0 && errno == ENOENT && create) {
        // Another maker may get there first; its folder is as good.
        if (::mkdirat(folder, name.c_str(), 0755) != 0 && errno != EEXIST) {
            error = errno;
            return -1;
        }
        handle = open_at(folder, name.c_str(), kFolderFlags);
    }
    if (handle < 0) {
        error = errno;
    }
    return handle;
}

bool list_folder_at(int folder, std::vector<std::string>& names, int& error) {
    names.clear();
    const int listing = ::dup(folder);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (dir == nullptr) {
        error = errno;
        if (listing >= 0) {
            ::close(listing);
        }
        return false;
    }
    // The copy shares its position with the handle, which an earlier
    // listing may have left at the end.
    ::rewinddir(dir);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            const int failure = errno;
            ::closedir(dir);
            if (failure != 0) {
                error = failure;
                return false;
            }
            return true;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
            continue;
        }
        names.emplace_back(name);
    }
}

bool remove_tree_at(int folder, const std::string& name, int& error) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        error = errno;
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
            error = errno;
            return false;
        }
        return true;
    }
    const int inside = open_folder_to_empty(folder, name, error);
    if (inside < 0) {
        return false;
    }
    struct stat own {};
    if (::fstat(inside, &own) == 0 && (own.st_mode & kOwnerAll) != kOwnerAll) {
        // Failing here is left to the removals below to report.
        (void)::fchmod(inside, own.st_mode | kOwnerAll);
    }
    std::vector<std::string> names;
    int first_error = 0;
    if (!list_folder_at(inside, names, first_error)) {
        ::close(inside);
        error = first_error;
        return false;
    }
    for (const std::string& child : names) {
        int child_error = 0;
        if (!remove_tree_at(inside, child, child_error) && first_error == 0) {
            first_error = child_error;
        }
    }
    ::close(inside);
    if (first_error != 0) {
        error = first_error;
        return false;
    }
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        error = errno;
        return false;
    }
    return true;
}

int open_regular_at(int folder, const std::string& name, int& error) {
    const int handle = open_at(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0) {
        error = errno;
        return -1;
    }
    struct stat info {};
    if (::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = EINVAL;
        ::close(handle);
        return -1;
    }
    return handle;
}

bool link_or_copy_handle_at(int handle, int to, const std::string& name, int& error) {
    // Linking the handle's own file by its /proc name needs no privilege,
    // where linking the handle itself (AT_EMPTY_PATH) does.
    if (::linkat(AT_FDCWD, handle_path(handle).c_str(), to, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        error = errno;
        return false;
    }
    return copy_new_file_at(handle, to, name, error);
}

}  // namespace platform
