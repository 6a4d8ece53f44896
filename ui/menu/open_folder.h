// A folder shown in the system's file manager, created first when missing.
#pragma once

#include <filesystem>

namespace kelvane::ui {

// True when the system took the request; a refusal is logged as
// "[menu] cannot open <folder>: <reason>".
bool open_folder(const std::filesystem::path& folder);

}  // namespace kelvane::ui
