// The back-up pages of the saves screen: the page with the timestamp switch,
// the question before an earlier backup is replaced, and the result.
#include <imgui.h>

#include <iostream>
#include <optional>
#include <system_error>

#include "config/store.h"
#include "config/user_data_folder.h"
#include "platform/line_writer.h"
#include "savedata/save_store.h"
#include "ui/kit.h"
#include "menu/menu_state.h"
#include "menu/open_folder.h"
#include "menu/saves_screen_state.h"

namespace kelvane::ui {

namespace fs = std::filesystem;

namespace {

void indent() { ImGui::Indent(u(16)); }
void unindent() { ImGui::Unindent(u(16)); }

}  // namespace

// No names give an empty text, one stands alone, two become "A and B" and three "A, B and C": the
// last gap gets " and ", the earlier ones a comma.
std::string join_save_labels(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            text += i + 1 == names.size() ? " and " : ", ";
        }
        text += savedata::save_label(names[i]);
    }
    return text;
}

// Settles where the backup goes and whether to ask first. The destination has to be stored before
// either branch, since run_backup and the confirm page both read it from the shared state.
void start_backup(const fs::path& target) {
    SavesScreenState& s = saves_state();
    if (settings::current().backup_timestamp) {
        // Numbered ("-2", "-3") when a backup of the same second is there.
        s.backup_destination = savedata::backup_folder(target, system_now());
        // A timestamped folder is a new one, so conflicts left from an earlier attempt must not
        // bring up the question.
        s.backup_conflicts.clear();
    } else {
        s.backup_destination = savedata::backup_folder(target, std::nullopt);
        // Without a timestamp the saves go straight into the chosen folder, so only there can an
        // earlier backup be in the way.
        s.backup_conflicts = savedata::backup_conflicts(savedata::memory_stick(), target);
    }
    if (s.backup_conflicts.empty()) {
        run_backup(false);
    } else {
        show_saves_page(SavesPage::backup_confirm);
    }
}

// Needs the destination that start_backup stored. Success and failure both end on the result page,
// which reads the stored result. `replace` is true only after the player has agreed on the confirm
// page.
void run_backup(bool replace) {
    SavesScreenState& s = saves_state();
    s.backup_result = savedata::back_up_saves(savedata::memory_stick(), s.backup_destination, replace);
    platform::print_line(std::cout, "[saves] back up to ", install::path_to_utf8(s.backup_destination), ": ",
                         s.backup_result.ok ? std::string("done") : s.backup_result.message);
    show_saves_page(SavesPage::backup_result);
}

// Drawn anew each frame. Going back closes the whole screen, as this is the first page of the
// backup; the confirm page returns here instead.
void backup_options_page(bool back) {
    if (back) {
        close_saves_screen();
        return;
    }
    SavesScreenState& s = saves_state();
    // Looked up once and kept, so the memory stick is not searched on every frame. The reason for
    // a refusal is asked for only when no save was found; if it is empty too, the page says there
    // is nothing to back up yet.
    if (!s.backup_names.has_value()) {
        s.backup_names = savedata::saves_to_back_up(savedata::memory_stick());
        s.backup_refusal = s.backup_names->empty() ? savedata::save_root_refusal(savedata::memory_stick()) : "";
    }
    const std::vector<std::string>& names = *s.backup_names;
    screen_heading("Back up saves");
    indent();
    if (names.empty()) {
        screen_paragraph(s.backup_refusal.empty() ? "There is no save to back up yet." : s.backup_refusal,
                         kWarningColour, false);
    } else {
        screen_paragraph("Copies " + join_save_labels(names) + " to a folder. To restore a backup, import it.",
                         kMutedColour, false);
    }
    unindent();
    // Placed right before the row that is to receive the focus, here the timestamp switch.
    take_saves_focus();

    settings::Settings& settings = settings::current();
    RowOptions options;
    options.help =
        "On: every backup is a new folder named by its date and time, such as 2026-09-19_19-05-12, holding the save "
        "folders. Off: the save folders go straight into the folder you choose, and an earlier backup there is "
        "replaced after asking.";
    constexpr const char* kTimestamp = "Add a timestamp to the backup name";
    dump_row(kTimestamp);
    dump_note(settings.backup_timestamp ? "on" : "off");
    // The row is given the present value and answers whether it was pressed. The flip happens here
    // and is saved at once, so start_backup already follows it on the next press.
    if (toggle_row(kTimestamp, settings.backup_timestamp, options)) {
        settings.backup_timestamp = !settings.backup_timestamp;
        settings::save();
    }
    const fs::path backups = backups_folder();
    if (screen_button("Back up to the backups folder", "Into " + install::path_to_utf8(backups) + ".", kLabelColour,
                      names.empty())) {
        // A failure to create the folder does not stop the attempt; the result page then shows
        // what back_up_saves answered.
        std::error_code ignored;
        fs::create_directories(backups, ignored);
        start_backup(backups);
        // start_backup has already moved on to the confirm or result page, so the remaining rows
        // of this one are not drawn.
        return;
    }
    if (screen_button("Back up to another folder\xE2\x80\xA6", "Choose where the backup goes.", kLabelColour,
                      names.empty())) {
        open_saves_browser(SavesPage::backup_browse);
        return;
    }
    if (screen_button("Open the backups folder", "Show " + install::path_to_utf8(backups) + ".")) {
        // The answer can be dropped, because a failure is kept for open_folder_note below. That
        // note compares folders, so both calls must be given the same path.
        open_folder(backups);
    }
    open_folder_note(backups);
    if (screen_button("Cancel", "Back to the menu.")) {
        close_saves_screen();
    }
}

// Shown only when start_backup found conflicts. Nothing has been written by then, so going back or
// cancelling leaves the earlier backup as it was.
void backup_confirm_page(bool back) {
    if (back) {
        show_backup_options();
        return;
    }
    const SavesScreenState& s = saves_state();
    screen_heading("Replace the earlier backup?");
    screen_paragraph(install::path_to_utf8(s.backup_destination) + " already holds a backup of " +
                         join_save_labels(s.backup_conflicts) +
                         ". Backing up again replaces it with your saves as they are now.",
                     kLabelColour, true);
    // The focus goes to "Cancel", so a hasty confirm does not replace anything.
    take_saves_focus();
    if (screen_button("Cancel", "Keep the earlier backup.")) {
        show_backup_options();
        return;
    }
    if (screen_button("Replace the backup", "The earlier backup there is replaced.", kWarningColour)) {
        // Writes to the destination named in the question above, which has not changed since
        // start_backup stored it.
        run_backup(true);
    }
}

// Only shows the stored result; drawing the page again does not repeat the backup.
void backup_result_page(bool back) {
    if (back) {
        close_saves_screen();
        return;
    }
    const SavesScreenState& s = saves_state();
    const savedata::BackupResult& result = s.backup_result;
    screen_heading("Back up saves");
    if (result.ok) {
        screen_info("Backed up", join_save_labels(result.saves));
        screen_path("To", install::path_to_utf8(result.folder));
    } else {
        screen_info("Not backed up", result.message);
        flatpak_note();
    }
    screen_gap();
    // After a failure the page falls back on the folder the backup was meant for. The button and
    // the note below share this path, so a failure to open it appears under the button.
    const fs::path shown = result.ok ? result.folder : s.backup_destination;
    if (screen_button("Open the folder", "Show the backup in the file manager.")) {
        open_folder(shown);
    }
    open_folder_note(shown);
    // The row that ends the page takes the focus: the information rows
    // above it do nothing.
    begin_actions();
    take_saves_focus();
    if (screen_button("Done", "Back to the menu.")) {
        close_saves_screen();
    }
}

}  // namespace kelvane::ui
