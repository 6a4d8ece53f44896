// Showing a folder in the system's file manager, from any menu page or
// screen. Main thread only.
#pragma once

#include <filesystem>
#include <string>

namespace kelvane::ui {

// Creates the folder and its parents when missing (a failure is ignored, the
// file manager then says what is wrong), hands its file URL to the system
// and answers whether the system took it; a refusal, or a system without a
// file manager to take it, is logged as "[menu] cannot open <folder>:
// <reason>" and kept for open_folder_note.
bool open_folder(const std::filesystem::path& folder);
// For a folder that was refused before the system was asked (one reached
// through a link out of where it belongs): logged and kept for
// open_folder_note as open_folder's own failures are.
void open_folder_refused(const std::filesystem::path& folder, const std::string& reason);

// Drawn under a row that opens `folder`: when the last attempt to show that
// folder failed, a paragraph that says why and where the folder is, so the
// player can go there.
void open_folder_note(const std::filesystem::path& folder);
// The paragraph's text for the last failure; empty after a success.
const std::string& open_folder_problem();
void reset_open_folder_for_tests();

}  // namespace kelvane::ui
