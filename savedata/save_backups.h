// Save backups: the game's saves copied into a backup folder, each through a
// staging folder renamed into place, so an earlier backup of a save is
// replaced only by a complete new one; and the download packs of the
// save-folder table with whether each is installed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "savedata/save_checks.h"

namespace kelvane::savedata {

struct BackupResult {
    // Every save to back up was backed up.
    bool ok = false;
    std::string message;
    // The backup folder as passed in.
    std::filesystem::path folder;
    // Save folder names backed up, in table order.
    std::vector<std::string> saves;
};

struct ContentPack {
    std::string folder;
    std::string label;
    // Its save folder in the save root holds a PARAM.SFO.
    bool installed = false;
};

// The table's saves that are not download packs and are present, in table
// order; other folders in the save root are never backed up.
std::vector<std::string> saves_to_back_up(const std::filesystem::path& memory_stick);
// Why the memory stick's save root cannot be read (a link on the way to
// it, a folder that does not open, another copy of the program that keeps
// it): what the backup and the export say in place of there being no save.
// Empty when it can be read, or when there is none yet.
std::string save_root_refusal(const std::filesystem::path& memory_stick);
// Every download pack of the table, installed or not; none is installed
// for an empty memory-stick path.
std::vector<ContentPack> content_packs(const std::filesystem::path& memory_stick);
// With a time, a new time-stamped folder in the chosen one (numbered when
// taken); without, the chosen folder. Nothing is created.
std::filesystem::path backup_folder(const std::filesystem::path& chosen, const std::optional<SystemTime>& time);
// The saves of saves_to_back_up with something at backup folder / name; a
// leftover staging folder is not one.
std::vector<std::string> backup_conflicts(const std::filesystem::path& memory_stick,
                                          const std::filesystem::path& backup_folder);
// Without replace, any conflict stops the backup before anything is
// written. Each save is copied a piece at a time (savedata/save_copy.h).
BackupResult back_up_saves(const std::filesystem::path& memory_stick, const std::filesystem::path& backup_folder,
                           bool replace);

}  // namespace kelvane::savedata
