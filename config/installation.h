// The installer's record in settings.ini, and how a finished installation is
// recognised in a folder.
#pragma once

#include <filesystem>
#include <optional>

namespace kelvane::install {

struct UserSettings {
    // Relative paths lie inside the game folder.
    std::filesystem::path disc_image = "disc.iso";
};

struct Installation {
    std::filesystem::path executable;  // <dir>/EBOOT.ELF
    std::filesystem::path disc_image;
    // True when the image was copied into the folder (a relative record),
    // false when it is used where it lies (an absolute one).
    bool image_in_directory = true;
};

UserSettings load_settings(const std::filesystem::path& dir);
// Records `settings.disc_image` in <dir>/settings.ini, keeping every other
// line that holds a key. Throws as write_settings_file, and ambrel::Error
// when the file is there but cannot be read.
void save_settings(const std::filesystem::path& dir, const UserSettings& settings);

// A folder holds a finished installation when <dir>/EBOOT.ELF is a regular
// file (links followed); the disc image itself is not looked at.
std::optional<Installation> find_installation(const std::filesystem::path& dir);

}  // namespace kelvane::install
