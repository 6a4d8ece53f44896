#include "savedata/save_import.h"

#include <system_error>
#include <utility>

#include "config/game_profile.h"
#include "config/user_data_folder.h"
#include "savedata/save_store.h"

namespace kelvane::savedata {

namespace fs = std::filesystem;

namespace {

std::function<void(const fs::path&, const fs::path&)>& before_import_rename() {
    static std::function<void(const fs::path&, const fs::path&)> hook;
    return hook;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Moves the current save into the backup folder; empty on success, else
// why it stayed.
std::string move_aside(const fs::path& folder, const fs::path& backup_folder, const fs::path& aside) {
    std::error_code error;
    fs::create_directories(backup_folder, error);
    if (error) {
        return error.message();
    }
    const fs::file_status there = fs::symlink_status(aside, error);
    if (fs::exists(there)) {
        return install::path_to_utf8(aside) + " is already taken";
    }
    fs::rename(folder, aside, error);
    return error ? error.message() : std::string();
}

}  // namespace

bool copy_save_folder(const fs::path& source, const fs::path& destination, std::string& error) {
    std::error_code code;
    fs::create_directories(destination, code);
    if (code) {
        error = "cannot create " + install::path_to_utf8(destination) + ": " + code.message();
        return false;
    }
    fs::directory_iterator it(source, code);
    if (code) {
        error = "cannot read " + install::path_to_utf8(source) + ": " + code.message();
        return false;
    }
    for (; it != fs::directory_iterator(); it.increment(code)) {
        if (code) {
            break;
        }
        // A link could bring any host file it points at into the copy.
        std::error_code entry_error;
        if (!fs::is_regular_file(it->symlink_status(entry_error)) || entry_error) {
            continue;
        }
        const fs::path name = it->path().filename();
        const fs::path target = destination / name;
        fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, entry_error);
        if (entry_error) {
            error = "cannot copy " + install::path_to_utf8(name) + ": " + entry_error.message();
            return false;
        }
        std::error_code time_error;
        const fs::file_time_type written = fs::last_write_time(it->path(), time_error);
        if (!time_error) {
            fs::last_write_time(target, written, time_error);
        }
    }
    if (code) {
        error = "cannot read " + install::path_to_utf8(source) + ": " + code.message();
        return false;
    }
    return true;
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
    const fs::path root = savedata_root(memory_stick);
    result.folder = root / check.name;
    if (same_folder(check.folder, result.folder)) {
        result.message = std::string("This is the save ") + game().long_title + " already uses.";
        return result;
    }

    const fs::path staging = root / (".import-" + check.name);
    remove_quietly(staging);
    std::string copy_error;
    if (!copy_save_folder(check.folder, staging, copy_error)) {
        remove_quietly(staging);
        result.message = copy_error;
        return result;
    }

    std::error_code error;
    const fs::file_status current = fs::status(result.folder, error);
    // A status that cannot be read for another reason counts as no save:
    // the rename into place then fails or succeeds on its own.
    if (fs::exists(current)) {
        const fs::path aside = backup_folder / check.name;
        const std::string why = move_aside(result.folder, backup_folder, aside);
        if (!why.empty()) {
            remove_quietly(staging);
            result.message = "cannot move the current save aside: " + why;
            return result;
        }
        result.moved_aside = aside;
    }

    if (before_import_rename()) {
        before_import_rename()(staging, result.folder);
    }
    fs::rename(staging, result.folder, error);
    if (error) {
        const std::string reason = error.message();
        if (!result.moved_aside.empty()) {
            std::error_code back_error;
            fs::rename(result.moved_aside, result.folder, back_error);
            if (!back_error) {
                result.moved_aside.clear();
            }
        }
        remove_quietly(staging);
        result.message = "cannot move the imported save into place: " + reason;
        return result;
    }
    result.ok = true;
    return result;
}

void set_before_import_rename_for_tests(std::function<void(const fs::path&, const fs::path&)> hook) {
    before_import_rename() = std::move(hook);
}

}  // namespace kelvane::savedata
