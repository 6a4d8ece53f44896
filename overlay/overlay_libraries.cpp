// The start-up scan: finding, loading and accepting overlay libraries.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "config/env.h"
#include "config/game_profile.h"
#include "overlay/overlay.h"
#include "overlay/overlay_state.h"
#include "core/runtime.h"
#include "core/runtime_hooks.h"
#include "platform/dynamic_library.h"

namespace kelvane {

namespace {

namespace fs = std::filesystem;

void print_error(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

// The folder to scan, or the text of one that may not be scanned. Overlay
// libraries are native code, so the working folder is never a place they are
// loaded from: a relative VESK_OVERLAY_DIR is taken relative to the program's
// folder, and when that folder is unknown nothing is scanned.
struct ScanFolder {
    fs::path path;
    bool usable = false;
};

ScanFolder overlay_folder() {
    const fs::path program = executable_directory();
    if (const char* value = env("OVERLAY_DIR"); value != nullptr && *value != '\0') {
        const fs::path chosen(value);
        if (chosen.is_absolute()) {
            return {chosen, true};
        }
        if (program.empty()) {
            return {chosen, false};
        }
        return {program / chosen, true};
    }
    const fs::path bundled = bundled_overlay_directory();
    if (!bundled.empty()) {
        return {bundled, true};
    }
    return {fs::path("overlays"), false};
}

bool is_library_name(const fs::path& path) {
    const fs::path extension = path.extension();
    return extension == ".so" || extension == ".dylib" || extension == ".dll";
}

// nullopt when the folder cannot be opened.
std::optional<std::vector<fs::path>> library_files(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
        return std::nullopt;
    }
    std::vector<fs::path> files;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            break;
        }
        std::error_code status_error;
        const fs::file_status status = it->status(status_error);
        if (status_error) {
            if (status_error == std::errc::no_such_file_or_directory) {
                continue;
            }
            throw fs::filesystem_error("directory_entry::status", it->path(), status_error);
        }
        if (fs::is_regular_file(status) && is_library_name(it->path())) {
            files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A refused library stays loaded, like every other: nothing is unloaded.
void accept_library(const fs::path& path) {
    const std::string file = path.filename().string();
    std::string load_error;
    const platform::LibraryHandle handle = platform::load_library(path, load_error);
    if (handle == nullptr) {
        print_error("[overlay] cannot load " + file + ": error " + load_error);
        return;
    }

    auto info = reinterpret_cast<OverlayInfoFunction>(
        platform::library_symbol(handle, "kelvane_overlay_info"));
    auto register_overlay = reinterpret_cast<RegisterOverlayFunction>(
        platform::library_symbol(handle, "kelvane_register_overlay"));
    if (const char* prefix = game().overlay_export_prefix;
        (info == nullptr || register_overlay == nullptr) && prefix != nullptr) {
        const std::string info_name = std::string(prefix) + "_overlay_info";
        const std::string register_name = std::string(prefix) + "_register_overlay";
        info = reinterpret_cast<OverlayInfoFunction>(
            platform::library_symbol(handle, info_name.c_str()));
        register_overlay = reinterpret_cast<RegisterOverlayFunction>(
            platform::library_symbol(handle, register_name.c_str()));
    }
    if (info == nullptr || register_overlay == nullptr) {
        print_error("[overlay] " + file + " is not an overlay library");
        return;
    }

    // A record without a name breaks the record's contract as surely as a
    // wrong version does, and would be read through a null pointer.
    const OverlayInfo* record = info();
    if (record == nullptr || record->version != kOverlayInfoVersion || record->name == nullptr) {
        print_error("[overlay] " + file + " was built for a different host");
        return;
    }

    OverlayLibrary library;
    library.name = record->name;
    library.base = record->base;
    library.code_size = record->code_size;
    library.image_size = record->image_size;
    library.image_hash = record->image_hash;
    library.register_overlay = register_overlay;
    overlay_detail::state().libraries.push_back(std::move(library));
}

void scan_libraries() {
    const ScanFolder folder = overlay_folder();
    const std::optional<std::vector<fs::path>> files =
        folder.usable ? library_files(folder.path) : std::nullopt;
    if (!files) {
        print_error("[overlay] no overlay libraries in " + folder.path.string());
        return;
    }
    for (const fs::path& path : *files) {
        accept_library(path);
    }
    std::printf("Overlay corpora: %zu from %s\n", overlay_detail::state().libraries.size(),
                folder.path.string().c_str());
    std::fflush(stdout);
}

}  // namespace

void install_overlay_support(ambrel::Runtime&) {
    scan_libraries();
    ambrel::set_runtime_missing_function_hook(overlay_missing_function_hook);
    ambrel::set_runtime_unsupported_hook(overlay_unsupported_hook);
}

}  // namespace kelvane
