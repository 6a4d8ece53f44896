#include "savedata/save_backups.h"

#include <system_error>

#include "config/game_profile.h"
#include "config/user_data_folder.h"
#include "platform/unused_path.h"
#include "savedata/save_import.h"
#include "savedata/save_root.h"
#include "savedata/save_store.h"

namespace kelvane::savedata {

namespace fs = std::filesystem;

namespace {

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Clears the way for the new backup at target; empty on success, else the
// system's text for what stopped it.
std::string clear_target(const fs::path& target) {
    std::error_code error;
    const fs::file_status status = fs::status(target, error);
    if (status.type() == fs::file_type::not_found) {
        return {};
    }
    if (error) {
        return error.message();
    }
    // remove_all takes a link itself away, never what it points at.
    fs::remove_all(target, error);
    return error ? error.message() : std::string();
}

}  // namespace

std::vector<std::string> saves_to_back_up(const fs::path& memory_stick) {
    std::vector<std::string> names;
    recover_interrupted_saves(memory_stick);
    for (const SaveFolder& row : game().save_folders) {
        if (row.folder != nullptr && !row.content_pack && save_has_param_sfo(memory_stick, row.folder)) {
            names.emplace_back(row.folder);
        }
    }
    return names;
}

std::string save_root_refusal(const fs::path& memory_stick) {
    SaveRoot root;
    return root.open(memory_stick, false) ? std::string() : root.refusal();
}

std::vector<ContentPack> content_packs(const fs::path& memory_stick) {
    std::vector<ContentPack> packs;
    std::vector<std::string> folders;
    for (const SaveFolder& row : game().save_folders) {
        if (row.folder == nullptr || !row.content_pack) {
            continue;
        }
        ContentPack pack;
        pack.folder = row.folder;
        pack.label = row.label != nullptr ? row.label : row.folder;
        folders.push_back(pack.folder);
        packs.push_back(std::move(pack));
    }
    const std::vector<bool> installed = saves_have_param_sfo(memory_stick, folders);
    for (size_t i = 0; i < packs.size(); ++i) {
        packs[i].installed = installed[i];
    }
    return packs;
}

fs::path backup_folder(const fs::path& chosen, const std::optional<SystemTime>& time) {
    return time.has_value() ? platform::unused_path_with_number(chosen, timestamp_for_path(*time)) : chosen;
}

std::vector<std::string> backup_conflicts(const fs::path& memory_stick, const fs::path& backup_folder) {
    std::vector<std::string> conflicts;
    for (const std::string& name : saves_to_back_up(memory_stick)) {
        std::error_code error;
        const fs::file_status status = fs::status(backup_folder / name, error);
        if (!error && fs::exists(status)) {
            conflicts.push_back(name);
        }
    }
    return conflicts;
}

BackupResult back_up_saves(const fs::path& memory_stick, const fs::path& backup_folder, bool replace) {
    BackupResult result;
    result.folder = backup_folder;
    const std::vector<std::string> names = saves_to_back_up(memory_stick);
    if (names.empty()) {
        result.message = save_root_refusal(memory_stick);
        if (result.message.empty()) {
            result.message = "There is no save to back up yet.";
        }
        return result;
    }
    const fs::path root = savedata_root(memory_stick);
    // Before the conflicts: with the save root as backup folder every save is
    // its own conflict, and replacing it would offer to replace the saves
    // with themselves.
    for (const std::string& name : names) {
        if (same_folder(root / name, backup_folder / name)) {
            result.message = "The backup would replace the save itself.";
            return result;
        }
    }
    if (!replace && !backup_conflicts(memory_stick, backup_folder).empty()) {
        result.message = "An earlier backup is in the way.";
        return result;
    }

    for (const std::string& name : names) {
        const fs::path target = backup_folder / name;
        const fs::path staging = backup_folder / ("." + name + ".partial");
        remove_quietly(staging);
        std::string copy_error;
        if (!copy_save_out(memory_stick, name, staging, copy_error)) {
            remove_quietly(staging);
            result.message = copy_error;
            return result;
        }
        // The staging folder stays when the target cannot be cleared or
        // renamed over: the next backup of this save removes it.
        std::string why = clear_target(target);
        if (why.empty()) {
            std::error_code error;
            fs::rename(staging, target, error);
            why = error ? error.message() : std::string();
        }
        if (!why.empty()) {
            result.message = "cannot write " + install::path_to_utf8(target) + ": " + why;
            return result;
        }
        result.saves.push_back(name);
    }
    result.ok = true;
    return result;
}

}  // namespace kelvane::savedata
