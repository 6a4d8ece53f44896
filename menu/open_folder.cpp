#include "menu/open_folder.h"

#include <SDL.h>
#include <imgui.h>

#include <iostream>
#include <string>
#include <system_error>

#include "config/user_data_folder.h"
#include "platform/line_writer.h"
#include "menu/menu_state.h"
#include "platform/process.h"

namespace kelvane::ui {

namespace {

struct Problem {
    std::filesystem::path folder;
    std::string text;
    // The note has been brought into view once.
    bool revealed = false;
};

Problem& problem() {
    static Problem last;
    return last;
}

bool fail(const std::filesystem::path& folder, const std::string& text, const std::string& reason,
          const std::string& logged) {
    platform::print_line(std::cout, "[menu] cannot open ", text, ": ", logged);
    problem() = {folder, "Cannot show the folder: " + reason + ". It is at " + text + "."};
    return false;
}

}  // namespace

bool open_folder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const std::string text = install::path_to_utf8(folder);
#if !defined(_WIN32) && !defined(__APPLE__)
    // SDL hands the address to xdg-open in a process of its own and answers
    // success whether or not that program exists.
    if (platform::find_program("xdg-open").empty()) {
        return fail(folder, text, "no file manager is installed",
                    "no file manager is installed (xdg-open is not on PATH)");
    }
#endif
    // SDL 2 answers 0 for success.
    if (SDL_OpenURL(file_url(text).c_str()) != 0) {
        const std::string error = SDL_GetError();
        return fail(folder, text, "the file manager did not start (" + error + ")", error);
    }
    problem() = {};
    return true;
}

void open_folder_note(const std::filesystem::path& folder) {
    Problem& last = problem();
    if (!last.text.empty() && last.folder == folder) {
        screen_paragraph(last.text, kWarningColour, true);
        // The note appears under the row just pressed, which may sit at the
        // bottom of the view: the whole note, path and all, scrolls into it.
        const float bottom = ImGui::GetItemRectMax().y + ImGui::GetStyle().ItemSpacing.y;
        const float shown = ImGui::GetWindowPos().y + ImGui::GetWindowHeight();
        if (!last.revealed && bottom > shown) {
            ImGui::SetScrollY(ImGui::GetScrollY() + (bottom - shown));
        }
        last.revealed = true;
    }
}

const std::string& open_folder_problem() {
    return problem().text;
}

void reset_open_folder_for_tests() {
    problem() = {};
}

}  // namespace kelvane::ui
