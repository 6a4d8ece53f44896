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
// instance's save in progress. Nothing is ever removed while the save's own
// name does not hold a folder, so the last copy of a save is never lost;
// what cannot be removed is renamed out of the way ("." + folder +
// ".leftover-" + a number), reported with its reason, and tried again at
// the next listing of the root, and never blocks the next save.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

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

// Finishes what an interrupted swap of `folder` left in the save root open
// as `root_handle`: when the save's name is empty the old folder is moved
// back (else the complete new one moved in; when neither move works both
// stay, the reason is logged and the next use tries again); when it holds
// a folder, the staging and set-aside folders are removed. A name still
// empty then takes the complete folder of an import cut short between its
// two moves (whose backup folder holds the old save). `shown` is the
// root's path for messages.
void recover_save_folder(int root_handle, const std::string& folder, const std::string& shown);
// The same for every save of the root, and the leftovers removed, before
// the root is listed.
void recover_save_root(int root_handle, const std::string& shown);

// Builds the new save folder from `files` and the regular files of the old
// folder (`old_handle`, -1 when there is none) that `files` does not
// replace, and swaps it in. On failure false with `message` set; the old
// folder is then left as it was and nothing of the new one remains. When
// the save root cannot be flushed to the disk after the swap, the new save
// stays in place and is reported written (true) with a warning in the log;
// the old one is kept beside it until the next use of the save. `shown` is
// the save folder's path for the messages.
bool swap_in_save_folder(int root_handle, int old_handle, const std::string& folder,
                         std::span<const NewSaveFile> files, const std::string& shown, std::string& message);

// Test hook: called before each step of a swap ("stage", "read old", "keep <file>",
// "write <file>", "flush <file>", "sync folder", "exchange", "set aside", "move in",
// "sync root", "remove old"), of a recovery ("move back", "move in", and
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
