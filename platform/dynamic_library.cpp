/*
 * Thin wrappers over dlopen, dlsym and dlclose that turn failures into null and let callers pass a
 * null handle to lookup and unloading.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace platform {

LibraryHandle load_library(const std::filesystem::path& path, std::string& error) {
    std::string name = path.string();
    if (!path.has_parent_path()) {
        // dlopen searches the system's library path for a name without a slash, so "a.so" becomes
        // "./a.so".
        name = "./" + name;
    }
    dlerror();
    LibraryHandle library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* text = dlerror();
        error = text != nullptr ? text : "unknown error";
    }
    return library;
}

void* library_symbol(LibraryHandle library, const char* name) {
    if (library == nullptr || name == nullptr) {
        return nullptr;
    }
    dlerror();
    return dlsym(library, name);
}

void unload_library(LibraryHandle library) {
    if (library != nullptr) {
        dlclose(library);
    }
}

}  // namespace platform
