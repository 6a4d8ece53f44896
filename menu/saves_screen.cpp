/*
 * Runs the save screen as a state machine over the single record that saves_state returns. The
 * save rows and open_import set a page, save_screen draws that page once a frame, and
 * close_saves_screen ends it. A row does its work in the frame it is pressed and then names the
 * next page, which is drawn from the following frame on. An import goes from browser to review to
 * results: browse_page fills the list of found saves, the review shows it and import_saves copies
 * from it, so the list must last until the screen closes. The back-up pages are drawn elsewhere
 * but use the same record and page switches.
 */
#include "menu/saves_screen.h"

#include <imgui.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <utility>

#include "config/game_profile.h"
#include "config/user_data_folder.h"
#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/line_writer.h"
#include "savedata/param_sfo.h"
#include "savedata/save_root.h"
#include "savedata/save_store.h"
#include "ui/kit.h"
#include "menu/menu_state.h"
#include "menu/open_folder.h"
#include "menu/play_together.h"
#include "menu/saves_screen_state.h"

namespace kelvane::ui {

namespace fs = std::filesystem;

namespace {

constexpr const char* kImportHelp =
    "Copy a save from a PSP memory stick or another installation: choose its folder or the PSP/SAVEDATA folder "
    "that holds it. A save it replaces is kept, not deleted.";

std::string utf8(const fs::path& path) { return install::path_to_utf8(path); }

// ImGui keeps an indent until it is undone, so each call needs an unindent of the same scaled
// width, or the rows that follow stay shifted.
void indent() { ImGui::Indent(u(16)); }
void unindent() { ImGui::Unindent(u(16)); }

// What the save calls itself, as a PSP's save list shows it: its title and
// detail, on one line. A PARAM.SFO that cannot be read gives nothing.
std::string own_title(const fs::path& folder) {
    // Read by handle, never through a link in the save folder.
    const int handle = platform::open_folder(folder, true);
    if (handle < 0) {
        return {};
    }
    std::string error;
    uint64_t size = 0;
    int open_error = 0;
    const std::optional<std::vector<uint8_t>> bytes =
        platform::read_regular_file_at(handle, "PARAM.SFO", savedata::kMaxParamSfoSize, error, size, open_error);
    // The bytes are in memory by now, so the handle is closed before the first test that can
    // return, and no later exit has to close it.
    platform::close_handle(handle);
    if (!bytes.has_value()) {
        return {};
    }
    const std::optional<savedata::ParamSfo> sfo = savedata::ParamSfo::parse(*bytes);
    if (!sfo.has_value()) {
        return {};
    }
    // A missing title and an empty one are treated alike: both fall back to TITLE.
    std::string title = sfo->string("SAVEDATA_TITLE").value_or("");
    if (title.empty()) {
        title = sfo->string("TITLE").value_or("");
    }
    const std::string detail = sfo->string("SAVEDATA_DETAIL").value_or("");
    // The comma is added only between two texts: title "A" with detail "B" gives "A, B", and
    // detail "B" alone gives "B".
    if (!detail.empty()) {
        title += (title.empty() ? "" : ", ") + detail;
    }
    // Control bytes such as a line break become spaces, which keeps the text on one line. The cast
    // matters where char is signed: bytes of multi-byte UTF-8 characters would be negative there,
    // so below 0x20, and would be blanked.
    for (char& c : title) {
        if (static_cast<unsigned char>(c) < 0x20) {
            c = ' ';
        }
    }
    return title;
}

// Browse pages: the browser's own rows take the focus.
bool browse_page(SavesScreenState& s, SavesPage page, bool back) {
    s.focus_first = false;
    const char* intro = page == SavesPage::import_browse
                            ? "Import: open a save folder, or choose a folder that holds them, such as a memory "
                              "stick's PSP/SAVEDATA."
                        : page == SavesPage::export_browse ? "Export: choose the folder to copy your saves to."
                                                           : "Back up: choose the folder the backup goes to.";
    // A browse page without a browser has nothing to draw and no row to leave by, so it closes the
    // screen.
    if (s.browser == nullptr) {
        close_saves_screen();
        return false;
    }
    const FileBrowser::Result result = browser_frame(*s.browser, intro, back);
    if (result == FileBrowser::Result::browsing) {
        return true;
    }
    // This runs for a choice and for leaving alike, before the two are told apart, so the last
    // folder is passed along in both cases.
    const fs::path chosen = close_browser(s.browser, s.last_browse_folder);
    if (result == FileBrowser::Result::left) {
        // The back-up browser is reached from the options page, so leaving it goes back one step.
        // The import and export browsers have no page before them, and leaving them closes the
        // screen.
        if (page == SavesPage::backup_browse) {
            show_backup_options();
            return true;
        }
        close_saves_screen();
        return false;
    }
    if (page == SavesPage::backup_browse) {
        start_backup(chosen);
        return true;
    }
    if (page == SavesPage::import_browse) {
        s.import_folder = chosen;
        // The review can send the player back to the browser without closing the screen, so the
        // last search's list and count are still here and would be added to.
        s.found.clear();
        s.left_out = 0;
        for (savedata::SaveCheck& check : savedata::find_saves(chosen, savedata::game_key())) {
            // Another game's save is shown, with why it cannot come in, only
            // when it is the folder chosen; met below it, it is counted.
            if (check.other_game && !savedata::same_folder(chosen, check.folder)) {
                ++s.left_out;
                continue;
            }
            FoundSave save;
            save.found = savedata::summarize_folder(check.folder);
            save.title = own_title(check.folder);
            // An empty message marks a save that can be imported. The review counts by the same
            // test and import_saves skips by it.
            if (check.message.empty()) {
                save.current = savedata::summarize_save(savedata::memory_stick(), check.name);
            }
            // The move comes last because the lines above still read the folder, message and name
            // from check.
            save.check = std::move(check);
            s.found.push_back(std::move(save));
        }
        platform::print_line(std::cout, "[saves] ", s.found.size(), " save folder(s) found in ", utf8(chosen));
        for (const FoundSave& save : s.found) {
            platform::print_line(std::cout, "[saves]   ", save.check.name, ": ",
                                 save.check.message.empty() ? "ok" : save.check.message);
        }
        show_saves_page(SavesPage::import_review);
        return true;
    }
    // Import and back-up have returned by now, so only export gets here. The result is stored
    // whether or not it succeeded, and the result page draws either case.
    s.export_result = savedata::export_saves(savedata::memory_stick(), chosen, system_now());
    platform::print_line(std::cout, "[saves] export to ", utf8(chosen), ": ",
                         s.export_result.ok ? "done, " + utf8(s.export_result.folder) : s.export_result.message);
    show_saves_page(SavesPage::export_result);
    return true;
}

// Copies the found saves one by one. A failure is recorded in its row and does not stop the ones
// after it, so the results page can show a mix. Each run replaces the rows of the last one.
void import_saves(SavesScreenState& s) {
    const fs::path memory_stick = savedata::memory_stick();
    // Worked out once, before the loop, so that every save of this run gets the same folder and
    // the results page can name one place for all of them.
    s.replaced_folder = savedata::backup_directory(savedata_folder(), system_now());
    s.imports.clear();
    for (const FoundSave& save : s.found) {
        if (!save.check.message.empty()) {
            continue;
        }
        ImportRow row{save.check.name, savedata::import_save(save.check, memory_stick, s.replaced_folder)};
        std::string line = "[saves] import " + row.name + " from " + utf8(save.check.folder) + ": " +
                           (row.result.ok ? "done" : row.result.message);
        // Tested apart from ok, so a failed import that reports a moved save still has that place
        // written to the log.
        if (!row.result.moved_aside.empty()) {
            line += "; the replaced save is in " + utf8(row.result.moved_aside);
        }
        platform::write_line(std::cout, line);
        s.imports.push_back(std::move(row));
    }
    show_saves_page(SavesPage::import_results);
}

// Draws what browse_page found and starts the copying. Back returns to the browser, not to the
// System page; the browser then opens where it was last.
void import_review_page(SavesScreenState& s, bool back) {
    if (back) {
        open_saves_browser(SavesPage::import_browse);
        return;
    }
    // Only saves without a message are counted. With three found, one of them refused and one of
    // the other two already on the memory stick, importable is 2 and replacing is 1.
    uint64_t importable = 0;
    uint64_t replacing = 0;
    for (const FoundSave& save : s.found) {
        if (save.check.message.empty()) {
            ++importable;
            replacing += save.current.exists ? 1 : 0;
        }
    }
    const GameProfile& profile = game();
    screen_heading("Import saves");
    indent();
    screen_paragraph("From " + utf8(s.import_folder), kMutedColour, false);
    if (s.found.empty()) {
        screen_paragraph(std::string("No saves of ") + profile.title +
                             " were found in this folder. Choose a save folder, or the PSP/SAVEDATA folder "
                             "that holds it.",
                         kWarningColour, false);
    }
    if (s.left_out > 0) {
        const bool one = s.left_out == 1;
        screen_paragraph(std::to_string(s.left_out) + (one ? " save belongs" : " saves belong") +
                             " to other games and " + (one ? "is" : "are") + " left out.",
                         kMutedColour, false);
    }
    unindent();
    for (size_t i = 0; i < s.found.size(); ++i) {
        const FoundSave& save = s.found[i];
        // The same labels, such as "Save to import", come back for every save, and the index keeps
        // their ImGui IDs apart.
        ImGui::PushID(static_cast<int>(i));
        // Another game's save is named by its own PARAM.SFO, which must not
        // cut the heading short with a "##".
        screen_heading(escape_label(savedata::save_label(save.check.name) + " (" + save.check.name + ")"));
        if (!save.title.empty()) {
            screen_info("Title", save.title);
        }
        screen_info("Save to import", describe_folder(save.found));
        if (!save.check.message.empty()) {
            screen_paragraph("Cannot be imported: " + save.check.message, kWarningColour, true);
        } else {
            screen_info("Current save", describe_folder(save.current));
        }
        ImGui::PopID();
    }
    screen_gap();
    // The row that acts first stands under the region and has the focus, so
    // the review opens at its top however long it is.
    if (importable > 0) {
        if (screen_button("Choose another folder", "Back to the folders.")) {
            open_saves_browser(SavesPage::import_browse);
            return;
        }
        // close_saves_screen empties s.found and changes the page, so the function returns at once
        // and draws nothing more of the review.
        if (screen_button("Cancel", "Import nothing.")) {
            close_saves_screen();
            return;
        }
        // One replaced save is enough for the stronger label: two importable saves of which one
        // replaces another give "Replace and import". Importable is at least 1 here, so the last
        // label means two or more.
        const char* label = replacing > 0      ? "Replace and import"
                            : importable == 1 ? "Import this save"
                                              : "Import these saves";
        std::string help = std::string("Copies the save") + (importable != 1 ? "s" : "") + " into " +
                           profile.long_title + ".";
        // The two counts set singular and plural separately: importable 2 and replacing 1 give
        // "Copies the saves into" followed by "The save it replaces is not deleted: it moves".
        if (replacing > 0) {
            const bool one = replacing == 1;
            help += std::string(" The save") + (one ? " it replaces is" : "s they replace are") + " not deleted: " +
                    (one ? "it moves" : "they move") + " to the saves folder's .backup folder.";
        }
        begin_actions();
        take_saves_focus();
        if (screen_button(label, std::move(help), replacing > 0 ? kHighlightColour : kLabelColour)) {
            import_saves(s);
        }
        return;
    }
    // With nothing to import, the useful row is another folder, so Cancel goes above and "Choose
    // another folder" takes the focus.
    if (screen_button("Cancel", "Import nothing.")) {
        close_saves_screen();
        return;
    }
    begin_actions();
    take_saves_focus();
    if (screen_button("Choose another folder", "Back to the folders.")) {
        open_saves_browser(SavesPage::import_browse);
    }
}

// Reports the rows that import_saves left behind. There is no way back to the review from here:
// Back and each of the rows close the screen.
void import_results_page(SavesScreenState& s, bool back) {
    if (back) {
        close_saves_screen();
        return;
    }
    // One success is enough to offer the restart, even when other saves failed. Kept also needs a
    // success in the same row, which matches the wording of the rows below.
    bool kept = false;
    bool imported = false;
    for (const ImportRow& row : s.imports) {
        kept = kept || (row.result.ok && !row.result.moved_aside.empty());
        imported = imported || row.result.ok;
    }
    screen_heading("Import saves");
    // What to do now comes first, whole at the page's top; Restart now
    // stands under the region with the focus.
    if (imported) {
        indent();
        screen_paragraph(
            "The game reads its saves at the title screen. Restart now to load the imported save; "
            "progress since your last save is lost. If you keep playing instead, do not save before "
            "you restart: saving would replace the imported save with the game you are playing.",
            kLabelColour, false);
        unindent();
        screen_gap(6);
    }
    for (size_t i = 0; i < s.imports.size(); ++i) {
        const ImportRow& row = s.imports[i];
        ImGui::PushID(static_cast<int>(i));
        const bool moved = row.result.ok && !row.result.moved_aside.empty();
        const std::string value = !row.result.ok ? "Not imported: " + row.result.message
                                  : moved        ? "Imported; the old save was kept"
                                                 : "Imported";
        screen_info(savedata::save_label(row.name).c_str(), value);
        ImGui::PopID();
    }
    if (kept) {
        screen_path("The replaced saves are in", utf8(s.replaced_folder));
    }
    screen_gap();
    if (imported) {
        // On the game's own 480x272 only Restart now stands under the
        // region, which leaves the paragraph its room; Later ends the rows.
        const bool compact = compact_layout();
        // Returns true when it has closed the screen, so that a caller with more rows to draw can
        // stop.
        const auto later = [] {
            if (screen_button("Later", "Back to the menu.")) {
                close_saves_screen();
                return true;
            }
            return false;
        };
        // When the layout is not compact, the && keeps later() from running, so the button is
        // drawn once: here, or after Restart now.
        if (compact && later()) {
            return;
        }
        begin_actions();
        take_saves_focus();
        if (screen_button("Restart now", "Closes the game and starts it again at the title screen.",
                          kHighlightColour)) {
            // close_saves_screen leaves this flag alone. save_screen still returns true for this
            // frame, and the System page then collects the flag with take_restart_request.
            s.restart_requested = true;
            close_saves_screen();
            return;
        }
        if (!compact) {
            later();
        }
        return;
    }
    begin_actions();
    take_saves_focus();
    if (screen_button("Done", "Back to the menu.")) {
        close_saves_screen();
    }
}

// Puts the separator before each label once there is text: two names give "A, B", one gives "A"
// and an empty list gives an empty string.
std::string labels_joined_by_commas(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + savedata::save_label(name);
    }
    return text;
}

// Shows the stored result of the export, which has finished by the time this page is first drawn.
// Nothing here changes files; Back and Done both close the screen.
void export_result_page(SavesScreenState& s, bool back) {
    if (back) {
        close_saves_screen();
        return;
    }
    const savedata::ExportResult& result = s.export_result;
    screen_heading("Export saves");
    if (result.ok) {
        screen_info("Exported", labels_joined_by_commas(result.exported));
        // The row is left out when nothing was encrypted, since it would have no value to show.
        if (!result.encrypted.empty()) {
            screen_info("Encrypted for a PSP", labels_joined_by_commas(result.encrypted));
        }
        screen_path("To", utf8(result.folder));
        screen_paragraph(
            "The folder is laid out like a memory stick: copy its PSP folder to the root of a PSP's "
            "memory stick, or import it from this menu on another machine.",
            kMutedColour, true);
    } else {
        screen_info("Not exported", result.message);
        flatpak_note();
    }
    screen_gap();
    begin_actions();
    take_saves_focus();
    if (screen_button("Done", "Back to the menu.")) {
        close_saves_screen();
    }
}

}  // namespace

// Built on the first call and kept until the program ends, so a reference to it stays valid across
// frames. Resetting it for tests assigns into the same object.
SavesScreenState& saves_state() {
    static SavesScreenState state;
    return state;
}

void reset_saves_screen_for_tests() { saves_state() = SavesScreenState{}; }

// Draws nothing itself. save_screen uses up scroll_top at its next call; focus_first waits for
// take_saves_focus, or is cleared by browse_page.
void show_saves_page(SavesPage page) {
    SavesScreenState& s = saves_state();
    s.page = page;
    s.focus_first = true;
    s.scroll_top = true;
}

// The cached names are dropped before the switch, so that a visit after an import, for example,
// does not show the list from before it.
void show_backup_options() {
    saves_state().backup_names.reset();
    show_saves_page(SavesPage::backup_options);
}

// Call it directly before the row that should have the focus, since the focus goes to whichever
// row is drawn next. It acts once for each page shown; in later frames the player's own movement
// stands.
void take_saves_focus() {
    SavesScreenState& s = saves_state();
    if (s.focus_first) {
        focus_next_row();
        s.focus_first = false;
    }
}

// Replaces any browser still held. It leaves opened_from alone, so going back from the review
// keeps the row that first opened the screen; a row that opens the screen must set it after this
// call.
void open_saves_browser(SavesPage page) {
    SavesScreenState& s = saves_state();
    FileBrowser::Options options;
    options.extensions.clear();
    options.filter_name = "folders";
    options.filter_description = "folders";
    options.empty_text = "No folders here.";
    options.choose_label = page == SavesPage::import_browse   ? "Import from this folder"
                           : page == SavesPage::export_browse ? "Export to this folder"
                                                              : "Back up to this folder";
    // Only an import limits what can be chosen, to folders for which has_param_sfo holds. Export
    // and back-up need a place to write, so they keep the browser's default.
    if (page == SavesPage::import_browse) {
        options.folder_choosable = [](const fs::path& folder) { return savedata::has_param_sfo(folder); };
    }
    const fs::path start = s.last_browse_folder.empty() ? FileBrowser::home() : s.last_browse_folder;
    // The browser is made before the page is shown because browse_page closes the screen when it
    // finds none.
    s.browser = std::make_unique<FileBrowser>(start, std::move(options));
    show_saves_page(page);
}

// Drops the browser, the found saves and the back-up names, so a page must not use a reference
// into them afterwards. The import rows, the export result and a restart request stay.
void close_saves_screen() {
    SavesScreenState& s = saves_state();
    s.page = SavesPage::closed;
    s.browser.reset();
    s.found.clear();
    s.backup_names.reset();
    // A row id gives the focus back to the row that was pressed, including one outside the save
    // rows. Zero means none is known, and save_rows then gives its first row the focus.
    if (s.opened_from != 0) {
        focus_row(s.opened_from);
    } else {
        s.focus_rows = true;
    }
    // Cleared so that a later opening that sets no row does not send the focus back to this one.
    s.opened_from = 0;
}

// With no memory stick known this is the relative path PSP/SAVEDATA, which names no real save
// folder; save_rows disables the row that would open it.
fs::path savedata_folder() { return savedata::memory_stick() / "PSP" / "SAVEDATA"; }

// user_data_directory throws when there is no such folder. The fallback is a sibling of the memory
// stick: /a/stick gives /a/save-backups.
fs::path backups_folder() {
    try {
        return install::user_data_directory() / "save-backups";
    } catch (const std::exception&) {
        return savedata::memory_stick().parent_path() / "save-backups";
    }
}

// The system clock may tick finer than SystemTime does, and a time point does not convert to a
// coarser one by itself; the cast cuts off the rest.
savedata::SystemTime system_now() {
    return std::chrono::time_point_cast<savedata::SystemTime::duration>(std::chrono::system_clock::now());
}

// Exists is tested first because the time and size describe a save only when there is one.
std::string describe_folder(const savedata::FolderSummary& summary) {
    if (!summary.exists) {
        return "None";
    }
    return "Saved " + savedata::timestamp_for_display(summary.newest) + ", " + human_size(summary.bytes);
}

void flatpak_note() {
    // Flatpak sets this variable for the programs it runs, so other installations draw nothing
    // here.
    if (std::getenv("FLATPAK_ID") != nullptr) {
        screen_paragraph(
            "The Flatpak can read your folders but write only to its own data folder and to Downloads. "
            "Pick Downloads or the backups folder; Open the backups folder shows where that is.",
            kMutedColour, true);
    }
}

void save_rows() {
    SavesScreenState& s = saves_state();
    // Must come before the first row is drawn, as the focus goes to the next one. The flag is
    // cleared so the following frames do not pull it back.
    if (s.focus_rows) {
        focus_next_row();
        s.focus_rows = false;
    }
    const fs::path memory_stick = savedata::memory_stick();
    // Without a memory stick the first four rows are disabled. The backups folder can still be
    // opened, since it may lie in the user data folder.
    const bool unknown = memory_stick.empty();
    if (screen_button("Import save\xE2\x80\xA6", kImportHelp, kLabelColour, unknown)) {
        open_import();
    }
    if (screen_button("Export save\xE2\x80\xA6",
                      "Copy your game data and downloaded content to a folder you choose, to take them to a PSP "
                      "or another machine.",
                      kLabelColour, unknown)) {
        open_saves_browser(SavesPage::export_browse);
        // last_row_id must be read before another row is drawn. Opening the browser only changes
        // state, so the last row is still this button.
        s.opened_from = last_row_id();
    }
    if (screen_button("Back up saves\xE2\x80\xA6",
                      "Copy all of this game's saves, the install data included, to the backups folder or a folder "
                      "you choose.",
                      kLabelColour, unknown)) {
        show_backup_options();
        s.opened_from = last_row_id();
    }
    if (screen_button("Open the saves folder", "Show the folder the game saves to (PSP/SAVEDATA) in the file manager.",
                      kLabelColour, unknown)) {
        // The save root is made by handle, so a PSP or SAVEDATA that is a
        // link out of the memory stick is refused rather than created in.
        savedata::SaveRoot root;
        // Only a stated refusal stops the folder from being opened. A root that fails to open
        // without giving one still goes on to open_folder.
        if (root.open(savedata::memory_stick(), true) || root.refusal().empty()) {
            open_folder(savedata_folder());
        } else {
            open_folder_refused(savedata_folder(), root.refusal());
        }
    }
    open_folder_note(savedata_folder());
    const fs::path backups = backups_folder();
    if (screen_button("Open the backups folder", "Show " + utf8(backups) + ".")) {
        open_folder(backups);
    }
    open_folder_note(backups);
}

// Used by the import row here and by the install row of the content packs. Each must call it right
// after drawing its button, so that last_row_id names the row to return to.
void open_import() {
    open_saves_browser(SavesPage::import_browse);
    saves_state().opened_from = last_row_id();
}

// Apart from a closed browser, a page that closes itself still returns true for that frame, so the
// System page's rows come back in the next one.
bool save_screen(bool back) {
    SavesScreenState& s = saves_state();
    const SavesPage page = s.page;
    if (page == SavesPage::closed) {
        return false;
    }
    // Done once for each page shown, before its content; repeated every frame it would keep the
    // player from scrolling.
    if (s.scroll_top) {
        ImGui::SetScrollY(0);
        s.scroll_top = false;
    }
    switch (page) {
        case SavesPage::import_browse:
        case SavesPage::export_browse:
        case SavesPage::backup_browse:
            return browse_page(s, page, back);
        case SavesPage::import_review:
            import_review_page(s, back);
            break;
        case SavesPage::import_results:
            import_results_page(s, back);
            break;
        case SavesPage::export_result:
            export_result_page(s, back);
            break;
        case SavesPage::backup_options:
            backup_options_page(back);
            break;
        case SavesPage::backup_confirm:
            backup_confirm_page(back);
            break;
        case SavesPage::backup_result:
            backup_result_page(back);
            break;
        case SavesPage::closed:
            break;
    }
    return true;
}

bool save_screen_open() { return saves_state().page != SavesPage::closed; }

bool save_screen_browsing() { return saves_state().browser != nullptr; }

// Reads the flag and clears it in one step, so one press leads to one restart.
bool take_restart_request() { return std::exchange(saves_state().restart_requested, false); }

}  // namespace kelvane::ui
