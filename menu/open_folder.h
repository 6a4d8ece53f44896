// Showing a folder in the system's file manager, from any menu page or
// screen. Main thread only.
#pragma once

#include <filesystem>

namespace kelvane::ui {

// Creates the folder and its parents when missing (a failure is ignored, the
// file manager then says what is wrong), hands its file URL to the system
// and answers whether the system took it; a refusal is logged as
// "[menu] cannot open <folder>: <reason>".
bool open_folder(const std::filesystem::path& folder);

}  // namespace kelvane::ui
