#include "savedata/save_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <iostream>
#include <system_error>
#include <utility>
#include <vector>

#include "config/game_profile.h"
#include "config/user_data_folder.h"
#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/folder_handles.h"
#include "platform/line_writer.h"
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

std::string reason(int error) { return std::strerror(error); }

std::string shown(const fs::path& path) { return install::path_to_utf8(path); }

using Handle = platform::UniqueHandle;

// How much of a file is held in memory at once while it is copied.
constexpr size_t kCopyPiece = 256 * 1024;

// A save folder's name from a PARAM.SFO of unknown origin is used as one
// entry under the save root, never as a path that could leave it.
bool is_one_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
}

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Copies the file open as `from` into a new file `name` of the folder open
// as `to`, piece by piece through `piece`, so that a file of any size costs
// one piece of memory. Whatever is under the name first is removed, a link
// as a link, and the file is made anew, never opened through a link. The
// new file's handle, written but not yet flushed; -1 with the system's
// error number when a step failed or the file came out shorter than the
// `size` it had, and then nothing is left under the name.
int copy_into_new_file(int from, uint64_t size, int to, const std::string& name, std::vector<uint8_t>& piece,
                       int& error) {
    if (::unlinkat(to, name.c_str(), 0) != 0 && errno != ENOENT) {
        error = errno;
        return -1;
    }
    int copy;
    do {
        copy = ::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (copy < 0 && errno == EINTR);
    if (copy < 0) {
        error = errno;
        return -1;
    }
    uint64_t offset = 0;
    bool written = true;
    for (;;) {
        const uint64_t got = platform::read_handle_at(from, offset, piece);
        if (got > 0 && !platform::write_handle_at(copy, offset, std::span(piece.data(), got), error)) {
            written = false;
            break;
        }
        offset += got;
        if (got < piece.size()) {
            break;
        }
    }
    // A read that stops short of the file's length is an error the reads
    // do not name.
    if (written && offset < size) {
        error = EIO;
        written = false;
    }
    if (!written) {
        ::close(copy);
        ::unlinkat(to, name.c_str(), 0);
        return -1;
    }
    return copy;
}

// Copies the regular files of the folder open as `from` that are not links
// into the folder open as `to`, each with its write time, and flushes them
// to the disk. A link could bring any host file it points at into the
// copy; sub-folders are not part of a save. Each file is opened without
// following a link and checked by its handle, so what is copied is what
// was checked. On false `error` says why; files already copied stay.
bool copy_regular_files(int from, const fs::path& source, int to, std::string& error) {
    std::vector<std::string> names;
    int list_error = 0;
    if (!platform::list_folder_at(from, names, list_error)) {
        error = "cannot read " + shown(source) + ": " + reason(list_error);
        return false;
    }
    struct Written {
        std::string name;
        Handle handle;
    };
    std::vector<Written> written;
    written.reserve(names.size());
    std::vector<uint8_t> piece(kCopyPiece);
    for (const std::string& name : names) {
        int open_error = 0;
        const Handle file(platform::open_regular_at(from, name, open_error));
        if (file.get() < 0) {
            if (open_error == ELOOP || open_error == EINVAL || open_error == ENOENT) {
                continue;
            }
            error = "cannot copy " + name + ": " + reason(open_error);
            return false;
        }
        struct stat info {};
        int copy_error = ::fstat(file.get(), &info) == 0 ? save_step_error("import copy " + name) : errno;
        const int copy =
            copy_error == 0
                ? copy_into_new_file(file.get(), static_cast<uint64_t>(info.st_size), to, name, piece, copy_error)
                : -1;
        if (copy < 0) {
            error = "cannot copy " + name + ": " + reason(copy_error);
            return false;
        }
        written.push_back({name, Handle(copy)});
        // The copy keeps the time the save was written, which lists show; a
        // time that cannot be set is no reason to stop.
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        (void)::futimens(copy, times);
    }
    // Every file written first and then every one flushed: the flushes
    // after the first mostly find their file already on the disk.
    for (Written& file : written) {
        int sync_error = save_step_error("import flush " + file.name);
        if (sync_error != 0 || !platform::sync_handle(file.handle.get(), sync_error)) {
            error = "cannot copy " + file.name + ": " + reason(sync_error);
            return false;
        }
    }
    return true;
}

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

bool rename_at(int from, const std::string& from_name, int to, const std::string& to_name, int& error) {
    if (::renameat(from, from_name.c_str(), to, to_name.c_str()) != 0) {
        error = errno;
        return false;
    }
    return true;
}

// What cannot be removed after a failure goes at the start of the next
// import of the name, which stops with the reason while it stays.
bool remove_staging(int root, const std::string& staging, int& error) {
    return (error = save_step_error("import remove staging")) == 0 && platform::remove_tree_at(root, staging, error);
}

void remove_staging(int root, const std::string& staging) {
    int ignored = 0;
    (void)remove_staging(root, staging, ignored);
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
    return copy_regular_files(from.get(), source, to.get(), error);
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
    result.folder = savedata_root(memory_stick) / name;
    if (!is_one_name(name)) {
        result.message = "cannot use \"" + name + "\" as a save folder's name";
        return result;
    }
    const std::string staging = ".import-" + name;
    const fs::path staging_path = savedata_root(memory_stick) / staging;

    // Held to the end, so that a second instance of the program on this
    // memory stick neither saves this slot between the moves nor imports
    // into the same staging folder.
    SaveRoot root;
    if (!root.open(memory_stick, true)) {
        result.message = root.error() != 0 || root.refusal().empty()
                             ? "cannot create " + shown(staging_path) + ": " +
                                   reason(root.error() != 0 ? root.error() : ENOENT)
                             : root.refusal();
        return result;
    }
    const int root_handle = root.handle();
    // A save of this slot that a kill cut short is finished first: what it
    // left beside the save is then the one save that is moved aside, never
    // a leftover that the next use would clear away.
    recover_save_folder(root_handle, name, shown(root.path()));

    // The save the game uses is the folder under its name itself, never
    // what a link there leads to.
    struct stat source_info {};
    struct stat target_info {};
    const bool target_there = ::fstatat(root_handle, name.c_str(), &target_info, AT_SYMLINK_NOFOLLOW) == 0;
    if (target_there && S_ISDIR(target_info.st_mode) && ::stat(check.folder.c_str(), &source_info) == 0 &&
        same_object(source_info, target_info)) {
        result.message = std::string("This is the save ") + game().long_title + " already uses.";
        return result;
    }

    // A leftover of a cut-short import, whatever it holds, is never part of
    // this one: the staging folder is made anew.
    int error = 0;
    if (!remove_staging(root_handle, staging, error)) {
        result.message = "cannot create " + shown(staging_path) + ": " + reason(error);
        return result;
    }
    error = save_step_error("import stage");
    if (error != 0 || ::mkdirat(root_handle, staging.c_str(), 0755) != 0) {
        result.message = "cannot create " + shown(staging_path) + ": " + reason(error != 0 ? error : errno);
        return result;
    }
    std::string copy_error;
    {
        const Handle to(platform::open_or_make_folder_at(root_handle, staging, false, error));
        Handle from;
        if (to.get() >= 0) {
            from.reset(platform::open_folder(check.folder, true));
            error = from.get() < 0 ? errno : 0;
        }
        if (to.get() < 0) {
            copy_error = "cannot create " + shown(staging_path) + ": " + reason(error);
        } else if (from.get() < 0) {
            copy_error = "cannot read " + shown(check.folder) + ": " + reason(error);
        } else if (copy_regular_files(from.get(), check.folder, to.get(), copy_error)) {
            error = save_step_error("import sync folder");
            if (error != 0 || !platform::sync_handle(to.get(), error)) {
                copy_error = "cannot create " + shown(staging_path) + ": " + reason(error);
            }
        }
    }
    if (!copy_error.empty()) {
        remove_staging(root_handle, staging);
        result.message = copy_error;
        return result;
    }

    // Anything under the save's name is moved aside whole, a link as a
    // link: nothing it points at is touched.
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
        } else if ((error = save_step_error("import set aside")) != 0 ||
                   !rename_at(root_handle, name, backup.get(), name, error)) {
            why = reason(error);
        }
        if (!why.empty()) {
            remove_staging(root_handle, staging);
            result.message = "cannot move the current save aside: " + why;
            return result;
        }
        result.moved_aside = aside;
    }

    if (before_import_rename()) {
        before_import_rename()(root.path() / staging, root.path() / name);
    }
    error = save_step_error("import move in");
    if (error != 0 || !rename_at(root_handle, staging, root_handle, name, error)) {
        const std::string why = reason(error);
        if (!result.moved_aside.empty()) {
            int back_error = save_step_error("import move back");
            if (back_error == 0 && rename_at(backup.get(), name, root_handle, name, back_error)) {
                result.moved_aside.clear();
            } else {
                platform::write_line(std::cerr, "[savedata] cannot put the save " + name + " back from " +
                                                    shown(result.moved_aside) + ": " + reason(back_error) +
                                                    "; it stays there, whole");
            }
        }
        remove_staging(root_handle, staging);
        result.message = "cannot move the imported save into place: " + why;
        return result;
    }
    // The imported save is in place and the old one lies whole in the
    // backup folder whichever of the moves reaches the disk first, so a
    // failed flush is only worth a warning.
    error = save_step_error("import sync root");
    if (error != 0 || !platform::sync_handle(root_handle, error) ||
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
