// Save import: a checked save folder put into the memory stick under its
// save name. The files are copied into a staging folder beside the target,
// the save that has that name is moved whole into a backup folder, and the
// staging folder is renamed into place, so the target is at every moment
// either the old save or the complete new one. Also the copy of one save
// folder and the same-folder test, which export and backups share.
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
// destination (made with its parents), with their last-write times;
// sub-folders are not copied. On false `error` says why.
bool copy_save_folder(const std::filesystem::path& source, const std::filesystem::path& destination, std::string& error);
// Both paths exist and name the same file-system object.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Tests stand in for another program acting on the disk just before the
// staging folder is renamed into place; an empty function removes it.
void set_before_import_rename_for_tests(
    std::function<void(const std::filesystem::path& staging, const std::filesystem::path& target)> hook);

}  // namespace kelvane::savedata
