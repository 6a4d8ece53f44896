#include "savedata/save_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/folder_handles.h"
#include "platform/line_writer.h"

namespace kelvane::savedata {

namespace {

constexpr std::string_view kStagingSuffix = ".saving";
constexpr std::string_view kReplacedSuffix = ".replaced";
constexpr std::string_view kLeftoverSuffix = ".leftover-";
// A name taken by as many leftovers as this is a folder something keeps
// refilling; the save then fails with the reason rather than search on.
constexpr int kMostLeftovers = 1000;
// What the writer before this one left in a save folder when it was cut
// short; never carried into a new save.
constexpr std::string_view kOldTemporarySuffix = ".tmp";
constexpr std::string_view kImportPrefix = ".import-";
constexpr std::string_view kImportCopyPrefix = ".importing-";

SaveStepHook& step_hook() {
    static SaveStepHook hook;
    return hook;
}

int step(std::string_view name) {
    const SaveStepHook& hook = step_hook();
    return hook ? hook(name) : 0;
}

void log_note(const std::string& text) { platform::write_line(std::cerr, "[savedata] " + text); }

enum class EntryKind : uint8_t { missing, folder, other };

EntryKind entry_kind(int folder, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? EntryKind::missing : EntryKind::other;
    }
    return S_ISDIR(info.st_mode) ? EntryKind::folder : EntryKind::other;
}

using platform::rename_at;

// A swap name with its save folder's name: the folder, or nothing for a
// name the swap does not use.
std::optional<std::string> swapped_folder(std::string_view name) {
    if (name.size() < 2 || name.front() != '.') {
        return std::nullopt;
    }
    name.remove_prefix(1);
    for (const std::string_view suffix : {kStagingSuffix, kReplacedSuffix}) {
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            return std::string(name.substr(0, name.size() - suffix.size()));
        }
    }
    const size_t digits = name.find_last_not_of("0123456789");
    if (digits == std::string_view::npos || digits + 1 == name.size()) {
        return std::nullopt;
    }
    const std::string_view head = name.substr(0, digits + 1);
    if (head.size() > kLeftoverSuffix.size() && head.ends_with(kLeftoverSuffix)) {
        return std::string(head.substr(0, head.size() - kLeftoverSuffix.size()));
    }
    return std::nullopt;
}

std::string leftover_name(const std::string& folder, int number) {
    return "." + folder + std::string(kLeftoverSuffix) + std::to_string(number);
}

// Moves `name` out of the way under a leftover name no entry has; false
// with the reason when no rename worked.
bool set_out(int root, const std::string& folder, const std::string& name, int& error) {
    if ((error = step("set out " + name)) != 0) {
        return false;
    }
    for (int number = 1; number <= kMostLeftovers; ++number) {
        const std::string free = leftover_name(folder, number);
        if (entry_kind(root, free) != EntryKind::missing) {
            continue;
        }
        if (rename_at(root, name, free, error)) {
            return true;
        }
        if (error != EEXIST && error != ENOTEMPTY) {
            return false;
        }
    }
    error = EEXIST;
    return false;
}

// Removes `name` beside the save `folder` by handle; what cannot be removed
// is set out of the way, so that the name is free for the next save, and
// reported. False only when the name is still taken. `shown` is the save
// folder's path.
bool clear_name(int root, const std::string& folder, const std::string& name, const std::string& shown) {
    int error = step("remove " + name);
    if (error == 0 && platform::remove_tree_at(root, name, error)) {
        return true;
    }
    int set_out_error = 0;
    if (set_out(root, folder, name, set_out_error)) {
        log_note("cannot remove " + name + " beside " + shown + ": " + reason(error) + "; it is left there, renamed");
        return true;
    }
    log_note("cannot remove " + name + " beside " + shown + ": " + reason(error) + ", nor rename it: " +
             reason(set_out_error));
    return false;
}

// The regular files of the old folder that the new save does not replace,
// as second names of the same files (a copy where the file system has no
// such names). Each is opened without following a link and checked by its
// handle, and the handle is what is linked, so nothing swapped in under
// its name meanwhile enters the save. Links, folders and anything else are
// left behind; a listing that fails part way fails the save.
bool keep_old_files(int old_handle, int staging, std::span<const NewSaveFile> files, std::string& message) {
    std::vector<std::string> names;
    int error = step("read old");
    if (error != 0 || !platform::list_folder_at(old_handle, names, error)) {
        message = "cannot read the old save: " + reason(error);
        return false;
    }
    for (const std::string& name : names) {
        if (name.ends_with(kOldTemporarySuffix) ||
            std::any_of(files.begin(), files.end(), [&](const NewSaveFile& file) { return file.name == name; })) {
            continue;
        }
        const int handle = platform::open_regular_at(old_handle, name, error);
        if (handle < 0) {
            if (error == ELOOP || error == EINVAL || error == ENOENT) {
                continue;
            }
            message = "cannot keep " + name + ": " + reason(error);
            return false;
        }
        error = step("keep " + name);
        const bool kept = error == 0 && platform::link_or_copy_handle_at(handle, staging, name, error);
        ::close(handle);
        if (!kept) {
            message = "cannot keep " + name + ": " + reason(error);
            return false;
        }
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

// An import cut short between its two moves, where the file system has no
// exchange, left the old save in its backup folder and the new one,
// complete and on the disk, under import_folder_name. The new one goes in,
// as the finished import would have put it, so the name never stays
// empty; when it cannot, it is kept for the next use to try again.
void move_in_finished_import(int root, const std::string& folder, const std::string& shown) {
    const std::string imported = import_folder_name(folder);
    struct stat info {};
    if (entry_kind(root, imported) != EntryKind::folder ||
        ::fstatat(root, (imported + "/PARAM.SFO").c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
        return;
    }
    int error = step("move in import");
    if (error == 0 && rename_at(root, imported, folder, error)) {
        platform::sync_handle(root, error);
        return;
    }
    log_note("cannot move the imported save " + imported + " into " + shown + ": " + reason(error) +
             "; it is kept beside it and the next use tries again");
}

bool sync_root(int root, int& error) { return (error = step("sync root")) == 0 && platform::sync_handle(root, error); }

}  // namespace

std::string staging_folder_name(const std::string& folder) { return "." + folder + std::string(kStagingSuffix); }

std::string replaced_folder_name(const std::string& folder) { return "." + folder + std::string(kReplacedSuffix); }

std::string import_copy_name(const std::string& folder, pid_t process) {
    return std::string(kImportCopyPrefix) + std::to_string(process) + "-" + folder;
}

std::string import_folder_name(const std::string& folder) { return std::string(kImportPrefix) + folder; }

pid_t import_copy_process(std::string_view name) {
    if (!name.starts_with(kImportCopyPrefix)) {
        return -1;
    }
    name.remove_prefix(kImportCopyPrefix.size());
    const size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9 ||
        name.find_first_not_of("0123456789") != dash) {
        return -1;
    }
    return static_cast<pid_t>(std::stol(std::string(name.substr(0, dash))));
}

bool is_swap_folder_name(std::string_view name) {
    return swapped_folder(name).has_value() || name.starts_with(kImportPrefix) || name.starts_with(kImportCopyPrefix);
}

void recover_save_folder(int root_handle, const std::string& folder, const std::string& root_shown) {
    const std::string shown = root_shown + "/" + folder;
    const std::string replaced = replaced_folder_name(folder);
    const std::string staging = staging_folder_name(folder);
    const EntryKind save = entry_kind(root_handle, folder);
    if (save == EntryKind::other) {
        // Whatever stands under the save's name is no save; what lies
        // beside it may be the only one, so it all stays.
        return;
    }
    if (save == EntryKind::missing) {
        const EntryKind old_copy = entry_kind(root_handle, replaced);
        if (old_copy != EntryKind::folder) {
            // A first save that never arrived; the game was never told it
            // was written, and the next save of it sets it out of the way.
            move_in_finished_import(root_handle, folder, shown);
            return;
        }
        // Cut short between the two renames of a swap: the old folder goes
        // back under its name; failing that, the new one, complete on the
        // disk before the old one was set aside, goes in.
        int error = step("move back");
        if (error == 0 && rename_at(root_handle, replaced, folder, error)) {
            platform::sync_handle(root_handle, error);
        } else {
            int new_error = step("move in");
            if (new_error == 0 && entry_kind(root_handle, staging) == EntryKind::folder &&
                rename_at(root_handle, staging, folder, new_error)) {
                platform::sync_handle(root_handle, new_error);
            } else {
                log_note("cannot put back the save " + shown + ": " + reason(error) +
                         "; both copies are kept beside it (" + replaced + ", " + staging +
                         ") and the next use tries again");
                return;
            }
        }
    }
    for (const std::string& name : {replaced, staging}) {
        if (entry_kind(root_handle, name) != EntryKind::missing) {
            clear_name(root_handle, folder, name, shown);
        }
    }
}

void recover_save_root(int root_handle, const std::string& shown) {
    std::vector<std::string> names;
    int error = 0;
    if (!platform::list_folder_at(root_handle, names, error)) {
        log_note("cannot read " + shown + ": " + reason(error));
        return;
    }
    std::vector<std::string> folders;
    std::vector<std::pair<std::string, std::string>> leftovers;
    for (const std::string& name : names) {
        if (name.starts_with(kImportPrefix) && name.size() > kImportPrefix.size()) {
            folders.push_back(name.substr(kImportPrefix.size()));
            continue;
        }
        const std::optional<std::string> folder = swapped_folder(name);
        if (!folder.has_value() || folder->empty()) {
            continue;
        }
        if (name.ends_with(kStagingSuffix) || name.ends_with(kReplacedSuffix)) {
            folders.push_back(*folder);
        } else {
            leftovers.emplace_back(*folder, name);
        }
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const std::string& folder : folders) {
        recover_save_folder(root_handle, folder, shown);
    }
    // A leftover goes, like everything beside a save, only while the save
    // is in place, and quietly: its reason was reported when it was left.
    for (const auto& [folder, name] : leftovers) {
        if (entry_kind(root_handle, folder) == EntryKind::folder && step("remove " + name) == 0) {
            platform::remove_tree_at(root_handle, name, error);
        }
    }
}

bool swap_in_save_folder(int root_handle, int old_handle, const std::string& folder,
                         std::span<const NewSaveFile> files, const std::string& shown, std::string& message) {
    const std::string staging = staging_folder_name(folder);
    // A staging folder still here is a first save that never arrived, or a
    // leftover that could not be removed: set out of the way, never removed
    // while no save is in place.
    int error = 0;
    if (entry_kind(root_handle, staging) != EntryKind::missing && !set_out(root_handle, folder, staging, error)) {
        message = "cannot create " + shown + ": " + staging + " is in the way and cannot be moved: " + reason(error);
        return false;
    }
    error = step("stage");
    if (error != 0 || ::mkdirat(root_handle, staging.c_str(), 0755) != 0) {
        message = "cannot create " + shown + ": " + reason(error != 0 ? error : errno);
        return false;
    }
    const int staged = platform::open_or_make_folder_at(root_handle, staging, false, error);
    if (staged < 0) {
        message = "cannot create " + shown + ": " + reason(error);
        clear_name(root_handle, folder, staging, shown);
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
        clear_name(root_handle, folder, staging, shown);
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
            if (entry_kind(root_handle, replaced) != EntryKind::missing && !set_out(root_handle, folder, replaced, error)) {
                message = "cannot replace " + shown + ": " + replaced + " is in the way and cannot be moved: " +
                          reason(error);
                clear_name(root_handle, folder, staging, shown);
                return false;
            }
            if ((error = step("set aside")) != 0 || !rename_at(root_handle, folder, replaced, error)) {
                message = "cannot replace " + shown + ": " + reason(error);
                clear_name(root_handle, folder, staging, shown);
                return false;
            }
            if ((error = step("move in")) != 0 || !rename_at(root_handle, staging, folder, error)) {
                message = "cannot replace " + shown + ": " + reason(error);
                int back_error = step("move back");
                if (back_error == 0 && rename_at(root_handle, replaced, folder, back_error)) {
                    clear_name(root_handle, folder, staging, shown);
                } else {
                    // Both copies stay; the next use of the save moves one in.
                    message += "; the old save is kept as " + replaced + " beside it until it can be moved back";
                }
                return false;
            }
            left_over = replaced;
        } else {
            message = "cannot replace " + shown + ": " + reason(error);
            clear_name(root_handle, folder, staging, shown);
            return false;
        }
    } else if ((error = step("move in")) != 0 || !rename_at(root_handle, staging, folder, error)) {
        message = "cannot create " + shown + ": " + reason(error);
        clear_name(root_handle, folder, staging, shown);
        return false;
    }

    // The new save is in place under its name. When the root's change does
    // not reach the disk the old save stays beside it, for the recovery of
    // the next use to remove once the save is still in place.
    if (!sync_root(root_handle, error)) {
        log_note("saved " + shown + ", but the save root could not be flushed to the disk: " + reason(error) +
                 "; a crash of the system before it is may bring back the old save, kept beside it until the next use");
        return true;
    }
    if (!left_over.empty() && step("remove old") == 0) {
        clear_name(root_handle, folder, left_over, shown);
    }
    return true;
}

void set_save_step_hook_for_tests(SaveStepHook hook) { step_hook() = std::move(hook); }

int save_step_error(std::string_view name) { return step(name); }

std::string reason(int error) { return std::strerror(error); }

bool cannot_exchange(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

}  // namespace kelvane::savedata
