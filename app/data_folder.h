// The user data folder of a full program: VESK_DATA_DIR, else SDL's
// preference folder. The settings and the installer find the folder through
// kelvane::install::user_data_directory (config/user_data_folder.h),
// which sits below the layer that owns SDL; start-up hands it SDL's lookup.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kelvane::install {

// SDL's preference folder for the game profile's organisation and
// application; nothing, with SDL's reason in `error`, when there is none.
std::optional<std::filesystem::path> sdl_preference_folder(std::string& error);

// Where the preference folder lies when VESK_DATA_DIR is not set, as the
// player would type it, on two lines; asking SDL would make the folder.
std::string default_data_folder_text();

// Makes user_data_directory fall back on sdl_preference_folder. Start-up
// calls it before anything reads the settings.
void use_sdl_preference_folder();

}  // namespace kelvane::install
