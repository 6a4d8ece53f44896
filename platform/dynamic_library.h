// Loading shared libraries and finding their exports. A loaded library stays
// loaded until unload_library is called for it; nothing unloads implicitly.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// Opaque; null is no library.
using LibraryHandle = void*;

// Resolves every symbol at load time, so a library that needs something the
// program does not provide fails here rather than at its first call. A path
// without a folder names a file in the working folder, not a library on the
// system's search path. On failure returns null and puts the system's text
// into `error`.
LibraryHandle load_library(const std::filesystem::path& path, std::string& error);

// The address of an exported symbol, or null.
void* library_symbol(LibraryHandle library, const char* name);

void unload_library(LibraryHandle library);

}  // namespace platform
