// Where the program keeps its per-user data, and the conversions between
// host paths and the UTF-8 text used for every message, setting and dialog.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kelvane::install {

std::string path_to_utf8(const std::filesystem::path& path);
// Throws the standard conversion error for text that cannot be converted.
std::filesystem::path path_from_utf8(const std::string& text);

// Asks the host system for its per-user preference folder of the game
// profile's organisation and application; null with `error` filled when
// there is none. The layer that owns SDL provides it (app/data_folder.h).
using PreferenceFolderLookup = std::optional<std::filesystem::path> (*)(std::string& error);
void set_preference_folder_lookup(PreferenceFolderLookup lookup);

// VESK_DATA_DIR when it is set and not empty, else the preference folder.
// Throws ambrel::Error "Cannot determine the user data directory: " and the
// reason when there is neither.
std::filesystem::path user_data_directory();

}  // namespace kelvane::install
