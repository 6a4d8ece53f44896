// Save import: a checked save folder put into the memory stick under its
// save name. The files are copied into a folder of this process's own
// beside the target and flushed to the disk, that folder takes the
// import's name (".import-" + the save's name), and then it is exchanged
// with the save that has that name, whose folder goes on whole into a
// backup folder. The target is at every moment either the old save or the
// complete new one, and a failure at any step leaves the old save whole:
// under its name, or in the backup folder once it was moved aside. Where
// the file system cannot exchange two names, the old save is moved into
// the backup folder first and the new one moved in after; a kill between
// the two leaves the new one complete under the import's name, and the
// recovery of the next use of the save moves it in (savedata/save_swap.h),
// so the slot is never left empty. A kill between the exchange and the
// move into the backup folder leaves the old save under the import's name;
// the next import moves whatever it finds there into its own backup folder
// (the save's name + ".earlier"), so that copy is never removed.
//
// The import works as the save store does (savedata/save_root.h): it holds
// the memory stick's locked save root while it looks at the slot and makes
// its copy folder, and again for its moves, never while it copies, so a
// second instance of the program saves on meanwhile; first it finishes a
// save of the slot that a kill cut short. Everything is made, moved and
// removed by handle under that root, so nothing is made, read or removed
// through a link out of the memory stick. Whatever stands under the save's
// name is moved aside as it is, a link as a link. Also the copy of one
// save folder and the same-folder test.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "savedata/save_checks.h"

namespace kelvane::savedata {

struct ImportResult {
    bool ok = false;
    std::string message;
    // The target save folder; empty only when the check's message stopped
    // the import.
    std::filesystem::path folder;
    // Where the save that had the target's name now lies; empty when there
    // was none, or when it was put back after a failed import.
    std::filesystem::path moved_aside;
};

// The check's folder, name and message are read. The backup folder is made
// only when a save is moved aside into it.
ImportResult import_save(const SaveCheck& check, const std::filesystem::path& memory_stick,
                         const std::filesystem::path& backup_folder);

// Copies the regular files of the source that are not links into the
// destination (made with its parents), with their last-write times, each
// a piece at a time and flushed to the disk (savedata/save_copy.h);
// sub-folders are not copied. On false `error` says why.
bool copy_save_folder(const std::filesystem::path& source, const std::filesystem::path& destination, std::string& error);
// Both paths exist and name the same file-system object.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Tests stand in for another program acting on the disk just before the
// staging folder is renamed into place; an empty function removes it. The
// import's steps can also be failed through the save step hook
// (savedata/save_swap.h).
void set_before_import_rename_for_tests(
    std::function<void(const std::filesystem::path& staging, const std::filesystem::path& target)> hook);

}  // namespace kelvane::savedata
