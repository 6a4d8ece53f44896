// The one place the program calls SDL for services that have no window:
// the rest of the program sees our own types, and which SDL release is
// underneath stays inside sdl_adapter.cpp.
#pragma once

#include <optional>
#include <string>

namespace kelvane::host::sdl {

// SDL's per-user preference folder for (organisation, application), as
// UTF-8 text ending in the path separator; SDL creates it when it is
// missing. Nothing, with SDL's reason in `error`, when SDL cannot give one.
std::optional<std::string> pref_path(const char* organization, const char* application, std::string& error);

}  // namespace kelvane::host::sdl
