/*
 * Draws the System tab, or hands the whole page to the saves screen while that is open. Each frame
 * asks save_screen first, and the tab's own sections are built only when it returns false. Rows
 * that close or leave the menu do not do so themselves: they set fields of MenuState, and the rest
 * of the page is still drawn in that frame. The content packs are the one thing kept between
 * frames, and the page tells from a gap in the frame numbers that it has to read them again.
 */
#include "menu/system_page.h"

#include <imgui.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <vector>

#include "config/game_profile.h"
#include "config/store.h"
#include "config/user_data_folder.h"
#include "io/install/installer_flow.h"
#include "platform/line_writer.h"
#include "savedata/save_backups.h"
#include "savedata/save_store.h"
#include "ui/kit.h"
#include "ui/layer.h"
#include "menu/open_folder.h"
#include "menu/saves_screen.h"

namespace kelvane::ui {

namespace {


bool button(const char* label, std::string help, uint32_t colour = kLabelColour) {
    RowOptions options;
    options.help = std::move(help);
    // The helpers here announce a row to dump_row before drawing it. A row drawn directly with
    // button_row, like the install row below, has to do the same itself.
    dump_row(label);
    return button_row(label, options, colour);
}

// The value is a reference into the live settings, so the flip counts at once, and the save that
// follows writes the new value. Without a press nothing is written.
bool settings_toggle(const char* label, bool& value, std::string_view key, std::string help) {
    dump_row(label);
    if (toggle_row(label, value, settings_row_options(key, std::move(help)))) {
        value = !value;
        settings::save();
        return true;
    }
    return false;
}

void info(const char* label, const std::string& value) {
    dump_row(label);
    info_row(label, value);
}

// The content packs as the page last read them from the memory stick: read
// when the tab opens (in a frame that follows none of the page's), when the
// saves screen the page gave way to closes (an import may have brought
// packs in) and when the memory stick changes; never in each frame, which
// would open, lock and settle the save root for every pack in every frame.
struct PacksRead {
    // Null equals no live context, so the first call always reads the packs.
    const ImGuiContext* context = nullptr;
    int frame = -1;
    std::filesystem::path memory_stick;
    std::vector<savedata::ContentPack> packs;
};

// The reference points into a static record and its contents change at the next read, so use it
// within the frame and do not keep it.
const std::vector<savedata::ContentPack>& packs_shown(const std::filesystem::path& memory_stick) {
    static PacksRead read;
    const ImGuiContext* context = ImGui::GetCurrentContext();
    const int frame = ImGui::GetFrameCount();
    // The same frame or the next one counts as the page still being shown. If it was last drawn in
    // frame 100, frame 101 uses the held list and frame 105 reads again; the saves screen makes
    // such a gap because this function is not called while it is up.
    if (context != read.context || (frame != read.frame && frame != read.frame + 1) ||
        memory_stick != read.memory_stick) {
        read.packs = savedata::content_packs(memory_stick);
        read.context = context;
        read.memory_stick = memory_stick;
    }
    // Updated on every call, not only after a read; otherwise the second frame after a read would
    // already look like a gap.
    read.frame = frame;
    return read.packs;
}

// The heading must not be null, because a std::string is built from it; system_page tests that
// before calling.
void content_pack_rows(const GameProfile& profile, const std::filesystem::path& memory_stick) {
    const std::string label = profile.content_pack_heading;
    section(label.c_str());
    const std::vector<savedata::ContentPack>& packs = packs_shown(memory_stick);
    size_t installed = 0;
    for (const savedata::ContentPack& pack : packs) {
        installed += pack.installed ? 1 : 0;
    }
    const std::string count = std::to_string(installed) + " of " + std::to_string(packs.size()) + " installed";
    dump_row("[content pack rows]");
    info(label.c_str(), count);
    dump_note(count);
    // Puts the pack rows in their own ID scope, so a pack label that equals a label elsewhere on
    // the page does not clash with it.
    ImGui::PushID("##content packs");
    for (const savedata::ContentPack& pack : packs) {
        info(pack.label.c_str(), pack.installed ? "Installed" : "Not installed");
    }
    ImGui::PopID();
    // The heading is lowered to fit inside a sentence: "Map Packs" would give "Install map packs"
    // on the button.
    const std::string lower = lower_ascii(label);
    const std::string install = "Install " + lower + "\xE2\x80\xA6";
    RowOptions options;
    options.disabled = memory_stick.empty();
    options.help = "Copy " + lower + " into " + profile.long_title +
                   ": choose one's folder, a folder that holds them or a memory stick's PSP/SAVEDATA. Each is "
                   "checked first; one it replaces is kept, not deleted.";
    dump_row(install.c_str());
    if (button_row(install.c_str(), options, kLabelColour)) {
        // Called before any other row is drawn, so the focus comes back to this row when the
        // import closes.
        open_import();
    }
}

}  // namespace

// Never lets the exception out: the About section shows the reason in place of the path.
std::string data_folder_text() {
    try {
        return install::path_to_utf8(install::user_data_directory());
    } catch (const std::exception& error) {
        return error.what();
    }
}

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched. 'C' is 67, and 67 - 65 + 97 is 99, which is 'c'.
std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

void system_page(MenuState& state) {
    if (save_screen(state.back_requested)) {
        // Asked only while the screen holds the page, which is enough: the frame in which "Restart
        // now" is pressed still returns true.
        if (take_restart_request()) {
            install::request_restart_on_exit();
            state.close_requested = true;
            state.leaving = true;
        }
        return;
    }
    const GameProfile& profile = game();
    const std::string long_title = profile.long_title;
    const std::string folder = data_folder_text();
    const std::filesystem::path memory_stick = savedata::memory_stick();
    settings::Settings& s = settings::current();

    section("Game");
    if (button("Resume", "Back to the game.")) {
        state.close_requested = true;
    }
    settings_toggle("Pause the game when the menu opens", s.menu_pause, "ui.menu_pause",
                    "On: the game stops while this menu is open. Off: it keeps running and playing sound behind "
                    "the menu, which takes all input. Applies the next time the menu opens.");
    if (profile.adhoc_menu) {
        settings_toggle("Pause during multiplayer", s.menu_pause_multiplayer, "ui.menu_pause_multiplayer",
                        "In ad hoc play the game keeps running behind this menu unless this is on: a paused game "
                        "stops answering the other players. Applies the next time the menu opens.");
    }
    // Stays empty when the folder cannot be found, and the note below is then skipped. The row
    // itself remains and asks again when pressed, so that the reason reaches the log.
    std::filesystem::path data_folder;
    try {
        data_folder = install::user_data_directory();
    } catch (const std::exception&) {
        // Said when the row is used, and in About.
    }
    if (button("Open the data folder", "Show " + long_title + "'s data folder in the file manager.")) {
        try {
            open_folder(install::user_data_directory());
        } catch (const std::exception& error) {
            platform::print_line(std::cout, "[menu] cannot open the data folder: ", error.what());
        }
    }
    if (!data_folder.empty()) {
        open_folder_note(data_folder);
    }
    if (button("Set up game data again\xE2\x80\xA6",
               "Choose the disc image again, for example after moving it. The game closes first.")) {
        // Nothing closes yet. The number only records which row was pressed: 2 for this one, 1 for
        // "Quit game".
        state.confirm = 2;
    }
    if (button("Quit game", "Close " + long_title + ". Progress since your last save is lost.", kWarningColour)) {
        state.confirm = 1;
    }

    section("Saves");
    dump_row("[save rows]");
    save_rows();

    // A null heading means the game's profile has no content packs section, and then the memory
    // stick is not read for packs either.
    if (profile.content_pack_heading != nullptr) {
        content_pack_rows(profile, memory_stick);
    }

    section("About");
    info(profile.long_title, "v0.2.0");
    info("Game", std::string(profile.title) + " (" + profile.disc_id_dashed + ")");
    info("Data folder", folder);
    // Joined to an empty path, this would show a bare PSP/SAVEDATA as if it were a real place.
    if (!memory_stick.empty()) {
        info("Saves folder", install::path_to_utf8(memory_stick / "PSP" / "SAVEDATA"));
    }
    // The layer may have no shell, and the row then says "None" instead of following a null
    // pointer.
    host::Shell* shell = Layer::get().shell;
    const std::string graphics = shell != nullptr ? shell->api_name() + " on " + shell->device_name() : "None";
    info("Graphics", graphics);
    dump_note(graphics);
    info("Interface", std::string("Dear ImGui ") + IMGUI_VERSION);
    game_option_rows(kSystemTab);
}

}  // namespace kelvane::ui
