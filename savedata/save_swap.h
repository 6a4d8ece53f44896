// Replacing a save folder as one unit. A save is several files bound
// together by PARAM.SFO's hashes, so replacing each file whole is not
// enough: the new save is built complete in a staging folder beside the
// save folder ("." + folder + ".saving"), every file and the folder flushed
// to the disk, and then swapped in with one exchange of the two names. A
// kill at any moment leaves the old folder or the new one under the save's
// name. The save folder itself stays a plain PSP save folder: nothing of
// the swap is ever inside it.
//
// Where the file system cannot exchange two names, the old folder is first
// renamed aside ("." + folder + ".replaced") and the new one moved in; a
// kill between the two renames leaves the folder missing with both
// complete copies beside it, and the recovery moves one back.
//
// Everything here works under the save root's open handle, held locked by
// the caller (savedata/save_root.h), so no other writer is at work on it:
// what the swap leaves beside a save is a leftover, never another
// instance's save in progress. A copy beside a save is removed only while
// the save's own name holds a whole save (a folder whose PARAM.SFO is a
// regular file that reads and parses), so the last whole copy of a save is
// never lost; where the name holds nothing, or a folder that is not a whole
// save, the copy to keep is moved in instead. What cannot be removed is
// renamed out of the way ("." + folder + ".leftover-" + a number), logged
// once per run, and tried again at the next request of the save; while it
// stays, no further copy is set aside (the save fails with the reason), and
// the leftovers of one save are bounded by count and by bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::savedata {

struct NewSaveFile {
    std::string name;
    std::span<const uint8_t> bytes;
};

std::string staging_folder_name(const std::string& folder);
std::string replaced_folder_name(const std::string& folder);
// The names an import of `folder` uses beside it (savedata/save_import.h):
// the folder one process copies the save into (".importing-" + the
// process id + "-" + folder), and that folder once it is complete and on
// the disk (".import-" + folder), which is what the recovery moves in
// when the save's name holds nothing.
std::string import_copy_name(const std::string& folder, pid_t process);
std::string import_folder_name(const std::string& folder);
// The process of an import's copy folder; -1 for any other name.
pid_t import_copy_process(std::string_view name);
// A name the swap or an import uses beside a save folder; never a save of
// its own.
bool is_swap_folder_name(std::string_view name);
// The system's text for an error number, as the messages here give it.
std::string reason(int error);
// An exchange's error that says the file system has none
// (platform/atomic_file.h); the two renames are the way there.
bool cannot_exchange(int error);

// What a recovery left beside a save because removing it failed.
struct StuckCopies {
    std::vector<std::string> names;
    // The system's reason for the first of them.
    int error = 0;
};

// Settles the copies beside `folder` in the save root open as
// `root_handle` (what an interrupted swap left, and leftovers). When the
// save's name holds a whole save, every copy is removed. When it holds
// nothing, or a folder that is surely not a whole save, the copy to keep is
// moved in (the set-aside old save first, then the complete new one, then
// the newest whole leftover) and the rest removed after it; with no whole
// copy, or when no move works, everything stays (a failed move is logged
// and the next use tries again). Something else under the name, or a save
// that cannot be read to tell, leaves everything as it is. Returns the
// copies a removal failed on. A name still empty then takes the complete
// folder of an import cut short between its moves (whose backup folder
// holds the old save). `shown` is the root's path for messages.
StuckCopies recover_save_folder(int root_handle, const std::string& folder, const std::string& shown);
// The same for every save of the root that has copies beside it, before
// the root is listed.
void recover_save_root(int root_handle, const std::string& shown);
// Removes every copy beside `folder`, before the save itself is deleted so
// that none is moved in in its place; false with the first failure's error.
bool remove_save_copies(int root_handle, const std::string& folder, int& error);

// Builds the new save folder from `files` and the regular files of the old
// folder (`old_handle`, -1 when there is none) that `files` does not
// replace, and swaps it in. On failure false with `message` set; the old
// folder is then left as it was and nothing of the new one remains. When
// the save root cannot be flushed to the disk after the swap, the new save
// stays in place and is reported written (true) with a warning in the log;
// the old one is kept beside it until the next use of the save. `stuck` is
// what the recovery of this request could not remove: while anything is,
// the save fails with the reason before anything is written. `shown` is
// the save folder's path for the messages.
bool swap_in_save_folder(int root_handle, int old_handle, const std::string& folder,
                         std::span<const NewSaveFile> files, const StuckCopies& stuck, const std::string& shown,
                         std::string& message);

// Test hook: called before each step of a swap ("stage", "read old", "keep <file>",
// "write <file>", "flush <file>", "sync folder", "exchange", "set aside", "move in",
// "sync root", "remove old"), of a recovery ("move back", "move in", and
// "exchange" when a copy replaces a folder that is not a whole save, and
// "move in import" for an import's folder), of every removal ("remove <name>",
// then "set out <name>" when it failed), of an import (savedata/save_import.h:
// "import stage", "import copy <file>", "import flush <file>",
// "import sync folder", "import remove staging", "import complete",
// "import backup folder", "import exchange", "import set aside",
// "import move in", "import move back", "import sync root") and of the copy
// of a save out for a backup or an export ("copy out copy <file>",
// "copy out flush <file>");
// a non-zero return fails that step with this error number (EINVAL at
// "exchange" takes the rename path). Tests that set it reset it with an
// empty function.
using SaveStepHook = std::function<int(std::string_view step)>;
void set_save_step_hook_for_tests(SaveStepHook hook);
// The hook's answer for `step`; 0 when no hook is set. For the other
// writers under the save root, whose steps the same tests fail.
int save_step_error(std::string_view step);

}  // namespace kelvane::savedata
