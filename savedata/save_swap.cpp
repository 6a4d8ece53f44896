#include "savedata/save_swap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/atomic_file.h"

namespace kelvane::savedata {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingSuffix = ".saving";
constexpr std::string_view kReplacedSuffix = ".replaced";
// What the writer before this one left in a save folder when it was cut
// short; never carried into a new save.
constexpr std::string_view kOldTemporarySuffix = ".tmp";

SaveStepHook& step_hook() {
    static SaveStepHook hook;
    return hook;
}

int step(std::string_view name) {
    const SaveStepHook& hook = step_hook();
    return hook ? hook(name) : 0;
}

std::optional<struct stat> entry_status(int folder, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return info;
}

// remove_all takes a link away as a link, never what it points to.
void remove_tree(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

bool rename_at(int folder, const std::string& from, const std::string& to, int& error) {
    if (::renameat(folder, from.c_str(), folder, to.c_str()) != 0) {
        error = errno;
        return false;
    }
    return true;
}

std::string reason(int error) { return std::strerror(error); }

// The regular files of the old folder that the new save does not replace,
// as second names of the same files (a copy where the file system has no
// such names). Links, folders and anything else are left behind.
bool keep_old_files(int old_handle, int staging, std::span<const NewSaveFile> files, std::string& message) {
    const int listing = ::dup(old_handle);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (dir == nullptr) {
        if (listing >= 0) {
            ::close(listing);
        }
        message = "cannot read the old save: " + reason(errno);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name.ends_with(kOldTemporarySuffix) ||
            std::any_of(files.begin(), files.end(), [&](const NewSaveFile& file) { return file.name == name; })) {
            continue;
        }
        names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        const std::optional<struct stat> info = entry_status(old_handle, name);
        if (!info.has_value() || !S_ISREG(info->st_mode)) {
            continue;
        }
        int error = step("keep " + name);
        if (error == 0 && ::linkat(old_handle, name.c_str(), staging, name.c_str(), 0) == 0) {
            continue;
        }
        if (error == 0) {
            std::string read_error;
            uint64_t size = 0;
            int open_error = 0;
            const std::optional<std::vector<uint8_t>> bytes =
                platform::read_regular_file_at(old_handle, name, UINT64_MAX, read_error, size, open_error);
            if (!bytes.has_value()) {
                message = "cannot keep " + name + ": " + read_error;
                return false;
            }
            if (platform::write_new_file_at(staging, name, *bytes, error)) {
                continue;
            }
        }
        message = "cannot keep " + name + ": " + reason(error);
        return false;
    }
    return true;
}

// Every file written first and then every one flushed: the flushes after
// the first mostly find their file already on the disk, which saves a
// journal commit per file.
bool write_files(int staging, std::span<const NewSaveFile> files, std::string& message) {
    std::vector<int> handles;
    bool written = true;
    for (const NewSaveFile& file : files) {
        int error = step("write " + file.name);
        const int handle = error == 0 ? platform::write_new_file_unflushed_at(staging, file.name, file.bytes, error) : -1;
        if (handle < 0) {
            message = "cannot write " + file.name + ": " + reason(error);
            written = false;
            break;
        }
        handles.push_back(handle);
    }
    for (size_t i = 0; i < handles.size(); ++i) {
        int error = written ? step("flush " + files[i].name) : 0;
        if (written && (error != 0 || !platform::sync_handle(handles[i], error))) {
            message = "cannot write " + files[i].name + ": " + reason(error);
            written = false;
        }
        ::close(handles[i]);
    }
    return written;
}

bool cannot_exchange(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

}  // namespace

std::string staging_folder_name(const std::string& folder) { return "." + folder + std::string(kStagingSuffix); }

std::string replaced_folder_name(const std::string& folder) { return "." + folder + std::string(kReplacedSuffix); }

bool is_swap_folder_name(std::string_view name) {
    return name.size() > 1 && name.front() == '.' && (name.ends_with(kStagingSuffix) || name.ends_with(kReplacedSuffix));
}

void recover_save_folder(const fs::path& root, int root_handle, const std::string& folder) {
    const std::string replaced = replaced_folder_name(folder);
    if (const std::optional<struct stat> aside = entry_status(root_handle, replaced)) {
        int error = 0;
        // Cut short between the two renames: the new folder never arrived,
        // so the old one goes back under its name.
        if (S_ISDIR(aside->st_mode) && !entry_status(root_handle, folder).has_value() &&
            rename_at(root_handle, replaced, folder, error)) {
            platform::sync_handle(root_handle, error);
        } else {
            remove_tree(root / replaced);
        }
    }
    const std::string staging = staging_folder_name(folder);
    if (entry_status(root_handle, staging).has_value()) {
        remove_tree(root / staging);
    }
}

void recover_save_root(const fs::path& root) {
    const int handle = platform::open_folder(root, true);
    if (handle < 0) {
        return;
    }
    std::vector<std::string> folders;
    std::error_code error;
    for (fs::directory_iterator it(root, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!is_swap_folder_name(name)) {
            continue;
        }
        const std::string_view suffix = name.ends_with(kStagingSuffix) ? kStagingSuffix : kReplacedSuffix;
        folders.push_back(name.substr(1, name.size() - 1 - suffix.size()));
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const std::string& folder : folders) {
        if (!folder.empty()) {
            recover_save_folder(root, handle, folder);
        }
    }
    ::close(handle);
}

bool swap_in_save_folder(const fs::path& root, int root_handle, int old_handle, const std::string& folder,
                         std::span<const NewSaveFile> files, const std::string& shown, std::string& message) {
    const std::string staging = staging_folder_name(folder);
    remove_tree(root / staging);
    int error = step("stage");
    if (error != 0 || ::mkdirat(root_handle, staging.c_str(), 0755) != 0) {
        message = "cannot create " + shown + ": " + reason(error != 0 ? error : errno);
        return false;
    }
    const int staged = platform::open_folder_at(root_handle, staging);
    if (staged < 0) {
        message = "cannot create " + shown + ": " + reason(errno);
        remove_tree(root / staging);
        return false;
    }
    const bool built = (old_handle < 0 || keep_old_files(old_handle, staged, files, message)) &&
                       write_files(staged, files, message) &&
                       ((error = step("sync folder")) == 0 && platform::sync_handle(staged, error));
    ::close(staged);
    if (!built) {
        if (message.empty()) {
            message = "cannot write " + shown + ": " + reason(error);
        }
        remove_tree(root / staging);
        return false;
    }

    // The commit: one exchange, or the two renames where the file system
    // has no exchange, or a plain move for a save that is new.
    std::string left_over;
    if (old_handle >= 0) {
        error = step("exchange");
        if (error == 0 && platform::exchange_at(root_handle, staging, folder, error)) {
            left_over = staging;
        } else if (cannot_exchange(error)) {
            const std::string replaced = replaced_folder_name(folder);
            remove_tree(root / replaced);
            if ((error = step("set aside")) != 0 || !rename_at(root_handle, folder, replaced, error)) {
                message = "cannot replace " + shown + ": " + reason(error);
                remove_tree(root / staging);
                return false;
            }
            if ((error = step("move in")) != 0 || !rename_at(root_handle, staging, folder, error)) {
                int ignored = 0;
                rename_at(root_handle, replaced, folder, ignored);
                message = "cannot replace " + shown + ": " + reason(error);
                remove_tree(root / staging);
                return false;
            }
            left_over = replaced;
        } else {
            message = "cannot replace " + shown + ": " + reason(error);
            remove_tree(root / staging);
            return false;
        }
    } else if ((error = step("move in")) != 0 || !rename_at(root_handle, staging, folder, error)) {
        message = "cannot create " + shown + ": " + reason(error);
        remove_tree(root / staging);
        return false;
    }

    // The new save is in place; the game is told it is written only once
    // the save root's change is on the disk too.
    error = step("sync root");
    if (error != 0 || !platform::sync_handle(root_handle, error)) {
        message = "cannot flush " + shown + " to the disk: " + reason(error);
        if (!left_over.empty()) {
            remove_tree(root / left_over);
        }
        return false;
    }
    if (!left_over.empty() && step("remove old") == 0) {
        remove_tree(root / left_over);
    }
    return true;
}

void set_save_step_hook_for_tests(SaveStepHook hook) { step_hook() = std::move(hook); }

}  // namespace kelvane::savedata
