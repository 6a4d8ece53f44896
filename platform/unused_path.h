// A free name for a new folder or file: the saves' backups and exports and
// the texture packs' copies are never written over something already there.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// folder / name when nothing is there (a dangling link counts as something;
// a path whose status cannot be read counts as free), else the first free
// folder / (name + "-2"), "-3", … Creates nothing and never fails.
std::filesystem::path unused_path_with_number(const std::filesystem::path& folder, const std::string& name);

}  // namespace platform
