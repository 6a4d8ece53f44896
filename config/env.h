// The prefixed environment lookup through which every runtime switch is read,
// and the resource folders shipped next to the program.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelvane {

struct ProfileVariant;

// The value of the variable named by the profile's prefix, "_" and `name`
// (VESK_GAME_DIR for "GAME_DIR"), or null when it is not set; an empty value
// is an empty text. Read afresh on every call.
const char* env(const char* name);
// Whether the prefixed variable is set at all, empty values included.
bool env_set(const char* name);
// The stricter reading of a few switches: set, and its value's first
// character neither missing nor "0".
bool env_on(const char* name);
// The full variable name, for messages and for setting or clearing it.
std::string env_name(const char* name);

// The running program's file and folder; empty when the system cannot tell.
std::filesystem::path executable_path();
std::filesystem::path executable_directory();

// Folders next to the program, empty when the program's folder is unknown.
// Neither checks that the folder exists.
std::filesystem::path bundled_overlay_directory();
std::filesystem::path bundled_font_directory();
// The .otf, .ttf and .ttc files of the bundled font folder (extensions as
// written, not descending), sorted by path; empty when there is no folder.
std::vector<std::filesystem::path> bundled_fonts();

// The file name suffix of a dynamic library on this system.
inline constexpr const char* kDynamicLibrarySuffix = ".so";

// corpora/<id> followed by the library suffix, in the program's folder.
std::filesystem::path variant_corpus_path(const ProfileVariant& variant);

}  // namespace kelvane
