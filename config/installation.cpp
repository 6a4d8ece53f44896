/*
 * Keeps the disc image path in a folder's settings.ini and uses it to describe an installation. An
 * absent or empty record falls back to the default path, so a folder with an executable but no
 * record still counts as installed.
 */
#include "config/installation.h"

#include <system_error>

#include "config/settings_file.h"
#include "config/user_data_folder.h"
#include "platform/error.h"

namespace kelvane::install {

namespace fs = std::filesystem;

UserSettings load_settings(const fs::path& dir) {
    UserSettings settings;
    const SettingsMap map = read_settings_file(dir);
    const auto found = map.find("disc_image");
    if (found != map.end() && !found->second.empty()) {
        settings.disc_image = path_from_utf8(found->second);
    }
    return settings;
}

void save_settings(const fs::path& dir, const UserSettings& settings) {
    // The rewrite below needs the other values and the unreadable lines, so a failed read must
    // stop here, before the file is replaced.
    SettingsFile file = read_settings_file_for_rewrite(dir);
    if (!file.failure.empty()) {
        throw ambrel::Error("Cannot write settings.ini: " + file.failure);
    }
    file.values["disc_image"] = path_to_utf8(settings.disc_image);
    write_settings_file(dir, file.values, file.unreadable);
}

std::optional<Installation> find_installation(const fs::path& dir) {
    const fs::path executable = dir / "EBOOT.ELF";
    std::error_code error;
    const fs::file_status status = fs::status(executable, error);
    if (error || !fs::is_regular_file(status)) {
        return std::nullopt;
    }
    const UserSettings settings = load_settings(dir);
    Installation installation;
    installation.executable = executable;
    // Without a record the relative default applies, giving dir / "disc.iso".
    installation.image_in_directory = !settings.disc_image.is_absolute();
    installation.disc_image = installation.image_in_directory ? dir / settings.disc_image : settings.disc_image;
    return installation;
}

}  // namespace kelvane::install
