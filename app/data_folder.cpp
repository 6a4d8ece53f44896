/*
 * Asks SDL for the data folder of the game profile's organisation and application, describes that
 * folder in words without asking, and registers the lookup for the configuration layer to call.
 */
#include "app/data_folder.h"

#include "config/game_profile.h"
#include "config/user_data_folder.h"
#include "host/sdl_adapter.h"

namespace kelvane::install {

std::optional<std::filesystem::path> sdl_preference_folder(std::string& error) {
    const GameProfile& profile = game();
    const std::optional<std::string> folder =
        host::sdl::pref_path(profile.data_organization, profile.data_application, error);
    if (!folder) {
        return std::nullopt;
    }
    // SDL hands paths over as UTF-8, so the text goes through the UTF-8 conversion.
    return path_from_utf8(*folder);
}

std::string default_data_folder_text() {
    const GameProfile& profile = game();
    const std::string tail = std::string(profile.data_organization) + "/" + profile.data_application;
    return "~/.local/share/" + tail + "\n($XDG_DATA_HOME/" + tail + " when XDG_DATA_HOME is set)";
}

void use_sdl_preference_folder() {
    set_preference_folder_lookup(&sdl_preference_folder);
}

}  // namespace kelvane::install
