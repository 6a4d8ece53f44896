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
// A name the swap uses beside a save folder; never a save of its own.
bool is_swap_folder_name(std::string_view name);

// Finishes what an interrupted swap of `folder` left in the save root open
// as `root_handle`: when the save's name is empty the old folder is moved
// back (else the complete new one moved in; when neither move works both
// stay, the reason is logged and the next use tries again); when it holds
// a folder, the staging and set-aside folders are removed. `shown` is the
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
// "sync root", "remove old"), of a recovery ("move back", "move in") and of every
// removal ("remove <name>", then "set out <name>" when it failed);
// a non-zero return fails that step with this error number (EINVAL at
// "exchange" takes the rename path). Tests that set it reset it with an
// empty function.
using SaveStepHook = std::function<int(std::string_view step)>;
void set_save_step_hook_for_tests(SaveStepHook hook);

}  // namespace kelvane::savedata
