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
#include "platform/file.h"
#include "platform/folder_handles.h"
#include "platform/line_writer.h"
#include "savedata/param_sfo.h"
#include "savedata/save_store.h"

namespace kelvane::savedata {

namespace {

constexpr std::string_view kStagingSuffix = ".saving";
constexpr std::string_view kReplacedSuffix = ".replaced";
constexpr std::string_view kLeftoverSuffix = ".leftover-";
// The leftovers kept beside one save, by count and by the bytes they take:
// past either the save fails with the reason rather than pile copies up.
constexpr size_t kMostLeftovers = 8;
constexpr uint64_t kMostLeftoverBytes = uint64_t{64} << 20;
// Leftover numbers tried for a free name, past entries of other kinds.
constexpr int kLeftoverNumbers = 1000;
// How deep the bytes of a leftover are counted.
constexpr int kTreeDepth = 8;
constexpr const char* kParamSfo = "PARAM.SFO";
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

// The bytes `name` takes on the disk with everything under it, links not
// followed; what cannot be read counts nothing.
uint64_t tree_bytes(int folder, const std::string& name, int depth) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return 0;
    }
    uint64_t bytes = static_cast<uint64_t>(info.st_blocks) * 512;
    if (!S_ISDIR(info.st_mode) || depth == 0) {
        return bytes;
    }
    int error = 0;
    const platform::UniqueHandle inside(platform::open_or_make_folder_at(folder, name, false, error));
    std::vector<std::string> names;
    if (inside.get() < 0 || !platform::list_folder_at(inside.get(), names, error)) {
        return bytes;
    }
    for (const std::string& child : names) {
        bytes += tree_bytes(inside.get(), child, depth - 1);
    }
    return bytes;
}

std::string shown_bytes(uint64_t bytes) {
    return bytes >= (uint64_t{1} << 20) ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes >> 10) + " KiB";
}

// The names in the root that are copies beside `folder`: its staging and
// set-aside names and its leftovers.
std::vector<std::string> copies_of(std::span<const std::string> names, const std::string& folder) {
    std::vector<std::string> copies;
    for (const std::string& name : names) {
        if (swapped_folder(name) == folder) {
            copies.push_back(name);
        }
    }
    return copies;
}

// Moves `name` out of the way under a leftover name no entry has; false
// with the reason in `why` when no rename worked, or when the leftovers
// beside the save, with this one, would pass their bound.
bool set_out(int root, const std::string& folder, const std::string& name, std::string& why) {
    if (const int error = step("set out " + name); error != 0) {
        why = reason(error);
        return false;
    }
    std::vector<std::string> names;
    int error = 0;
    if (!platform::list_folder_at(root, names, error)) {
        why = reason(error);
        return false;
    }
    size_t count = 0;
    uint64_t bytes = 0;
    for (const std::string& copy : copies_of(names, folder)) {
        if (copy != staging_folder_name(folder) && copy != replaced_folder_name(folder)) {
            ++count;
            bytes += tree_bytes(root, copy, kTreeDepth);
        }
    }
    // The first is always set out, however large: a save's own size is no
    // pile.
    if (count >= kMostLeftovers || (count > 0 && bytes + tree_bytes(root, name, kTreeDepth) > kMostLeftoverBytes)) {
        why = "the copies left beside the save already (" + std::to_string(count) + ", " + shown_bytes(bytes) +
              ") reach the most that is kept (" + std::to_string(kMostLeftovers) + " copies, " +
              shown_bytes(kMostLeftoverBytes) + "); they go once a whole save stands under its name and they can be removed";
        return false;
    }
    for (int number = 1; number <= kLeftoverNumbers; ++number) {
        const std::string free = leftover_name(folder, number);
        if (entry_kind(root, free) != EntryKind::missing) {
            continue;
        }
        if (rename_at(root, name, free, error)) {
            return true;
        }
        if (error != EEXIST && error != ENOTEMPTY) {
            why = reason(error);
            return false;
        }
    }
    why = "no free leftover name";
    return false;
}

// A removal that keeps failing is said once per run, not at every request
// that tries it again.
void note_cannot_remove(const std::string& name, const std::string& shown, int error, const std::string& after) {
    if (platform::first_time("cannot remove " + shown + " " + name)) {
        log_note("cannot remove " + name + " beside " + shown + ": " + reason(error) + after);
    }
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
    std::string why;
    if (set_out(root, folder, name, why)) {
        note_cannot_remove(name, shown, error, "; it is left there, renamed, and the next request of the save tries again");
        return true;
    }
    note_cannot_remove(name, shown, error, ", nor set it out: " + why);
    return false;
}

// Whether a folder is a whole save: its PARAM.SFO a regular file that
// reads and parses. `unknown` when the system would not say (a read or an
// open that failed for another reason than the file's absence or kind), so
// that nothing is decided on a passing error.
enum class Whole : uint8_t { yes, no, unknown };

struct CopyState {
    Whole whole = Whole::no;
    // PARAM.SFO's last write, for the newest of several whole copies.
    struct timespec written {};
};

CopyState copy_state(int root, const std::string& name) {
    const auto is_absent = [](int error) { return error == ENOENT || error == ELOOP || error == ENOTDIR || error == EINVAL; };
    int error = 0;
    const platform::UniqueHandle folder(platform::open_or_make_folder_at(root, name, false, error));
    if (folder.get() < 0) {
        return {is_absent(error) ? Whole::no : Whole::unknown};
    }
    const platform::UniqueHandle sfo(platform::open_regular_at(folder.get(), kParamSfo, error));
    if (sfo.get() < 0) {
        return {is_absent(error) ? Whole::no : Whole::unknown};
    }
    struct stat info {};
    if (::fstat(sfo.get(), &info) != 0) {
        return {Whole::unknown};
    }
    std::string why;
    uint64_t size = 0;
    const std::optional<std::vector<uint8_t>> bytes = platform::read_regular_handle(sfo.get(), kMaxParamSfoSize, why, size);
    if (!bytes.has_value()) {
        return {size > kMaxParamSfoSize ? Whole::no : Whole::unknown};
    }
    return {ParamSfo::parse(*bytes).has_value() ? Whole::yes : Whole::no, info.st_mtim};
}

// Puts the whole copy `copy` under the save's name: a rename where the name
// is free, else an exchange with the folder there (or, without exchange,
// that folder set out first), which then lies under the copy's name.
bool move_copy_in(int root, const std::string& folder, const std::string& copy, bool occupied,
                  std::vector<std::string>& copies, int& error) {
    if ((error = step(copy == replaced_folder_name(folder) ? "move back" : "move in")) != 0) {
        return false;
    }
    if (!occupied) {
        if (!rename_at(root, copy, folder, error)) {
            return false;
        }
        copies.erase(std::find(copies.begin(), copies.end(), copy));
        return true;
    }
    if ((error = step("exchange")) == 0 && platform::exchange_at(root, copy, folder, error)) {
        return true;
    }
    if (!cannot_exchange(error)) {
        return false;
    }
    std::string why;
    if (!set_out(root, folder, folder, why)) {
        error = EEXIST;
        return false;
    }
    if (!rename_at(root, copy, folder, error)) {
        return false;
    }
    copies.erase(std::find(copies.begin(), copies.end(), copy));
    std::vector<std::string> names;
    int list_error = 0;
    if (platform::list_folder_at(root, names, list_error)) {
        copies = copies_of(names, folder);
    }
    return true;
}

// The general rule for what lies beside one save; see recover_save_folder.
StuckCopies settle_copies(int root, const std::string& folder, std::vector<std::string> copies,
                          const std::string& root_shown) {
    StuckCopies stuck;
    if (copies.empty()) {
        return stuck;
    }
    const std::string shown = root_shown + "/" + folder;
    const EntryKind save = entry_kind(root, folder);
    if (save == EntryKind::other) {
        // Whatever stands under the save's name is no save; what lies
        // beside it may be the only one, so it all stays.
        return stuck;
    }
    const Whole in_place = save == EntryKind::missing ? Whole::no : copy_state(root, folder).whole;
    if (in_place == Whole::unknown) {
        return stuck;
    }
    if (in_place == Whole::no) {
        // The set-aside old save first (a swap cut short between its
        // renames, or one whose move-in failed: the game was not told of
        // the new one), then the complete new one, then the newest whole
        // leftover.
        struct Candidate {
            std::string name;
            int rank;
            struct timespec written;
        };
        std::vector<Candidate> whole;
        for (const std::string& copy : copies) {
            const CopyState state = copy_state(root, copy);
            if (state.whole == Whole::yes) {
                const int rank = copy == replaced_folder_name(folder) ? 0 : copy == staging_folder_name(folder) ? 1 : 2;
                whole.push_back({copy, rank, state.written});
            }
        }
        if (whole.empty()) {
            // Nothing whole to put there: a first save that never arrived,
            // which the game was never told was written. All of it stays.
            return stuck;
        }
        std::sort(whole.begin(), whole.end(), [](const Candidate& a, const Candidate& b) {
            if (a.rank != b.rank) {
                return a.rank < b.rank;
            }
            if (a.written.tv_sec != b.written.tv_sec) {
                return a.written.tv_sec > b.written.tv_sec;
            }
            if (a.written.tv_nsec != b.written.tv_nsec) {
                return a.written.tv_nsec > b.written.tv_nsec;
            }
            return a.name < b.name;
        });
        int first_error = 0;
        bool moved = false;
        for (const Candidate& candidate : whole) {
            int error = 0;
            if (move_copy_in(root, folder, candidate.name, save == EntryKind::folder, copies, error)) {
                moved = true;
                break;
            }
            if (first_error == 0) {
                first_error = error;
            }
        }
        if (!moved) {
            std::string kept;
            for (const std::string& copy : copies) {
                kept += (kept.empty() ? "" : ", ") + copy;
            }
            log_note("cannot put back the save " + shown + ": " + reason(first_error) +
                     "; the copies are kept beside it (" + kept + ") and the next use tries again");
            return stuck;
        }
        int sync_error = 0;
        platform::sync_handle(root, sync_error);
    }
    // A whole save stands under the name: every copy beside it goes.
    for (const std::string& copy : copies) {
        int error = step("remove " + copy);
        if (error == 0 && platform::remove_tree_at(root, copy, error)) {
            continue;
        }
        note_cannot_remove(copy, shown, error, "; it stays, and the next request of the save tries again");
        if (stuck.names.empty()) {
            stuck.error = error;
        }
        stuck.names.push_back(copy);
    }
    return stuck;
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

// The copies beside `folder` settled, and a name still empty then given
// the complete folder of an import cut short between its moves.
StuckCopies settle_folder(int root, const std::string& folder, std::span<const std::string> names,
                          const std::string& shown) {
    StuckCopies stuck = settle_copies(root, folder, copies_of(names, folder), shown);
    if (entry_kind(root, folder) == EntryKind::missing) {
        move_in_finished_import(root, folder, shown + "/" + folder);
    }
    return stuck;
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

StuckCopies recover_save_folder(int root_handle, const std::string& folder, const std::string& shown) {
    std::vector<std::string> names;
    int error = 0;
    if (!platform::list_folder_at(root_handle, names, error)) {
        log_note("cannot read " + shown + ": " + reason(error));
        return {};
    }
    return settle_folder(root_handle, folder, names, shown);
}

void recover_save_root(int root_handle, const std::string& shown) {
    std::vector<std::string> names;
    int error = 0;
    if (!platform::list_folder_at(root_handle, names, error)) {
        log_note("cannot read " + shown + ": " + reason(error));
        return;
    }
    std::vector<std::string> folders;
    for (const std::string& name : names) {
        if (name.starts_with(kImportPrefix) && name.size() > kImportPrefix.size()) {
            folders.push_back(name.substr(kImportPrefix.size()));
        } else if (std::optional<std::string> folder = swapped_folder(name); folder.has_value() && !folder->empty()) {
            folders.push_back(std::move(*folder));
        }
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const std::string& folder : folders) {
        settle_folder(root_handle, folder, names, shown);
    }
}

bool remove_save_copies(int root_handle, const std::string& folder, int& error) {
    std::vector<std::string> names;
    if (!platform::list_folder_at(root_handle, names, error)) {
        return false;
    }
    for (const std::string& copy : copies_of(names, folder)) {
        if ((error = step("remove " + copy)) != 0 || !platform::remove_tree_at(root_handle, copy, error)) {
            return false;
        }
    }
    return true;
}

bool swap_in_save_folder(int root_handle, int old_handle, const std::string& folder,
                         std::span<const NewSaveFile> files, const StuckCopies& stuck, const std::string& shown,
                         std::string& message) {
    const std::string staging = staging_folder_name(folder);
    // A copy that would not go would be joined by one more at every save
    // while the game is told each save succeeded.
    if (!stuck.names.empty()) {
        message = "cannot " + std::string(old_handle >= 0 ? "replace " : "create ") + shown + ": the copy " +
                  stuck.names.front() + " beside it cannot be removed (" + reason(stuck.error) +
                  "), and no further copy is set aside until it can be";
        return false;
    }
    // A staging folder still here is a first save that never arrived: set
    // out of the way, never removed while no save is in place.
    std::string why;
    if (entry_kind(root_handle, staging) != EntryKind::missing && !set_out(root_handle, folder, staging, why)) {
        message = "cannot create " + shown + ": " + staging + " is in the way and cannot be set out: " + why;
        return false;
    }
    int error = step("stage");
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
            if (entry_kind(root_handle, replaced) != EntryKind::missing && !set_out(root_handle, folder, replaced, why)) {
                message = "cannot replace " + shown + ": " + replaced + " is in the way and cannot be set out: " + why;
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
