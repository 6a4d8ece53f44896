// The saves screen's one state record and what its import, export and
// back-up pages share: the page switches, the places, the folder texts and
// the rows as these pages draw them. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "savedata/save_backups.h"
#include "savedata/save_checks.h"
#include "savedata/save_export.h"
#include "savedata/save_import.h"
#include "ui/file_browser.h"

namespace kelvane::ui {

enum class SavesPage : int32_t {
    closed,
    import_browse,
    import_review,
    import_results,
    export_browse,
    export_result,
    backup_options,
    backup_browse,
    backup_confirm,
    backup_result,
};

struct FoundSave {
    savedata::SaveCheck check;
    // The save's own title and detail from its PARAM.SFO; empty without.
    std::string title;
    savedata::FolderSummary found;
    // The memory stick's save of that name; nothing for a save that cannot
    // be imported.
    savedata::FolderSummary current;
};

struct ImportRow {
    std::string name;
    savedata::ImportResult result;
};

struct SavesScreenState {
    SavesPage page = SavesPage::closed;
    std::unique_ptr<FileBrowser> browser;
    // Only in memory: where the last browser was when it finished.
    std::filesystem::path last_browse_folder;
    std::filesystem::path import_folder;
    std::vector<FoundSave> found;
    // Other games' saves met below the import folder.
    uint64_t left_out = 0;
    std::vector<ImportRow> imports;
    std::filesystem::path replaced_folder;
    savedata::ExportResult export_result;
    std::filesystem::path backup_destination;
    std::vector<std::string> backup_conflicts;
    savedata::BackupResult backup_result;
    // The saves the back-up page offers, read when it is shown, not in
    // each of its frames: that is a walk of the memory stick.
    std::optional<std::vector<std::string>> backup_names;
    // Why the save root cannot be read, when that is why there are none.
    std::string backup_refusal;
    bool focus_first = false;
    bool scroll_top = false;
    bool restart_requested = false;
    // The next save_rows gives its first row the focus.
    bool focus_rows = false;
    // The row the screen was opened from, which takes the focus back when
    // it closes; 0 when it was opened otherwise.
    uint32_t opened_from = 0;
};

SavesScreenState& saves_state();
// For tests: the state as at start-up, browser and results gone.
void reset_saves_screen_for_tests();

// A new browser for one of the three browse pages, shown.
void open_saves_browser(SavesPage page);
void close_saves_screen();
// The page shown next, its focus row and the top of the content with it.
void show_saves_page(SavesPage page);
void show_backup_options();
// The row drawn next takes the focus when the page was just shown.
void take_saves_focus();

std::filesystem::path savedata_folder();
// The user data folder's "save-backups", or the one beside the memory stick
// when there is no user data folder.
std::filesystem::path backups_folder();
savedata::SystemTime system_now();

// "None", or "Saved <date and time>, <size>".
std::string describe_folder(const savedata::FolderSummary& summary);
// Under a failure inside a Flatpak, where the player may write.
void flatpak_note();
// Labels as a phrase: "A", "A and B", "A, B and C".
std::string join_save_labels(const std::vector<std::string>& names);

// The back-up pages.
void backup_options_page(bool back);
void backup_confirm_page(bool back);
void backup_result_page(bool back);
// Into a dated folder in the target, or into the target itself after
// asking when an earlier backup there would be replaced.
void start_backup(const std::filesystem::path& target);
void run_backup(bool replace);

}  // namespace kelvane::ui
