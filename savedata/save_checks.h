// Save checks: whether a folder from outside the memory stick (a copied
// stick, its SAVEDATA folder, one save, an earlier export) holds a save of
// this game that can be imported, with the reason in the player's words when
// it cannot; finding such folders below a chosen one; and the small pieces
// import, export and backups share: a folder's summary, the two time-stamp
// texts and the folder that keeps a replaced save. Nothing here writes.
//
// Inside a save folder only regular files that are not links count: a link
// in a downloaded save must not bring a host file it points at into the
// memory stick or a backup. The chosen folder and the save folders
// themselves may be links.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ratio>
#include <string>
#include <vector>

#include "savedata/crypto_keys.h"

namespace kelvane::savedata {

// A system-clock time point in 100 ns units.
using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>;

struct SaveCheck {
    std::filesystem::path folder;
    // SAVEDATA_DIRECTORY when PARAM.SFO names one, else the folder's name.
    std::string name;
    // Empty when the save can be imported; else a sentence for the player.
    std::string message;
    // The save names a folder that is not in this game's save-folder table.
    bool other_game = false;
};

struct FolderSummary {
    bool exists = false;
    // The regular files directly in the folder.
    uint64_t bytes = 0;
    // Their latest last-write time; the epoch when there is none.
    SystemTime newest{};
};

// folder / PARAM.SFO is a regular file and not a link.
bool has_param_sfo(const std::filesystem::path& folder);
// The game key is the remembered one (game_key()), needed for saves of
// modes 3 and 5.
SaveCheck check_save_folder(const std::filesystem::path& folder, const std::optional<Key16>& game_key);
// The chosen folder when it is a save; else the save folders directly in
// the first of the chosen folder, its SAVEDATA and its PSP/SAVEDATA that has
// any, by path. Folders whose names begin with "." are never taken.
std::vector<SaveCheck> find_saves(const std::filesystem::path& chosen, const std::optional<Key16>& game_key);
FolderSummary summarize_folder(const std::filesystem::path& path);
// The same for the save folder `folder` (a whole folder name) of the
// memory stick, read by handle through the save store: a save folder, PSP
// or SAVEDATA that is a link out of the stick holds no save here.
FolderSummary summarize_save(const std::filesystem::path& memory_stick, const std::string& folder);

// Local time: "%Y-%m-%d_%H-%M-%S", fit for a folder name and sorting in
// time order as text, and "%Y-%m-%d %H:%M" for the player.
std::string timestamp_for_path(SystemTime time);
std::string timestamp_for_display(SystemTime time);
// root / ".backup" / timestamp_for_path(time), numbered when taken; the
// folder is not created.
std::filesystem::path backup_directory(const std::filesystem::path& root, SystemTime time);

}  // namespace kelvane::savedata
