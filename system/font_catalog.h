// The catalog of installed fonts the menu offers for the game's text: one
// background scan per process walks the player's font folder and the
// system's font folders, keeps the faces that draw the game's Latin text,
// notes which also draw its Japanese text, and publishes the sorted list.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelvane::fonts {

struct FontChoice {
    std::string value;  // the text.font value selecting this face
    std::string name;
    std::string path;
    int32_t face_index = 0;
    bool japanese = false;   // has every code point of the Japanese probe
    bool user_font = false;  // found in the player's font folder
};

// Starts the scan thread the first time; later calls do nothing.
void start_catalog();
// A copy of the published list; empty, with `done` false, until the scan ends.
std::vector<FontChoice> catalog(bool& done);
// The user data folder's "fonts" folder as UTF-8; empty when there is no
// user data folder.
std::string user_font_folder();

// The pieces of the scan, for tests.
inline constexpr size_t kMaxFolderEntries = 20000;
inline constexpr int32_t kMaxFacesPerFile = 64;
inline constexpr int kMaxPatternReplacements = 16;

// A folder pattern with a leading "~" (HOME) and %NAME% references replaced;
// nothing when a variable is unset, a reference is unclosed, or the
// replacements do not end within kMaxPatternReplacements.
std::optional<std::filesystem::path> expand_folder_pattern(const std::string& pattern);
// Appends the qualifying faces of one folder tree, skipping names already
// taken; returns early once `stop` is set.
void scan_font_folder(const std::filesystem::path& folder, bool user_font, std::vector<FontChoice>& list,
                      std::set<std::string>& taken, const std::atomic<bool>& stop);
// The whole scan: the user folder (when not empty), then each system folder,
// sorted for display.
std::vector<FontChoice> scan_fonts(const std::string& user_folder,
                                   const std::vector<std::filesystem::path>& system_folders,
                                   const std::atomic<bool>& stop);

}  // namespace kelvane::fonts
