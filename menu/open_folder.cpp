#include "menu/open_folder.h"

#include <SDL.h>

#include <iostream>
#include <string>
#include <system_error>

#include "config/user_data_folder.h"
#include "platform/line_writer.h"
#include "menu/menu_state.h"

namespace kelvane::ui {

bool open_folder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const std::string text = install::path_to_utf8(folder);
    // SDL 2 answers 0 for success.
    if (SDL_OpenURL(file_url(text).c_str()) != 0) {
        platform::print_line(std::cout, "[menu] cannot open ", text, ": ", SDL_GetError());
        return false;
    }
    return true;
}

}  // namespace kelvane::ui
