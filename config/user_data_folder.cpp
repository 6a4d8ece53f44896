/*
 * Finds the folder for per-user data and converts between paths and UTF-8 text. Unless the
 * environment names a folder, the lookup must be registered before user_data_directory() is
 * called, or that call throws.
 */
#include "config/user_data_folder.h"

#include <atomic>

#include "config/env.h"
#include "platform/error.h"

namespace kelvane::install {

namespace {

// Set once at start-up on the main thread, read from any thread afterwards
// (the setup screens' worker among them).
std::atomic<PreferenceFolderLookup> g_lookup{nullptr};

}  // namespace

std::string path_to_utf8(const std::filesystem::path& path) {
    // In C++20 this text is made of char8_t and does not convert to std::string, so it is copied
    // unit by unit.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_utf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

void set_preference_folder_lookup(PreferenceFolderLookup lookup) {
    g_lookup.store(lookup);
}

std::filesystem::path user_data_directory() {
    const char* chosen = env("DATA_DIR");
    if (chosen != nullptr && chosen[0] != '\0') {
        return path_from_utf8(chosen);
    }
    const PreferenceFolderLookup lookup = g_lookup.load();
    // Remains the reason when no lookup is registered.
    std::string error = "this program has no preference folder";
    if (lookup != nullptr) {
        if (std::optional<std::filesystem::path> folder = lookup(error)) {
            return *folder;
        }
    }
    throw ambrel::Error("Cannot determine the user data directory: " + error);
}

}  // namespace kelvane::install
