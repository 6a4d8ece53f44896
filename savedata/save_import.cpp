#include "savedata/save_import.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <system_error>
#include <utility>
#include <vector>

#include "config/game_profile.h"
#include "config/user_data_folder.h"
#include "platform/atomic_file.h"
#include "platform/folder_handles.h"
#include "platform/line_writer.h"
#include "savedata/save_copy.h"
#include "savedata/save_root.h"
#include "savedata/save_store.h"
#include "savedata/save_swap.h"

namespace kelvane::savedata {

namespace fs = std::filesystem;

namespace {

std::function<void(const fs::path&, const fs::path&)>& before_import_rename() {
    static std::function<void(const fs::path&, const fs::path&)> hook;
    return hook;
}

std::string shown(const fs::path& path) { return install::path_to_utf8(path); }

void before_rename(const fs::path& staging, const fs::path& target) {
    if (before_import_rename()) {
        before_import_rename()(staging, target);
    }
}

using Handle = platform::UniqueHandle;

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The backup folder, made where missing. Inside the save root (where the
// saves screen puts it) it is reached and made by handle from the root, so
// a link planted under its names leads nowhere; elsewhere it is the
// caller's own choice of folder. -1 with the system's error number.
int open_backup_folder(const SaveRoot& root, const fs::path& backup_folder, int& error) {
    if ((error = save_step_error("import backup folder")) != 0) {
        return -1;
    }
    const fs::path inside = backup_folder.lexically_normal().lexically_relative(root.path().lexically_normal());
    bool within = !inside.empty() && inside.is_relative();
    for (const fs::path& part : inside) {
        within = within && part != ".." && part != "." && !part.empty();
    }
    if (!within) {
        std::error_code code;
        fs::create_directories(backup_folder, code);
        if (code) {
            error = code.value();
            return -1;
        }
        const int handle = platform::open_folder(backup_folder, true);
        error = handle < 0 ? errno : 0;
        return handle;
    }
    Handle folder(::dup(root.handle()));
    if (folder.get() < 0) {
        error = errno;
        return -1;
    }
    for (const fs::path& part : inside) {
        const int next = platform::open_or_make_folder_at(folder.get(), part.string(), true, error);
        if (next < 0) {
            return -1;
        }
        folder.reset(next);
    }
    return folder.release();
}

// What an import leaves beside the saves when it is cut short or fails
// where nothing can be removed: the copy folder of a process that is gone
// (or of this one), whatever it holds, is never part of a later import.
void remove_gone_copies(int root, const std::string& root_shown) {
    std::vector<std::string> names;
    int error = 0;
    if (!platform::list_folder_at(root, names, error)) {
        return;
    }
    for (const std::string& name : names) {
        const pid_t process = import_copy_process(name);
        if (process < 0 || (process != ::getpid() && (::kill(process, 0) == 0 || errno != ESRCH))) {
            continue;
        }
        if (!platform::remove_tree_at(root, name, error)) {
            platform::write_line(std::cerr, "[savedata] cannot remove " + name + " in " + root_shown + ": " + reason(error));
        }
    }
}

// Moves what an earlier import left under `complete` into the backup
// folder as `name` + ".earlier" (or the first free ".earlier-N"), saying
// so; 0 when nothing stands there, else the system's error number.
int keep_earlier_import(const SaveRoot& root, const fs::path& backup_folder, const std::string& complete,
                        const std::string& name) {
    struct stat info {};
    if (::fstatat(root.handle(), complete.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    int error = 0;
    const Handle backup(open_backup_folder(root, backup_folder, error));
    if (backup.get() < 0) {
        return error;
    }
    constexpr int kEarlierNames = 100;
    for (int number = 0; number < kEarlierNames; ++number) {
        const std::string kept = name + ".earlier" + (number == 0 ? "" : "-" + std::to_string(number));
        if (::fstatat(backup.get(), kept.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
            continue;
        }
        if (!platform::rename_at(root.handle(), complete, backup.get(), kept, error)) {
            return error;
        }
        platform::write_line(std::cerr, "[savedata] an earlier import of " + name + " was cut short; what it left in " +
                                            shown(root.path()) + " is kept as " + shown(backup_folder / kept));
        return 0;
    }
    return EEXIST;
}

// Removes this import's copy folder after a failure; what cannot be
// removed goes at the start of a later import.
void remove_copy(int root, const std::string& copy) {
    int ignored = 0;
    (void)platform::remove_tree_at(root, copy, ignored);
}

}  // namespace

bool copy_save_folder(const fs::path& source, const fs::path& destination, std::string& error) {
    std::error_code code;
    fs::create_directories(destination, code);
    const Handle to(code ? -1 : platform::open_folder(destination, true));
    if (to.get() < 0) {
        error = "cannot create " + shown(destination) + ": " + (code ? code.message() : reason(errno));
        return false;
    }
    const Handle from(platform::open_folder(source, true));
    const int open_error = errno;
    if (from.get() < 0) {
        error = "cannot read " + shown(source) + ": " + reason(open_error);
        return false;
    }
    return copy_save_files(from.get(), shown(source), to.get(), "import ", error);
}

bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code error;
    if (!fs::exists(fs::status(a, error)) || error || !fs::exists(fs::status(b, error)) || error) {
        return false;
    }
    const bool same = fs::equivalent(a, b, error);
    return !error && same;
}

ImportResult import_save(const SaveCheck& check, const fs::path& memory_stick, const fs::path& backup_folder) {
    ImportResult result;
    if (!check.message.empty()) {
        result.message = check.message;
        return result;
    }
    const std::string& name = check.name;
    const fs::path root_path = savedata_root(memory_stick);
    result.folder = root_path / name;
    if (!is_safe_name(name)) {
        result.message = "cannot use \"" + name + "\" as a save folder's name";
        return result;
    }
    const std::string copy = import_copy_name(name, ::getpid());
    const std::string complete = import_folder_name(name);
    const auto root_refused = [&](const SaveRoot& root, const std::string& what) {
        return root.refusal().empty()
                   ? "cannot create " + shown(root_path / what) + ": " + reason(root.error() != 0 ? root.error() : ENOENT)
                   : root.refusal();
    };

    // The lock is held only to look at the slot and make the copy folder,
    // and again for the moves: a save of any size is copied while a second
    // instance of the program saves on, into a folder of this process's
    // own that nothing else uses or removes while it lives.
    Handle root_handle;
    Handle staged;
    {
        SaveRoot root;
        if (!root.open(memory_stick, true)) {
            result.message = root_refused(root, copy);
            return result;
        }
        // A save of this slot that a kill cut short is finished first: what
        // it left beside the save is then the one save that is moved aside,
        // never a leftover that the next use would clear away.
        recover_save_folder(root.handle(), name, shown(root.path()));

        // The save the game uses is the folder under its name itself, never
        // what a link there leads to.
        struct stat source_info {};
        struct stat target_info {};
        if (::fstatat(root.handle(), name.c_str(), &target_info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(target_info.st_mode) && ::stat(check.folder.c_str(), &source_info) == 0 &&
            same_object(source_info, target_info)) {
            result.message = std::string("This is the save ") + game().long_title + " already uses.";
            return result;
        }
        remove_gone_copies(root.handle(), shown(root.path()));
        int error = save_step_error("import stage");
        if (error == 0) {
            // An open of its own, which holds no lock, for the copy and for
            // the removal of the copy after a failure.
            root_handle.reset(::openat(root.handle(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            error = root_handle.get() < 0 ? errno : 0;
        }
        if (error != 0 || ::mkdirat(root.handle(), copy.c_str(), 0755) != 0) {
            result.message = "cannot create " + shown(root_path / copy) + ": " + reason(error != 0 ? error : errno);
            return result;
        }
        staged.reset(platform::open_or_make_folder_at(root.handle(), copy, false, error));
        if (staged.get() < 0) {
            remove_copy(root.handle(), copy);
            result.message = "cannot create " + shown(root_path / copy) + ": " + reason(error);
            return result;
        }
    }

    std::string copy_error;
    {
        const Handle from(platform::open_folder(check.folder, true));
        const int open_error = errno;
        if (from.get() < 0) {
            copy_error = "cannot read " + shown(check.folder) + ": " + reason(open_error);
        } else if (copy_save_files(from.get(), shown(check.folder), staged.get(), "import ", copy_error)) {
            int error = save_step_error("import sync folder");
            if (error != 0 || !platform::sync_handle(staged.get(), error)) {
                copy_error = "cannot create " + shown(root_path / copy) + ": " + reason(error);
            }
        }
    }
    staged.reset();
    if (!copy_error.empty()) {
        remove_copy(root_handle.get(), copy);
        result.message = copy_error;
        return result;
    }

    // Held to the end, so that a second instance of the program neither
    // saves this slot between the moves nor imports into it meanwhile.
    SaveRoot root;
    if (!root.open(memory_stick, true)) {
        remove_copy(root_handle.get(), copy);
        result.message = root_refused(root, complete);
        return result;
    }
    const int root_fd = root.handle();
    struct stat held {};
    struct stat copied_in {};
    if (::fstat(root_fd, &held) != 0 || ::fstat(root_handle.get(), &copied_in) != 0 || !same_object(held, copied_in)) {
        remove_copy(root_handle.get(), copy);
        result.message = "cannot move the imported save into place: " + shown(root.path()) +
                         " was replaced while the save was copied";
        return result;
    }
    recover_save_folder(root_fd, name, shown(root.path()));

    // The complete copy takes the name the recovery knows. What stands
    // there already, beside a save in place, is what an import cut short
    // left: its new save that never went in, or, cut short between its
    // exchange and its move into the backup folder, the save it replaced,
    // whose only copy it then is. Nothing tells the two apart, so it goes
    // whole into this import's backup folder, never away.
    int error = save_step_error("import remove staging");
    if (error == 0) {
        error = keep_earlier_import(root, backup_folder, complete, name);
    }
    if (error == 0) {
        error = save_step_error("import complete");
        if (error == 0) {
            (void)platform::rename_at(root_fd, copy, complete, error);
        }
    }
    if (error != 0) {
        remove_copy(root_fd, copy);
        result.message = "cannot create " + shown(root_path / complete) + ": " + reason(error);
        return result;
    }

    struct stat target_info {};
    const bool target_there = ::fstatat(root_fd, name.c_str(), &target_info, AT_SYMLINK_NOFOLLOW) == 0;
    const auto fail = [&](const std::string& message) {
        remove_copy(root_fd, complete);
        result.message = message;
        return result;
    };
    Handle backup;
    if (target_there) {
        const fs::path aside = backup_folder / name;
        std::string why;
        backup.reset(open_backup_folder(root, backup_folder, error));
        struct stat taken {};
        if (backup.get() < 0) {
            why = reason(error);
        } else if (::fstatat(backup.get(), name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
            why = shown(aside) + " is already taken";
        }
        if (!why.empty()) {
            return fail("cannot move the current save aside: " + why);
        }
        // Anything under the save's name is moved aside whole, a link as a
        // link: nothing it points at is touched. By exchange the name holds
        // the old save or the new one at every moment; the old one then
        // lies whole under the import's name until it reaches the backup
        // folder.
        error = save_step_error("import exchange");
        if (error == 0) {
            before_rename(root.path() / complete, root.path() / name);
        }
        if (error == 0 && platform::exchange_at(root_fd, complete, name, error)) {
            error = save_step_error("import set aside");
            if (error != 0 || !platform::rename_at(root_fd, complete, backup.get(), name, error)) {
                const std::string why_not = reason(error);
                int back_error = save_step_error("import move back");
                if (back_error == 0 && platform::exchange_at(root_fd, complete, name, back_error)) {
                    return fail("cannot move the current save aside: " + why_not);
                }
                result.moved_aside = root_path / complete;
                result.message = "cannot move the current save aside: " + why_not + "; the imported save is in place, and "
                                 "the old one is kept as " + shown(result.moved_aside);
                return result;
            }
            result.moved_aside = aside;
        } else if (cannot_exchange(error)) {
            // Two moves, and between them nothing under the name: a kill
            // there leaves the old save in the backup folder and the new one
            // complete under the import's name, which the recovery moves in.
            error = save_step_error("import set aside");
            if (error != 0 || !platform::rename_at(root_fd, name, backup.get(), name, error)) {
                return fail("cannot move the current save aside: " + reason(error));
            }
            result.moved_aside = aside;
            before_rename(root.path() / complete, root.path() / name);
            error = save_step_error("import move in");
            if (error != 0 || !platform::rename_at(root_fd, complete, name, error)) {
                const std::string why_not = reason(error);
                int back_error = save_step_error("import move back");
                if (back_error == 0 && platform::rename_at(backup.get(), name, root_fd, name, back_error)) {
                    result.moved_aside.clear();
                    return fail("cannot move the imported save into place: " + why_not);
                }
                // The import's folder stays, for the recovery of the next
                // use to move in.
                struct stat kept {};
                const bool still_there = ::fstatat(root_fd, complete.c_str(), &kept, AT_SYMLINK_NOFOLLOW) == 0;
                result.message = "cannot move the imported save into place: " + why_not + "; the old save lies in " +
                                 shown(aside) + (still_there ? ", and the imported one goes in at the next use of the save" : "");
                return result;
            }
        } else {
            return fail("cannot move the imported save into place: " + reason(error));
        }
    } else {
        before_rename(root.path() / complete, root.path() / name);
        error = save_step_error("import move in");
        if (error != 0 || !platform::rename_at(root_fd, complete, name, error)) {
            return fail("cannot move the imported save into place: " + reason(error));
        }
    }
    // The imported save is in place and the old one lies whole in the
    // backup folder whichever of the moves reaches the disk first, so a
    // failed flush is only worth a warning.
    error = save_step_error("import sync root");
    if (error != 0 || !platform::sync_handle(root_fd, error) ||
        (backup.get() >= 0 && !platform::sync_handle(backup.get(), error))) {
        platform::write_line(std::cerr, "[savedata] the save " + name + " is imported, but " + shown(root.path()) +
                                            " could not be flushed to the disk: " + reason(error));
    }
    result.ok = true;
    return result;
}

void set_before_import_rename_for_tests(std::function<void(const fs::path&, const fs::path&)> hook) {
    before_import_rename() = std::move(hook);
}

}  // namespace kelvane::savedata
